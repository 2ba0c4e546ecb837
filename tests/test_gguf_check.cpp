#include "zv/gguf_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "gguf_builder.h"
#include "log_capture.h"
#include "zv/model_loader.h"

namespace {

using zv::test::LogCapture;

// What a field of the file holds, which decides the hostile values tried on it.
enum class Kind {
    MAGIC,
    VERSION,
    COUNT,
    LENGTH,
    TEXT,
    VALUE_TYPE,
    ELEMENT_TYPE,
    VALUE,
    N_DIMS,
    FIRST_EXTENT,  // a tensor's innermost extent
    EXTENT,
    TENSOR_TYPE,
    OFFSET,
    ALIGNMENT,
    ALIGNMENT_TYPE,
    DATA
};

struct Field {
    size_t at;
    size_t size;
    Kind kind;
};

// A GGUF file written field by field, remembering where each field lies, so that a
// test can cut the file at any field boundary or overwrite any one field.
class FieldWriter {
public:
    template <typename T>
    void put(T v, Kind kind) {
        fields.push_back({bytes.size(), sizeof(T), kind});
        bytes.append(reinterpret_cast<const char*>(&v), sizeof(T));
    }
    void text(const std::string& s) {
        put<uint64_t>(s.size(), Kind::LENGTH);
        fields.push_back({bytes.size(), s.size(), Kind::TEXT});
        bytes += s;
    }
    void key(const std::string& k, gguf_type type) {
        text(k);
        put<int32_t>(type, k == GGUF_KEY_GENERAL_ALIGNMENT ? Kind::ALIGNMENT_TYPE : Kind::VALUE_TYPE);
    }
    void tensor(const std::string& name, const std::vector<int64_t>& ne, ggml_type type, uint64_t offset) {
        text(name);
        put<uint32_t>(static_cast<uint32_t>(ne.size()), Kind::N_DIMS);
        for (size_t d = 0; d < ne.size(); ++d) put<int64_t>(ne[d], d == 0 ? Kind::FIRST_EXTENT : Kind::EXTENT);
        put<int32_t>(type, Kind::TENSOR_TYPE);
        put<uint64_t>(offset, Kind::OFFSET);
    }
    void pad_to(size_t alignment) { bytes.append((alignment - bytes.size() % alignment) % alignment, '\0'); }
    void data(size_t n) {
        fields.push_back({bytes.size(), n, Kind::DATA});
        for (size_t i = 0; i < n; ++i) bytes += static_cast<char>(i * 7 % 13);  // small finite F16/Q8_0 values too
    }

