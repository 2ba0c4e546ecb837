/*
 * Checks WhisperMel, which turns a window of samples into a band-major n_mels × n_frames log-mel
 * array using a window, DFT cosine and sine tables and a filter bank read from the loader. The
 * output is compared with a double-precision textbook reference, and bit for bit with a scalar
 * re-implementation of its own arithmetic at several thread counts. Other tests check exact window
 * and table entries, the silence floor, the dynamic range, both filter-bank orientations and F16
 * widening. The rest check the warnings and errors for an unusable bank, a short window, a
 * zero-band bank and oversized settings, and that each leaves the output empty or flat.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "audio_reference.h"
#include "log_capture.h"
#include "tiny_audio.h"
#include "zv/whisper_mel.h"

namespace {

using zv::WhisperMel;
using zv::test::TinyAudioOptions;

// The configuration of a real model: n_fft 400, hop 160, 80 Slaney bands, one second.
TinyAudioOptions whisper_sized() {
    // At hop 160, 16000 samples give the 100 frames the later tests assert (80 × 100 values); no
    // encoder blocks are needed for mel tests.
    TinyAudioOptions o;
    o.n_fft = 400;
    o.hop = 160;
    o.n_mels = 80;
    o.n_samples = 16000;
    o.n_layers = 0;
    return o;
}

// Speech-like test signal: two tones, a sweep and seeded noise.
std::vector<float> test_signal(size_t n, uint32_t seed) {
    // The time t uses 16000 samples per second, so the tones are 440 Hz and 3100 Hz, added to
    // seeded noise of amplitude 0.05.
    std::vector<float> s = zv::test::random_values(n, seed, 0.05f);
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        s[i] += static_cast<float>(0.3 * std::sin(2 * M_PI * 440 * t) + 0.1 * std::sin(2 * M_PI * 3100 * t) +
                                   0.05 * std::sin(2 * M_PI * (200 + 2000 * t) * t));
    }
    return s;
}

// Besides returning the values, this checks that compute reports the same band and frame counts
// that the WhisperMel object holds.
std::vector<float> mel_of(const WhisperMel& m, const std::vector<float>& samples) {
    std::vector<float> mel;
    int n_mels = 0, n_frames = 0;
    m.compute(samples, mel, n_mels, n_frames);
    EXPECT_EQ(n_mels, m.n_mels);
    EXPECT_EQ(n_frames, m.n_frames);
    return mel;
}

// The direct DFT with float tables against complex exponentials in double:
// the float tables and window leave differences below 2e-5 on the 0.25-scaled logs.
TEST(WhisperMel, MatchesTextbookReference) {
    TinyAudioOptions tiny;
    // Runs both the tiny default (n_fft 64, 8 bands) and the full-size configuration against the
    // same reference.
    for (const TinyAudioOptions& o : {tiny, whisper_sized()}) {
        auto loader = zv::test::load_tiny_audio(o);
        ASSERT_TRUE(loader);
        const WhisperMel m(*loader);
        const std::vector<float> samples = test_signal(static_cast<size_t>(o.n_samples), 7);
        const std::vector<float> mel = mel_of(m, samples);
        ASSERT_EQ(mel.size(), static_cast<size_t>(o.n_mels) * o.n_frames());
        const std::vector<float> ref = zv::test::reference_log_mel(
            samples, o.n_fft, o.hop, o.n_frames(), zv::test::slaney_mel_filters(16000, o.n_fft, o.n_mels), o.n_mels);
        EXPECT_LT(zv::test::max_abs_diff(mel, ref), 2e-5) << "n_fft " << o.n_fft;
    }
}

TEST(WhisperMel, WindowAndTables) {
    auto loader = zv::test::load_tiny_audio(whisper_sized());
    ASSERT_TRUE(loader);
    const WhisperMel m(*loader);
    // n_freq is n_fft / 2 + 1: 400 / 2 + 1 = 201 bins.
    EXPECT_EQ(m.n_freq, 201);
    ASSERT_EQ(m.window.size(), 400u);
    // These three values show a periodic Hann window, 0.5(1 − cos(2πi/400)): 0 at i = 0, 1 at i =
    // 200, and about 6.2e-5 at i = 399 rather than 0.
    EXPECT_EQ(m.window[0], 0.0f);
    EXPECT_EQ(m.window[200], 1.0f);
    EXPECT_EQ(m.window[399], static_cast<float>(0.5 * (1.0 - std::cos(399 * 6.283185307179586 / 400))));
    EXPECT_GT(m.window[399], 6e-5f);
    // The tables are row-major by bin, entry k * n_fft + i, so column 0 of every cosine row is cos
    // 0 = 1.
    EXPECT_EQ(m.dft_cos[3 * 400 + 0], 1.0f);
    EXPECT_EQ(m.dft_sin[100 * 400 + 1], static_cast<float>(std::sin(1.0 * (100 * 6.283185307179586) / 400)));
}

TEST(WhisperMel, SilenceIsFlat) {
    auto loader = zv::test::load_tiny_audio(whisper_sized());
    ASSERT_TRUE(loader);
    const std::vector<float> mel = mel_of(WhisperMel(*loader), std::vector<float>(16000, 0.0f));
    ASSERT_EQ(mel.size(), 80u * 100u);
    // In silence every band sum falls to the 1e-10 floor, so every log is −10; the lowest allowed
    // value is −18, which clamps nothing, and (−10 + 4) × 0.25 = −1.5.
    for (float v : mel) ASSERT_EQ(v, -1.5f);
}

TEST(WhisperMel, DynamicRangeIsAtMostTwo) {
    auto loader = zv::test::load_tiny_audio(whisper_sized());
    ASSERT_TRUE(loader);
    std::vector<float> s(16000, 0.0f);
    s[8000] = 1.0f;  // one click in silence: most cells sit at the floor
    const std::vector<float> mel = mel_of(WhisperMel(*loader), s);
    const auto [lo, hi] = std::minmax_element(mel.begin(), mel.end());
    // Values are clamped to 8 below the maximum log and then scaled by 0.25, so the widest
    // possible range, 8 × 0.25 = 2, is reached when most cells sit at the clamp.
    EXPECT_FLOAT_EQ(*hi - *lo, 2.0f);
}

// The stated arithmetic one value at a time: double sums in ascending order,
// float tables and window, then the per-window normalisation.
std::vector<float> scalar_log_mel(const WhisperMel& m, const std::vector<float>& samples) {
    // The reflection needs more samples than pad: the head mirrors samples[pad − i] and the tail
    // samples[n − 2 − i], so the edge samples are not repeated.
    const int n = static_cast<int>(samples.size());
    const int pad = m.n_fft / 2;
    std::vector<float> padded(static_cast<size_t>(n + 2 * pad));
    for (int i = 0; i < pad; ++i) padded[i] = samples[pad - i];
    for (int i = 0; i < n; ++i) padded[pad + i] = samples[i];
    for (int i = 0; i < pad; ++i) padded[pad + n + i] = samples[n - 2 - i];

    std::vector<float> mel(static_cast<size_t>(m.n_mels) * m.n_frames);
    std::vector<double> power(static_cast<size_t>(m.n_freq));
    std::vector<float> x(static_cast<size_t>(m.n_fft));
    for (int t = 0; t < m.n_frames; ++t) {
        // Frame t starts t * hop samples into the padded signal, so frame 0 is centred on sample
        // 0.
        for (int i = 0; i < m.n_fft; ++i) x[i] = padded[t * m.hop + i] * m.window[i];
        for (int k = 0; k < m.n_freq; ++k) {
            double re = 0.0, im = 0.0;
            for (int i = 0; i < m.n_fft; ++i) {
                re += (double)x[i] * (double)m.dft_cos[k * m.n_fft + i];
                im += -(double)x[i] * (double)m.dft_sin[k * m.n_fft + i];
            }
            power[k] = re * re + im * im;
        }
        for (int b = 0; b < m.n_mels; ++b) {
            double s = 0.0;
            for (int k = 0; k < m.n_freq; ++k) s += (double)m.filters[b * m.n_freq + k] * power[k];
            // Band b of frame t goes to b * n_frames + t, and the 1e-10 floor keeps log10 finite
            // on silent bins.
            mel[b * m.n_frames + t] = (float)std::log10(std::max(s, 1e-10));
        }
    }
    // The clamp and scaling use the maximum over the whole window, so all frames must be finished
    // before this step.
    const float lowest = *std::max_element(mel.begin(), mel.end()) + (-8.0f);
    for (float& v : mel) v = ((lowest > v ? lowest : v) + 4.0f) * 0.25f;
    return mel;
}

// Frames split across threads and transformed sixteen at a time in vector
// lanes give exactly the bits of the one-value-at-a-time arithmetic.
TEST(WhisperMel, ThreadsAreBitIdentical) {
    TinyAudioOptions o = whisper_sized();
    // 48000 samples at hop 160 would reach 300 frames; the setting below caps the output at 299,
    // as the size assertion shows.
    o.n_samples = 48000;
    auto loader = zv::test::load_tiny_audio(o, [](zv::test::GgufBuilder& b) {
        b.set_i32("zvr.feat.nb_max_frames", 299);  // not a multiple of the thread counts
    });
    ASSERT_TRUE(loader);
    WhisperMel m(*loader);
    const std::vector<float> samples = test_signal(48000, 3);
    // Single-threaded output is first checked against the scalar arithmetic bit for bit, and then
    // every other thread count is checked against that output.
    m.n_threads = 1;
    const std::vector<float> one = mel_of(m, samples);
    ASSERT_EQ(one.size(), 80u * 299u);
    const std::vector<float> scalar = scalar_log_mel(m, samples);
    EXPECT_EQ(std::memcmp(scalar.data(), one.data(), one.size() * sizeof(float)), 0);
    for (int threads : {3, 8, 64}) {
        m.n_threads = threads;
        const std::vector<float> many = mel_of(m, samples);
        ASSERT_EQ(many.size(), one.size());
        EXPECT_EQ(std::memcmp(many.data(), one.data(), one.size() * sizeof(float)), 0) << threads << " threads";
    }
}

TEST(WhisperMel, FilterBankOrientationAndType) {
    TinyAudioOptions band_rows;
    TinyAudioOptions bin_rows;
    // This model stores the bank transposed, with one row per bin; both orientations must load to
    // the same band-major filters.
    bin_rows.filters_bin_rows = true;
    auto a = zv::test::load_tiny_audio(band_rows);
    auto b = zv::test::load_tiny_audio(bin_rows);
    ASSERT_TRUE(a && b);
    const WhisperMel ma(*a);
    EXPECT_EQ(ma.filters, zv::test::slaney_mel_filters(16000, 64, 8));
    EXPECT_EQ(WhisperMel(*b).filters, ma.filters);

    // An F16 bank is widened, not misread as F32.
    TinyAudioOptions half;
    half.omit = {"mel_filters"};
    auto c = zv::test::load_tiny_audio(half, [&](zv::test::GgufBuilder& g) {
        // 33 bins (64 / 2 + 1) by 8 bands; each expected value is the F32 value rounded to F16 and
        // back.
        g.add_tensor("mel_filters", GGML_TYPE_F16, {33, 8}, ma.filters);
    });
    ASSERT_TRUE(c);
    const WhisperMel mc(*c);
    ASSERT_EQ(mc.filters.size(), ma.filters.size());
    for (size_t i = 0; i < ma.filters.size(); ++i) {
        EXPECT_EQ(mc.filters[i], ggml_fp16_to_fp32(ggml_fp32_to_fp16(ma.filters[i])));
    }
}

// A bank that fits neither orientation, or none at all: one warning, and every value is -1.5.
TEST(WhisperMel, UnusableBankFlattensOutput) {
    struct Case {
        bool present;
        std::string warning;
    } cases[] = {
        {true, "1:whisper_mel: 'mel_filters' is 200 x 80, expected 201 bins x 80 bands; every mel band is empty"},
        {false, "1:whisper_mel: no 'mel_filters' tensor, every mel band is empty"},
    };
    for (const Case& c : cases) {
        TinyAudioOptions o = whisper_sized();
        o.omit = {"mel_filters"};
        auto loader = zv::test::load_tiny_audio(o, [&](zv::test::GgufBuilder& b) {
            if (c.present) b.add_tensor("mel_filters", GGML_TYPE_F32, {200, 80}, std::vector<float>(16000, 0.01f));
        });
        ASSERT_TRUE(loader);
        // Capture starts before construction because the bank warning comes from the constructor.
        zv::test::LogCapture log;
        const WhisperMel m(*loader);
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.warning});
        for (float v : mel_of(m, test_signal(16000, 1))) ASSERT_EQ(v, -1.5f);
    }
}

TEST(WhisperMel, ShortWindowIsAnErrorNotACrash) {
    auto loader = zv::test::load_tiny_audio(whisper_sized());
    ASSERT_TRUE(loader);
    const WhisperMel m(*loader);
    // All three lengths, even 15000, are too few for 100 frames; the five-value prefill shows that
    // compute clears the output.
    for (size_t n : {0u, 150u, 15000u}) {
        zv::test::LogCapture log;
        std::vector<float> mel(5, 1.0f);
        int n_mels = 0, n_frames = 0;
        m.compute(std::vector<float>(n, 0.1f), mel, n_mels, n_frames);
        EXPECT_TRUE(mel.empty());
        EXPECT_EQ(log.lines(), std::vector<std::string>{"0:whisper_mel: window of " + std::to_string(n) +
                                                        " samples is too short for 100 frames"});
    }
}

// A bank of no bands in a file whose tensors hold no bytes, so with no buffer
// behind it: read without a crash, and no window is made of zero bands.
TEST(WhisperMel, BankOfNoBandsIsAnErrorNotACrash) {
    struct Case {
        const char* what;
        ggml_type type;
        bool promote;
    };
    const Case cases[] = {
        {"f32", GGML_TYPE_F32, false}, {"f16", GGML_TYPE_F16, false}, {"f16 made f32", GGML_TYPE_F16, true}};
    for (const Case& c : cases) {
        zv::test::GgufBuilder b;
        // Zero bands with a tensor of no bytes: the constructor must build an empty bank and log
        // nothing, leaving the refusal to compute.
        b.set_i32("zvr.feat.feature_size", 0);
        b.add_tensor("mel_filters", c.type, {0, 201}, {});
        const std::string path = zv::test::temp_path("no-bands.gguf");
        ASSERT_TRUE(b.write(path));
        zv::ModelLoader loader;
        ASSERT_TRUE(loader.load(path)) << c.what;
        if (c.promote) loader.promote_small_f16_to_f32(65536);
        ASSERT_EQ(loader.tensor("mel_filters")->buffer, nullptr) << c.what;

        zv::test::LogCapture log;
        const WhisperMel m(loader);
        EXPECT_TRUE(m.filters.empty()) << c.what;
        EXPECT_TRUE(log.lines().empty()) << c.what;
        std::vector<float> mel(5, 1.0f);
        // n_mels starts at −1 so the test sees compute set it to 0 on refusal.
        int n_mels = -1, n_frames = 0;
        m.compute(std::vector<float>(480000, 0.1f), mel, n_mels, n_frames);
        EXPECT_TRUE(mel.empty()) << c.what;
        EXPECT_EQ(n_mels, 0) << c.what;
        EXPECT_EQ(
            log.lines(),
            std::vector<std::string>{"0:whisper_mel: zvr.feat.feature_size is 0; zero mel bands cannot make a window"})
            << c.what;
    }
}

TEST(WhisperMel, OversizedSettingsAreRefused) {
    struct Case {
        const char* key;
        int value;
        std::string line;
    };
    // Each case overrides one setting on the full-size model; only the last log line is compared.
    const Case cases[] = {
        {"zvr.feat.n_fft", 1000000, "0:whisper_mel: bad settings (n_fft=1000000 hop=160 n_mels=80 n_frames=100)"},
        {"zvr.feat.nb_max_frames", 1 << 30,
         "0:whisper_mel: bad settings (n_fft=400 hop=160 n_mels=80 n_frames=1073741824)"},
        // a direct DFT of 3.4 billion multiply-adds per window
        {"zvr.feat.n_fft", 8192, "0:whisper_mel: bad settings (n_fft=8192 hop=160 n_mels=80 n_frames=100)"},
        // a filter bank of 800 MB
        {"zvr.feat.feature_size", 1000000,
         "0:whisper_mel: bad settings (n_fft=400 hop=160 n_mels=1000000 n_frames=100)"},
    };
    for (const Case& c : cases) {
        auto loader =
            zv::test::load_tiny_audio(whisper_sized(), [&](zv::test::GgufBuilder& b) { b.set_i32(c.key, c.value); });
        ASSERT_TRUE(loader);
        zv::test::LogCapture log;
        const WhisperMel m(*loader);
        std::vector<float> mel;
        int n_mels = 0, n_frames = 0;
        m.compute(std::vector<float>(16000, 0.1f), mel, n_mels, n_frames);
        EXPECT_TRUE(mel.empty());
        EXPECT_EQ(log.lines().back(), c.line) << c.key;
    }
}

}  // namespace
