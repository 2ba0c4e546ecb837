/*
 * Builds a small Qwen3-style decoder into a GgufBuilder and recomputes its forward pass in double
 * precision. add_tiny_decoder writes the zvr.text.* keys and random weights. When keep_weights is
 * set, it keeps each weight in m.w as it reads back after storage in its type, so the reference
 * works from the same rounded values as the file. reference_hidden runs every layer: pre-norm
 * attention with per-head q/k norms, NEOX rope and grouped kv heads, then a gated feed-forward.
 * reference_logits projects one hidden state through the token embedding, and load_tiny_decoder
 * writes and loads the file with the reference kept alongside.
 */
#include "tiny_decoder.h"

#include <cmath>
#include <cstring>

namespace zv::test {

namespace {

// Values as they read back after storing them in `type`.
std::vector<float> stored(const std::vector<float>& v, ggml_type type, int64_t row) {
    // F32 comes back unchanged. Other types round-trip through ggml_quantize_chunk and the type's
    // to_float, so the rounding matches the stored bytes.
    if (type == GGML_TYPE_F32) return v;
    // v holds v.size() / row rows of row values each. For example, 64 values with row 32 are 2
    // rows, each taking ggml_row_size bytes.
    std::vector<uint8_t> bytes(ggml_row_size(type, row) * (v.size() / row));
    // ggml_quantize_init sets up whatever tables the type needs before ggml_quantize_chunk runs.
    ggml_quantize_init(type);
    ggml_quantize_chunk(type, v.data(), bytes.data(), 0, v.size() / row, row, nullptr);
    std::vector<float> out(v.size());
    ggml_get_type_traits(type)->to_float(bytes.data(), out.data(), static_cast<int64_t>(v.size()));
    return out;
}

// y = W x with W in ggml order [in, out]: row r of W holds the weights of output r.
std::vector<double> matvec(const std::vector<float>& W, const std::vector<double>& x) {
    const size_t in = x.size();
    // The output count comes from the sizes: 6 weights and 3 inputs give 2 outputs.
    const size_t out = W.size() / in;
    std::vector<double> y(out, 0.0);
    for (size_t r = 0; r < out; ++r) {
        double s = 0.0;
        for (size_t i = 0; i < in; ++i) s += static_cast<double>(W[r * in + i]) * x[i];
        y[r] = s;
    }
    return y;
}

void rms_norm(double* x, size_t n, const std::vector<float>& w, double eps) {
    double ss = 0.0;
    for (size_t i = 0; i < n; ++i) ss += x[i] * x[i];
    // scale is 1/sqrt(mean square + eps). For x = (3, 4) the mean square is 12.5, so each value is
    // divided by about 3.54 before it is multiplied by w.
    const double scale = 1.0 / std::sqrt(ss / n + eps);
    for (size_t i = 0; i < n; ++i) x[i] = x[i] * scale * w[i];
}

// NEOX rotation: element i turns together with element i + D/2.
void rope_neox(double* x, int D, int pos, double theta_base) {
    for (int i = 0; i < D / 2; ++i) {
        // Pair i turns by pos * base^(-2i/D): pair 0 turns by pos radians, and at pos 0 nothing
        // moves.
        const double theta = pos * std::pow(theta_base, -2.0 * i / D);
        const double a = x[i], b = x[i + D / 2];
        x[i] = a * std::cos(theta) - b * std::sin(theta);
        x[i + D / 2] = a * std::sin(theta) + b * std::cos(theta);
    }
}

}  // namespace

std::vector<float> TinyDecoder::embedding(int id) const {
    const std::vector<float>& t = at("token_embd.weight");
    // Row id of the table, elements id * n_embd up to (id + 1) * n_embd.
    return std::vector<float>(t.begin() + static_cast<size_t>(id) * opt.n_embd,
                              t.begin() + static_cast<size_t>(id + 1) * opt.n_embd);
}

TinyDecoderOptions full_size_decoder(ggml_type type) {
    TinyDecoderOptions o;
    o.n_vocab = 151936;
    o.n_embd = 1024;
    o.n_ff = 3072;
    o.n_layer = 28;
    o.n_head = 16;
    o.n_head_kv = 8;
    o.head_dim = 128;
    o.rope_theta = 1000000.0f;
    o.type = type;
    o.keep_weights = false;
    return o;
}

TinyDecoder add_tiny_decoder(GgufBuilder& b, const TinyDecoderOptions& opt) {
    TinyDecoder m;
    m.opt = opt;
    b.set_u32("zvr.text.vocab_size", opt.n_vocab);
    b.set_u32("zvr.text.hidden", opt.n_embd);
    b.set_u32("zvr.text.ffn", opt.n_ff);
    b.set_u32("zvr.text.n_layers", opt.n_layer);
    b.set_u32("zvr.text.n_heads", opt.n_head);
    b.set_u32("zvr.text.n_kv_heads", opt.n_head_kv);
    b.set_u32("zvr.text.head_dim", opt.head_dim);
    b.set_f32("zvr.text.rms_eps", opt.rms_eps);
    b.set_f32("zvr.text.rope_theta", opt.rope_theta);

    uint32_t seed = opt.seed;
    auto add = [&](const std::string& name, int64_t ne0, int64_t ne1, bool norm) {
        // Seeds run from opt.seed + 1 in the order of the add calls. Because the bump comes before
        // the skip check, skipping a tensor leaves every other tensor's values unchanged.
        ++seed;
        if (name == opt.skip) return;
        // widen adds one to the innermost dimension of the named tensor only, so its values change
        // while its seed stays the same.
        if (name == opt.widen) ++ne0;
        const size_t n = static_cast<size_t>(ne0 * ne1);
        std::vector<float> v;
        // A given token_embd replaces the random values for the embedding table.
        if (name == "token_embd.weight" && !opt.token_embd.empty()) {
            v = opt.token_embd;
        } else if (norm) {
            v = random_values(n, seed, 0.25f);
            for (float& x : v) x += 1.0f;
        } else {
            // variance about 1/ne0, so activations stay of order one
            v = random_values(n, seed, std::sqrt(3.0f / ne0));
        }
        // Norm weights are always F32; every other weight takes opt.type.
        const ggml_type type = norm ? GGML_TYPE_F32 : opt.type;
        if (ne1 == 1) {
            b.add_tensor(name, type, {ne0}, v);
        } else {
            b.add_tensor(name, type, {ne0, ne1}, v);
        }
        // The values are stored with a row length of ne0, matching the innermost dimension written
        // to the file.
        if (opt.keep_weights) m.w[name] = stored(v, type, ne0);
    };

    const int E = opt.n_embd, D = opt.head_dim, F = opt.n_ff;
    const int q_width = D * opt.n_head, kv_width = D * opt.n_head_kv;
    for (int il = 0; il < opt.n_layer; ++il) {
        const std::string p = "qwen3.blk." + std::to_string(il) + ".";
        add(p + "attn_norm.weight", E, 1, true);
        add(p + "attn_q.weight", E, q_width, false);
        add(p + "attn_k.weight", E, kv_width, false);
        add(p + "attn_v.weight", E, kv_width, false);
        add(p + "attn_o.weight", q_width, E, false);
        add(p + "attn_q_norm.weight", D, 1, true);
        add(p + "attn_k_norm.weight", D, 1, true);
        add(p + "ffn_norm.weight", E, 1, true);
        add(p + "ffn_gate.weight", E, F, false);
        add(p + "ffn_up.weight", E, F, false);
        add(p + "ffn_down.weight", F, E, false);
    }
    add("qwen3.output_norm.weight", E, 1, true);
    // The table is [E, n_vocab], so row r holds token r. reference_logits reuses it as the output
    // projection.
    add("token_embd.weight", E, opt.n_vocab, false);
    return m;
}

std::unique_ptr<LoadedTinyDecoder> load_tiny_decoder(const TinyDecoderOptions& opt) {
    auto m = std::make_unique<LoadedTinyDecoder>();
    GgufBuilder b;
    m->ref = add_tiny_decoder(b, opt);
    const std::string path = temp_path("decoder.gguf");
    if (!b.write(path) || !m->loader->load(path)) return nullptr;
    return m;
}

std::vector<float> reference_hidden(const TinyDecoder& m, const std::vector<float>& embeds, int n) {
    const TinyDecoderOptions& o = m.opt;
    const size_t E = o.n_embd, D = o.head_dim, Hq = o.n_head, Hk = o.n_head_kv;
    // group is the number of query heads per kv head. With 16 and 8 it is 2, so query heads 0 and
    // 1 both read kv head 0.
    const size_t group = Hq / Hk;
    const double eps = o.rms_eps;

    std::vector<std::vector<double>> x(n);
    // embeds holds n rows of E values, and row t becomes x[t].
    for (int t = 0; t < n; ++t) x[t].assign(embeds.begin() + t * E, embeds.begin() + (t + 1) * E);

    for (int il = 0; il < o.n_layer; ++il) {
        const std::string p = "qwen3.blk." + std::to_string(il) + ".";
        std::vector<std::vector<double>> q(n), k(n), v(n);
        for (int t = 0; t < n; ++t) {
            // The norm works on a copy, so x[t] stays intact for the residual add.
            std::vector<double> xn = x[t];
            rms_norm(xn.data(), E, m.at(p + "attn_norm.weight"), eps);
            q[t] = matvec(m.at(p + "attn_q.weight"), xn);
            k[t] = matvec(m.at(p + "attn_k.weight"), xn);
            v[t] = matvec(m.at(p + "attn_v.weight"), xn);
            // Every head shares the one D-wide q_norm weight, and rope uses the token index t as
            // its position; k does the same over the kv heads.
            for (size_t h = 0; h < Hq; ++h) {
                rms_norm(&q[t][h * D], D, m.at(p + "attn_q_norm.weight"), eps);
                rope_neox(&q[t][h * D], static_cast<int>(D), t, o.rope_theta);
            }
            for (size_t h = 0; h < Hk; ++h) {
                rms_norm(&k[t][h * D], D, m.at(p + "attn_k_norm.weight"), eps);
                rope_neox(&k[t][h * D], static_cast<int>(D), t, o.rope_theta);
            }
        }
        // This second pass starts only once every position's q, k and v are ready, since position
        // t reads k and v of positions 0 to t.
        for (int t = 0; t < n; ++t) {
            // causal attention: position t sees positions 0 .. t; query head h reads kv head h / group
            std::vector<double> att(Hq * D, 0.0);
            for (size_t h = 0; h < Hq; ++h) {
                const size_t g = h / group;
                std::vector<double> s(t + 1);
                // The max is subtracted before exp so that exp cannot overflow; the softmax
                // weights come out the same.
                double mx = -INFINITY;
                for (int j = 0; j <= t; ++j) {
                    double d = 0.0;
                    for (size_t i = 0; i < D; ++i) d += q[t][h * D + i] * k[j][g * D + i];
                    s[j] = d / std::sqrt(static_cast<double>(D));
                    mx = std::max(mx, s[j]);
                }
                double sum = 0.0;
                // Each score is replaced in place by its exponential and summed in the same pass.
                for (double& e : s) sum += (e = std::exp(e - mx));
                for (int j = 0; j <= t; ++j) {
                    for (size_t i = 0; i < D; ++i) att[h * D + i] += s[j] / sum * v[j][g * D + i];
                }
            }
            const std::vector<double> o_proj = matvec(m.at(p + "attn_o.weight"), att);
            // Attention output is added back onto the residual stream before the feed-forward
            // norm.
            for (size_t i = 0; i < E; ++i) x[t][i] += o_proj[i];

            std::vector<double> hn = x[t];
            rms_norm(hn.data(), E, m.at(p + "ffn_norm.weight"), eps);
            std::vector<double> g = matvec(m.at(p + "ffn_gate.weight"), hn);
            const std::vector<double> u = matvec(m.at(p + "ffn_up.weight"), hn);
            // silu(gate) * up: the gate divided by 1 + exp(-gate), times the up value.
            for (size_t i = 0; i < g.size(); ++i) g[i] = g[i] / (1.0 + std::exp(-g[i])) * u[i];
            const std::vector<double> down = matvec(m.at(p + "ffn_down.weight"), g);
            for (size_t i = 0; i < E; ++i) x[t][i] += down[i];
        }
    }

    std::vector<float> out(static_cast<size_t>(n) * E);
    for (int t = 0; t < n; ++t) {
        // The final norm works in place on x[t], and the result is narrowed to float.
        rms_norm(x[t].data(), E, m.at("qwen3.output_norm.weight"), eps);
        for (size_t i = 0; i < E; ++i) out[t * E + i] = static_cast<float>(x[t][i]);
    }
    return out;
}

std::vector<float> reference_logits(const TinyDecoder& m, const float* hidden) {
    const std::vector<double> h(hidden, hidden + m.opt.n_embd);
    // The logit of token r is the dot product of the hidden state with row r of token_embd, giving
    // n_vocab values.
    const std::vector<double> y = matvec(m.at("token_embd.weight"), h);
    return std::vector<float>(y.begin(), y.end());
}

}  // namespace zv::test