    std::string bytes;
    std::vector<Field> fields;
};

// Metadata of every shape the loader reads, and three tensors whose data ends
// exactly at the end of the file, so that every shorter file lacks something.
FieldWriter small_model() {
    FieldWriter w;
    w.bytes = "GGUF";
    w.fields.push_back({0, 4, Kind::MAGIC});
    w.put<uint32_t>(3, Kind::VERSION);
    w.put<int64_t>(3, Kind::COUNT);
    w.put<int64_t>(6, Kind::COUNT);

    w.key("general.architecture", GGUF_TYPE_STRING);
    w.text("zelvane");
    w.key(GGUF_KEY_GENERAL_ALIGNMENT, GGUF_TYPE_UINT32);
    w.put<uint32_t>(32, Kind::ALIGNMENT);
    w.key("zvr.text.hidden", GGUF_TYPE_UINT32);
    w.put<uint32_t>(8, Kind::VALUE);
    w.key("zvr.text.rms_eps", GGUF_TYPE_FLOAT32);
    w.put<float>(1e-6f, Kind::VALUE);
    w.key("tokenizer.ggml.tokens", GGUF_TYPE_ARRAY);
    w.put<int32_t>(GGUF_TYPE_STRING, Kind::ELEMENT_TYPE);
    w.put<uint64_t>(2, Kind::COUNT);
    w.text("a");
    w.text("bc");
    w.key("zvr.digit_token_ids", GGUF_TYPE_ARRAY);
    w.put<int32_t>(GGUF_TYPE_INT32, Kind::ELEMENT_TYPE);
    w.put<uint64_t>(3, Kind::COUNT);
    for (int32_t id : {1, 2, 3}) w.put<int32_t>(id, Kind::VALUE);

    w.tensor("a", {4}, GGML_TYPE_F32, 0);             // 16 bytes, padded to 32
    w.tensor("b.weight", {8, 2}, GGML_TYPE_F16, 32);  // 32 bytes
    w.tensor("c", {32, 2}, GGML_TYPE_Q8_0, 64);       // 2 blocks of 34 bytes
    w.pad_to(32);
    w.data(16);
    w.pad_to(32);
    w.data(32);
    w.data(68);
    return w;
}

// Values that no field of their kind may hold in this file. Each is stored in
// the field's own width (cut to its low bytes).
std::vector<uint64_t> hostile_values(const Field& f, uint64_t current) {
    const uint64_t max = ~0ull;
    const uint64_t int64_max = max >> 1;
    switch (f.kind) {
        case Kind::MAGIC: return {0x47475546};  // "FUGG"
        case Kind::VERSION: return {0, 1, 4, 0x30000000};
        case Kind::COUNT: return {current + 1, max, int64_max, 1ull << 40, 4097};
        case Kind::LENGTH: return {0, current - 1, current + 1, 1ull << 40, max};
        case Kind::VALUE_TYPE:
        case Kind::ELEMENT_TYPE: return {max, GGUF_TYPE_ARRAY, GGUF_TYPE_COUNT, 1000};
        case Kind::N_DIMS: return {0, current + 1, GGML_MAX_DIMS + 1, max};
        case Kind::EXTENT: return {0, max, 1ull << 40, int64_max, 1ull << 62};
        case Kind::FIRST_EXTENT: return {max, 1ull << 40, int64_max, 1ull << 62};  // 0 leaves an empty tensor
        case Kind::TENSOR_TYPE: return {max, 4, 5, GGML_TYPE_COUNT, 1000};
        case Kind::OFFSET: return {current + 1, current + 32, 1ull << 40, max};
        case Kind::ALIGNMENT: return {0, 3, 16, 64, 1ull << 31, 0xffffffff};
        case Kind::ALIGNMENT_TYPE:
            return {GGUF_TYPE_INT32, GGUF_TYPE_UINT64, GGUF_TYPE_FLOAT32,
                    GGUF_TYPE_BOOL,  GGUF_TYPE_STRING, GGUF_TYPE_ARRAY};
        default: return {};  // text, values and data may hold anything
    }
}

// The number a field holds (the first bytes of a text or data field).
uint64_t field_value(const std::string& bytes, const Field& f) {
    uint64_t v = 0;
    memcpy(&v, bytes.data() + f.at, std::min(f.size, sizeof(v)));
    return v;
}

std::string with_field(std::string bytes, const Field& f, uint64_t v) {
    memcpy(&bytes[f.at], &v, f.size);
    return bytes;
}

// The field of `kind` numbered `nth` (0-based) in the small model.
Field nth_field(const FieldWriter& w, Kind kind, int nth) {
    for (const Field& f : w.fields) {
        if (f.kind == kind && nth-- == 0) return f;
    }
    ADD_FAILURE() << "no such field";
    return {0, 0, kind};
}

class ModelLoaderStructure : public testing::Test {
protected:
    // ggml's reader explains each refusal on standard error; hundreds of them here.
    void SetUp() override {
        ggml_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    }
    void TearDown() override { ggml_log_set(nullptr, nullptr); }

    // The file must fail to load with exactly one error line.
    void expect_refused(const std::string& bytes, const std::string& what) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        LogCapture log;
        zv::ModelLoader loader;
        EXPECT_FALSE(loader.load(path)) << what;
        int errors = 0;
        for (const auto& e : log.entries) errors += e.first == zv::ZV_LOG_ERROR;
        EXPECT_EQ(errors, 1) << what << "\n" << log.text();
    }

    const std::string path = zv::test::temp_path("structure.gguf");
};

TEST_F(ModelLoaderStructure, TheIntactFileLoads) {
    const FieldWriter w = small_model();
    std::ofstream(path, std::ios::binary) << w.bytes;
    zv::ModelLoader loader;
    ASSERT_TRUE(loader.load(path));
    EXPECT_EQ(loader.tensor_names, (std::vector<std::string>{"a", "b.weight", "c"}));
    EXPECT_EQ(loader.config.text_hidden, 8);
    EXPECT_EQ(loader.config.digit_token_ids, (std::vector<int32_t>{1, 2, 3}));
}

