/*
 * Builds and runs a transformer audio encoder over a log-mel spectrogram with ggml. The
 * constructor reads sizes from the loader's config and looks up each weight by name. check then
 * tests counts, shapes and types against those sizes and the input, so that the graph operators
 * never assert. build lays out two convolutions, a positional table, pre-norm attention and
 * feed-forward blocks, and a final norm. encode runs check, builds the graph in a metadata-only
 * context and computes it on the shared backend, with frames_for and check_attention predicting
 * the encoder length and the score memory beforehand.
 */
#include "zv/whisper_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>

#include "zv/backend.h"
#include "zv/log.h"
#include "zv/model_checks.h"

namespace zv {

namespace {

// Node capacity of the graph, and of the metadata buffer that encode sizes for it.
constexpr int GRAPH_SIZE = 8192;
constexpr int MAX_LAYERS = 200;  // about 35 graph nodes per block must fit GRAPH_SIZE
constexpr float LN_EPS = 1e-5f;

// Suffixes added to 'enc.blk.<i>.' for each block. The order must match the slot array in the
// constructor, which assigns by index. The key projection has no bias entry, and build uses it
// without one.
const char* const LAYER_TENSORS[] = {"attn_ln.w", "attn_ln.b", "attn_q.w",   "attn_q.b",   "attn_k.w",
                                     "attn_v.w",  "attn_v.b",  "attn_out.w", "attn_out.b", "ffn_ln.w",
                                     "ffn_ln.b",  "ffn_1.w",   "ffn_1.b",    "ffn_2.w",    "ffn_2.b"};

std::string layer_prefix(int i) { return "enc.blk." + std::to_string(i) + "."; }

// Returns null for a missing tensor after logging it; check decides later whether that absence
// matters, since some biases are optional.
ggml_tensor* lookup(ModelLoader& loader, const std::string& name) {
    ggml_tensor* t = loader.tensor(name);
    if (!t) log(ZV_LOG_ERROR, "whisper_encoder: missing tensor '%s'", name.c_str());
    return t;
}

std::string shape_str(const int64_t* ne, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? ", " : "") + std::to_string(ne[i]);
    return s;
}

// What a weight has to be for the graph to take it. ANY marks a free dimension.
constexpr int64_t ANY = -1;
// ELEMENTWISE and CONV_KERNEL weights must be F32, while PROJECTION weights may be any type
// is_matrix_type accepts. CONV_BIAS is checked only by element count and type, because build
// reshapes it.
enum class Use { ELEMENTWISE, CONV_KERNEL, CONV_BIAS, PROJECTION };

// One requirement: the tensor (possibly null), its name for messages, its use, whether absence is
// allowed, and the first three expected extents, with ANY for any extent of at least 1.
struct Need {
    const ggml_tensor* t;
    std::string name;
    Use use;
    bool optional;
    int64_t ne[3];
};

// Empty when `n` fits; otherwise the reason, for one log line.
std::string check_need(const Need& n) {
    // A null required tensor fails; a null optional one passes, and linear then skips the add.
    if (!n.t) return n.optional ? "" : "cannot encode without '" + n.name + "'";
    if (n.use == Use::CONV_BIAS) {
        // Shape is ignored here, because any layout of D f32 values is reshaped to [1, D] in
        // build.
        if (ggml_nelements(n.t) != n.ne[0] || n.t->type != GGML_TYPE_F32) {
            return "'" + n.name + "' must hold " + std::to_string(n.ne[0]) + " f32 values";
        }
        return "";
    }
    bool fits = true;
    // Each of the first three extents must equal the expected one, or be at least 1 where ANY is
    // given; the fourth must be 1 in every case.
    for (int i = 0; i < 3; ++i) fits = fits && (n.ne[i] == ANY ? n.t->ne[i] >= 1 : n.t->ne[i] == n.ne[i]);
    if (!fits || n.t->ne[3] != 1) {
        return "'" + n.name + "' has shape [" + shape_str(n.t->ne, GGML_MAX_DIMS) + "], expected [" +
               shape_str(n.ne, 3) + ", 1] (-1: any)";
    }
    const bool type_ok = n.use == Use::PROJECTION ? is_matrix_type(n.t->type) : n.t->type == GGML_TYPE_F32;
    if (!type_ok) return "'" + n.name + "' has type " + ggml_type_name(n.t->type) + ", which the graph cannot take";
    return "";
}

// Output length of ggml's 1-D convolution with padding K/2.
int64_t conv_out_len(int64_t len, int64_t k, int stride) { return (len + 2 * (k / 2) - (k - 1) - 1) / stride + 1; }

// 1-D convolution as im2col plus a matrix product: x [L, C_in] -> [L_out, C_out, 1].
ggml_tensor* conv_1d(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, int stride) {
    // Padding K/2 keeps the length for odd K at stride 1: with K = 3 and 3000 frames, (3000 + 2 -
    // 2 - 1) / 1 + 1 = 3000.
    const int pad = static_cast<int>(w->ne[0] / 2);
    ggml_tensor* col = ggml_im2col(ctx, w, x, stride, 0, pad, 0, 1, 0, false, GGML_TYPE_F32);  // [C_in*K, L_out, 1]
    // The unfolded windows [C_in*K, L_out] and the flattened kernel [K*C_in, C_out] share their
    // first extent, which the product sums over, giving one row per output position and one column
    // per channel.
    ggml_tensor* r = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, col, col->ne[0], col->ne[1] * col->ne[2]),
                                  ggml_reshape_2d(ctx, w, w->ne[0] * w->ne[1], w->ne[2]));  // [L_out, C_out]
    return ggml_reshape_3d(ctx, r, col->ne[1], w->ne[2], col->ne[2]);
}

