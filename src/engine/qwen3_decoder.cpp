#include "zv/qwen3_decoder.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "zv/log.h"
#include "zv/model_checks.h"

namespace zv {

namespace {

// Graph nodes per decoder layer, with room to spare (a layer adds about 40).
constexpr int NODES_PER_LAYER = 64;
constexpr int GRAPH_NODES_MIN = 4096;

struct LayerTensor {
    const char* suffix;
    ggml_tensor* Qwen3Layer::*field;
};

const LayerTensor LAYER_TENSORS[] = {
    {"attn_norm.weight", &Qwen3Layer::attn_norm},     {"attn_q.weight", &Qwen3Layer::attn_q},
    {"attn_k.weight", &Qwen3Layer::attn_k},           {"attn_v.weight", &Qwen3Layer::attn_v},
    {"attn_o.weight", &Qwen3Layer::attn_o},           {"attn_q_norm.weight", &Qwen3Layer::attn_q_norm},
    {"attn_k_norm.weight", &Qwen3Layer::attn_k_norm}, {"ffn_norm.weight", &Qwen3Layer::ffn_norm},
    {"ffn_gate.weight", &Qwen3Layer::ffn_gate},       {"ffn_up.weight", &Qwen3Layer::ffn_up},
    {"ffn_down.weight", &Qwen3Layer::ffn_down},
};

// ggml asserts (and aborts) on mismatched operands, so every weight is checked
// against the hyper-parameters once, before any graph is built.
bool check_shape(const ggml_tensor* t, int64_t ne0, int64_t ne1) {
    if (t->ne[0] == ne0 && t->ne[1] == ne1 && t->ne[2] == 1 && t->ne[3] == 1) return true;
    log(ZV_LOG_ERROR, "Qwen3Decoder: %s has shape [%lld, %lld, %lld, %lld], expected [%lld, %lld]", ggml_get_name(t),
        static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]), static_cast<long long>(t->ne[2]),
        static_cast<long long>(t->ne[3]), static_cast<long long>(ne0), static_cast<long long>(ne1));
    return false;
}

// Norm weights are multiplied element-wise into F32 activations, which needs F32;
// matrices go through the matrix product, which takes float and most quantized types.
bool check_type(const ggml_tensor* t, bool matrix) {
    const ggml_type type = t->type;
    const bool ok = type == GGML_TYPE_F32 || (matrix && is_matrix_type(type));
    if (!ok) log(ZV_LOG_ERROR, "Qwen3Decoder: %s has unsupported type %s", ggml_get_name(t), ggml_type_name(type));
    return ok;
}

bool check_weight(const ggml_tensor* t, int64_t ne0, int64_t ne1, bool matrix) {
    return check_type(t, matrix) && check_shape(t, ne0, ne1);
}

// Row j (query at position n_past + j) sees keys 0 .. n_past + j.
std::vector<float> causal_mask(int n_past, int n_tokens) {
    const int n_kv = n_past + n_tokens;
    std::vector<float> mask(static_cast<size_t>(n_kv) * n_tokens, 0.0f);
    for (int j = 0; j < n_tokens; ++j) {
        float* row = mask.data() + static_cast<size_t>(j) * n_kv;
        for (int k = n_past + j + 1; k < n_kv; ++k) row[k] = -std::numeric_limits<float>::infinity();
    }
    return mask;
}

}  // namespace

bool qwen3_load_layer(const ModelLoader& loader, const std::string& prefix, int il, Qwen3Layer* layer) {
    if (!layer) return false;
    const std::string base = prefix + ".blk." + std::to_string(il) + ".";
    bool all = true;
    for (const LayerTensor& lt : LAYER_TENSORS) {
        ggml_tensor* t = loader.tensor(base + lt.suffix);
        if (t) {
            layer->*lt.field = t;
        } else {
            all = false;
        }
    }
    return all;
}

bool qwen3_load_layer(const ModelLoader& loader, int il, Qwen3Layer* layer) {
    return qwen3_load_layer(loader, "qwen3", il, layer);
}

