#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "zv/config.h"

namespace zv {

// One GGUF model file: metadata, every weight in one backend buffer, tensors by name.
class ModelLoader {
public:
    ModelLoader() = default;
    ~ModelLoader();
    ModelLoader(const ModelLoader&) = delete;
    ModelLoader& operator=(const ModelLoader&) = delete;

    bool load(const std::string& path);

    // Replaces every F16 tensor of at most max_elems elements by an F32 copy.
    void promote_small_f16_to_f32(size_t max_elems);

    ggml_tensor* tensor(const std::string& name) const;
    bool has(const std::string& name) const;

    // Typed getters: the default (or empty) when nothing is loaded, the key is
    // missing or its value has another type. They never log.
    uint32_t get_u32(const std::string& key, uint32_t def) const;
    int get_i32(const std::string& key, int def) const;
    long long get_i64(const std::string& key, long long def) const;
    float get_f32(const std::string& key, float def) const;
    bool get_bool(const std::string& key, bool def) const;
    std::string get_str(const std::string& key, const std::string& def) const;
    std::vector<int32_t> get_i32_array(const std::string& key) const;
    std::vector<float> get_f32_array(const std::string& key) const;
    std::vector<std::string> get_str_array(const std::string& key) const;

    void read_config();

    gguf_context* gguf = nullptr;
    ggml_context* ctx_meta = nullptr;
    ggml_context* ctx_promoted = nullptr;
    ggml_backend_buffer_t weights_buf = nullptr;
    ggml_backend_buffer_t promoted_buf = nullptr;
    std::vector<std::string> tensor_names;
    std::unordered_map<std::string, ggml_tensor*> tensors;
    Config config;

private:
    int64_t find_key(const std::string& key) const;
    int64_t find_array(const std::string& key, gguf_type element) const;
};

}  // namespace zv