// Normalises each column over its D values, then scales and shifts by the [D] vectors, which
// broadcast across frames.
ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
    return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, LN_EPS), w), b);
}

// w x, plus b when the model has that bias.
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
    // w has extents [in, out] and x has [in, T], so y is [out, T].
    ggml_tensor* y = ggml_mul_mat(ctx, w, x);
    return b ? ggml_add(ctx, y, b) : y;
}

}  // namespace

// Never fails: missing tensors stay null and bad sizes are kept as read, so that check can report
// them before any graph is built.
WhisperEncoder::WhisperEncoder(ModelLoader& loader) {
    const Config& c = loader.config;
    d_model = c.audio_d_model;
    n_layers = c.audio_n_layers;
    n_heads = c.audio_n_heads;
    ffn = c.audio_ffn;
    max_src_pos = c.audio_max_src_pos;

    conv1_w = lookup(loader, "enc.conv1.w");
    conv1_b = lookup(loader, "enc.conv1.b");
    conv2_w = lookup(loader, "enc.conv2.w");
    conv2_b = lookup(loader, "enc.conv2.b");
    pos_embd = lookup(loader, "enc.pos_embd");
    ln_post_w = lookup(loader, "enc.ln_post.w");
    ln_post_b = lookup(loader, "enc.ln_post.b");

    // Clamped to [0, MAX_LAYERS] so that a broken layer count cannot size a huge vector. check
    // rejects such counts, so build never indexes past the end.
    layers.resize(static_cast<size_t>(std::max(0, std::min(n_layers, MAX_LAYERS))));
    for (size_t i = 0; i < layers.size(); ++i) {
        const std::string p = layer_prefix(static_cast<int>(i));
        ggml_tensor** slots[] = {&layers[i].attn_ln_w, &layers[i].attn_ln_b,  &layers[i].attn_q_w,
                                 &layers[i].attn_q_b,  &layers[i].attn_k_w,   &layers[i].attn_v_w,
                                 &layers[i].attn_v_b,  &layers[i].attn_out_w, &layers[i].attn_out_b,
                                 &layers[i].ffn_ln_w,  &layers[i].ffn_ln_b,   &layers[i].ffn_1_w,
                                 &layers[i].ffn_1_b,   &layers[i].ffn_2_w,    &layers[i].ffn_2_b};
        for (size_t j = 0; j < std::size(LAYER_TENSORS); ++j) *slots[j] = lookup(loader, p + LAYER_TENSORS[j]);
    }
}

