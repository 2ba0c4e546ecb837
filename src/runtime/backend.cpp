/*
 * Starts one process-wide ggml backend and graph allocator on first use and runs graphs on them.
 * Every public entry calls ensure_init, so init runs once through call_once before any global is
 * read. The device comes from ZVR_DEVICE, then from ggml's best choice, then from the CPU, and CPU
 * thread counts come from ZVR_THREADS or the hardware. compute_graph_with_inputs allocates a graph
 * with the shared allocator, lets the caller fill the inputs, then computes. Flash-attention
 * support is probed once and cached.
 */
#include "zv/backend.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "zv/log.h"

namespace zv {

namespace {

std::once_flag g_once;
ggml_backend_t g_backend = nullptr;
// One allocator is shared by every graph computed here; it stays null if no backend starts.
ggml_gallocr_t g_gallocr = nullptr;
std::string g_name;
int g_n_threads = 1;

// The cast to unsigned char keeps tolower defined for bytes above 127.
std::string lower(const char* s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return out;
}

// A null device gives null, so that callers can chain fallbacks.
ggml_backend_t start_device(ggml_backend_dev_t dev) { return dev ? ggml_backend_dev_init(dev, nullptr) : nullptr; }

ggml_backend_t start_cpu() { return start_device(ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU)); }

bool is_gpu_alias(const std::string& v) {
    static const char* const ALIASES[] = {"gpu", "cuda", "rocm", "metal", "vulkan", "hipblas"};
    for (const char* a : ALIASES) {
        if (v == a) return true;
    }
    return false;
}

// The device ZVR_DEVICE asks for, or null (after a warning where one is due).
ggml_backend_t start_requested(const char* raw) {
    // Matching is case-insensitive, so both 'CPU' and 'cpu' start the CPU device directly.
    const std::string want = lower(raw);
    if (want == "cpu") return start_cpu();

    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        const char* name = dev ? ggml_backend_dev_name(dev) : nullptr;
        if (!name) continue;
        // Matches a substring of the lowercased name. The first registered device that matches and
        // starts wins, so a failed start moves on to the next match.
        if (lower(name).find(want) == std::string::npos) continue;
        if (ggml_backend_t b = start_device(dev)) return b;
    }
    // A generic name with no matching device falls back to the first GPU-type device.
    if (is_gpu_alias(want)) {
        if (ggml_backend_t b = start_device(ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_GPU))) return b;
    }
    log(ZV_LOG_WARN, "backend: ZVR_DEVICE=%s requested but no matching device registered \xe2\x80\x94 falling back",
        raw);
    return nullptr;
}

int requested_thread_count() {
    if (const char* env = getenv("ZVR_THREADS")) {
        // atoi gives 0 for text that is not a number, so such values, 0 and negatives all fall
        // through to the hardware count.
        const int n = atoi(env);
        if (n > 0) return n;
    }
    const int hw = static_cast<int>(std::thread::hardware_concurrency());
    // hardware_concurrency may report 0; 4 is used then.
    return hw > 0 ? hw : 4;
}

// ggml's CPU backend sizes its thread state for GGML_MAX_N_THREADS; far more
// threads than that crash inside the OpenMP runtime.
int cpu_thread_count() {
    const int n = requested_thread_count();
    if (n <= GGML_MAX_N_THREADS) return n;
    log(ZV_LOG_WARN, "backend: %d CPU threads requested; ggml runs at most %d", n, GGML_MAX_N_THREADS);
    return GGML_MAX_N_THREADS;
}

void init() {
    // Registers the loadable backends before any device is looked up.
    ggml_backend_load_all();
    g_n_threads = cpu_thread_count();

    const char* dev_env = getenv("ZVR_DEVICE");
    // An empty ZVR_DEVICE counts as unset.
    if (dev_env && dev_env[0] != '\0') g_backend = start_requested(dev_env);
    // Each step runs only if the previous one gave null. If all fail, g_backend and g_gallocr stay
    // null and compute returns false.
    if (!g_backend) g_backend = ggml_backend_init_best();
    if (!g_backend) g_backend = start_cpu();
    if (!g_backend) g_backend = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    if (!g_backend) {
        log(ZV_LOG_ERROR, "backend: failed to initialize any backend");
        g_name = "none";
        return;
    }

    const char* name = ggml_backend_name(g_backend);
    g_name = name ? name : "(unnamed)";

    // The thread count is applied only to a CPU backend, though backend_n_threads still reports
    // it.
    if (ggml_backend_is_cpu(g_backend)) {
        ggml_backend_cpu_set_n_threads(g_backend, g_n_threads);
        log(ZV_LOG_INFO, "CPU threads: %d", g_n_threads);
    }

    g_gallocr = ggml_gallocr_new(ggml_backend_get_default_buffer_type(g_backend));
    log(ZV_LOG_INFO, "backend: %s", g_name.c_str());
}

