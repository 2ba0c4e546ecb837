/*
 * Tests AudioEncoder::encode, which cuts samples into windows and runs each one through the mel
 * front end, the encoder and the adaptor. Results are checked against a chain of plain-loop
 * references, token counts against the per-window rule, plus the hidden-width check. Each failure
 * must produce its exact log lines. Every case builds its model with load_tiny_audio and overrides
 * keys through a hook.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "audio_reference.h"
#include "log_capture.h"
#include "tiny_audio.h"
#include "zv/audio_encoder.h"

namespace {

using zv::AudioEncoder;
using zv::test::GgufBuilder;
using zv::test::TinyAudioOptions;

// The tiny model: windows of 1024 samples, hop 16, merge 2, so one audio token
// per 64 samples and 16 tokens per full window.
constexpr int WINDOW = 1024;
// Samples per audio token, so a window of n samples yields (n - 1) / 64 + 1 tokens.
constexpr int STRIDE = 64;

// n_audio starts at -1 so a test sees that it was written. The default of 24 is the tiny adaptor's
// width, and 0 turns the check off.
std::vector<float> encode(const AudioEncoder& e, const std::vector<float>& samples, int& n_audio,
                          int expected_hidden = 24) {
    n_audio = -1;
    return e.encode(samples, n_audio, expected_hidden);
}

// The whole chain against the references: textbook mel, plain-loop encoder per
// window, the frames covering real samples, plain-loop adaptor. Within 1e-4 (seen: 1e-6).
TEST(AudioEncoder, MatchesReferenceChain) {
    const TinyAudioOptions o;
    auto loader = zv::test::load_tiny_audio(o);
    ASSERT_TRUE(loader);
    // 2548 samples: two full windows and one of 500.
    const std::vector<float> samples = zv::test::random_values(2 * WINDOW + 500, 21, 0.5f);

    int n_audio = 0;
    const std::vector<float> got = encode(AudioEncoder(*loader), samples, n_audio);
    ASSERT_EQ(n_audio, 16 + 16 + 8);  // the last window has 500 samples: 499 / 64 + 1 tokens
    ASSERT_EQ(got.size(), static_cast<size_t>(n_audio) * o.hidden);

    const std::vector<float> bank = zv::test::slaney_mel_filters(16000, o.n_fft, o.n_mels);
    std::vector<float> frames;
    for (size_t start = 0; start < samples.size(); start += WINDOW) {
        const size_t n = std::min<size_t>(WINDOW, samples.size() - start);
        // Each window is zero-padded to full length before the reference mel, so the padding
        // frames also reach the reference encoder.
        std::vector<float> window(WINDOW, 0.0f);
        std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(start), n, window.begin());
        const std::vector<float> mel =
            zv::test::reference_log_mel(window, o.n_fft, o.hop, o.n_frames(), bank, o.n_mels);
        int T = 0;
        const std::vector<float> enc = zv::test::reference_encoder(*loader, mel, o.n_mels, o.n_frames(), &T);
        // Only the encoder frames behind real samples are kept, tokens times merge. That is 16 × 2
        // = 32 for a full window and (499 / 64 + 1) × 2 = 16 for the last. Since each count is a
        // multiple of merge, no stacked row straddles two windows once the frames are joined.
        const size_t keep = ((n - 1) / STRIDE + 1) * o.merge;
        frames.insert(frames.end(), enc.begin(), enc.begin() + static_cast<std::ptrdiff_t>(keep * o.d_model));
    }
    int rows = 0, width = 0;
    const std::vector<float> want = zv::test::reference_adaptor(
        *loader, frames, static_cast<int>(frames.size()) / o.d_model, o.d_model, &rows, &width);
    EXPECT_EQ(rows, n_audio);
    EXPECT_LT(zv::test::max_abs_diff(got, want), 1e-4);
}

TEST(AudioEncoder, TokenCounts) {
    auto loader = zv::test::load_tiny_audio(TinyAudioOptions{});
    ASSERT_TRUE(loader);
    const AudioEncoder e(*loader);
    const struct {
        int samples, tokens;
    } cases[] = {{WINDOW, 16}, {WINDOW + 1, 17}, {STRIDE + 1, 2}, {STRIDE, 1}, {1, 1}, {3 * WINDOW, 48}};
    for (const auto& c : cases) {
        zv::test::LogCapture log;
        int n_audio = 0;
        const std::vector<float> out = encode(e, std::vector<float>(static_cast<size_t>(c.samples), 0.1f), n_audio);
        EXPECT_EQ(n_audio, c.tokens) << c.samples << " samples";
        EXPECT_EQ(out.size(), static_cast<size_t>(c.tokens) * 24);
        EXPECT_TRUE(log.lines().empty());
    }
}

TEST(AudioEncoder, ExpectedHidden) {
    auto loader = zv::test::load_tiny_audio(TinyAudioOptions{});
    ASSERT_TRUE(loader);
    const AudioEncoder e(*loader);
    const std::vector<float> samples(300, 0.2f);
    int n_audio = 0;
    EXPECT_EQ(encode(e, samples, n_audio, 0).size(), 5u * 24);  // width check off
    EXPECT_EQ(n_audio, 5);

    zv::test::LogCapture log;
    // Asking for width 32 against the adaptor's 24 gives an empty result, n_audio 0 and one line.
    EXPECT_TRUE(encode(e, samples, n_audio, 32).empty());
    EXPECT_EQ(n_audio, 0);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"0:AudioEncoder: adaptor H=24 != expected hidden=32"});
}

// Every failure: the stages' own lines, then the encoder's, an empty result and n_audio 0.
TEST(AudioEncoder, Failures) {
    struct Case {
        const char* what;
        std::function<void(GgufBuilder&)> extra;
        std::set<std::string> omit;
        size_t n_samples;
        std::vector<std::string> lines;
    };
    // Builds a hook that sets one integer key.
    const auto key = [](const char* k, int v) { return [=](GgufBuilder& b) { b.set_i32(k, v); }; };
    // The chunk in the messages is zvr.feat.n_samples, and with hop 0 the stride is 0. 100 samples
    // make 2 tokens, so the encoder case logs a trim of 4 frames against 0 and the adaptor case a
    // count of 0 against 2.
    const Case cases[] = {
        {"no samples", nullptr, {}, 0, {"0:AudioEncoder: empty input samples"}},
        {"hop 0", key("zvr.feat.hop", 0), {}, 100, {"0:AudioEncoder: bad config (chunk=1024 stride=0)"}},
        {"no chunk", key("zvr.feat.n_samples", 0), {}, 100, {"0:AudioEncoder: bad config (chunk=0 stride=64)"}},
        {"huge chunk",
         key("zvr.feat.n_samples", 1 << 30),
         {},
         100,
         {"0:AudioEncoder: bad config (chunk=1073741824 stride=64)"}},
        {"negative hop and merge",
         [](GgufBuilder& b) {
             // Negative hop and merge are reported together with their raw values.
             b.set_i32("zvr.feat.hop", -16);
             b.set_i32("zvr.audio_merge_size", -2);
         },
         {},
         100,
         {"0:AudioEncoder: bad config (hop=-16 merge=-2)"}},
        // judged before the encoder is built: its missing weight is never looked up
        {"no mel bands",
         key("zvr.feat.feature_size", 0),
         {"enc.ln_post.b"},
         100,
         {"1:whisper_mel: 'mel_filters' is 33 x 8, expected 33 bins x 0 bands; every mel band is empty",
          "0:whisper_mel: zvr.feat.feature_size is 0; zero mel bands cannot make a window"}},
        {"encoder weight missing",
         nullptr,
         {"enc.ln_post.b"},
         100,
         {"0:whisper_encoder: missing tensor 'enc.ln_post.b'",
          "0:whisper_encoder: cannot encode without 'enc.ln_post.b'", "0:AudioEncoder: trim 4 > eT=0"}},
        {"adaptor weight missing",
         nullptr,
         {"adaptor.fc2.w"},
         100,
         {"0:audio_adaptor: missing tensor 'adaptor.fc2.w'", "0:audio_adaptor: cannot apply without 'adaptor.fc2.w'",
          "1:AudioEncoder: adaptor N=0 != Sum(token_len)=2", "0:AudioEncoder: adaptor H=0 != expected hidden=24"}},
    };
    for (const Case& c : cases) {
        TinyAudioOptions o;
        o.omit = c.omit;
        auto loader = zv::test::load_tiny_audio(o, c.extra);
        ASSERT_TRUE(loader) << c.what;
        // The encoder is constructed inside the encode call below, after capture starts, so the
        // stages' construction lines are part of the expected lines.
        zv::test::LogCapture log;
        int n_audio = 0;
        EXPECT_TRUE(encode(AudioEncoder(*loader), std::vector<float>(c.n_samples, 0.1f), n_audio).empty()) << c.what;
        EXPECT_EQ(n_audio, 0) << c.what;
        EXPECT_EQ(log.lines(), c.lines) << c.what;
    }
}

}  // namespace

// Window settings: what a window keeps is judged window by window, the positional
// table only has to divide a window's encoder frames, and only attention scores
// beyond memory are refused before the first window is cut.
TEST(AudioEncoder, WindowSettingsAreJudgedByWhatEachWindowKeeps) {
    // Each case sets the window length and nb_max_frames through the hook. A 300-sample clip keeps
    // 5 tokens, which is 10 encoder frames.
    struct Case {
        const char* what;
        int n_pos;  // rows of enc.pos_embd; 0: one per encoder frame of the default window (32)
        int n_samples;
        int nb_max_frames;
        size_t clip;  // samples to encode
        int n_audio;
        std::vector<std::string> lines;
    };
    // With 2048-sample windows a window has 64 encoder frames, which the default 32-row table
    // divides and 24 rows do not. With nb_max_frames 64 a full window gets only 32 encoder frames.
    // That covers a 300-sample clip's 10 but not a 2048-sample clip's 32 tokens × 2 = 64. A
    // 384000-sample window is refused before any window is cut.
    const Case cases[] = {
        {"table added twice over a window", 0, 2048, 128, 300, 5, {}},
        {"table that does not divide the frames", 24, 2048, 128, 300, 0,
         {"0:whisper_encoder: positional table of 24 rows does not divide 64 frames", "0:AudioEncoder: trim 10 > eT=0"}},
        {"short clip in a window longer than its mel frames", 0, 2048, 64, 300, 5, {}},
        {"full window longer than its mel frames", 0, 2048, 64, 2048, 0, {"0:AudioEncoder: trim 64 > eT=32"}},
        {"attention beyond memory", 12000, 384000, 24000, 300, 0,
         {"0:AudioEncoder: attention over 12000 encoder frames would take 1098 MiB"}},
    };
    for (const Case& c : cases) {
        TinyAudioOptions o;
        o.n_pos = c.n_pos;
        auto loader = zv::test::load_tiny_audio(o, [&](GgufBuilder& b) {
            b.set_i32("zvr.feat.n_samples", c.n_samples);
            b.set_i32("zvr.feat.nb_max_frames", c.nb_max_frames);
        });
        ASSERT_TRUE(loader) << c.what;
        zv::test::LogCapture log;
        int n_audio = 0;
        const std::vector<float> out = encode(AudioEncoder(*loader), std::vector<float>(c.clip, 0.1f), n_audio);
        EXPECT_EQ(n_audio, c.n_audio) << c.what;
        EXPECT_EQ(out.size(), static_cast<size_t>(c.n_audio) * o.hidden) << c.what;
        EXPECT_EQ(log.lines(), c.lines) << c.what;
    }
}