// Everything the graph's operators would otherwise assert on.
std::string WhisperEncoder::check(int n_mels, int n_frames, size_t mel_size) const {
    // These tests come before the weight checks because D, the head count and the mel extents form
    // the expected shapes.
    if (n_layers < 0 || n_layers > MAX_LAYERS) return "unsupported layer count " + std::to_string(n_layers);
    // Each head takes d_model / n_heads values, so the split must be exact; for example, 384 with
    // 6 heads gives 64 each.
    if (d_model <= 0 || n_heads <= 0 || d_model % n_heads != 0) {
        return std::to_string(n_heads) + " heads cannot split d_model " + std::to_string(d_model);
    }
    // The product is taken in size_t so that large extents cannot overflow int.
    if (n_mels <= 0 || n_frames <= 0 || mel_size != static_cast<size_t>(n_mels) * static_cast<size_t>(n_frames)) {
        return "mel holds " + std::to_string(mel_size) + " values, not " + std::to_string(n_mels) + " x " +
               std::to_string(n_frames);
    }

    const int64_t D = d_model;
    // The feed-forward width comes from the first block's weight. With no blocks, or no such
    // weight, it is left free, and the missing weight is reported by its own need.
    const int64_t F = !layers.empty() && layers[0].ffn_1_w ? layers[0].ffn_1_w->ne[1] : ANY;
    std::vector<Need> needs = {
        {conv1_w, "enc.conv1.w", Use::CONV_KERNEL, false, {ANY, n_mels, D}},
        {conv1_b, "enc.conv1.b", Use::CONV_BIAS, false, {D, 1, 1}},
        {conv2_w, "enc.conv2.w", Use::CONV_KERNEL, false, {ANY, D, D}},
        {conv2_b, "enc.conv2.b", Use::CONV_BIAS, false, {D, 1, 1}},
        {pos_embd, "enc.pos_embd", Use::ELEMENTWISE, false, {D, ANY, 1}},
        {ln_post_w, "enc.ln_post.w", Use::ELEMENTWISE, false, {D, 1, 1}},
        {ln_post_b, "enc.ln_post.b", Use::ELEMENTWISE, false, {D, 1, 1}},
    };
    for (int i = 0; i < n_layers; ++i) {
        const WhisperLayer& l = layers[static_cast<size_t>(i)];
        const std::string p = layer_prefix(i);
        const Need block[] = {
            {l.attn_ln_w, p + "attn_ln.w", Use::ELEMENTWISE, false, {D, 1, 1}},
            {l.attn_ln_b, p + "attn_ln.b", Use::ELEMENTWISE, false, {D, 1, 1}},
            {l.attn_q_w, p + "attn_q.w", Use::PROJECTION, false, {D, D, 1}},
            {l.attn_q_b, p + "attn_q.b", Use::ELEMENTWISE, true, {D, 1, 1}},
            {l.attn_k_w, p + "attn_k.w", Use::PROJECTION, false, {D, D, 1}},
            {l.attn_v_w, p + "attn_v.w", Use::PROJECTION, false, {D, D, 1}},
            {l.attn_v_b, p + "attn_v.b", Use::ELEMENTWISE, true, {D, 1, 1}},
            {l.attn_out_w, p + "attn_out.w", Use::PROJECTION, false, {D, D, 1}},
            {l.attn_out_b, p + "attn_out.b", Use::ELEMENTWISE, true, {D, 1, 1}},
            {l.ffn_ln_w, p + "ffn_ln.w", Use::ELEMENTWISE, false, {D, 1, 1}},
            {l.ffn_ln_b, p + "ffn_ln.b", Use::ELEMENTWISE, false, {D, 1, 1}},
            {l.ffn_1_w, p + "ffn_1.w", Use::PROJECTION, false, {D, F, 1}},
            {l.ffn_1_b, p + "ffn_1.b", Use::ELEMENTWISE, true, {F, 1, 1}},
            {l.ffn_2_w, p + "ffn_2.w", Use::PROJECTION, false, {F, D, 1}},
            {l.ffn_2_b, p + "ffn_2.b", Use::ELEMENTWISE, true, {D, 1, 1}},
        };
        // Needs are tested in order and the first failure is returned, so the fixed tensors are
        // reported before any block's.
        needs.insert(needs.end(), std::begin(block), std::end(block));
    }
    for (const Need& n : needs) {
        std::string why = check_need(n);
        if (!why.empty()) return why;
    }

    // Computed only after the kernels are known to exist with valid extents.
    const int64_t T = frames_for(n_frames);
    if (T <= 0) return std::to_string(n_frames) + " mel frames are too few for the convolutions";
    const std::string attention = check_attention(T);
    if (!attention.empty()) return attention;
    // build adds the whole table to [D, T] by broadcasting, which needs T to be a multiple of the
    // table's rows; for example, 1500 frames accept a table of 1500, 750 or 500 rows.
    if (T % pos_embd->ne[1] != 0) {
        return "positional table of " + std::to_string(pos_embd->ne[1]) + " rows does not divide " + std::to_string(T) +
               " frames";
    }
    return "";
}

