/*
 * Builds GGUF files in memory for tests: the set_* calls store metadata in one gguf context, and
 * add_tensor or add_tensor_bytes register tensors whose bytes the builder itself keeps. Each
 * tensor gets its own metadata-only ggml context in ctxs_, in the same order as its bytes in
 * data_, so the index that gguf_find_tensor returns selects both. The gguf context points into
 * data_, so those buffers must outlive write. random_values and temp_path supply seeded data and
 * numbered file paths.
 */
#include "gguf_builder.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>

namespace zv::test {

GgufBuilder::GgufBuilder() : gguf_(gguf_init_empty()) {}

// Frees the gguf context first, then every per-tensor context.
GgufBuilder::~GgufBuilder() {
    gguf_free(gguf_);
    for (ggml_context* c : ctxs_) ggml_free(c);
}

GgufBuilder& GgufBuilder::set_u8(const std::string& k, uint8_t v) {
    // The comma operator makes the call, then yields *this for chaining.
    return gguf_set_val_u8(gguf_, k.c_str(), v), *this;
}
GgufBuilder& GgufBuilder::set_i8(const std::string& k, int8_t v) { return gguf_set_val_i8(gguf_, k.c_str(), v), *this; }
GgufBuilder& GgufBuilder::set_u16(const std::string& k, uint16_t v) {
    return gguf_set_val_u16(gguf_, k.c_str(), v), *this;
}
GgufBuilder& GgufBuilder::set_i16(const std::string& k, int16_t v) {
    return gguf_set_val_i16(gguf_, k.c_str(), v), *this;
}
GgufBuilder& GgufBuilder::set_u32(const std::string& k, uint32_t v) {
    return gguf_set_val_u32(gguf_, k.c_str(), v), *this;
}
GgufBuilder& GgufBuilder::set_i32(const std::string& k, int32_t v) {
    return gguf_set_val_i32(gguf_, k.c_str(), v), *this;
}
GgufBuilder& GgufBuilder::set_u64(const std::string& k, uint64_t v) {
    return gguf_set_val_u64(gguf_, k.c_str(), v), *this;
}
GgufBuilder& GgufBuilder::set_i64(const std::string& k, int64_t v) {
    return gguf_set_val_i64(gguf_, k.c_str(), v), *this;
}
GgufBuilder& GgufBuilder::set_f32(const std::string& k, float v) {
    return gguf_set_val_f32(gguf_, k.c_str(), v), *this;
}
GgufBuilder& GgufBuilder::set_f64(const std::string& k, double v) {
    return gguf_set_val_f64(gguf_, k.c_str(), v), *this;
}
GgufBuilder& GgufBuilder::set_bool(const std::string& k, bool v) {
    return gguf_set_val_bool(gguf_, k.c_str(), v), *this;
}

GgufBuilder& GgufBuilder::set_str(const std::string& key, const std::string& v) {
    gguf_set_val_str(gguf_, key.c_str(), v.c_str());
    return *this;
}

// n counts elements of type, not bytes.
GgufBuilder& GgufBuilder::set_arr(const std::string& key, gguf_type type, const void* data, size_t n) {
    gguf_set_arr_data(gguf_, key.c_str(), type, data, n);
    return *this;
}

GgufBuilder& GgufBuilder::set_arr_i32(const std::string& key, const std::vector<int32_t>& v) {
    return set_arr(key, GGUF_TYPE_INT32, v.data(), v.size());
}

GgufBuilder& GgufBuilder::set_arr_f32(const std::string& key, const std::vector<float>& v) {
    return set_arr(key, GGUF_TYPE_FLOAT32, v.data(), v.size());
}

GgufBuilder& GgufBuilder::set_arr_str(const std::string& key, const std::vector<std::string>& v) {
    std::vector<const char*> ptrs;
    ptrs.reserve(v.size());
    for (const std::string& s : v) ptrs.push_back(s.c_str());
    gguf_set_arr_str(gguf_, key.c_str(), ptrs.data(), ptrs.size());
    return *this;
}

namespace {

// `values` as a tensor of `type` whose rows hold `row` values stores them.
std::vector<uint8_t> to_bytes(ggml_type type, int64_t row, const std::vector<float>& values) {
    const int64_t n = static_cast<int64_t>(values.size());
    std::vector<uint8_t> bytes;
    if (n == 0) return bytes;  // a tensor of no elements, of rows of none
    if (type == GGML_TYPE_F32) {
        bytes.resize(4 * n);
        memcpy(bytes.data(), values.data(), bytes.size());
    } else if (type == GGML_TYPE_I32) {
        std::vector<int32_t> ints(n);
        // Integer tensors round to nearest, halves away from zero: 2.5 becomes 3 and -2.5 becomes
        // -3.
        for (int64_t i = 0; i < n; ++i) ints[i] = static_cast<int32_t>(std::lround(values[i]));
        bytes.resize(4 * n);
        memcpy(bytes.data(), ints.data(), bytes.size());
    } else {
        // Other types are quantised as n / row rows of row values each, with no importance matrix.
        bytes.resize(ggml_row_size(type, row) * static_cast<size_t>(n / row));
        // Prepares the tables that some quantisation types need before quantize_chunk.
        ggml_quantize_init(type);
        ggml_quantize_chunk(type, values.data(), bytes.data(), 0, n / row, row, nullptr);
    }
    return bytes;
}

// ggml's writer asserts a tensor's data pointer even where it holds no bytes.
const void* data_pointer(const std::vector<uint8_t>& bytes) {
    // Static, so the pointer stays valid for as long as the builder needs it.
    static const uint8_t NOTHING = 0;
    return bytes.empty() ? &NOTHING : bytes.data();
}

}  // namespace

GgufBuilder& GgufBuilder::add_tensor(const std::string& name, ggml_type type, const std::vector<int64_t>& ne,
                                     const std::vector<float>& values) {
    // The element count is the product of ne; an empty ne gives 1, the single element of the
    // one-dimensional tensor add_tensor_bytes then creates.
    int64_t n = 1;
    for (int64_t d : ne) n *= d;
    if (static_cast<int64_t>(values.size()) != n) throw std::invalid_argument("add_tensor: value count for " + name);
    // ne[0] is the row length used for quantisation.
    return add_tensor_bytes(name, type, ne, to_bytes(type, ne.empty() ? 1 : ne[0], values));
}

GgufBuilder& GgufBuilder::replace_tensor(const std::string& name, const std::vector<float>& values) {
    const int64_t id = gguf_find_tensor(gguf_, name.c_str());
    if (id < 0) throw std::invalid_argument("replace_tensor: no tensor " + name);
    // Relies on tensor ids following add order, with each context holding only its own tensor.
    const ggml_tensor* t = ggml_get_first_tensor(ctxs_[id]);
    if (static_cast<int64_t>(values.size()) != ggml_nelements(t)) {
        throw std::invalid_argument("replace_tensor: value count for " + name);
    }
    // Keeps the tensor's type and shape; the new buffer replaces the old one, so the gguf data
    // pointer is reset to it.
    data_[id] = to_bytes(t->type, t->ne[0], values);
    gguf_set_tensor_data(gguf_, name.c_str(), data_pointer(data_[id]));
    return *this;
}

GgufBuilder& GgufBuilder::add_tensor_bytes(const std::string& name, ggml_type type, const std::vector<int64_t>& ne,
                                           std::vector<uint8_t> bytes) {
    // Room for one tensor header with no_alloc set: the context holds metadata only, and the bytes
    // live in data_.
    ggml_init_params params = {ggml_tensor_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(params);
    ctxs_.push_back(ctx);
    int64_t dims[GGML_MAX_DIMS] = {1, 1, 1, 1};
    // Dimensions that ne leaves out stay 1.
    for (size_t i = 0; i < ne.size() && i < GGML_MAX_DIMS; ++i) dims[i] = ne[i];
    ggml_tensor* t = ggml_new_tensor(ctx, type, ne.empty() ? 1 : static_cast<int>(ne.size()), dims);
    ggml_set_name(t, name.c_str());
    // The context is already in ctxs_, so it is still freed by the destructor when this throws.
    if (bytes.size() != ggml_nbytes(t)) throw std::invalid_argument("add_tensor_bytes: byte count for " + name);
    data_.push_back(std::move(bytes));
    gguf_add_tensor(gguf_, t);
    // Later push_backs move the inner vectors, which keeps their buffers, so this pointer stays
    // valid.
    gguf_set_tensor_data(gguf_, name.c_str(), data_pointer(data_.back()));
    return *this;
}

bool GgufBuilder::has_tensor(const std::string& name) const { return gguf_find_tensor(gguf_, name.c_str()) >= 0; }

bool GgufBuilder::write(const std::string& path) const { return gguf_write_to_file(gguf_, path.c_str(), false); }

std::vector<float> random_values(size_t n, uint32_t seed, float scale) {
    // The same seed gives the same values, uniform in [-scale, scale).
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> v(n);
    for (float& x : v) x = dist(rng);
    return v;
}

namespace {

struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/zv-test-XXXXXX";
        const char* dir = mkdtemp(tmpl);
        // If mkdtemp fails, files go straight into /tmp, which the destructor never removes.
        path = dir ? dir : "/tmp";
    }
    ~TempDir() {
        if (path != "/tmp") std::system(("rm -rf '" + path + "'").c_str());
    }
};

}  // namespace

std::string temp_path(const std::string& name) {
    // Created on the first call and removed recursively at program exit.
    static TempDir dir;
    static int counter = 0;
    // The counter prefix keeps repeated names apart: 0-a.gguf, then 1-a.gguf.
    return dir.path + "/" + std::to_string(counter++) + "-" + name;
}

}  // namespace zv::test
