/*
 * Checks WhisperEncoder, built from tiny synthetic models that load_tiny_audio writes, by calling
 * encode through the run helper and comparing its ggml output with a plain-loop double reference
 * over several configurations. Other tests check the log lines: a missing optional bias gives a
 * warning when the encoder is built, while weights or mel input the graph cannot take give one
 * error from encode, with empty output and zero sizes. The attention memory limit is checked both
 * directly through check_attention and through a full encode call.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio_reference.h"
#include "log_capture.h"
#include "tiny_audio.h"
#include "zv/whisper_encoder.h"

namespace {

using zv::WhisperEncoder;
using zv::test::GgufBuilder;
using zv::test::TinyAudioOptions;

// The -1 defaults in frames and dim let a test see that encode really wrote both sizes, including
// the zeros a failure must give.
struct Encoded {
    std::vector<float> out;
    int frames = -1;
    int dim = -1;
};

// Every encode call in these tests goes through here, so each output starts non-empty and each
// size starts at -1 before encode runs.
Encoded run(const WhisperEncoder& enc, const std::vector<float>& mel, int n_mels, int n_frames) {
    Encoded e;
    e.out = {1.0f, 2.0f};  // stale contents must go
    enc.encode(mel, n_mels, n_frames, e.out, e.frames, e.dim);
    return e;
}

std::vector<float> random_mel(const TinyAudioOptions& o) {
    // The size is cast to size_t before multiplying, so the product is not formed in int; the
    // fixed seed gives the same input for a given shape.
    return zv::test::random_values(static_cast<size_t>(o.n_mels) * o.n_frames(), 99, 1.0f);
}

// The ggml graph against the plain-loop forward pass in double. F32 weights
// agree to 1e-5 after the final LayerNorm (values of order 1; seen: 7e-7);
// F16 weights, whose products round the activations to F16, to 5e-3 (seen: 7.5e-4).
TEST(WhisperEncoder, MatchesPlainLoopReference) {
    struct Case {
        const char* what;
        TinyAudioOptions o;
        double tol;
    };
    // Each case starts from the default options and then edits cases.back().o, so it differs from
    // the defaults only in the fields set right after its push_back.
    std::vector<Case> cases;
    cases.push_back({"f32 with biases", {}, 1e-5});
    cases.push_back({"f32 without biases", {}, 1e-5});
    cases.back().o.biases = false;
    cases.push_back({"positional table of half the frames", {}, 1e-5});
    // A 16-row table is accepted because its row count divides the encoder frame count; the 5-row
    // case in BadWeightsAndInputFailCleanly is refused for not dividing 32.
    cases.back().o.n_pos = 16;
    cases.push_back({"no blocks", {}, 1e-5});
    cases.back().o.n_layers = 0;
    cases.push_back({"f16 projections, 3 layers, 8 heads", {}, 5e-3});
    cases.back().o.weight_type = GGML_TYPE_F16;
    cases.back().o.n_layers = 3;
    cases.back().o.n_heads = 8;
    cases.back().o.seed = 5;

    for (const Case& c : cases) {
        auto loader = zv::test::load_tiny_audio(c.o);
        ASSERT_TRUE(loader) << c.what;
        const WhisperEncoder enc(*loader);
        const std::vector<float> mel = random_mel(c.o);
        const Encoded e = run(enc, mel, c.o.n_mels, c.o.n_frames());
        EXPECT_EQ(e.frames, c.o.n_enc_frames()) << c.what;
        EXPECT_EQ(e.dim, c.o.d_model) << c.what;
        // The reference reports its own frame count through the pointer, so the two sides are
        // checked to agree on frames as well as on values.
        int ref_frames = 0;
        const std::vector<float> ref =
            zv::test::reference_encoder(*loader, mel, c.o.n_mels, c.o.n_frames(), &ref_frames);
        EXPECT_EQ(ref_frames, e.frames);
        EXPECT_LT(zv::test::max_abs_diff(e.out, ref), c.tol) << c.what;
    }
}

// A missing optional bias is reported once and left out; a key bias in the file is never used.
TEST(WhisperEncoder, OptionalBiasesAndNoKeyBias) {
    TinyAudioOptions o;
    // Block 0 loses its query bias, and the extra builder step gives block 1 a key bias of 3.0
    // everywhere, which the encoder must ignore for the output to stay within 1e-5 of the
    // reference.
    o.omit = {"enc.blk.0.attn_q.b"};
    auto loader = zv::test::load_tiny_audio(o, [&](GgufBuilder& b) {
        b.add_tensor("enc.blk.1.attn_k.b", GGML_TYPE_F32, {o.d_model}, std::vector<float>(o.d_model, 3.0f));
    });
    ASSERT_TRUE(loader);
    // The capture starts before the encoder is built because the missing-tensor warning comes from
    // construction, not from encode.
    zv::test::LogCapture log;
    const WhisperEncoder enc(*loader);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"0:whisper_encoder: missing tensor 'enc.blk.0.attn_q.b'"});
    EXPECT_EQ(enc.layers.size(), 2u);
    // A missing optional bias is kept as a null pointer, and the graph leaves that term out.
    EXPECT_EQ(enc.layers[0].attn_q_b, nullptr);

    const std::vector<float> mel = random_mel(o);
    const Encoded e = run(enc, mel, o.n_mels, o.n_frames());
    int frames = 0;
    EXPECT_LT(zv::test::max_abs_diff(e.out, zv::test::reference_encoder(*loader, mel, o.n_mels, o.n_frames(), &frames)),
              1e-5);
}

// Weights or input the graph cannot take: one line, empty output, zero sizes, no assert.
TEST(WhisperEncoder, BadWeightsAndInputFailCleanly) {
    struct Case {
        std::string error;
        std::set<std::string> omit;
        std::function<void(GgufBuilder&)> extra;
        // These defaults match the tiny model's 8 bands and 64 frames; only the two mel-input
        // cases override them.
        int n_mels_passed = 8;
        int mel_values = 8 * 64;  // with 64 frames
    };
    const auto vec = [](int n) { return std::vector<float>(static_cast<size_t>(n), 0.1f); };
    const Case cases[] = {
        {"cannot encode without 'enc.blk.1.attn_k.w'", {"enc.blk.1.attn_k.w"}, nullptr},
        {"cannot encode without 'enc.pos_embd'", {"enc.pos_embd"}, nullptr},
        {"positional table of 5 rows does not divide 32 frames",
         {"enc.pos_embd"},
         [&](GgufBuilder& b) {
             // Sixteen columns by five rows is 80 values, and five rows do not divide the 32
             // encoder frames.
             b.add_tensor("enc.pos_embd", GGML_TYPE_F32, {16, 5}, vec(80));
         }},
        {"3 heads cannot split d_model 16", {}, [](GgufBuilder& b) { b.set_i32("zvr.audio.n_heads", 3); }},
        {"'enc.blk.0.attn_q.w' has shape [16, 8, 1, 1], expected [16, 16, 1, 1] (-1: any)",
         {"enc.blk.0.attn_q.w"},
         [&](GgufBuilder& b) {
             b.add_tensor("enc.blk.0.attn_q.w", GGML_TYPE_F32, {16, 8}, vec(128));
         }},
        {"'enc.blk.1.ffn_2.b' has shape [8, 1, 1, 1], expected [16, 1, 1, 1] (-1: any)",
         {"enc.blk.1.ffn_2.b"},
         [&](GgufBuilder& b) { b.add_tensor("enc.blk.1.ffn_2.b", GGML_TYPE_F32, {8}, vec(8)); }},
        {"'enc.conv2.w' has type f16, which the graph cannot take",
         {"enc.conv2.w"},
         [&](GgufBuilder& b) {
             b.add_tensor("enc.conv2.w", GGML_TYPE_F16, {3, 16, 16}, vec(768));
         }},
        {"'enc.conv1.b' must hold 16 f32 values",
         {"enc.conv1.b"},
         [&](GgufBuilder& b) { b.add_tensor("enc.conv1.b", GGML_TYPE_F32, {12}, vec(12)); }},
        {"mel holds 511 values, not 8 x 64", {}, nullptr, 8, 511},
        {"'enc.conv1.w' has shape [3, 8, 16, 1], expected [-1, 7, 16, 1] (-1: any)", {}, nullptr, 7, 7 * 64},
    };
    for (const Case& c : cases) {
        TinyAudioOptions o;
        o.omit = c.omit;
        auto loader = zv::test::load_tiny_audio(o, c.extra);
        ASSERT_TRUE(loader) << c.error;
        const WhisperEncoder enc(*loader);
        // The capture starts after construction, so only the one line that encode logs is counted.
        zv::test::LogCapture log;
        const Encoded e = run(enc, vec(c.mel_values), c.n_mels_passed, 64);
        EXPECT_EQ(log.lines(), std::vector<std::string>{"0:whisper_encoder: " + c.error});
        EXPECT_TRUE(e.out.empty()) << c.error;
        EXPECT_EQ(e.frames, 0);
        EXPECT_EQ(e.dim, 0);
    }
}

// A window whose attention scores would outgrow memory is refused before any graph.
TEST(WhisperEncoder, AttentionBeyondMemoryIsRefused) {
    // At four bytes a score, 2 heads × 8192 × 8192 frames is exactly 512 MiB, the limit.
    const TinyAudioOptions o;  // two heads: 8192 frames take exactly 512 MiB of scores
    auto loader = zv::test::load_tiny_audio(o);
    ASSERT_TRUE(loader);
    const WhisperEncoder enc(*loader);
    EXPECT_EQ(enc.check_attention(8192), "");
    EXPECT_EQ(enc.check_attention(8193), "attention over 8193 encoder frames would take 512 MiB");

    zv::test::LogCapture log;
    // Twice 8193 mel frames gives the 8193 encoder frames named in the message, so encode must
    // refuse it before building any graph.
    const int n_frames = 2 * 8193;
    const Encoded e = run(enc, std::vector<float>(static_cast<size_t>(o.n_mels) * n_frames, 0.1f), o.n_mels, n_frames);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"0:whisper_encoder: attention over 8193 encoder frames would take 512 MiB"});
    EXPECT_TRUE(e.out.empty());
    EXPECT_EQ(e.frames, 0);
}

}  // namespace
