/*
 * Loads a GGUF model into backend memory and answers lookups of its tensors and metadata. load
 * checks the header, lets gguf describe every tensor in a no-alloc context, refuses files whose
 * tensor data would lie past the end, allocates one backend buffer, fills config from metadata and
 * copies each tensor's bytes in through a host staging vector. The tensors map is what callers
 * query; promote_small_f16_to_f32 may afterwards repoint some entries at F32 copies in a second
 * context and buffer. Every typed getter returns its default when a key is missing or holds a type
 * it does not accept.
 */
#include "zv/model_loader.h"

#include <cstdio>
#include <memory>

#include "zv/backend.h"
#include "zv/gguf_check.h"
#include "zv/log.h"

namespace zv {

namespace {

// Places every tensor of the no-alloc context in one new buffer on the backend.
// ggml hands out no buffer for tensors that hold no bytes at all: then *buf stays
// null, and that is no failure.
bool allocate_tensors(ggml_context* ctx, ggml_backend_buffer_t* buf) {
    ggml_backend_t be = backend();
    if (!be) return false;
    bool any_bytes = false;
    // Stops at the first tensor with bytes; one is enough to need a buffer.
    for (ggml_tensor* t = ggml_get_first_tensor(ctx); t && !any_bytes; t = ggml_get_next_tensor(ctx, t)) {
        any_bytes = ggml_nbytes(t) > 0;
    }
    if (!any_bytes) return true;
    *buf = ggml_backend_alloc_ctx_tensors(ctx, be);
    return *buf != nullptr;
}

}  // namespace

// Buffers are freed before the contexts describing their tensors, promoted set first; each member
// is checked because load or promotion may have stopped partway.
ModelLoader::~ModelLoader() {
    if (promoted_buf) ggml_backend_buffer_free(promoted_buf);
    if (ctx_promoted) ggml_free(ctx_promoted);
    if (weights_buf) ggml_backend_buffer_free(weights_buf);
    if (gguf) gguf_free(gguf);
    if (ctx_meta) ggml_free(ctx_meta);
}

bool ModelLoader::load(const std::string& path) {
    // One file per loader: once an earlier call has opened gguf, even if it later failed, this
    // returns false, so a failed loader cannot be retried.
    if (gguf || ctx_meta) {
        log(ZV_LOG_ERROR, "ModelLoader::load called twice");
        return false;
    }

    const std::string problem = gguf_header_problem(path);
    if (!problem.empty()) {
        log(ZV_LOG_ERROR, "ModelLoader: %s: %s", path.c_str(), problem.c_str());
        return false;
    }
    // no_alloc true: ctx_meta gets tensor shapes and types but no data, which is read from the
    // file below.
    gguf_init_params params = {true, &ctx_meta};
    gguf = gguf_init_from_file(path.c_str(), params);
    if (!gguf) {
        log(ZV_LOG_ERROR, "ModelLoader: gguf_init_from_file failed for %s", path.c_str());
        return false;
    }

    const int64_t n = gguf_get_n_tensors(gguf);
    tensor_names.reserve(static_cast<size_t>(n));
    // A metadata-only file still fills config and counts as loaded, with weights_buf left null.
    if (n == 0) {
        read_config();
        log(ZV_LOG_INFO, "loaded %s: %lld tensors, %lld kv (no tensor data)", path.c_str(), 0LL,
            static_cast<long long>(gguf_get_n_kv(gguf)));
        return true;
    }

    for (int64_t i = 0; i < n; ++i) {
        const char* name = gguf_get_tensor_name(gguf, i);
        if (!name) continue;
        ggml_tensor* t = ggml_get_tensor(ctx_meta, name);
        if (!t) {
            log(ZV_LOG_WARN, "ModelLoader: tensor %s present in gguf header but missing from ctx", name);
            continue;
        }
        // A repeated name keeps its first tensor and appears once in tensor_names.
        if (tensors.emplace(name, t).second) tensor_names.emplace_back(name);
    }

    // the header alone may claim terabytes: nothing is allocated for data the file lacks
    const int64_t outside = gguf_first_tensor_outside(gguf, static_cast<uint64_t>(file_size(path)));
    if (outside >= 0) {
        log(ZV_LOG_ERROR, "ModelLoader: read failed for tensor %s", gguf_get_tensor_name(gguf, outside));
        return false;
    }

    if (!allocate_tensors(ctx_meta, &weights_buf)) {
        log(ZV_LOG_ERROR, "ModelLoader: backend_alloc_ctx_tensors failed");
        return false;
    }

    // Config is filled before the copy, so it is set even if a tensor read fails below.
    read_config();

    FILE* f = fopen(path.c_str(), "rb");
    if (!f) {
        log(ZV_LOG_ERROR, "ModelLoader: fopen %s failed", path.c_str());
        return false;
    }
    // Tensor offsets count from the start of the data section, so a tensor at offset 0 is read
    // from byte base.
    const size_t base = gguf_get_data_offset(gguf);
    // One host vector reused for every tensor, holding the bytes between the file and
    // write_tensor_bytes.
    std::vector<uint8_t> staging;
    for (int64_t i = 0; i < n; ++i) {
        const char* name = gguf_get_tensor_name(gguf, i);
        if (!name) continue;
        ggml_tensor* t = ggml_get_tensor(ctx_meta, name);
        // Same skips as the first loop: nameless tensors and names ctx_meta lacks get no data.
        if (!t) continue;
        const size_t offset = gguf_get_tensor_offset(gguf, i);
        const size_t size = gguf_get_tensor_size(gguf, i);
        if (size == 0) continue;
        staging.resize(size);
        // fseeko takes an off_t, so offsets beyond 2 GiB work where off_t is 64-bit.
        if (fseeko(f, static_cast<off_t>(base + offset), SEEK_SET) != 0 || fread(staging.data(), 1, size, f) != size) {
            log(ZV_LOG_ERROR, "ModelLoader: read failed for tensor %s", name);
            fclose(f);
            return false;
        }
        write_tensor_bytes(t, staging.data(), 0, size);
    }
    fclose(f);

    log(ZV_LOG_INFO, "loaded %s: %lld tensors, %lld kv (backend=%s)", path.c_str(), static_cast<long long>(n),
        static_cast<long long>(gguf_get_n_kv(gguf)), backend_name());
    return true;
}

// Gives each F16 tensor of at most max_elems elements an F32 copy in its own context and buffer,
// then repoints its tensors entry there. The F16 original stays in ctx_meta and weights_buf, so
// pointers fetched earlier still see F16 data. A loader promotes once; later calls that find
// qualifying tensors only log a warning.
void ModelLoader::promote_small_f16_to_f32(size_t max_elems) {
    if (!ctx_meta || tensors.empty()) return;

    auto qualifies = [max_elems](const ggml_tensor* t) {
        return t->type == GGML_TYPE_F16 && static_cast<size_t>(ggml_nelements(t)) <= max_elems;
    };
    size_t count = 0;
    for (const auto& kv : tensors) count += qualifies(kv.second) ? 1 : 0;
    if (count == 0) return;
    if (ctx_promoted) {
        // The first promotion's tensors are still in use; one promotion per loader.
        log(ZV_LOG_WARN, "promote: already promoted, %zu further f16 tensors left as they are", count);
        return;
    }

    // Descriptions only: one tensor overhead per copy plus one spare and 64 KiB slack, e.g. 10
    // copies take 11 overheads plus 65536 bytes; the data itself lives in promoted_buf.
    const size_t mem_size = (count + 1) * ggml_tensor_overhead() + 65536;
    ggml_init_params params = {mem_size, nullptr, true};
    ctx_promoted = ggml_init(params);
    if (!ctx_promoted) {
        log(ZV_LOG_ERROR, "promote: ggml_init(%zu) failed", mem_size);
        return;
    }

    struct PromotionEntry {
        ggml_tensor* promoted;
        std::string name;
    };
    // Names are kept so tensors is repointed only after allocation succeeds; if it fails, every
    // entry stays on its F16 original while ctx_promoted remains set, so later calls only warn.
    std::vector<PromotionEntry> entries;
    size_t total_bytes = 0;
    for (const auto& kv : tensors) {
        const ggml_tensor* src = kv.second;
        if (!qualifies(src)) continue;
        ggml_tensor* dst = ggml_new_tensor(ctx_promoted, GGML_TYPE_F32, ggml_n_dims(src), src->ne);
        if (!dst) continue;
        ggml_set_name(dst, kv.first.c_str());
        entries.push_back({dst, kv.first});
        // 4 bytes per F32 element; the sum only feeds the log line.
        total_bytes += 4 * static_cast<size_t>(ggml_nelements(dst));
    }

    if (!allocate_tensors(ctx_promoted, &promoted_buf)) {
        log(ZV_LOG_ERROR, "promote: backend_alloc_ctx_tensors failed");
        return;
    }

    std::vector<ggml_fp16_t> half;
    std::vector<float> full;
    for (const PromotionEntry& e : entries) {
        // Still the F16 source: this entry is repointed only at the end of its own iteration.
        ggml_tensor* src = tensors[e.name];
        const size_t count_e = static_cast<size_t>(ggml_nelements(src));
        half.resize(count_e);
        full.resize(count_e);
        // 2 bytes per F16 element in, 4 per F32 out: a 1024-element tensor reads 2048 bytes and
        // writes 4096.
        read_tensor_bytes(src, half.data(), 0, 2 * count_e);
        for (size_t i = 0; i < count_e; ++i) full[i] = ggml_fp16_to_fp32(half[i]);
        write_tensor_bytes(e.promoted, full.data(), 0, 4 * count_e);
        tensors[e.name] = e.promoted;
    }

    log(ZV_LOG_INFO, "promoted %zu small f16 tensors to f32 (threshold %zu elems, %.1f MB)", entries.size(), max_elems,
        static_cast<double>(total_bytes) / 1048576.0);
}

ggml_tensor* ModelLoader::tensor(const std::string& name) const {
    auto it = tensors.find(name);
    return it == tensors.end() ? nullptr : it->second;
}

bool ModelLoader::has(const std::string& name) const { return tensors.find(name) != tensors.end(); }

// -1 until load has opened a file, so every getter returns its default before then.
int64_t ModelLoader::find_key(const std::string& key) const { return gguf ? gguf_find_key(gguf, key.c_str()) : -1; }

// Each getter looks the key up once and converts only the value types it accepts;
// ggml's typed accessors would stop the process on any other type.
uint32_t ModelLoader::get_u32(const std::string& key, uint32_t def) const {
    const int64_t id = find_key(key);
    if (id < 0) return def;
    switch (gguf_get_kv_type(gguf, id)) {
        case GGUF_TYPE_UINT32: return gguf_get_val_u32(gguf, id);
        // The INT32 bits are kept: -1 becomes 4294967295.
        case GGUF_TYPE_INT32: return static_cast<uint32_t>(gguf_get_val_i32(gguf, id));
        default: return def;
    }
}

int ModelLoader::get_i32(const std::string& key, int def) const {
    const int64_t id = find_key(key);
    if (id < 0) return def;
    switch (gguf_get_kv_type(gguf, id)) {
        case GGUF_TYPE_INT32: return gguf_get_val_i32(gguf, id);
        // Values above INT32_MAX come out negative, e.g. 4294967295 as -1.
        case GGUF_TYPE_UINT32: return static_cast<int32_t>(gguf_get_val_u32(gguf, id));
        default: return def;
    }
}

long long ModelLoader::get_i64(const std::string& key, long long def) const {
    const int64_t id = find_key(key);
    if (id < 0) return def;
    switch (gguf_get_kv_type(gguf, id)) {
        case GGUF_TYPE_UINT32: return static_cast<long long>(gguf_get_val_u32(gguf, id));
        case GGUF_TYPE_INT32: return gguf_get_val_i32(gguf, id);
        // UINT64 values above LLONG_MAX come out negative.
        case GGUF_TYPE_UINT64: return static_cast<long long>(gguf_get_val_u64(gguf, id));
        case GGUF_TYPE_INT64: return gguf_get_val_i64(gguf, id);
        default: return def;
    }
}

float ModelLoader::get_f32(const std::string& key, float def) const {
    const int64_t id = find_key(key);
    if (id < 0) return def;
    switch (gguf_get_kv_type(gguf, id)) {
        case GGUF_TYPE_FLOAT32: return gguf_get_val_f32(gguf, id);
        // FLOAT64 is narrowed to float precision.
        case GGUF_TYPE_FLOAT64: return static_cast<float>(gguf_get_val_f64(gguf, id));
        default: return def;
    }
}

bool ModelLoader::get_bool(const std::string& key, bool def) const {
    const int64_t id = find_key(key);
    // Only a BOOL value counts; an integer 0 or 1 gives def.
    return id >= 0 && gguf_get_kv_type(gguf, id) == GGUF_TYPE_BOOL ? gguf_get_val_bool(gguf, id) : def;
}

std::string ModelLoader::get_str(const std::string& key, const std::string& def) const {
    const int64_t id = find_key(key);
    if (id < 0 || gguf_get_kv_type(gguf, id) != GGUF_TYPE_STRING) return def;
    const char* s = gguf_get_val_str(gguf, id);
    // A null string pointer falls back to def.
    return s ? std::string(s) : def;
}

// -1 unless the key holds an array of exactly this element type; no element conversion is
// attempted.
int64_t ModelLoader::find_array(const std::string& key, gguf_type element) const {
    const int64_t id = find_key(key);
    if (id < 0 || gguf_get_kv_type(gguf, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(gguf, id) != element) return -1;
    return id;
}

std::vector<int32_t> ModelLoader::get_i32_array(const std::string& key) const {
    int64_t id = find_array(key, GGUF_TYPE_INT32);
    // A UINT32 array is read as raw int32, so values above INT32_MAX come out negative.
    if (id < 0) id = find_array(key, GGUF_TYPE_UINT32);
    if (id < 0) return {};
    const size_t n = gguf_get_arr_n(gguf, id);
    const int32_t* data = static_cast<const int32_t*>(gguf_get_arr_data(gguf, id));
    // Elements are copied out, so the vector outlives the loader.
    return n && data ? std::vector<int32_t>(data, data + n) : std::vector<int32_t>();
}

std::vector<float> ModelLoader::get_f32_array(const std::string& key) const {
    const int64_t id = find_array(key, GGUF_TYPE_FLOAT32);
    if (id < 0) return {};
    const size_t n = gguf_get_arr_n(gguf, id);
    const float* data = static_cast<const float*>(gguf_get_arr_data(gguf, id));
    return n && data ? std::vector<float>(data, data + n) : std::vector<float>();
}

std::vector<std::string> ModelLoader::get_str_array(const std::string& key) const {
    const int64_t id = find_array(key, GGUF_TYPE_STRING);
    if (id < 0) return {};
    const size_t n = gguf_get_arr_n(gguf, id);
    std::vector<std::string> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const char* s = gguf_get_arr_str(gguf, id, i);
        // A null entry becomes an empty string, keeping positions aligned with the array.
        out.emplace_back(s ? s : "");
    }
    return out;
}

// Fills config from zvr.* keys and general.architecture, each falling back to the default shown
// when the key is missing or of a type its getter does not take. Integer fields also accept UINT32
// keys through get_i32. Called from load before any tensor data is read.
void ModelLoader::read_config() {
    Config& c = config;
    c.text_vocab_size = get_i32("zvr.text.vocab_size", 151936);
    c.text_hidden = get_i32("zvr.text.hidden", 1024);
    c.text_ffn = get_i32("zvr.text.ffn", 3072);
    c.text_n_layers = get_i32("zvr.text.n_layers", 28);
    c.text_n_heads = get_i32("zvr.text.n_heads", 16);
    c.text_n_kv_heads = get_i32("zvr.text.n_kv_heads", 8);
    c.text_head_dim = get_i32("zvr.text.head_dim", 128);
    c.text_rms_eps = get_f32("zvr.text.rms_eps", 1e-6f);
    c.text_rope_theta = get_f32("zvr.text.rope_theta", 1000000.0f);
    c.text_max_pos = get_i32("zvr.text.max_pos", 40960);
    c.text_tied = get_bool("zvr.text.tied", true);

    c.audio_mel_bins = get_i32("zvr.audio.mel_bins", 80);
    c.audio_d_model = get_i32("zvr.audio.d_model", 1024);
    c.audio_n_layers = get_i32("zvr.audio.n_layers", 24);
    c.audio_n_heads = get_i32("zvr.audio.n_heads", 16);
    c.audio_ffn = get_i32("zvr.audio.ffn", 4096);
    c.audio_max_src_pos = get_i32("zvr.audio.max_src_pos", 1500);
    c.audio_act = get_str("zvr.audio.act", "gelu");
    c.audio_scale_embed = get_bool("zvr.audio.scale_embed", false);
    c.audio_token_id = get_i32("zvr.audio_token_id", 151671);
    c.audio_merge_size = get_i32("zvr.audio_merge_size", 4);
    c.adaptor_input_dim = get_i32("zvr.adaptor_input_dim", 4096);
    c.adaptor_norm_eps = get_f32("zvr.adaptor_norm_eps", 1e-6f);

    c.feat_sr = get_i32("zvr.feat.sr", 16000);
    c.feat_n_fft = get_i32("zvr.feat.n_fft", 400);
    c.feat_hop = get_i32("zvr.feat.hop", 160);
    c.feat_feature_size = get_i32("zvr.feat.feature_size", 80);
    c.feat_n_samples = get_i32("zvr.feat.n_samples", 480000);
    c.feat_nb_max_frames = get_i32("zvr.feat.nb_max_frames", 3000);
    c.feat_dither = get_f32("zvr.feat.dither", 0.0f);

    c.audio_tokens_per_second = get_f32("zvr.audio_tokens_per_second", 12.5f);
    c.time_marker_every_seconds = get_i32("zvr.time_marker_every_seconds", 5);
    c.enable_time_marker = get_bool("zvr.enable_time_marker", true);
    c.eos_token_id = get_i32("zvr.eos_token_id", 151645);
    c.pad_token_id = get_i32("zvr.pad_token_id", 151643);
    c.default_max_new_tokens = get_i32("zvr.default_max_new_tokens", 5120);
    c.default_prompt = get_str("zvr.default_prompt", "");
    // No default list: a missing key leaves digit_token_ids empty.
    c.digit_token_ids = get_i32_array("zvr.digit_token_ids");

    // Empty when the file names no architecture.
    c.arch = get_str("general.architecture", "");
}

}  // namespace zv