Qwen3LayerOut qwen3_layer_forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos, ggml_tensor* mask,
                                  ggml_tensor* k_prev, ggml_tensor* v_prev, const Qwen3Layer& layer,
                                  const Qwen3Hparams& hp, ggml_cgraph* gf, ggml_tensor* k_cache, ggml_tensor* v_cache,
                                  int n_past) {
    const int64_t D = hp.head_dim;
    const int64_t Hq = hp.n_head;
    const int64_t Hk = hp.n_head_kv;
    const int64_t T = x->ne[1];
    const int64_t B = x->ne[2] >= 2 ? x->ne[2] : 1;
    const float eps = hp.rms_eps;
    Qwen3LayerOut res;

    ggml_tensor* xn = ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), layer.attn_norm);

    // [Hq*D or Hk*D, T, B] -> [D, heads, T, B]
    ggml_tensor* q = ggml_reshape_4d(ctx, ggml_mul_mat(ctx, layer.attn_q, xn), D, Hq, T, B);
    ggml_tensor* k = ggml_reshape_4d(ctx, ggml_mul_mat(ctx, layer.attn_k, xn), D, Hk, T, B);
    ggml_tensor* v = ggml_reshape_4d(ctx, ggml_mul_mat(ctx, layer.attn_v, xn), D, Hk, T, B);

    // RMS norm over the D values of each head
    q = ggml_mul(ctx, ggml_rms_norm(ctx, q, eps), layer.attn_q_norm);
    k = ggml_mul(ctx, ggml_rms_norm(ctx, k, eps), layer.attn_k_norm);

    if (hp.use_rope) {
        // NEOX: element i of a head rotates with element i + D/2
        q = ggml_rope_ext(ctx, q, pos, nullptr, static_cast<int>(D), GGML_ROPE_TYPE_NEOX, 0, hp.rope_theta, 1.0f, 0.0f,
                          1.0f, 0.0f, 0.0f);
        k = ggml_rope_ext(ctx, k, pos, nullptr, static_cast<int>(D), GGML_ROPE_TYPE_NEOX, 0, hp.rope_theta, 1.0f, 0.0f,
                          1.0f, 0.0f, 0.0f);
    }

    ggml_tensor* K;
    ggml_tensor* V;
    if (k_cache) {
        // Write this call's rows at n_past and expand the writes now, so that in node
        // order they precede the attention that reads the cache window below.
        const size_t nb1 = k_cache->nb[1], nb2 = k_cache->nb[2], nb3 = k_cache->nb[3];
        ggml_tensor* k_dst = ggml_view_4d(ctx, k_cache, D, Hk, T, 1, nb1, nb2, nb3, n_past * nb2);
        ggml_tensor* v_dst = ggml_view_4d(ctx, v_cache, D, Hk, T, 1, nb1, nb2, nb3, n_past * nb2);
        res.k_cpy = ggml_cpy(ctx, k, k_dst);
        res.v_cpy = ggml_cpy(ctx, v, v_dst);
        ggml_build_forward_expand(gf, res.k_cpy);
        ggml_build_forward_expand(gf, res.v_cpy);

        // positions 0 .. n_past + T - 1: [D, Hk, n_kv, 1]
        K = ggml_view_4d(ctx, k_cache, D, Hk, n_past + T, 1, nb1, nb2, nb3, 0);
        V = ggml_view_4d(ctx, v_cache, D, Hk, n_past + T, 1, nb1, nb2, nb3, 0);
    } else {
        K = k_prev ? ggml_concat(ctx, k_prev, k, 2) : k;
        V = v_prev ? ggml_concat(ctx, v_prev, v, 2) : v;
        res.k_full = ggml_cont(ctx, K);
        res.v_full = ggml_cont(ctx, V);
    }

    // heads to the third axis: Q [D, T, Hq, B], K and V [D, n_kv, Hk, B]
    ggml_tensor* Q = ggml_permute(ctx, q, 0, 2, 1, 3);
    // The CPU backend's tiled product takes only a contiguous right-hand operand; a
    // permuted Q sends a prefill's score product down the generic dot-product loop.
    // Same values, summed in another order. A decode step's single query stays a view.
    if (T > 1) Q = ggml_cont(ctx, Q);
    K = ggml_permute(ctx, K, 0, 2, 1, 3);
    V = ggml_permute(ctx, V, 0, 2, 1, 3);

    // [n_kv, T, Hq, B]; the key operand broadcasts over the head axis, so query head j
    // reads key/value head j / (Hq / Hk)
    ggml_tensor* kq = ggml_mul_mat(ctx, K, Q);
    ggml_mul_mat_set_prec(kq, GGML_PREC_F32);
    kq = ggml_soft_max_ext(ctx, kq, mask, 1.0f / sqrtf(static_cast<float>(D)), 0.0f);

    // Weighted sum of the values, [D, T, Hq, B], with the same head grouping.
    ggml_tensor* kqv;
    if (T == 1) {
        // One query (a decode step): the outer product reads V as the cache holds it, D floats
        // per position and head. A transposed copy of the whole window, per layer and step,
        // costs several times the attention itself.
        kqv = ggml_out_prod(ctx, V, ggml_transpose(ctx, kq));
    } else {
        ggml_tensor* Vt = ggml_transpose(ctx, V);  // [n_kv, D, Hk, B]
        if (!ggml_is_contiguous(Vt) || ggml_is_transposed(Vt)) Vt = ggml_cont(ctx, Vt);
        kqv = ggml_mul_mat(ctx, Vt, kq);
    }
    kqv = ggml_permute(ctx, kqv, 0, 2, 1, 3);  // [D, Hq, T, B]
    ggml_tensor* cur = ggml_cont_2d(ctx, kqv, Hq * D, B * T);
    if (x->ne[2] >= 2) cur = ggml_reshape_3d(ctx, cur, Hq * D, T, B);

    ggml_tensor* h = ggml_add(ctx, x, ggml_mul_mat(ctx, layer.attn_o, cur));

    // SwiGLU feed-forward
    ggml_tensor* hn = ggml_mul(ctx, ggml_rms_norm(ctx, h, eps), layer.ffn_norm);
    ggml_tensor* g = ggml_mul_mat(ctx, layer.ffn_gate, hn);
    ggml_tensor* u = ggml_mul_mat(ctx, layer.ffn_up, hn);
    res.out = ggml_add(ctx, h, ggml_mul_mat(ctx, layer.ffn_down, ggml_mul(ctx, ggml_silu(ctx, g), u)));
    return res;
}

