/*
 * Turns a sequence of audio encoder frames into rows of the text model's width. The constructor
 * only copies four config values and looks up six weights; nothing is validated until check runs.
 * apply calls check first and then builds one ggml graph. In that graph, each group of `merge`
 * consecutive frames becomes one row, which passes through fc1, SiLU, fc2 and a layer norm. The
 * two bias tensors may be absent; the other four weights must be present.
 */
#include "zv/audio_adaptor.h"

#include <cstdint>
#include <memory>

#include "zv/backend.h"
#include "zv/log.h"
#include "zv/model_checks.h"

namespace zv {

namespace {

// Slot count for both the tensor metadata buffer and the custom graph in apply; the adaptor graph
// itself needs only about a dozen nodes.
constexpr int GRAPH_SIZE = 256;

// A missing tensor is logged here but kept as null; check later refuses to run when a needed
// tensor is null.
ggml_tensor* req(ModelLoader& loader, const char* name) {
    ggml_tensor* t = loader.tensor(name);
    if (!t) log(ZV_LOG_ERROR, "audio_adaptor: missing tensor '%s'", name);
    return t;
}

// True only for exactly n f32 values laid out along the first dimension.
bool is_vector(const ggml_tensor* t, int64_t n) {
    return t->ne[0] == n && t->ne[1] == 1 && t->ne[2] == 1 && t->ne[3] == 1 && t->type == GGML_TYPE_F32;
}

// Takes any number of rows (ne[1] is free) of rows_len values, in a type that is_matrix_type
// accepts.
bool is_matrix(const ggml_tensor* t, int64_t rows_len) {
    return t->ne[0] == rows_len && t->ne[2] == 1 && t->ne[3] == 1 && is_matrix_type(t->type);
}

}  // namespace

AudioAdaptor::AudioAdaptor(ModelLoader& loader) {
    const Config& c = loader.config;
    merge = c.audio_merge_size;
    input_dim = c.adaptor_input_dim;
    hidden = c.text_hidden;
    norm_eps = c.adaptor_norm_eps;
    fc1_w = req(loader, "adaptor.fc1.w");
    fc1_b = req(loader, "adaptor.fc1.b");
    fc2_w = req(loader, "adaptor.fc2.w");
    fc2_b = req(loader, "adaptor.fc2.b");
    ln_w = req(loader, "adaptor.ln.w");
    ln_b = req(loader, "adaptor.ln.b");
}

// Empty when the weights fit frames of width frame_dim; otherwise the reason.
std::string AudioAdaptor::check(int frame_dim) const {
    // The two biases are left out of this list because apply adds them only when they are present.
    const struct {
        const ggml_tensor* t;
        const char* name;
    } required[] = {{fc1_w, "adaptor.fc1.w"}, {fc2_w, "adaptor.fc2.w"}, {ln_w, "adaptor.ln.w"}, {ln_b, "adaptor.ln.b"}};
    for (const auto& r : required) {
        if (!r.t) return std::string("cannot apply without '") + r.name + "'";
    }
    const std::string eps = float_setting_problem("zvr.adaptor_norm_eps", norm_eps, FloatBound::AT_LEAST_ZERO);
    if (!eps.empty()) return eps;
    // apply concatenates `merge` frames into one row. For example, merge=4 and frame_dim=1280 give
    // rows of 5120 values.
    const int64_t row = static_cast<int64_t>(merge) * frame_dim;
    if (!is_matrix(fc1_w, row)) return "'adaptor.fc1.w' does not take rows of " + std::to_string(row) + " values";
    // F is fc1's output width, which fc2 must take as its row length and fc1_b must match.
    const int64_t F = fc1_w->ne[1];
    if (fc1_b && !is_vector(fc1_b, F)) return "'adaptor.fc1.b' is not " + std::to_string(F) + " f32 values";
    if (!is_matrix(fc2_w, F)) return "'adaptor.fc2.w' does not take rows of " + std::to_string(F) + " values";
    const int64_t W = fc2_w->ne[1];
    if (fc2_b && !is_vector(fc2_b, W)) return "'adaptor.fc2.b' is not " + std::to_string(W) + " f32 values";
    if (!is_vector(ln_w, W) || !is_vector(ln_b, W)) return "'adaptor.ln' is not " + std::to_string(W) + " f32 values";
    return "";
}

void AudioAdaptor::apply(const std::vector<float>& frames, int n_frames, int frame_dim, std::vector<float>& out,
                         int& n_out, int& out_hidden) const {
    out.clear();
    n_out = 0;
    out_hidden = 0;
    if (merge <= 0) {
        log(ZV_LOG_ERROR, "audio_adaptor: bad merge size %d", merge);
        return;
    }
    // The size is checked before anything is copied, since the graph input reads
    // n_frames*frame_dim floats from frames.
    if (n_frames < 0 || frame_dim <= 0 || frames.size() < static_cast<size_t>(n_frames) * frame_dim) {
        log(ZV_LOG_ERROR, "audio_adaptor: %zu values do not hold %d frames of %d", frames.size(), n_frames, frame_dim);
        return;
    }
    // Integer division drops the tail. For example, 10 frames with merge=4 give n_out=2, and the
    // last 2 frames are unused.
    n_out = n_frames / merge;
    out_hidden = hidden;
    // Too few frames to fill one row is not an error: out stays empty and n_out is 0, while
    // out_hidden already holds the config's hidden size.
    if (n_out <= 0) return;
    const std::string why = check(frame_dim);
    if (!why.empty()) {
        log(ZV_LOG_ERROR, "audio_adaptor: %s", why.c_str());
        n_out = 0;
        out_hidden = 0;
        return;
    }

    // The third init field asks for no data allocation, so this buffer needs room only for tensor
    // and graph metadata.
    std::vector<uint8_t> meta(GRAPH_SIZE * ggml_tensor_overhead() + ggml_graph_overhead_custom(GRAPH_SIZE, false));
    ggml_init_params params = {meta.size(), meta.data(), true};
    std::unique_ptr<ggml_context, GgmlCtxDeleter> owner(ggml_init(params));
    ggml_context* ctx = owner.get();
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, GRAPH_SIZE, false);

