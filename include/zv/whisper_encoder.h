#pragma once

#include <string>
#include <vector>

#include "ggml.h"
#include "zv/model_loader.h"

namespace zv {

// Beyond this much memory for one block's attention scores, settings ask for more
// than a transcription should take (the default model needs 144 MiB).
constexpr double MAX_SCORE_BYTES = 512.0 * 1024.0 * 1024.0;

// Weights of one pre-LayerNorm transformer block (not owned; null when absent).
// The key projection has no bias.
struct WhisperLayer {
    ggml_tensor* attn_ln_w = nullptr;
    ggml_tensor* attn_ln_b = nullptr;
    ggml_tensor* attn_q_w = nullptr;
    ggml_tensor* attn_q_b = nullptr;
    ggml_tensor* attn_k_w = nullptr;
    ggml_tensor* attn_v_w = nullptr;
    ggml_tensor* attn_v_b = nullptr;
    ggml_tensor* attn_out_w = nullptr;
    ggml_tensor* attn_out_b = nullptr;
    ggml_tensor* ffn_ln_w = nullptr;
    ggml_tensor* ffn_ln_b = nullptr;
    ggml_tensor* ffn_1_w = nullptr;
    ggml_tensor* ffn_1_b = nullptr;
    ggml_tensor* ffn_2_w = nullptr;
    ggml_tensor* ffn_2_b = nullptr;
};

// Whisper-style audio encoder: two convolutions with exact GELU (the second
// halves the frame rate), a learned positional table, n_layers transformer
// blocks with unmasked self-attention and a final LayerNorm.
class WhisperEncoder {
public:
    // Looks every weight up by name; logs each missing one and goes on.
    explicit WhisperEncoder(ModelLoader& loader);

    // mel: n_mels rows of n_frames values. out: out_frames rows of out_dim values.
    // Weights or input that the graph cannot take log one line and give an
    // empty `out` with both sizes 0, as does a failed computation.
    void encode(const std::vector<float>& mel, int n_mels, int n_frames, std::vector<float>& out, int& out_frames,
                int& out_dim) const;

    // Encoder frames that n_frames mel frames give after the two convolutions;
    // 0 when a kernel is missing or the frames are too few.
    int64_t frames_for(int n_frames) const;

    // Empty when the attention scores over `frames` encoder frames (frames x
    // frames x heads floats per block) stay within MAX_SCORE_BYTES; otherwise the reason.
    std::string check_attention(int64_t frames) const;

    int d_model = 0;
    int n_layers = 0;
    int n_heads = 0;
    int ffn = 0;
    int max_src_pos = 0;
    ggml_tensor* conv1_w = nullptr;
    ggml_tensor* conv1_b = nullptr;
    ggml_tensor* conv2_w = nullptr;
    ggml_tensor* conv2_b = nullptr;
    ggml_tensor* pos_embd = nullptr;
    ggml_tensor* ln_post_w = nullptr;
    ggml_tensor* ln_post_b = nullptr;
    std::vector<WhisperLayer> layers;

private:
    std::string check(int n_mels, int n_frames, size_t mel_size) const;
    ggml_tensor* build(ggml_context* ctx, ggml_tensor* mel) const;
};

}  // namespace zv