// A tensor of no elements is indexed but not read: the last tensor emptied.
TEST_F(ModelLoaderStructure, TensorOfNoElementsLoads) {
    const FieldWriter intact = small_model();
    const std::string bytes = with_field(intact.bytes, nth_field(intact, Kind::FIRST_EXTENT, 2), 0);
    std::ofstream(path, std::ios::binary) << bytes;
    LogCapture log;
    zv::ModelLoader loader;
    ASSERT_TRUE(loader.load(path)) << log.text();
    EXPECT_EQ(loader.tensor_names, (std::vector<std::string>{"a", "b.weight", "c"}));
    EXPECT_EQ(ggml_nbytes(loader.tensor("c")), 0u);
    std::string a(16, '\0');
    ggml_backend_tensor_get(loader.tensor("a"), &a[0], 0, a.size());
    EXPECT_EQ(a, bytes.substr(nth_field(intact, Kind::DATA, 0).at, a.size()));
    EXPECT_TRUE(log.contains("loaded " + path + ": 3 tensors, 6 kv (backend=CPU)")) << log.text();

    // and a file of nothing else
    FieldWriter only;
    only.bytes = "GGUF";
    only.put<uint32_t>(3, Kind::VERSION);
    only.put<int64_t>(1, Kind::COUNT);
    only.put<int64_t>(0, Kind::COUNT);
    only.tensor("e", {0}, GGML_TYPE_F32, 0);
    only.pad_to(32);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << only.bytes;
    zv::ModelLoader empty;
    ASSERT_TRUE(empty.load(path)) << log.text();
    EXPECT_EQ(empty.tensor_names, std::vector<std::string>{"e"});
    EXPECT_EQ(ggml_nbytes(empty.tensor("e")), 0u);
}

TEST_F(ModelLoaderStructure, EveryCutAtAFieldBoundaryFails) {
    const FieldWriter w = small_model();
    for (const Field& f : w.fields) {
        for (size_t cut : {f.at, f.at + f.size}) {
            if (cut < w.bytes.size()) expect_refused(w.bytes.substr(0, cut), "cut at " + std::to_string(cut));
        }
    }
}

TEST_F(ModelLoaderStructure, EveryCorruptHeaderFieldFails) {
    const FieldWriter w = small_model();
    for (size_t i = 0; i < w.fields.size(); ++i) {
        const Field& f = w.fields[i];
        const uint64_t current = field_value(w.bytes, f);
        for (uint64_t v : hostile_values(f, current)) {
            if (v == current) continue;  // an array's type stays what it is
            std::string bytes = w.bytes;
            memcpy(&bytes[f.at], &v, f.size);
            expect_refused(bytes,
                           "field " + std::to_string(i) + " at " + std::to_string(f.at) + " = " + std::to_string(v));
        }
    }
}

// A file that declares `declared` keys and holds `present` of them, each a u8.
std::string many_keys(int64_t declared, int64_t present) {
    FieldWriter w;
    w.bytes = "GGUF";
    w.put<uint32_t>(3, Kind::VERSION);
    w.put<int64_t>(0, Kind::COUNT);
    w.put<int64_t>(declared, Kind::COUNT);
    for (int64_t i = 0; i < present; ++i) {
        w.key("k" + std::to_string(i), GGUF_TYPE_UINT8);
        w.put<uint8_t>(1, Kind::VALUE);
    }
    return w.bytes;
}

// A file of arrays of empty strings, `n` in each, present in full.
std::string string_arrays(const std::vector<uint64_t>& counts) {
    FieldWriter w;
    w.bytes = "GGUF";
    w.put<uint32_t>(3, Kind::VERSION);
    w.put<int64_t>(0, Kind::COUNT);
    w.put<int64_t>(static_cast<int64_t>(counts.size()), Kind::COUNT);
    for (size_t i = 0; i < counts.size(); ++i) {
        w.key("strings." + std::to_string(i), GGUF_TYPE_ARRAY);
        w.put<int32_t>(GGUF_TYPE_STRING, Kind::ELEMENT_TYPE);
        w.put<uint64_t>(counts[i], Kind::COUNT);
        w.bytes.append(counts[i] * sizeof(uint64_t), '\0');
    }
    return w.bytes;
}

