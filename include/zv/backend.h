#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"

namespace zv {

// Owning deleter for private ggml contexts: std::unique_ptr<ggml_context, GgmlCtxDeleter>.
struct GgmlCtxDeleter {
    void operator()(ggml_context* ctx) const {
        if (ctx) ggml_free(ctx);
    }
};

// The process-wide backend, created on first use from ZVR_DEVICE and ZVR_THREADS.
// Null only when no backend could be started.
ggml_backend_t backend();
const char* backend_name();

// The CPU thread count (ZVR_THREADS, else the hardware's); host-side work that
// splits across threads uses the same count as the CPU backend.
int backend_n_threads();

// Plans the graph with the one graph allocator and computes it. Results stay
// valid only until the next graph is allocated.
bool compute_graph(ggml_cgraph* graph);
bool compute_graph_with_inputs(ggml_cgraph* graph, const std::function<void()>& set_inputs);

// One new backend buffer holding every tensor of the no-alloc context; caller frees it.
ggml_backend_buffer_t allocate_ctx_tensors(ggml_context* ctx);

// Cached probe; ZVR_FLASH_ATTN=0/false/off switches it off without creating the backend.
bool backend_supports_flash_attn();

// ggml's tensor_get / tensor_set for a weight's bytes. Copying zero bytes does
// nothing: ggml gives a tensor that holds no bytes no buffer, and asserts on one
// without a buffer before it looks at the size.
void read_tensor_bytes(const ggml_tensor* t, void* data, size_t offset, size_t size);
void write_tensor_bytes(ggml_tensor* t, const void* data, size_t offset, size_t size);

bool read_tensor_f32(const ggml_tensor* t, std::vector<float>* out);
bool read_tensor_i32(const ggml_tensor* t, std::vector<int32_t>* out);

}  // namespace zv