Qwen3Decoder::~Qwen3Decoder() {
    if (kv_buf) ggml_backend_buffer_free(kv_buf);
}

bool Qwen3Decoder::load(const ModelLoader& ml, int max_seq_) {
    loader = &ml;
    max_seq = max_seq_;
    n_past = 0;
    const Config& c = ml.config;
    hparams.n_embd = c.text_hidden;
    hparams.n_head = c.text_n_heads;
    hparams.n_head_kv = c.text_n_kv_heads;
    hparams.head_dim = c.text_head_dim;
    hparams.n_ff = c.text_ffn;
    hparams.n_layer = c.text_n_layers;
    hparams.n_vocab = c.text_vocab_size;
    hparams.rope_theta = c.text_rope_theta;
    hparams.rms_eps = c.text_rms_eps;
    hparams.use_rope = true;

    const Qwen3Hparams& hp = hparams;
    if (hp.n_embd <= 0 || hp.n_layer <= 0 || hp.n_head <= 0 || hp.n_head_kv <= 0 || hp.head_dim <= 0 || max_seq <= 0) {
        log(ZV_LOG_ERROR, "Qwen3Decoder: bad hparams");
        return false;
    }
    std::string why = float_setting_problem("zvr.text.rms_eps", hp.rms_eps, FloatBound::AT_LEAST_ZERO);
    if (why.empty()) why = float_setting_problem("zvr.text.rope_theta", hp.rope_theta, FloatBound::ABOVE_ZERO);
    if (!why.empty()) {
        log(ZV_LOG_ERROR, "Qwen3Decoder: %s", why.c_str());
        return false;
    }
    // Grouped-query attention broadcasts each key/value head over a whole group of query heads.
    if (hp.n_head % hp.n_head_kv != 0) {
        log(ZV_LOG_ERROR, "Qwen3Decoder: n_head %d is not a multiple of n_head_kv %d", hp.n_head, hp.n_head_kv);
        return false;
    }
    // The rotary embedding turns pairs (i, i + D/2).
    if (hp.head_dim % 2 != 0) {
        log(ZV_LOG_ERROR, "Qwen3Decoder: head_dim %d is odd", hp.head_dim);
        return false;
    }

    // Grown one layer at a time, so a nonsense layer count in the metadata fails at the
    // first missing layer instead of allocating for all of them.
    layers.clear();
    for (int i = 0; i < hp.n_layer; ++i) {
        layers.emplace_back();
        if (!qwen3_load_layer(ml, "qwen3", i, &layers.back())) {
            log(ZV_LOG_ERROR, "Qwen3Decoder: failed to load layer %d", i);
            return false;
        }
    }
    output_norm = ml.tensor("qwen3.output_norm.weight");
    if (!output_norm) {
        log(ZV_LOG_ERROR, "Qwen3Decoder: missing qwen3.output_norm.weight");
        return false;
    }
    tok_embd = ml.tensor("token_embd.weight");
    if (!tok_embd) {
        log(ZV_LOG_ERROR, "Qwen3Decoder: missing token_embd.weight");
        return false;
    }
    if (!check_weights()) return false;

    if (kv_buf) {
        ggml_backend_buffer_free(kv_buf);
        kv_buf = nullptr;
    }
    ggml_init_params params = {hp.n_layer * ggml_tensor_overhead() * 2 + 1024, nullptr, true};
    kv_ctx.reset(ggml_init(params));
    if (!kv_ctx) return false;
    k_cache.assign(hp.n_layer, nullptr);
    v_cache.assign(hp.n_layer, nullptr);
    for (int i = 0; i < hp.n_layer; ++i) {
        k_cache[i] = ggml_new_tensor_4d(kv_ctx.get(), GGML_TYPE_F32, hp.head_dim, hp.n_head_kv, max_seq, 1);
        v_cache[i] = ggml_new_tensor_4d(kv_ctx.get(), GGML_TYPE_F32, hp.head_dim, hp.n_head_kv, max_seq, 1);
    }
    kv_buf = allocate_ctx_tensors(kv_ctx.get());
    if (!kv_buf) {
        log(ZV_LOG_ERROR, "Qwen3Decoder: KV cache alloc failed");
        return false;
    }
    graph_nodes = std::max(GRAPH_NODES_MIN, NODES_PER_LAYER * hp.n_layer);
    compute_meta.assign(
        ggml_tensor_overhead() * 2 * graph_nodes + ggml_graph_overhead_custom(graph_nodes, false) + 1048576, 0);
    return true;
}

