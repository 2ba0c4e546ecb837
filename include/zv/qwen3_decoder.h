#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "zv/backend.h"
#include "zv/model_loader.h"

namespace zv {

struct Qwen3Hparams {
    int32_t n_embd = 0;
    int32_t n_head = 0;
    int32_t n_head_kv = 0;
    int32_t head_dim = 0;
    int32_t n_ff = 0;  // for reference: the forward pass takes the width from the weights
    int32_t n_layer = 0;
    int32_t n_vocab = 0;  // for reference: the logits have one entry per row of token_embd.weight
    float rope_theta = 1000000.0f;
    float rms_eps = 1e-6f;
    bool use_rope = true;
};

// Weight handles of one block, owned by the ModelLoader.
struct Qwen3Layer {
    ggml_tensor* attn_norm = nullptr;
    ggml_tensor* attn_q = nullptr;
    ggml_tensor* attn_k = nullptr;
    ggml_tensor* attn_v = nullptr;
    ggml_tensor* attn_o = nullptr;
    ggml_tensor* attn_q_norm = nullptr;
    ggml_tensor* attn_k_norm = nullptr;
    ggml_tensor* ffn_norm = nullptr;
    ggml_tensor* ffn_gate = nullptr;
    ggml_tensor* ffn_up = nullptr;
    ggml_tensor* ffn_down = nullptr;
};

struct Qwen3LayerOut {
    ggml_tensor* out = nullptr;     // the block's output, shaped like its input
    ggml_tensor* k_full = nullptr;  // without a cache: the keys attended over, contiguous
    ggml_tensor* v_full = nullptr;  // without a cache: the values attended over, contiguous
    ggml_tensor* k_cpy = nullptr;   // with a cache: the write of this call's keys
    ggml_tensor* v_cpy = nullptr;   // with a cache: the write of this call's values
};

// Fills the eleven handles of layer il from "<prefix>.blk.<il>.*"; true only if all exist.
bool qwen3_load_layer(const ModelLoader& loader, const std::string& prefix, int il, Qwen3Layer* layer);
bool qwen3_load_layer(const ModelLoader& loader, int il, Qwen3Layer* layer);

// Adds one pre-norm block to gf. x is [n_embd, T] or [n_embd, T, B]; pos holds T positions.
// With k_cache/v_cache this call's keys and values are written at n_past and attention runs
// over cache positions 0 .. n_past + T - 1; without, over k_prev/v_prev (if given) then k, v.
Qwen3LayerOut qwen3_layer_forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos, ggml_tensor* mask,
                                  ggml_tensor* k_prev, ggml_tensor* v_prev, const Qwen3Layer& layer,
                                  const Qwen3Hparams& hp, ggml_cgraph* gf, ggml_tensor* k_cache, ggml_tensor* v_cache,
                                  int n_past);

// Positions per prefill graph: keeps the mask and the attention scores of a long prompt
// bounded (a single graph over n positions needs n * n * n_head score floats).
constexpr int PREFILL_BATCH = 512;

// Qwen3 text decoder with its own F32 key/value cache.
class Qwen3Decoder {
public:
    Qwen3Decoder() = default;
    ~Qwen3Decoder();
    Qwen3Decoder(const Qwen3Decoder&) = delete;
    Qwen3Decoder& operator=(const Qwen3Decoder&) = delete;

    // Finds and checks every weight and allocates the cache for max_seq positions.
    bool load(const ModelLoader& loader, int max_seq);
    void reset() { n_past = 0; }

    // Runs n_tokens positions from n_past; *out gets their final-normalised hidden states.
    bool run(const std::vector<float>& embeds, int n_tokens, std::vector<float>* out);
    // Starts a new sequence at position 0 and runs the prompt in graphs of at most
    // prefill_batch positions each.
    bool prefill(const std::vector<float>& embeds, int n_tokens, std::vector<float>* out);
    // The hidden state of one new position, or empty on failure.
    std::vector<float> decode_one(const std::vector<float>& embed);
    // One logit per row of token_embd.weight from the first n_embd floats of hidden_row.
    std::vector<float> logits_from_hidden(const std::vector<float>& hidden_row);

    Qwen3Hparams hparams;
    std::vector<Qwen3Layer> layers;
    ggml_tensor* output_norm = nullptr;
    ggml_tensor* tok_embd = nullptr;
    const ModelLoader* loader = nullptr;
    int32_t max_seq = 0;
    int32_t n_past = 0;
    std::unique_ptr<ggml_context, GgmlCtxDeleter> kv_ctx;
    ggml_backend_buffer_t kv_buf = nullptr;
    std::vector<ggml_tensor*> k_cache;  // per layer F32 [head_dim, n_head_kv, max_seq, 1]
    std::vector<ggml_tensor*> v_cache;
    int graph_nodes = 0;                // sized for the layer count
    std::vector<uint8_t> compute_meta;  // graph scratch of every forward pass
    int prefill_batch = PREFILL_BATCH;

private:
    bool check_weights() const;
    bool check_run(size_t n_floats, int n_tokens) const;
    // One graph over n_tokens positions from n_past; writes n_embd * n_tokens floats to out.
    bool run_rows(const float* embeds, int n_tokens, float* out);
};

}  // namespace zv
