/*
 * Looks up rows of the token embedding table and builds the prompt's input embeddings.
 * embedding_table checks the table's type and width, and embed_rows_f32 fetches the chosen rows
 * with a GET_ROWS graph. When the backend does not support that op for the table's type,
 * embed_rows_f32_host reads and dequantizes the rows itself. fuse_embeds checks every id, looks
 * them all up, and then overwrites each audio-token position with the next audio row in order.
 * embed_token is the single-id case.
 */
#include "zv/embeddings.h"

#include <cstring>
#include <memory>
#include <mutex>

#include "zv/backend.h"
#include "zv/log.h"
#include "zv/model_checks.h"

namespace zv {

namespace {

// token_embd.weight when the row lookup can take it as rows of `hidden` values;
// otherwise null after one line that starts with `who`.
ggml_tensor* embedding_table(ModelLoader& loader, const char* who, int hidden) {
    ggml_tensor* table = loader.tensor("token_embd.weight");
    if (!table) {
        log(ZV_LOG_ERROR, "%s: missing token_embd.weight", who);
        return nullptr;
    }
    // Checked before the width, so a table with an unusable type is reported by its type name.
    if (!is_matrix_type(table->type)) {
        log(ZV_LOG_ERROR, "%s: token_embd.weight has type %s, which the row lookup cannot take", who,
            ggml_type_name(table->type));
        return nullptr;
    }
    if (table->ne[0] != hidden) {
        log(ZV_LOG_ERROR, "%s: token_embd hidden %lld != %d", who, static_cast<long long>(table->ne[0]), hidden);
        return nullptr;
    }
    return table;
}

}  // namespace

bool embed_rows_f32(ggml_tensor* table, const int* ids, int n, int hidden, std::vector<float>* out) {
    // The shape checks are repeated here because callers may pass any table.
    if (!table || !ids || !out || n <= 0 || hidden <= 0 || !is_matrix_type(table->type)) return false;
    // A plain matrix of rows of `hidden` floats: ggml would assert on a stacked table, and
    // the host path would copy past a shorter row.
    if (table->ne[0] != hidden || table->ne[2] != 1 || table->ne[3] != 1) return false;
    ggml_backend_t be = backend();
    if (!be) return false;

    // The context holds only metadata (the third init field is true), so the buffer is sized for a
    // few tensor headers plus one default graph, with some slack.
    std::vector<uint8_t> buf(ggml_tensor_overhead() * 8 + ggml_graph_overhead() + 65536, 0);
    ggml_init_params params = {buf.size(), buf.data(), true};
    std::unique_ptr<ggml_context, GgmlCtxDeleter> ctx(ggml_init(params));
    if (!ctx) return false;

    ggml_tensor* ids_t = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_I32, n);
    ggml_set_input(ids_t);
    ggml_tensor* rows = ggml_get_rows(ctx.get(), table, ids_t);  // F32 [ne0, n]
    ggml_set_output(rows);

    // The fallback warning is logged once per process, whatever the type or the number of calls.
    if (!ggml_backend_supports_op(be, rows)) {
        static std::once_flag warn_once;
        std::call_once(warn_once, [table] {
            log(ZV_LOG_WARN, "embed lookup: %s GET_ROWS unsupported on %s backend, using host-side dequant",
                ggml_type_name(table->type), backend_name());
        });
        return embed_rows_f32_host(table, ids, n, hidden, out);
    }

    // Only the ids go up and only the chosen rows come back.
    ggml_cgraph* gf = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(gf, rows);
    // compute_graph_with_inputs runs the callback to upload the n int32 ids before computing.
    const bool ok = compute_graph_with_inputs(
        gf, [&] { ggml_backend_tensor_set(ids_t, ids, 0, static_cast<size_t>(n) * sizeof(int32_t)); });
    return ok && read_tensor_f32(rows, out);
}