// A file of one key whose value is a u32 and no tensors.
std::string one_key(const std::string& key, gguf_type type) {
    FieldWriter w;
    w.bytes = "GGUF";
    w.put<uint32_t>(3, Kind::VERSION);
    w.put<int64_t>(0, Kind::COUNT);
    w.put<int64_t>(1, Kind::COUNT);
    w.key(key, type);
    w.put<uint32_t>(32, Kind::VALUE);
    return w.bytes;
}

TEST(GgufCheck, NamesWhatGgmlsReaderCannotTake) {
    const FieldWriter w = small_model();
    const Field first_key_length = nth_field(w, Kind::LENGTH, 0);
    const Field alignment_type = nth_field(w, Kind::ALIGNMENT_TYPE, 0);
    const Field alignment = nth_field(w, Kind::ALIGNMENT, 0);
    const Field b_rows = nth_field(w, Kind::EXTENT, 0);
    const Field a_len = nth_field(w, Kind::FIRST_EXTENT, 0);
    struct Case {
        const char* what;
        std::string bytes;
        std::string problem;
    };
    const Case cases[] = {
        {"intact", w.bytes, ""},
        {"zero rows", with_field(w.bytes, b_rows, 0), "tensor 'b.weight' has a dimension of 0"},
        // ggml divides by every extent but the first
        {"zero length", with_field(w.bytes, a_len, 0), ""},
        {"empty key", with_field(w.bytes, first_key_length, 0), "key 0 is empty"},
        {"long key", with_field(w.bytes, first_key_length, 4097), "key 0 is 4097 bytes long"},
        {"alignment i32", with_field(w.bytes, alignment_type, GGUF_TYPE_INT32), "general.alignment is i32, not u32"},
        {"alignment array", with_field(w.bytes, alignment_type, GGUF_TYPE_ARRAY),
         "general.alignment is an array, not u32"},
        {"key of a NUL", one_key(std::string("\0a", 2), GGUF_TYPE_UINT32), "key 0 is empty"},
        {"alignment before a NUL", one_key(std::string("general.alignment\0x", 19), GGUF_TYPE_INT32),
         "general.alignment is i32, not u32"},
        {"alignment u32", one_key("general.alignment", GGUF_TYPE_UINT32), ""},
        {"alignment 48", with_field(w.bytes, alignment, 48), "general.alignment 48 is not a power of two"},
        // ggml's reader would compare every pair of them
        {"too many keys", many_keys(4097, 4097), "declares 4097 keys, more than the 4096 allowed"},
        {"many keys", many_keys(200, 200), ""},
        // ggml would hold 32 bytes for each 8 of the file
        {"too many strings", string_arrays({1 << 19, (1 << 19) + 1}),
         "the string arrays up to key 'strings.1' hold more than the 1048576 strings allowed"},
        {"many strings", string_arrays({1 << 19, 1 << 19}), ""},
        // cut short or not GGUF: ggml's reader says so by itself
        {"cut in a key", w.bytes.substr(0, first_key_length.at + 10), ""},
        {"not gguf", "GGUX" + w.bytes.substr(4), ""},
        {"empty", "", ""},
    };
    const std::string path = zv::test::temp_path("check.gguf");
    for (const Case& c : cases) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
        EXPECT_EQ(zv::gguf_header_problem(path), c.problem) << c.what;
    }
    EXPECT_EQ(zv::gguf_header_problem(zv::test::temp_path("absent.gguf")), "");
}

TEST(GgufCheck, FindsTheFirstTensorWhoseDataTheFileLacks) {
    const FieldWriter w = small_model();
    const std::string path = zv::test::temp_path("ranges.gguf");
    std::ofstream(path, std::ios::binary) << w.bytes;
    gguf_context* g = gguf_init_from_file(path.c_str(), {true, nullptr});
    ASSERT_NE(g, nullptr);
    const uint64_t size = w.bytes.size();
    const uint64_t data = gguf_get_data_offset(g);
    struct Case {
        uint64_t file_size;
        int64_t first_outside;
    };
    const Case cases[] = {
        {size, -1},     {size + 1, -1}, {size - 1, 2}, {data + 64, 2}, {data + 63, 1},
        {data + 16, 1}, {data + 15, 0}, {data, 0},     {0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(zv::gguf_first_tensor_outside(g, c.file_size), c.first_outside) << c.file_size;
    gguf_free(g);
}

}  // namespace
