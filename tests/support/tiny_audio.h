#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gguf_builder.h"
#include "zv/model_loader.h"

namespace zv::test {

// A small but complete audio half: "mel_filters", "enc.*", "adaptor.*" and the
// zvr.feat.* / zvr.audio* / zvr.adaptor_* keys that go with them. It adds no
// text-model keys: a test that checks the adaptor's width against the text
// model sets "zvr.text.hidden" itself.
struct TinyAudioOptions {
    // front end
    int sample_rate = 16000;
    int n_fft = 64;
    int hop = 16;
    int n_mels = 8;
    int n_samples = 1024;           // one window; n_frames = n_samples / hop
    bool filters_bin_rows = false;  // store the bank as [n_mels, n_freq] instead of [n_freq, n_mels]

    // encoder
    int d_model = 16;
    int n_heads = 2;  // head_dim 8: a swapped head split changes the result
    int n_layers = 2;
    int ffn = 32;
    int kernel = 3;
    int n_pos = 0;  // positional table length; 0: one row per encoder frame

    // adaptor
    int merge = 2;
    int adaptor_ffn = 40;
    int hidden = 24;  // output width
    float adaptor_norm_eps = 1e-6f;

    bool biases = true;                     // the optional biases of encoder and adaptor
    ggml_type weight_type = GGML_TYPE_F32;  // projection weights
    uint32_t seed = 1;
    std::set<std::string> omit;  // tensors left out of the file

    int n_frames() const { return n_samples / hop; }
    int n_enc_frames() const { return (n_frames() - 1) / 2 + 1; }
};

// The default Config shape: the real front end on 30 s windows, 24 blocks of
// width 1024 with 16 heads and FFN 4096, merge 4, adaptor 4096 -> 4096 -> 1024.
TinyAudioOptions full_size_audio(ggml_type weight_type);

// Adds the tiny audio model to `b`.
void add_tiny_audio(GgufBuilder& b, const TinyAudioOptions& o);

// Writes a file with the tiny audio model (and whatever `extra` adds) and loads
// it; null when loading fails. The first load creates the backend with two
// threads unless ZVR_THREADS is set.
std::unique_ptr<ModelLoader> load_tiny_audio(const TinyAudioOptions& o,
                                             const std::function<void(GgufBuilder&)>& extra = nullptr);

// Slaney-style triangular mel filters (area-normalised, Slaney mel scale from
// 0 Hz to sample_rate / 2), n_mels rows of n_fft / 2 + 1 weights.
std::vector<float> slaney_mel_filters(int sample_rate, int n_fft, int n_mels);

}  // namespace zv::test