std::string WhisperEncoder::check_attention(int64_t frames) const {
    // Bytes of the f32 score tensor, T x T per head, computed in double so that it cannot
    // overflow. For example, 1500 frames and 6 heads give 54,000,000 bytes, about 51 MiB.
    const double bytes = static_cast<double>(frames) * static_cast<double>(frames) * std::max(1, n_heads) * 4.0;
    if (bytes <= MAX_SCORE_BYTES) return "";
    return "attention over " + std::to_string(frames) + " encoder frames would take " +
           std::to_string(static_cast<long long>(bytes / (1024 * 1024))) + " MiB";
}

int64_t WhisperEncoder::frames_for(int n_frames) const {
    if (!conv1_w || !conv2_w) return 0;
    const int64_t len1 = conv_out_len(n_frames, conv1_w->ne[0], 1);
    // The second convolution halves the length: 3000 frames with kernels of 3 give 3000 and then
    // (3000 + 2 - 2 - 1) / 2 + 1 = 1500. Any result below 1 becomes 0.
    return len1 > 0 ? std::max<int64_t>(0, conv_out_len(len1, conv2_w->ne[0], 2)) : 0;
}

// Relies on check having passed, so that every required weight exists and every shape fits.
ggml_tensor* WhisperEncoder::build(ggml_context* ctx, ggml_tensor* mel) const {
    const int D = d_model;
    const int head_dim = d_model / n_heads;

    // stem: mel [n_frames, n_mels] -> h [T, D]
    ggml_tensor* h =
        ggml_gelu_erf(ctx, ggml_add(ctx, conv_1d(ctx, conv1_w, mel, 1), ggml_reshape_2d(ctx, conv1_b, 1, D)));
    // The biases, reshaped to [1, D], broadcast over every position.
    h = ggml_gelu_erf(ctx, ggml_add(ctx, conv_1d(ctx, conv2_w, h, 2), ggml_reshape_2d(ctx, conv2_b, 1, D)));
    const int T = static_cast<int>(h->ne[0]);

    // one column per frame: [D, T]; the whole table is added (its length divides T)
    ggml_tensor* x = ggml_add(ctx, ggml_cont(ctx, ggml_transpose(ctx, h)), pos_embd);

    const float scale = 1.0f / sqrtf(static_cast<float>(head_dim));
    for (int i = 0; i < n_layers; ++i) {
        const WhisperLayer& l = layers[static_cast<size_t>(i)];

        // Pre-norm: attention reads the normalised x, while the residual adds the attention output
        // to x itself.
        ggml_tensor* a = layer_norm(ctx, x, l.attn_ln_w, l.attn_ln_b);
        ggml_tensor* q = linear(ctx, l.attn_q_w, l.attn_q_b, a);
        ggml_tensor* k = ggml_mul_mat(ctx, l.attn_k_w, a);
        ggml_tensor* v = linear(ctx, l.attn_v_w, l.attn_v_b, a);

        // [head_dim, T, n_heads]
        ggml_tensor* Q = ggml_permute(ctx, ggml_reshape_3d(ctx, q, head_dim, n_heads, T), 0, 2, 1, 3);
        // Each column of D is split into n_heads slices of head_dim, and the heads are then moved
        // to the third extent, giving one [head_dim, T] matrix per head.
        ggml_tensor* K = ggml_permute(ctx, ggml_reshape_3d(ctx, k, head_dim, n_heads, T), 0, 2, 1, 3);

        ggml_tensor* scores = ggml_mul_mat(ctx, K, Q);  // [T keys, T queries, n_heads]
        ggml_mul_mat_set_prec(scores, GGML_PREC_F32);
        // There is no mask, so every frame attends to every frame. scale multiplies the scores
        // before the softmax over keys.
        ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, nullptr, scale, 0.0f);

        // [T, head_dim, n_heads], contiguous for the product with the probabilities
        ggml_tensor* V = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, v, head_dim, n_heads, T), 1, 2, 0, 3));
        // Sums over the T keys, since V's first extent and the probabilities' first extent are
        // both keys.
        ggml_tensor* attn = ggml_mul_mat(ctx, V, probs);                      // [head_dim, T, n_heads]
        // Moves the heads back beside head_dim and copies them into one [D, T] matrix for the
        // output projection.
        attn = ggml_cont_2d(ctx, ggml_permute(ctx, attn, 0, 2, 1, 3), D, T);  // [D, T]

        ggml_tensor* x1 = ggml_add(ctx, x, linear(ctx, l.attn_out_w, l.attn_out_b, attn));

        ggml_tensor* f = layer_norm(ctx, x1, l.ffn_ln_w, l.ffn_ln_b);
        f = ggml_gelu_erf(ctx, linear(ctx, l.ffn_1_w, l.ffn_1_b, f));  // [F, T]
        f = linear(ctx, l.ffn_2_w, l.ffn_2_b, f);                      // [D, T]
        x = ggml_add(ctx, x1, f);
    }
    return layer_norm(ctx, x, ln_post_w, ln_post_b);  // [D, T]
}