bool Qwen3Decoder::check_weights() const {
    const Qwen3Hparams& hp = hparams;
    const int64_t E = hp.n_embd;
    const int64_t D = hp.head_dim;
    const int64_t q_width = D * hp.n_head;
    const int64_t kv_width = D * hp.n_head_kv;
    for (const Qwen3Layer& l : layers) {
        const int64_t F = l.ffn_gate->ne[1];
        const bool ok = check_weight(l.attn_norm, E, 1, false) && check_weight(l.attn_q, E, q_width, true) &&
                        check_weight(l.attn_k, E, kv_width, true) && check_weight(l.attn_v, E, kv_width, true) &&
                        check_weight(l.attn_o, q_width, E, true) && check_weight(l.attn_q_norm, D, 1, false) &&
                        check_weight(l.attn_k_norm, D, 1, false) && check_weight(l.ffn_norm, E, 1, false) &&
                        check_weight(l.ffn_gate, E, F, true) && check_weight(l.ffn_up, E, F, true) &&
                        check_weight(l.ffn_down, F, E, true);
        if (!ok) return false;
    }
    return check_weight(output_norm, E, 1, false) && check_weight(tok_embd, E, tok_embd->ne[1], true);
}

bool Qwen3Decoder::run(const std::vector<float>& embeds, int n_tokens, std::vector<float>* out) {
    if (!check_run(embeds.size(), n_tokens)) return false;
    std::vector<float> hidden(static_cast<size_t>(hparams.n_embd) * n_tokens);
    if (!run_rows(embeds.data(), n_tokens, hidden.data())) return false;
    *out = std::move(hidden);
    return true;
}

bool Qwen3Decoder::prefill(const std::vector<float>& embeds, int n_tokens, std::vector<float>* out) {
    n_past = 0;
    if (!check_run(embeds.size(), n_tokens)) return false;
    const size_t E = static_cast<size_t>(hparams.n_embd);
    const int batch = prefill_batch > 0 ? prefill_batch : PREFILL_BATCH;
    std::vector<float> hidden(E * n_tokens);
    for (int done = 0; done < n_tokens; done += batch) {
        const int n = std::min(batch, n_tokens - done);
        if (!run_rows(embeds.data() + E * done, n, hidden.data() + E * done)) {
            n_past = 0;
            return false;
        }
    }
    *out = std::move(hidden);
    return true;
}

std::vector<float> Qwen3Decoder::decode_one(const std::vector<float>& embed) {
    std::vector<float> result;
    if (!run(embed, 1, &result)) result.clear();
    return result;
}

