#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf_builder.h"
#include "zv/model_loader.h"

namespace zv::test {

struct TinyDecoderOptions {
    int n_vocab = 64;  // rows of token_embd.weight
    int n_embd = 32;
    int n_ff = 48;
    int n_layer = 2;
    int n_head = 4;
    int n_head_kv = 2;
    int head_dim = 12;  // deliberately not n_embd / n_head
    float rope_theta = 10000.0f;
    float rms_eps = 1e-6f;
    ggml_type type = GGML_TYPE_F32;  // of the projections and token_embd.weight; norms stay F32
    uint32_t seed = 7;
    std::vector<float> token_embd;  // used instead of random values when not empty
    std::string skip;               // name of a tensor to leave out
    std::string widen;              // name of a tensor to write one element wider in ne0
    bool keep_weights = true;       // fill TinyDecoder::w (off for full-size benchmark models)
};

// The decoder half of a model: its weights as the file stores them (rounded through the
// weight type), by tensor name, for the plain-loop reference.
struct TinyDecoder {
    TinyDecoderOptions opt;
    std::map<std::string, std::vector<float>> w;

    const std::vector<float>& at(const std::string& name) const { return w.at(name); }
    // Row `id` of token_embd.weight.
    std::vector<float> embedding(int id) const;
};

// The default Config shape: 28 layers, width 1024, 16/8 heads of 128, FFN 3072,
// 151936 rows of token_embd.weight; no weights kept for a reference.
TinyDecoderOptions full_size_decoder(ggml_type type);

// Adds the "zvr.text.*" keys and the "qwen3.*" and "token_embd.weight" tensors, nothing else,
// so it composes with the audio and tokenizer parts of a test model.
TinyDecoder add_tiny_decoder(GgufBuilder& b, const TinyDecoderOptions& opt = {});

// A tiny decoder written to a file and loaded, with its reference weights.
struct LoadedTinyDecoder {
    TinyDecoder ref;
    std::unique_ptr<ModelLoader> loader = std::make_unique<ModelLoader>();
};

// Null when the file does not write or load.
std::unique_ptr<LoadedTinyDecoder> load_tiny_decoder(const TinyDecoderOptions& opt = {});

// Plain-loop Qwen3 forward pass (double precision, no ggml) over n positions starting at 0:
// the final-normalised hidden state of every position, n * n_embd floats.
std::vector<float> reference_hidden(const TinyDecoder& m, const std::vector<float>& embeds, int n);

// One logit per row of token_embd.weight for one hidden row.
std::vector<float> reference_logits(const TinyDecoder& m, const float* hidden);

}  // namespace zv::test
