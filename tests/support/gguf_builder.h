#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf.h"

namespace zv::test {

// Writes GGUF files through ggml's own writer: any metadata key of any GGUF type
// and any tensor of any shape and type, so a test makes exactly the file it needs.
class GgufBuilder {
public:
    GgufBuilder();
    ~GgufBuilder();
    GgufBuilder(const GgufBuilder&) = delete;
    GgufBuilder& operator=(const GgufBuilder&) = delete;

    GgufBuilder& set_u8(const std::string& key, uint8_t v);
    GgufBuilder& set_i8(const std::string& key, int8_t v);
    GgufBuilder& set_u16(const std::string& key, uint16_t v);
    GgufBuilder& set_i16(const std::string& key, int16_t v);
    GgufBuilder& set_u32(const std::string& key, uint32_t v);
    GgufBuilder& set_i32(const std::string& key, int32_t v);
    GgufBuilder& set_u64(const std::string& key, uint64_t v);
    GgufBuilder& set_i64(const std::string& key, int64_t v);
    GgufBuilder& set_f32(const std::string& key, float v);
    GgufBuilder& set_f64(const std::string& key, double v);
    GgufBuilder& set_bool(const std::string& key, bool v);
    GgufBuilder& set_str(const std::string& key, const std::string& v);
    // An array of plain values; `type` is the element type, `data` holds n of them.
    GgufBuilder& set_arr(const std::string& key, gguf_type type, const void* data, size_t n);
    GgufBuilder& set_arr_i32(const std::string& key, const std::vector<int32_t>& v);
    GgufBuilder& set_arr_f32(const std::string& key, const std::vector<float>& v);
    GgufBuilder& set_arr_str(const std::string& key, const std::vector<std::string>& v);

    // A tensor of shape ne (ggml order, innermost first) holding `values`
    // converted to `type` (F32, F16, BF16, I32 or any quantized type).
    GgufBuilder& add_tensor(const std::string& name, ggml_type type, const std::vector<int64_t>& ne,
                            const std::vector<float>& values);
    // A tensor whose bytes are given as they are stored.
    GgufBuilder& add_tensor_bytes(const std::string& name, ggml_type type, const std::vector<int64_t>& ne,
                                  std::vector<uint8_t> bytes);

    // New values for a tensor already added, stored in its type and shape.
    GgufBuilder& replace_tensor(const std::string& name, const std::vector<float>& values);

    bool has_tensor(const std::string& name) const;
    bool write(const std::string& path) const;

private:
    gguf_context* gguf_;
    std::vector<ggml_context*> ctxs_;         // one no-alloc context per tensor descriptor
    std::vector<std::vector<uint8_t>> data_;  // tensor bytes, alive until write
};

// Seeded uniform values in [-scale, scale].
std::vector<float> random_values(size_t n, uint32_t seed, float scale = 1.0f);

// A fresh path in a per-process temporary folder; the folder goes at exit.
std::string temp_path(const std::string& name);

}  // namespace zv::test
