/*
 * Generates a small, randomly weighted audio encoder and adaptor into a GgufBuilder, with its
 * metadata and a real mel filter bank, and can write the result and load it through ModelLoader.
 * add_tiny_audio sets the keys from TinyAudioOptions and then emits tensors through Writer, which
 * skips names in omit and hands each random tensor the next seed. Reordering the calls therefore
 * changes the values of every later tensor. full_size_audio fills in the full-size shape, and
 * load_tiny_audio combines building, extra keys, writing and loading.
 */
#include "tiny_audio.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

namespace zv::test {

namespace {

// Slaney's mel scale: linear below 1 kHz, logarithmic above.
constexpr double F_SP = 200.0 / 3.0;
constexpr double MIN_LOG_HZ = 1000.0;
constexpr double MIN_LOG_MEL = MIN_LOG_HZ / F_SP;
// Above 1 kHz each 27 mels multiply the frequency by 6.4. MIN_LOG_MEL is 1000 / (200/3) = 15, so
// 6400 Hz maps to 15 + 27 = 42 mel, and 500 Hz, being in the linear part, maps to 7.5.
const double LOG_STEP = std::log(6.4) / 27.0;

// Both branches meet at 1000 Hz = 15 mel, and mel_to_hz inverts each branch.
double hz_to_mel(double hz) { return hz < MIN_LOG_HZ ? hz / F_SP : MIN_LOG_MEL + std::log(hz / MIN_LOG_HZ) / LOG_STEP; }

double mel_to_hz(double mel) {
    return mel < MIN_LOG_MEL ? mel * F_SP : MIN_LOG_HZ * std::exp(LOG_STEP * (mel - MIN_LOG_MEL));
}

// Writes tensors with a fresh seed each, so no two tensors share values.
struct Writer {
    GgufBuilder& b;
    uint32_t seed;
    // Holds references, so the Writer is used only inside add_tiny_audio, while b and the options
    // are alive.
    const std::set<std::string>& omit;

