/*
 * Tests AudioAdaptor::apply on tiny audio models loaded by load_tiny_audio, with a hook that
 * writes zvr.text.hidden. Good runs are compared with reference_adaptor. Bad weights, settings and
 * input must each give one log line, an empty output and zero counts. LogCapture collects only
 * what is logged while it exists, so where it is created decides whether the constructor's
 * messages count.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "audio_reference.h"
#include "log_capture.h"
#include "tiny_audio.h"
#include "zv/audio_adaptor.h"

namespace {

using zv::AudioAdaptor;
using zv::test::GgufBuilder;
using zv::test::TinyAudioOptions;

// The counts start at -1 so a test can tell that apply wrote them.
struct Applied {
    std::vector<float> out;
    int n_out = -1;
    int hidden = -1;
};

Applied run(const AudioAdaptor& a, const std::vector<float>& frames, int n_frames, int frame_dim) {
    Applied r;
    r.out = {1.0f};  // stale contents must go
    a.apply(frames, n_frames, frame_dim, r.out, r.n_out, r.hidden);
    return r;
}

void text_hidden(GgufBuilder& b, int width) { b.set_i32("zvr.text.hidden", width); }

// Stacking, fc1, SiLU, fc2 and LayerNorm against the plain-loop reference:
// within 1e-5 with F32 weights (seen: 5e-7), 5e-3 with F16 weights (seen: 7e-4).
TEST(AudioAdaptor, MatchesPlainLoopReference) {
    // want_rows is n_frames / merge rounded down: 8/2 = 4, 7/4 = 1, 8/4 = 2 and 10/3 = 3. eps
    // defaults to 1e-6 and is written as zvr.adaptor_norm_eps.
    struct Case {
        int merge, n_frames;
        bool biases;
        ggml_type type;
        int want_rows;
        double tol;
        float eps = 1e-6f;
    } cases[] = {
        {2, 8, true, GGML_TYPE_F32, 4, 1e-5},
        {2, 8, true, GGML_TYPE_F32, 4, 1e-5, 2.0f},  // odd but computable
        {4, 7, true, GGML_TYPE_F32, 1, 1e-5},  // frames 4..6 take no part
        {4, 8, false, GGML_TYPE_F32, 2, 1e-5},
        {3, 10, true, GGML_TYPE_F16, 3, 5e-3},
    };
    for (const Case& c : cases) {
        TinyAudioOptions o;
        o.merge = c.merge;
        o.biases = c.biases;
        o.weight_type = c.type;
        o.adaptor_norm_eps = c.eps;
        // zvr.text.hidden is set to the adaptor's own width, so the two agree.
        auto loader = zv::test::load_tiny_audio(o, [&](GgufBuilder& b) { text_hidden(b, o.hidden); });
        ASSERT_TRUE(loader);
        const AudioAdaptor a(*loader);
        const std::vector<float> frames = zv::test::random_values(static_cast<size_t>(c.n_frames) * o.d_model, 11);
        const Applied r = run(a, frames, c.n_frames, o.d_model);
        EXPECT_EQ(r.n_out, c.want_rows) << "merge " << c.merge;
        EXPECT_EQ(r.hidden, o.hidden);
        int rows = 0, width = 0;
        const std::vector<float> ref =
            zv::test::reference_adaptor(*loader, frames, c.n_frames, o.d_model, &rows, &width);
        EXPECT_EQ(rows, c.want_rows);
        EXPECT_LT(zv::test::max_abs_diff(r.out, ref), c.tol) << "merge " << c.merge << " frames " << c.n_frames;
    }
}

// Three frames with merge 4 make 3 / 4 = 0 rows. The result is empty, with no log line, and the
// adaptor's width of 24 is still reported.
TEST(AudioAdaptor, FewerFramesThanMergeGiveNothingQuietly) {
    TinyAudioOptions o;
    o.merge = 4;
    auto loader = zv::test::load_tiny_audio(o, [&](GgufBuilder& b) { text_hidden(b, 24); });
    ASSERT_TRUE(loader);
    const AudioAdaptor a(*loader);
    zv::test::LogCapture log;
    const Applied r = run(a, std::vector<float>(3 * 16, 0.5f), 3, 16);
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(r.n_out, 0);
    EXPECT_EQ(r.hidden, 24);
    EXPECT_TRUE(log.lines().empty());
}

// Without "adaptor.fc1.b" construction says so once and apply runs without that bias;
// the real output width is reported even when it is not zvr.text.hidden.
TEST(AudioAdaptor, MissingBiasAndOtherWidth) {
    TinyAudioOptions o;
    o.omit = {"adaptor.fc1.b"};
    auto loader = zv::test::load_tiny_audio(o, [&](GgufBuilder& b) { text_hidden(b, 32); });
    ASSERT_TRUE(loader);
    // Capture starts before construction, so the constructor's missing-bias line is seen.
    zv::test::LogCapture log;
    const AudioAdaptor a(*loader);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"0:audio_adaptor: missing tensor 'adaptor.fc1.b'"});
    const std::vector<float> frames = zv::test::random_values(6 * 16, 4);
    const Applied r = run(a, frames, 6, 16);
    // Six frames with the default merge of 2 give 3 rows. The width is 24, although
    // zvr.text.hidden says 32.
    EXPECT_EQ(r.n_out, 3);
    EXPECT_EQ(r.hidden, 24);
    int rows = 0, width = 0;
    EXPECT_LT(zv::test::max_abs_diff(r.out, zv::test::reference_adaptor(*loader, frames, 6, 16, &rows, &width)), 1e-5);
}

// Weights, settings or input the graph cannot take: one line, empty out, both counts 0.
TEST(AudioAdaptor, BadWeightsAndInputFailCleanly) {
    struct Case {
        std::string error;
        std::set<std::string> omit;
        std::function<void(GgufBuilder&)> extra;
        int n_frames = 8;
        int frame_dim = 16;
        size_t values = 8 * 16;
    };
    const Case cases[] = {
        {"cannot apply without 'adaptor.fc1.w'", {"adaptor.fc1.w"}, nullptr},
        {"cannot apply without 'adaptor.ln.b'", {"adaptor.ln.b"}, nullptr},
        {"bad merge size 0", {}, [](GgufBuilder& b) { b.set_i32("zvr.audio_merge_size", 0); }},
        {"bad merge size -2", {}, [](GgufBuilder& b) { b.set_i32("zvr.audio_merge_size", -2); }},
        {"'adaptor.fc1.w' does not take rows of 24 values", {}, nullptr, 8, 12, 8 * 12},
        {"'adaptor.fc2.b' is not 24 f32 values",
         {"adaptor.fc2.b"},
         [](GgufBuilder& b) { b.add_tensor("adaptor.fc2.b", GGML_TYPE_F32, {20}, std::vector<float>(20, 0.0f)); }},
        {"100 values do not hold 8 frames of 16", {}, nullptr, 8, 16, 100},
        {"zvr.adaptor_norm_eps is nan, want a finite value of at least 0",
         {},
         [](GgufBuilder& b) { b.set_f32("zvr.adaptor_norm_eps", NAN); }},
        {"zvr.adaptor_norm_eps is -0.5, want a finite value of at least 0",
         {},
         [](GgufBuilder& b) { b.set_f32("zvr.adaptor_norm_eps", -0.5f); }},
        {"zvr.adaptor_norm_eps is inf, want a finite value of at least 0",
         {},
         [](GgufBuilder& b) { b.set_f32("zvr.adaptor_norm_eps", INFINITY); }},
    };
    for (const Case& c : cases) {
        TinyAudioOptions o;
        o.omit = c.omit;
        auto loader = zv::test::load_tiny_audio(o, c.extra);
        ASSERT_TRUE(loader) << c.error;
        const AudioAdaptor a(*loader);
        // Capture starts after construction, so only apply's line is expected, not the
        // constructor's missing-tensor line.
        zv::test::LogCapture log;
        const Applied r = run(a, std::vector<float>(c.values, 0.25f), c.n_frames, c.frame_dim);
        EXPECT_EQ(log.lines(), std::vector<std::string>{"0:audio_adaptor: " + c.error});
        EXPECT_TRUE(r.out.empty()) << c.error;
        EXPECT_EQ(r.n_out, 0);
        // Unlike the too-few-frames case, a failure also reports width 0.
        EXPECT_EQ(r.hidden, 0);
    }
}

}  // namespace