    ggml_tensor* input = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, frame_dim, n_frames);
    ggml_set_name(input, "enc");
    ggml_set_input(input);

    // Frames that do not fill a last row are left out by a view, not a host copy.
    const int used = n_out * merge;
    // The view takes the first `used` rows at offset 0 with the input's row stride; the reshape
    // below needs a contiguous tensor, which ggml_cont provides.
    ggml_tensor* x = used == n_frames ? input : ggml_view_2d(ctx, input, frame_dim, used, input->nb[1], 0);
    x = ggml_reshape_2d(ctx, ggml_cont(ctx, x), static_cast<int64_t>(merge) * frame_dim, n_out);  // [merge*D, n_out]

    ggml_tensor* h = ggml_mul_mat(ctx, fc1_w, x);  // [F, n_out]
    if (fc1_b) h = ggml_add(ctx, h, fc1_b);
    h = ggml_silu(ctx, h);
    ggml_tensor* y = ggml_mul_mat(ctx, fc2_w, h);  // [W, n_out]
    if (fc2_b) y = ggml_add(ctx, y, fc2_b);
    // Each output column is normalized over its W values, then scaled by ln_w and shifted by ln_b.
    y = ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, y, norm_eps), ln_w), ln_b);
    ggml_set_output(y);
    ggml_build_forward_expand(graph, y);

    // The input frames are copied in through this callback when the graph is computed.
    const bool ok = compute_graph_with_inputs(graph, [&] {
        ggml_backend_tensor_set(input, frames.data(), 0, static_cast<size_t>(frame_dim) * n_frames * sizeof(float));
    });
    if (!ok) {
        log(ZV_LOG_ERROR, "audio_adaptor: graph compute failed");
        n_out = 0;
        out_hidden = 0;
        return;
    }
    // The reported shape comes from y. out_hidden is therefore fc2's output width W, which may
    // differ from the hidden value set earlier.
    out_hidden = static_cast<int>(y->ne[0]);
    n_out = static_cast<int>(y->ne[1]);
    read_tensor_f32(y, &out);
}

}  // namespace zv