void ensure_init() { std::call_once(g_once, init); }

}  // namespace

ggml_backend_t backend() {
    ensure_init();
    return g_backend;
}

const char* backend_name() {
    ensure_init();
    return g_name.c_str();
}

int backend_n_threads() {
    ensure_init();
    return g_n_threads;
}

bool compute_graph(ggml_cgraph* graph) { return compute_graph_with_inputs(graph, nullptr); }

bool compute_graph_with_inputs(ggml_cgraph* graph, const std::function<void()>& set_inputs) {
    ensure_init();
    if (!g_backend || !graph || !g_gallocr) return false;
    if (!ggml_gallocr_alloc_graph(g_gallocr, graph)) {
        log(ZV_LOG_ERROR, "backend: gallocr_alloc_graph failed");
        return false;
    }
    // Inputs can be written only now, after the allocator has placed the graph's tensors in
    // backend memory.
    if (set_inputs) set_inputs();
    return ggml_backend_graph_compute(g_backend, graph) == GGML_STATUS_SUCCESS;
}

ggml_backend_buffer_t allocate_ctx_tensors(ggml_context* ctx) {
    ensure_init();
    if (!g_backend || !ctx) return nullptr;
    return ggml_backend_alloc_ctx_tensors(ctx, g_backend);
}

bool backend_supports_flash_attn() {
    static std::once_flag detect_once;
    static bool supported = false;
    // Runs once per process, so later calls return the cached answer even if the environment
    // changes.
    std::call_once(detect_once, [] {
        const char* env = getenv("ZVR_FLASH_ATTN");
        if (env) {
            const std::string v = lower(env);
            // '0' is compared as given, and 'false' and 'off' in any case; any other value leaves
            // detection on.
            if (strcmp(env, "0") == 0 || v == "false" || v == "off") {
                log(ZV_LOG_INFO, "backend: flash-attn disabled via ZVR_FLASH_ATTN=%s", env);
                return;
            }
        }
        ensure_init();
        if (!g_backend) return;

        // Metadata only: the probe tensors are never allocated or computed.
        ggml_init_params params = {16 * ggml_tensor_overhead(), nullptr, true};
        std::unique_ptr<ggml_context, GgmlCtxDeleter> ctx(ggml_init(params));
        if (!ctx) return;
        // q [head 128, 16 positions, 8 heads]; k, v [128, 16 positions, 2 kv heads]
        ggml_tensor* q = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F32, 128, 16, 8, 1);
        ggml_tensor* k = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F32, 128, 16, 2, 1);
        ggml_tensor* v = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F32, 128, 16, 2, 1);
        ggml_tensor* mask = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F16, 16, 16);
        ggml_tensor* fa = ggml_flash_attn_ext(ctx.get(), q, k, v, mask, 0.08841733f, 0.0f, 0.0f);
        // The backend is asked whether it can run this op, with 8 query heads over 2 key-value
        // heads and an F16 mask, without running it.
        supported = fa && ggml_backend_supports_op(g_backend, fa);
        log(ZV_LOG_INFO, "backend: flash-attn %s on %s", supported ? "available" : "unavailable", g_name.c_str());
    });
    return supported;
}

void read_tensor_bytes(const ggml_tensor* t, void* data, size_t offset, size_t size) {
    // Zero-size transfers skip the backend call.
    if (size > 0) ggml_backend_tensor_get(t, data, offset, size);
}

void write_tensor_bytes(ggml_tensor* t, const void* data, size_t offset, size_t size) {
    if (size > 0) ggml_backend_tensor_set(t, data, offset, size);
}

namespace {

template <typename T>
bool read_tensor(const ggml_tensor* t, ggml_type type, std::vector<T>* out) {
    // The type must match exactly, with no conversion; on failure out is left unchanged.
    if (!t || !out || t->type != type) return false;
    out->resize(static_cast<size_t>(ggml_nelements(t)));
    read_tensor_bytes(t, out->data(), 0, out->size() * sizeof(T));
    return true;
}

}  // namespace

bool read_tensor_f32(const ggml_tensor* t, std::vector<float>* out) { return read_tensor(t, GGML_TYPE_F32, out); }

bool read_tensor_i32(const ggml_tensor* t, std::vector<int32_t>* out) { return read_tensor(t, GGML_TYPE_I32, out); }

}  // namespace zv