    void add(const std::string& name, ggml_type type, const std::vector<int64_t>& ne, const std::vector<float>& v) {
        if (!omit.count(name)) b.add_tensor(name, type, ne, v);
    }
    void random(const std::string& name, ggml_type type, const std::vector<int64_t>& ne, float scale) {
        size_t n = 1;
        for (int64_t d : ne) n *= static_cast<size_t>(d);
        // The seed is bumped even when the tensor is omitted, so leaving one out does not change
        // the values of any other tensor.
        add(name, type, ne, random_values(n, seed++, scale));
    }
    // LayerNorm weight around 1 and bias around 0.
    void norm(const std::string& prefix, int64_t width) {
        std::vector<float> w = random_values(static_cast<size_t>(width), seed++, 0.3f);
        for (float& v : w) v += 1.0f;
        add(prefix + ".w", GGML_TYPE_F32, {width}, w);
        random(prefix + ".b", GGML_TYPE_F32, {width}, 0.2f);
    }
    // Projection [in, out] scaled like a trained layer, with an optional bias.
    void linear(const std::string& prefix, ggml_type type, int64_t in, int64_t out, bool bias) {
        // A scale of 1/sqrt(in) keeps outputs about the size of the inputs: with in = 16 the
        // weights lie in [-0.25, 0.25].
        random(prefix + ".w", type, {in, out}, 1.0f / std::sqrt(static_cast<float>(in)));
        if (bias) random(prefix + ".b", GGML_TYPE_F32, {out}, 0.2f);
    }
};

}  // namespace

std::vector<float> slaney_mel_filters(int sample_rate, int n_fft, int n_mels) {
    const int n_freq = n_fft / 2 + 1;
    std::vector<double> fft_hz(static_cast<size_t>(n_freq));
    // Bin f sits at f * sample_rate / n_fft Hz. With 16000 and 64 that gives 33 bins, 250 Hz
    // apart, from 0 to 8000 Hz.
    for (int f = 0; f < n_freq; ++f) fft_hz[f] = static_cast<double>(f) * sample_rate / n_fft;

    // n_mels + 2 band edges evenly spaced on the mel scale.
    const double top = hz_to_mel(sample_rate / 2.0);
    std::vector<double> edge(static_cast<size_t>(n_mels) + 2);
    // Edges run from mel 0 up to the Nyquist mel in n_mels + 1 equal steps. With n_mels 8 there
    // are 10 edges, the first at 0 Hz and the last at sample_rate / 2.
    for (size_t i = 0; i < edge.size(); ++i) edge[i] = mel_to_hz(top * static_cast<double>(i) / (n_mels + 1));

    std::vector<float> bank(static_cast<size_t>(n_mels) * n_freq);
    for (int m = 0; m < n_mels; ++m) {
        const double lo = edge[m], mid = edge[m + 1], hi = edge[m + 2];
        // A triangle of height 2/(hi - lo) over a base of hi - lo has area 1, so each filter has
        // unit area in Hz.
        const double area_norm = 2.0 / (hi - lo);
        for (int f = 0; f < n_freq; ++f) {
            // rise reaches 1 at mid and fall reaches 1 at mid. min picks the side of the triangle,
            // and max with 0 zeroes bins outside [lo, hi].
            const double rise = (fft_hz[f] - lo) / (mid - lo);
            const double fall = (hi - fft_hz[f]) / (hi - mid);
            // The bank is laid out as n_mels rows of n_freq, with (m, f) at m * n_freq + f, which
            // in ggml order is the shape {n_freq, n_mels}.
            bank[static_cast<size_t>(m) * n_freq + f] =
                static_cast<float>(std::max(0.0, std::min(rise, fall)) * area_norm);
        }
    }
    return bank;
}

TinyAudioOptions full_size_audio(ggml_type weight_type) {
    TinyAudioOptions o;
    o.n_fft = 400;
    o.hop = 160;
    o.n_mels = 80;
    o.n_samples = 480000;
    o.d_model = 1024;
    o.n_heads = 16;
    o.n_layers = 24;
    o.ffn = 4096;
    o.merge = 4;
    o.adaptor_ffn = 4096;
    o.hidden = 1024;
    o.weight_type = weight_type;
    return o;
}

void add_tiny_audio(GgufBuilder& b, const TinyAudioOptions& o) {
    const int n_freq = o.n_fft / 2 + 1;
    const int D = o.d_model;
    b.set_i32("zvr.feat.sr", o.sample_rate);
    b.set_i32("zvr.feat.n_fft", o.n_fft);
    b.set_i32("zvr.feat.hop", o.hop);
    b.set_i32("zvr.feat.feature_size", o.n_mels);
    b.set_i32("zvr.feat.n_samples", o.n_samples);
    // With the defaults this is 1024 / 16 = 64 frames.
    b.set_i32("zvr.feat.nb_max_frames", o.n_frames());
    b.set_i32("zvr.audio.mel_bins", o.n_mels);
    b.set_i32("zvr.audio.d_model", D);
    b.set_i32("zvr.audio.n_layers", o.n_layers);
    b.set_i32("zvr.audio.n_heads", o.n_heads);
    b.set_i32("zvr.audio.ffn", o.ffn);
    // With the defaults, n_enc_frames is (64 - 1) / 2 + 1 = 32, and the pos_embd table below uses
    // the same length.
    b.set_i32("zvr.audio.max_src_pos", o.n_pos > 0 ? o.n_pos : o.n_enc_frames());
    b.set_i32("zvr.audio_merge_size", o.merge);
    // fc1 takes merge * D inputs, 2 * 16 = 32 by default, and this key carries that same width.
    b.set_i32("zvr.adaptor_input_dim", o.merge * D);
    b.set_f32("zvr.adaptor_norm_eps", o.adaptor_norm_eps);

    // Multiplying by 1000 spaces option seeds apart: seed 1 starts at 1000 and seed 2 at 2000.
    Writer w{b, o.seed * 1000u, o.omit};
    std::vector<float> bank = slaney_mel_filters(o.sample_rate, o.n_fft, o.n_mels);
    if (o.filters_bin_rows) {
        std::vector<float> t(bank.size());
        for (int m = 0; m < o.n_mels; ++m) {
            // Transposes the bank so that (m, f) moves to f * n_mels + m, giving the ggml shape
            // {n_mels, n_freq}.
            for (int f = 0; f < n_freq; ++f) t[static_cast<size_t>(f) * o.n_mels + m] = bank[m * n_freq + f];
        }
        w.add("mel_filters", GGML_TYPE_F32, {o.n_mels, n_freq}, t);
    } else {
        w.add("mel_filters", GGML_TYPE_F32, {n_freq, o.n_mels}, bank);
    }

    const int K = o.kernel;
    // conv1 maps n_mels channels to D across K taps. Its scale is 1/sqrt(K * n_mels), which is
    // 1/sqrt(24) with the defaults.
    w.random("enc.conv1.w", GGML_TYPE_F32, {K, o.n_mels, D}, 1.0f / std::sqrt(static_cast<float>(K * o.n_mels)));
    w.random("enc.conv1.b", GGML_TYPE_F32, {D}, 0.2f);
    w.random("enc.conv2.w", GGML_TYPE_F32, {K, D, D}, 1.0f / std::sqrt(static_cast<float>(K * D)));
    w.random("enc.conv2.b", GGML_TYPE_F32, {D}, 0.2f);
    w.random("enc.pos_embd", GGML_TYPE_F32, {D, o.n_pos > 0 ? o.n_pos : o.n_enc_frames()}, 0.5f);
    for (int i = 0; i < o.n_layers; ++i) {
        const std::string p = "enc.blk." + std::to_string(i) + ".";
        w.norm(p + "attn_ln", D);
        w.linear(p + "attn_q", o.weight_type, D, D, o.biases);
        // attn_k never gets a bias, even when biases is set.
        w.linear(p + "attn_k", o.weight_type, D, D, false);
        w.linear(p + "attn_v", o.weight_type, D, D, o.biases);
        w.linear(p + "attn_out", o.weight_type, D, D, o.biases);
        w.norm(p + "ffn_ln", D);
        w.linear(p + "ffn_1", o.weight_type, D, o.ffn, o.biases);
        w.linear(p + "ffn_2", o.weight_type, o.ffn, D, o.biases);
    }
    w.norm("enc.ln_post", D);

    w.linear("adaptor.fc1", o.weight_type, o.merge * D, o.adaptor_ffn, o.biases);
    w.linear("adaptor.fc2", o.weight_type, o.adaptor_ffn, o.hidden, o.biases);
    w.norm("adaptor.ln", o.hidden);
}

std::unique_ptr<ModelLoader> load_tiny_audio(const TinyAudioOptions& o,
                                             const std::function<void(GgufBuilder&)>& extra) {
    GgufBuilder b;
    add_tiny_audio(b, o);
    if (extra) extra(b);
    const std::string path = temp_path("tiny_audio.gguf");
    // Graphs this small gain nothing from eight spinning workers, which only slow
    // a parallel test run down; ZVR_THREADS set by the caller still wins.
    setenv("ZVR_THREADS", "2", 0);
    auto loader = std::make_unique<ModelLoader>();
    // If the write or the load fails, the loader is dropped and null is returned.
    if (!b.write(path) || !loader->load(path)) return nullptr;
    return loader;
}

}  // namespace zv::test