void WhisperEncoder::encode(const std::vector<float>& mel, int n_mels, int n_frames, std::vector<float>& out,
                            int& out_frames, int& out_dim) const {
    // Outputs are reset first, so any failure below leaves an empty vector and zero extents.
    out.clear();
    out_frames = 0;
    out_dim = 0;
    const std::string why = check(n_mels, n_frames, mel.size());
    if (!why.empty()) {
        log(ZV_LOG_ERROR, "whisper_encoder: %s", why.c_str());
        return;
    }

    // The context holds only tensor and graph metadata for GRAPH_SIZE nodes; the backend's
    // allocator places the tensor data later.
    std::vector<uint8_t> meta(ggml_tensor_overhead() * GRAPH_SIZE + ggml_graph_overhead_custom(GRAPH_SIZE, false));
    ggml_init_params params = {meta.size(), meta.data(), true};
    std::unique_ptr<ggml_context, GgmlCtxDeleter> ctx(ggml_init(params));
    ggml_cgraph* graph = ggml_new_graph_custom(ctx.get(), GRAPH_SIZE, false);

    // ne0 = n_frames, so mel is read as n_mels rows of n_frames values.
    ggml_tensor* input = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, n_frames, n_mels);
    ggml_set_name(input, "mel");
    ggml_set_input(input);

    ggml_tensor* result = build(ctx.get(), input);
    ggml_set_output(result);
    ggml_build_forward_expand(graph, result);

    // The mel data is copied only inside the callback, after the allocator has given the input
    // tensor its memory.
    const bool ok = compute_graph_with_inputs(
        graph, [&] { ggml_backend_tensor_set(input, mel.data(), 0, mel.size() * sizeof(float)); });
    if (!ok) {
        log(ZV_LOG_ERROR, "whisper_encoder: graph compute failed");
        return;
    }
    // The result is [D, T], so out holds T frames of D contiguous values each.
    out_dim = static_cast<int>(result->ne[0]);
    out_frames = static_cast<int>(result->ne[1]);
    read_tensor_f32(result, &out);
}

}  // namespace zv