bool embed_rows_f32_host(ggml_tensor* table, const int* ids, int n, int hidden, std::vector<float>* out) {
    // This path does not check the range of ids; fuse_embeds and embed_token check that every id
    // is below ne[1] before a lookup.
    if (!table || !ids || !out || n <= 0 || hidden <= 0 || table->ne[0] != hidden) return false;
    const ggml_type type = table->type;
    const ggml_type_traits* traits = ggml_get_type_traits(type);
    if (type != GGML_TYPE_F32 && (!traits || !traits->to_float)) {
        log(ZV_LOG_ERROR, "embed_rows_f32_host: no to_float for type %s", ggml_type_name(type));
        return false;
    }
    if (!table->buffer) {
        log(ZV_LOG_ERROR, "embed_rows_f32_host: token_embd has no buffer");
        return false;
    }
    // For example, an F16 table with hidden=4096 has 8192-byte rows, so id 3 is read from byte
    // offset 24576.
    const size_t row_bytes = ggml_row_size(type, table->ne[0]);
    // The offset id*row_bytes is correct only when rows are packed with no gaps.
    if (table->nb[1] != row_bytes) {
        log(ZV_LOG_ERROR, "embed_rows_f32_host: token_embd rows are not dense");
        return false;
    }

    out->resize(static_cast<size_t>(n) * hidden);
    std::vector<uint8_t> row(row_bytes);
    for (int i = 0; i < n; ++i) {
        float* dst = out->data() + static_cast<size_t>(i) * hidden;
        read_tensor_bytes(table, row.data(), static_cast<size_t>(ids[i]) * row_bytes, row_bytes);
        if (type == GGML_TYPE_F32) {
            memcpy(dst, row.data(), static_cast<size_t>(hidden) * sizeof(float));
        } else {
            // Dequantizes the hidden values of one row straight into the output slot.
            traits->to_float(row.data(), dst, hidden);
        }
    }
    return true;
}

// For example, ids [5, A, A, 7] with audio_token_id A and n_audio=2 give rows 1 and 2 from audio
// rows 0 and 1, and text embeddings at rows 0 and 3.
std::vector<float> fuse_embeds(ModelLoader& loader, const std::vector<int>& input_ids,
                               const std::vector<float>& audio_embeds, int n_audio, int hidden, int audio_token_id) {
    if (hidden <= 0) {
        log(ZV_LOG_ERROR, "fuse_embeds: invalid hidden=%d", hidden);
        return {};
    }
    ggml_tensor* table = embedding_table(loader, "fuse_embeds", hidden);
    if (!table) return {};
    // An empty prompt returns an empty result without logging.
    if (input_ids.empty()) return {};
    // A short audio vector would be read past its end below.
    if (n_audio < 0 || audio_embeds.size() < static_cast<size_t>(n_audio) * hidden) {
        log(ZV_LOG_ERROR, "fuse_embeds: audio_embeds holds %zu floats, fewer than n_audio=%d rows of %d",
            audio_embeds.size(), n_audio, hidden);
        return {};
    }
    // Every id is checked up front, so one bad id fails the whole call before any lookup.
    const long long n_rows = static_cast<long long>(table->ne[1]);
    for (size_t i = 0; i < input_ids.size(); ++i) {
        if (input_ids[i] < 0 || input_ids[i] >= n_rows) {
            log(ZV_LOG_ERROR, "fuse_embeds: input_ids[%zu]=%d out of range [0,%lld)", i, input_ids[i], n_rows);
            return {};
        }
    }

    std::vector<float> result;
    if (!embed_rows_f32(table, input_ids.data(), static_cast<int>(input_ids.size()), hidden, &result)) {
        log(ZV_LOG_ERROR, "fuse_embeds: get_rows lookup failed");
        return {};
    }

    const size_t H = static_cast<size_t>(hidden);
    int used = 0;
    for (size_t p = 0; p < input_ids.size(); ++p) {
        if (input_ids[p] != audio_token_id) continue;
        // More audio positions than rows is an error; fewer is only a warning below, and the extra
        // audio rows are left unused.
        if (used >= n_audio) {
            log(ZV_LOG_ERROR, "fuse_embeds: more audio positions than audio rows (n_audio=%d)", n_audio);
            return {};
        }
        memcpy(result.data() + p * H, audio_embeds.data() + used * H, H * sizeof(float));
        ++used;
    }
    if (used != n_audio) log(ZV_LOG_WARN, "fuse_embeds: consumed %d of %d audio rows", used, n_audio);
    return result;
}

// Returns one row of hidden floats, or an empty vector after a log line.
std::vector<float> embed_token(ModelLoader& loader, int id, int hidden) {
    if (hidden <= 0) return {};
    ggml_tensor* table = embedding_table(loader, "embed_token", hidden);
    if (!table) return {};
    if (id < 0 || id >= table->ne[1]) {
        log(ZV_LOG_ERROR, "embed_token: id %d out of range [0,%lld)", id, static_cast<long long>(table->ne[1]));
        return {};
    }
    std::vector<float> result;
    if (!embed_rows_f32(table, &id, 1, hidden, &result)) {
        log(ZV_LOG_ERROR, "embed_token: get_rows lookup failed for id %d", id);
        return {};
    }
    return result;
}

}  // namespace zv