bool Qwen3Decoder::check_run(size_t n_floats, int n_tokens) const {
    if (layers.empty() || k_cache.size() != layers.size() || compute_meta.empty()) {
        log(ZV_LOG_ERROR, "Qwen3Decoder: not loaded");
        return false;
    }
    if (n_tokens < 0 || static_cast<int64_t>(n_floats) < static_cast<int64_t>(hparams.n_embd) * n_tokens) {
        log(ZV_LOG_ERROR, "Qwen3Decoder: embeds too small");
        return false;
    }
    if (n_tokens == 0) {
        log(ZV_LOG_ERROR, "Qwen3Decoder: no positions to run");
        return false;
    }
    if (static_cast<int64_t>(n_past) + n_tokens > max_seq) {
        log(ZV_LOG_ERROR, "Qwen3Decoder: sequence exceeds max_seq");
        return false;
    }
    return true;
}

bool Qwen3Decoder::run_rows(const float* embeds, int n_tokens, float* out) {
    const Qwen3Hparams& hp = hparams;
    const int n_kv = n_past + n_tokens;

    ggml_init_params params = {compute_meta.size(), compute_meta.data(), true};
    std::unique_ptr<ggml_context, GgmlCtxDeleter> ctx(ggml_init(params));
    if (!ctx) return false;
    ggml_context* c = ctx.get();

    ggml_tensor* x = ggml_new_tensor_2d(c, GGML_TYPE_F32, hp.n_embd, n_tokens);
    ggml_set_input(x);
    ggml_tensor* pos = ggml_new_tensor_1d(c, GGML_TYPE_I32, n_tokens);
    ggml_set_input(pos);
    // A single query sits at the last position and may see every key: no mask.
    ggml_tensor* mask = nullptr;
    if (n_tokens >= 2) {
        mask = ggml_new_tensor_2d(c, GGML_TYPE_F32, n_kv, n_tokens);
        ggml_set_input(mask);
    }
    ggml_cgraph* gf = ggml_new_graph_custom(c, graph_nodes, false);

    ggml_tensor* cur = x;
    for (int i = 0; i < hp.n_layer; ++i) {
        cur =
            qwen3_layer_forward(c, cur, pos, mask, nullptr, nullptr, layers[i], hp, gf, k_cache[i], v_cache[i], n_past)
                .out;
    }
    ggml_tensor* result = ggml_mul(c, ggml_rms_norm(c, cur, hp.rms_eps), output_norm);
    ggml_set_output(result);
    ggml_build_forward_expand(gf, result);

    const size_t n_floats = static_cast<size_t>(hp.n_embd) * n_tokens;
    const bool ok = compute_graph_with_inputs(gf, [&] {
        ggml_backend_tensor_set(x, embeds, 0, n_floats * sizeof(float));
        std::vector<int32_t> positions(n_tokens);
        for (int i = 0; i < n_tokens; ++i) positions[i] = n_past + i;
        ggml_backend_tensor_set(pos, positions.data(), 0, positions.size() * sizeof(int32_t));
        if (mask) {
            const std::vector<float> m = causal_mask(n_past, n_tokens);
            ggml_backend_tensor_set(mask, m.data(), 0, m.size() * sizeof(float));
        }
    });
    if (!ok) return false;
    n_past = n_kv;
    ggml_backend_tensor_get(result, out, 0, n_floats * sizeof(float));
    return true;
}

std::vector<float> Qwen3Decoder::logits_from_hidden(const std::vector<float>& hidden_row) {
    std::vector<float> result;
    if (hparams.n_embd > static_cast<int>(hidden_row.size()) || !tok_embd) return result;

    std::vector<uint8_t> buf(ggml_tensor_overhead() * 8 + ggml_graph_overhead() + 65536, 0);
    ggml_init_params params = {buf.size(), buf.data(), true};
    std::unique_ptr<ggml_context, GgmlCtxDeleter> ctx(ggml_init(params));
    if (!ctx) return result;

    ggml_tensor* hid = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, hparams.n_embd, 1);
    ggml_set_input(hid);
    ggml_tensor* logits = ggml_mul_mat(ctx.get(), tok_embd, hid);  // [n_tokens_in_table, 1]
    ggml_mul_mat_set_prec(logits, GGML_PREC_F32);
    ggml_set_output(logits);
    ggml_cgraph* gf = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(gf, logits);

    const bool ok = compute_graph_with_inputs(
        gf, [&] { ggml_backend_tensor_set(hid, hidden_row.data(), 0, hparams.n_embd * sizeof(float)); });
    if (ok) read_tensor_f32(logits, &result);
    return result;
}

}  // namespace zv
