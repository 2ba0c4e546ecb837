/*
 * Double-precision plain-loop reference for the audio pipeline: a log-mel spectrogram by direct
 * DFT, the encoder forward pass and the adaptor forward pass, with weights read through
 * tensor_values. The helpers work on Act, a row-major frames-by-values matrix, which conv, linear,
 * layer_norm and attention each update or return; results become floats only at the very end.
 * reference_encoder takes the band-major mel that reference_log_mel returns, and its T rows of
 * d_model values are the frames input of reference_adaptor. max_abs_diff then compares any of
 * these outputs with the implementation's.
 */
#include "audio_reference.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>

#include "ggml-backend.h"

namespace zv::test {

namespace {

constexpr double PI = 3.14159265358979323846;

// Row-major activations: rows frames of `cols` values.
struct Act {
    int rows = 0;
    int cols = 0;
    std::vector<double> v;
    // Zero-fills r * c values, with the product taken in size_t so large shapes do not overflow
    // int.
    Act(int r, int c) : rows(r), cols(c), v(static_cast<size_t>(r) * c, 0.0) {}
    double* row(int r) { return v.data() + static_cast<size_t>(r) * cols; }
    const double* row(int r) const { return v.data() + static_cast<size_t>(r) * cols; }
};

// Exact erf form of GELU, not the tanh approximation.
double gelu(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }
double silu(double x) { return x / (1.0 + std::exp(-x)); }

// Normalises each row over its cols with the population variance (divided by cols), then scales
// and shifts per column, so w and b must hold cols values each.
void layer_norm(Act& x, const std::vector<float>& w, const std::vector<float>& b, double eps) {
    for (int r = 0; r < x.rows; ++r) {
        double* p = x.row(r);
        double mean = 0.0;
        for (int c = 0; c < x.cols; ++c) mean += p[c];
        mean /= x.cols;
        double var = 0.0;
        for (int c = 0; c < x.cols; ++c) var += (p[c] - mean) * (p[c] - mean);
        var /= x.cols;
        for (int c = 0; c < x.cols; ++c) p[c] = (p[c] - mean) / std::sqrt(var + eps) * w[c] + b[c];
    }
}

// y = W x + b with W stored as ggml [in, out]: weight of input i for output o at o*in + i.
Act linear(const Act& x, const std::vector<float>& w, const std::vector<float>& b, int out) {
    // An empty b means no bias, as for the key projection; row o of w holds x.cols contiguous
    // input weights.
    Act y(x.rows, out);
    for (int r = 0; r < x.rows; ++r) {
        for (int o = 0; o < out; ++o) {
            double s = b.empty() ? 0.0 : b[o];
            const float* wo = w.data() + static_cast<size_t>(o) * x.cols;
            for (int i = 0; i < x.cols; ++i) s += wo[i] * x.row(r)[i];
            y.row(r)[o] = s;
        }
    }
    return y;
}

// Convolution over time with zero padding K/2; w stored as ggml [K, C_in, C_out].
Act conv(const Act& x, const std::vector<float>& w, const std::vector<float>& b, int K, int c_out, int stride) {
    // With odd K the padding keeps the length at stride 1 and halves it, rounding up, at stride 2:
    // rows 3000, K 3 gives (3000 + 2 - 3) / 2 + 1 = 1500.
    const int pad = K / 2;
    const int len = (x.rows + 2 * pad - K) / stride + 1;
    Act y(len, c_out);
    for (int t = 0; t < len; ++t) {
        for (int o = 0; o < c_out; ++o) {
            double s = b[o];
            for (int c = 0; c < x.cols; ++c) {
                for (int k = 0; k < K; ++k) {
                    // Taps that fall in the padding read zero, so they are skipped rather than
                    // added.
                    const int src = t * stride + k - pad;
                    if (src < 0 || src >= x.rows) continue;
                    s += w[(static_cast<size_t>(o) * x.cols + c) * K + k] * x.row(src)[c];
                }
            }
            // GELU is applied here, so each conv layer's output is already activated.
            y.row(t)[o] = gelu(s);
        }
    }
    return y;
}

// Unmasked multi-head attention; head h uses columns h*hd .. h*hd + hd - 1.
Act attention(const Act& q, const Act& k, const Act& v, int n_heads) {
    const int T = q.rows;
    // Heads split the columns evenly, so q.cols is taken to be a multiple of n_heads.
    const int hd = q.cols / n_heads;
    const double scale = 1.0 / std::sqrt(static_cast<double>(hd));
    Act out(T, q.cols);
    std::vector<double> p(static_cast<size_t>(T));
    for (int h = 0; h < n_heads; ++h) {
        for (int i = 0; i < T; ++i) {
            // The row maximum is subtracted before exp to keep it from overflowing; the softmax
            // itself is unchanged.
            double top = -std::numeric_limits<double>::infinity();
            for (int j = 0; j < T; ++j) {
                double s = 0.0;
                for (int d = 0; d < hd; ++d) s += q.row(i)[h * hd + d] * k.row(j)[h * hd + d];
                p[j] = s * scale;
                top = std::max(top, p[j]);
            }
            double sum = 0.0;
            // Overwrites each score with its exponential while summing them in the same pass.
            for (int j = 0; j < T; ++j) sum += p[j] = std::exp(p[j] - top);
            for (int d = 0; d < hd; ++d) {
                double s = 0.0;
                for (int j = 0; j < T; ++j) s += p[j] * v.row(j)[h * hd + d];
                out.row(i)[h * hd + d] = s / sum;
            }
        }
    }
    return out;
}

std::vector<float> to_float(const Act& x) { return std::vector<float>(x.v.begin(), x.v.end()); }

}  // namespace

// Reads the tensor's bytes back from the backend; F32 is copied as is, and every other type is
// decoded through ggml's per-type to_float converter.
std::vector<float> tensor_values(const ModelLoader& loader, const std::string& name) {
    const ggml_tensor* t = loader.tensor(name);
    if (!t) return {};
    std::vector<uint8_t> raw(ggml_nbytes(t));
    ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
    std::vector<float> out(static_cast<size_t>(ggml_nelements(t)));
    if (t->type == GGML_TYPE_F32) {
        std::copy_n(reinterpret_cast<const float*>(raw.data()), out.size(), out.begin());
    } else {
        ggml_get_type_traits(t->type)->to_float(raw.data(), out.data(), static_cast<int64_t>(out.size()));
    }
    return out;
}

std::vector<float> reference_log_mel(const std::vector<float>& samples, int n_fft, int hop, int n_frames,
                                     const std::vector<float>& filters, int n_mels) {
    const int n = static_cast<int>(samples.size());
    // Padding by n_fft / 2 centres frame t on sample t * hop.
    const int pad = n_fft / 2;
    const int n_freq = n_fft / 2 + 1;
    // Reflection skips the edge sample itself: index -1 reads samples[1], and with n = 10 index 10
    // reads samples[8]. It reflects only once, so pad must be smaller than n.
    auto padded = [&](int i) {  // numpy-style reflection about the edge samples
        int j = i - pad;
        if (j < 0) j = -j;
        if (j >= n) j = 2 * (n - 1) - j;
        return static_cast<double>(samples[j]);
    };

    std::vector<double> logs(static_cast<size_t>(n_mels) * n_frames);
    std::vector<double> power(static_cast<size_t>(n_freq));
    for (int t = 0; t < n_frames; ++t) {
        for (int k = 0; k < n_freq; ++k) {
            std::complex<double> X = 0.0;
            for (int i = 0; i < n_fft; ++i) {
                // Periodic Hann, dividing by n_fft rather than n_fft - 1.
                const double hann = 0.5 - 0.5 * std::cos(2.0 * PI * i / n_fft);
                X += padded(t * hop + i) * hann * std::polar(1.0, -2.0 * PI * k * i / n_fft);
            }
            power[k] = std::norm(X);
        }
        for (int m = 0; m < n_mels; ++m) {
            double s = 0.0;
            for (int k = 0; k < n_freq; ++k) s += filters[static_cast<size_t>(m) * n_freq + k] * power[k];
            // Filters are row-major, n_mels rows of n_freq; the 1e-10 floor keeps log10 away from
            // zero.
            logs[static_cast<size_t>(m) * n_frames + t] = std::log10(std::max(s, 1e-10));
        }
    }
    // The clamp is against the maximum over all bands and frames: with a top of 2, values below -6
    // become -6, which maps to (-6 + 4) / 4 = -0.5, while the top maps to 1.5.
    const double top = *std::max_element(logs.begin(), logs.end());
    std::vector<float> out(logs.size());
    for (size_t i = 0; i < logs.size(); ++i) out[i] = static_cast<float>((std::max(logs[i], top - 8.0) + 4.0) / 4.0);
    return out;
}

std::vector<float> reference_encoder(const ModelLoader& loader, const std::vector<float>& mel, int n_mels, int n_frames,
                                     int* n_out_frames) {
    const Config& c = loader.config;
    const int D = c.audio_d_model;
    auto W = [&](const std::string& name) { return tensor_values(loader, name); };

    // Transposes mel[m * n_frames + t] into one row per time step.
    Act x(n_frames, n_mels);  // time-major copy of the band-major mel
    for (int m = 0; m < n_mels; ++m) {
        for (int t = 0; t < n_frames; ++t) x.row(t)[m] = mel[static_cast<size_t>(m) * n_frames + t];
    }
    // Kernel widths come from ne[0] of the weight tensors, so both tensors must exist.
    const int K1 = static_cast<int>(loader.tensor("enc.conv1.w")->ne[0]);
    const int K2 = static_cast<int>(loader.tensor("enc.conv2.w")->ne[0]);
    x = conv(x, W("enc.conv1.w"), W("enc.conv1.b"), K1, D, 1);
    x = conv(x, W("enc.conv2.w"), W("enc.conv2.b"), K2, D, 2);

    const std::vector<float> pos = W("enc.pos_embd");
    // Positions wrap modulo P when there are more frames than positional rows.
    const int P = static_cast<int>(pos.size()) / D;
    for (int t = 0; t < x.rows; ++t) {
        for (int d = 0; d < D; ++d) x.row(t)[d] += pos[static_cast<size_t>(t % P) * D + d];
    }

    for (int i = 0; i < c.audio_n_layers; ++i) {
        const std::string p = "enc.blk." + std::to_string(i) + ".";
        // Pre-norm residual block: a normalised copy feeds the attention, whose output is added
        // back onto x.
        Act a = x;
        layer_norm(a, W(p + "attn_ln.w"), W(p + "attn_ln.b"), 1e-5);
        const Act q = linear(a, W(p + "attn_q.w"), W(p + "attn_q.b"), D);
        // The key projection has no bias.
        const Act k = linear(a, W(p + "attn_k.w"), {}, D);
        const Act v = linear(a, W(p + "attn_v.w"), W(p + "attn_v.b"), D);
        const Act o = linear(attention(q, k, v, c.audio_n_heads), W(p + "attn_out.w"), W(p + "attn_out.b"), D);
        for (size_t j = 0; j < x.v.size(); ++j) x.v[j] += o.v[j];

        Act f = x;
        layer_norm(f, W(p + "ffn_ln.w"), W(p + "ffn_ln.b"), 1e-5);
        // The hidden width comes from ne[1] of ffn_1.w.
        const int F = static_cast<int>(loader.tensor(p + "ffn_1.w")->ne[1]);
        f = linear(f, W(p + "ffn_1.w"), W(p + "ffn_1.b"), F);
        for (double& e : f.v) e = gelu(e);
        f = linear(f, W(p + "ffn_2.w"), W(p + "ffn_2.b"), D);
        for (size_t j = 0; j < x.v.size(); ++j) x.v[j] += f.v[j];
    }
    layer_norm(x, W("enc.ln_post.w"), W("enc.ln_post.b"), 1e-5);
    *n_out_frames = x.rows;
    return to_float(x);
}

std::vector<float> reference_adaptor(const ModelLoader& loader, const std::vector<float>& frames, int n_frames,
                                     int frame_dim, int* n_out, int* width) {
    const int merge = loader.config.audio_merge_size;
    // Integer division drops trailing frames that fill no group: 1501 frames with merge 4 give 375
    // rows, and the last frame is ignored.
    const int rows = n_frames / merge;
    Act x(rows, merge * frame_dim);  // row j: frames j*merge .. j*merge + merge - 1, earliest first
    // frames is row-major n_frames by frame_dim, so a flat copy puts merge consecutive frames,
    // concatenated, into each row.
    for (size_t i = 0; i < x.v.size(); ++i) x.v[i] = frames[i];

    const int F = static_cast<int>(loader.tensor("adaptor.fc1.w")->ne[1]);
    const int out = static_cast<int>(loader.tensor("adaptor.fc2.w")->ne[1]);
    Act h = linear(x, tensor_values(loader, "adaptor.fc1.w"), tensor_values(loader, "adaptor.fc1.b"), F);
    for (double& e : h.v) e = silu(e);
    Act y = linear(h, tensor_values(loader, "adaptor.fc2.w"), tensor_values(loader, "adaptor.fc2.b"), out);
    // The epsilon comes from the config, unlike the encoder's fixed 1e-5.
    layer_norm(y, tensor_values(loader, "adaptor.ln.w"), tensor_values(loader, "adaptor.ln.b"),
               loader.config.adaptor_norm_eps);
    *n_out = rows;
    *width = out;
    return to_float(y);
}

double max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
    // Infinity makes any tolerance check fail on a size mismatch; two empty vectors give 0.
    if (a.size() != b.size()) return std::numeric_limits<double>::infinity();
    double m = 0.0;
    for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(static_cast<double>(a[i]) - b[i]));
    return m;
}

}  // namespace zv::test
