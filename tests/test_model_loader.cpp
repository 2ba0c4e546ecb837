/*
 * Tests `ModelLoader` on GGUF files written to temp paths by `GgufBuilder`. It covers tensor names
 * in file order and their values, and the summary log line. It also checks that bad or truncated
 * files fail with one error line and that a second load is refused. The typed getters must accept
 * only certain GGUF value types and otherwise return their defaults. Other tests cover in-place
 * promotion of small F16 tensors and the `Config` defaults and typed reads done during `load`.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "gguf_builder.h"
#include "log_capture.h"
#include "zv/backend.h"
#include "zv/log.h"
#include "zv/model_loader.h"

namespace {

using zv::test::GgufBuilder;

using zv::test::LogCapture;

// Uses `EXPECT` rather than `ASSERT` so the helper can still return the path; a failed write then
// shows up as a load failure in the caller.
std::string write_model(GgufBuilder& b, const std::string& name) {
    const std::string path = zv::test::temp_path(name);
    EXPECT_TRUE(b.write(path));
    return path;
}

// F32 data is copied directly. Any other type is read as raw bytes and converted with ggml's
// `to_float`, so F16 and Q8_0 values are compared with a tolerance.
std::vector<float> tensor_values(const ggml_tensor* t) {
    std::vector<float> out(ggml_nelements(t));
    if (t->type == GGML_TYPE_F32) {
        ggml_backend_tensor_get(t, out.data(), 0, ggml_nbytes(t));
    } else {
        std::vector<uint8_t> raw(ggml_nbytes(t));
        ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
        ggml_get_type_traits(t->type)->to_float(raw.data(), out.data(), out.size());
    }
    return out;
}

TEST(ModelLoader, LoadsTensorsInFileOrderWithTheirBytes) {
    const std::vector<float> a = zv::test::random_values(6, 1);
    const std::vector<float> b = zv::test::random_values(64, 2);
    const std::vector<float> c = zv::test::random_values(32 * 2, 3);
    GgufBuilder g;
    g.set_str("general.architecture", "zelvane-test");
    // The names are deliberately not alphabetical, so the order check proves file order is kept
    // rather than sorted.
    g.add_tensor("z.first", GGML_TYPE_F32, {3, 2}, a);
    g.add_tensor("a.second", GGML_TYPE_F16, {64}, b);
    g.add_tensor("m.third", GGML_TYPE_Q8_0, {32, 2}, c);
    const std::string path = write_model(g, "good.gguf");

    LogCapture log;
    zv::ModelLoader loader;
    ASSERT_TRUE(loader.load(path));
    EXPECT_EQ(loader.tensor_names, (std::vector<std::string>{"z.first", "a.second", "m.third"}));
    EXPECT_EQ(tensor_values(loader.tensor("z.first")), a);
    const std::vector<float> got_b = tensor_values(loader.tensor("a.second"));
    // F16 is checked within 1e-3 and Q8_0 within 1e-2, since Q8_0 quantizes more coarsely.
    for (size_t i = 0; i < b.size(); ++i) EXPECT_NEAR(got_b[i], b[i], 1e-3f);
    const std::vector<float> got_c = tensor_values(loader.tensor("m.third"));
    for (size_t i = 0; i < c.size(); ++i) EXPECT_NEAR(got_c[i], c[i], 1e-2f);
    EXPECT_EQ(loader.tensor("z.first")->ne[0], 3);
    EXPECT_EQ(loader.tensor("z.first")->ne[1], 2);

    // Lookup is exact and case-sensitive; an empty name matches nothing.
    EXPECT_EQ(loader.tensor(""), nullptr);
    EXPECT_EQ(loader.tensor("Z.first"), nullptr);
    EXPECT_FALSE(loader.has("missing"));
    EXPECT_TRUE(loader.has("m.third"));
    EXPECT_EQ(loader.config.arch, "zelvane-test");
    // "1 kv" is the architecture key, the only key set in this file.
    EXPECT_TRUE(log.contains("loaded " + path + ": 3 tensors, 1 kv (backend=CPU)")) << log.text();
}

TEST(ModelLoader, FileWithoutTensorsLoadsConfigOnly) {
    GgufBuilder g;
    g.set_i32("zvr.text.hidden", 64);
    const std::string path = write_model(g, "meta-only.gguf");
    LogCapture log;
    zv::ModelLoader loader;
    ASSERT_TRUE(loader.load(path));
    EXPECT_EQ(loader.config.text_hidden, 64);
    EXPECT_TRUE(loader.tensor_names.empty());
    EXPECT_EQ(loader.weights_buf, nullptr);
    // no backend lines: nothing needed device memory
    EXPECT_EQ(log.lines(), std::vector<std::string>{"2:loaded " + path + ": 0 tensors, 1 kv (no tensor data)"});
}

TEST(ModelLoader, BadFilesFailWithOneErrorLine) {
    const std::string missing = zv::test::temp_path("missing.gguf");
    const std::string empty = zv::test::temp_path("empty.gguf");
    std::ofstream(empty).close();
    const std::string text = zv::test::temp_path("text.gguf");
    std::ofstream(text) << "this is not a model file\n";

    GgufBuilder g;
    g.set_str("general.architecture", "x");
    g.add_tensor("w", GGML_TYPE_F32, {256}, zv::test::random_values(256, 4));
    const std::string good = write_model(g, "cut.gguf");
    std::string bytes;
    ASSERT_TRUE(zv::read_file(good, &bytes));
    const std::string header_cut = zv::test::temp_path("header-cut.gguf");
    // Keeps only the first 20 bytes, which cuts the file inside its header.
    std::ofstream(header_cut, std::ios::binary) << bytes.substr(0, 20);

    // All four files fail while the header is parsed, and none leaves a `gguf` handle behind.
    for (const std::string& path : {missing, empty, text, header_cut}) {
        LogCapture log;
        zv::ModelLoader loader;
        EXPECT_FALSE(loader.load(path)) << path;
        EXPECT_TRUE(log.contains("ModelLoader: gguf_init_from_file failed for " + path)) << path;
        EXPECT_EQ(loader.gguf, nullptr);
    }
}

TEST(ModelLoader, TruncatedDataNamesTheFirstUnreadableTensor) {
    GgufBuilder g;
    g.add_tensor("one", GGML_TYPE_F32, {64}, zv::test::random_values(64, 5));
    g.add_tensor("two", GGML_TYPE_F32, {64}, zv::test::random_values(64, 6));
    g.add_tensor("three", GGML_TYPE_F32, {64}, zv::test::random_values(64, 7));
    const std::string good = write_model(g, "full.gguf");
    std::string bytes;
    ASSERT_TRUE(zv::read_file(good, &bytes));
    const std::string cut = zv::test::temp_path("data-cut.gguf");
    // Drops the last tensor's 256 bytes plus 10 more, so the file ends inside "two". The error
    // must name "two", not "three".
    std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() - 64 * 4 - 10);  // into "two"

    LogCapture log;
    zv::ModelLoader loader;
    EXPECT_FALSE(loader.load(cut));
    EXPECT_EQ(log.lines().back(), "0:ModelLoader: read failed for tensor two");
}

TEST(ModelLoader, SecondLoadIsRefused) {
    GgufBuilder g;
    g.add_tensor("w", GGML_TYPE_F32, {4}, {1, 2, 3, 4});
    const std::string path = write_model(g, "twice.gguf");
    zv::ModelLoader loader;
    ASSERT_TRUE(loader.load(path));
    LogCapture log;
    EXPECT_FALSE(loader.load(path));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"0:ModelLoader::load called twice"});
    // The refused second load leaves the tensors from the first load in place.
    EXPECT_NE(loader.tensor("w"), nullptr);

    // A failed header read leaves the loader empty, so it may load again.
    zv::ModelLoader retry;
    EXPECT_FALSE(retry.load(path + ".missing"));
    EXPECT_TRUE(retry.load(path));
}

// One key of every GGUF type, read by every getter.
class Getters : public testing::Test {
protected:
    void SetUp() override {
        GgufBuilder g;
        g.set_u8("u8", 1).set_i8("i8", -1).set_u16("u16", 7).set_i16("i16", -7);
        // Extreme values (the largest u32 and u64) show how each getter converts bits across
        // signedness.
        g.set_u32("u32", 4294967295u).set_i32("i32", -5).set_u64("u64", 18446744073709551615ull).set_i64("i64", -9);
        g.set_f32("f32", 0.25f).set_f64("f64", 0.1).set_bool("bool", true).set_str("str", "text");
        g.set_arr_i32("arr_i32", {1, -2, 3});
        const uint32_t u32s[] = {4294967295u, 5};
        g.set_arr("arr_u32", GGUF_TYPE_UINT32, u32s, 2);
        const int16_t i16s[] = {1, 2};
        g.set_arr("arr_i16", GGUF_TYPE_INT16, i16s, 2);
        const double f64s[] = {1.5, 2.5};
        g.set_arr("arr_f64", GGUF_TYPE_FLOAT64, f64s, 2);
        g.set_arr_f32("arr_f32", {1.5f, -2.5f});
        g.set_arr_str("arr_str", {"a", "", "c"});
        g.set_arr_str("arr_str_empty", {});
        ASSERT_TRUE(loader.load(write_model(g, "getters.gguf")));
    }
    zv::ModelLoader loader;
};

TEST_F(Getters, IntegerGettersAcceptTheirTypesOnly) {
    struct Case {
        const char* key;
        uint32_t u32;
        int i32;
        long long i64;
    };
    // From these rows: `get_u32` and `get_i32` accept only UINT32 and INT32, reinterpreting the
    // bits, so -5 becomes 4294967291 and 4294967295 becomes -1. `get_i64` also accepts UINT64 and
    // INT64, and widens UINT32 without sign extension. Every other type, and a missing key, gives
    // the default 11.
    const Case cases[] = {
        {"u32", 4294967295u, -1, 4294967295ll},
        {"i32", 4294967291u, -5, -5},
        {"u64", 11, 11, -1},  // UINT64 only through get_i64, bits taken as signed
        {"i64", 11, 11, -9},
        {"u8", 11, 11, 11},
        {"i16", 11, 11, 11},
        {"f32", 11, 11, 11},
        {"bool", 11, 11, 11},
        {"str", 11, 11, 11},
        {"arr_i32", 11, 11, 11},
        {"missing", 11, 11, 11},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(loader.get_u32(c.key, 11), c.u32) << c.key;
        EXPECT_EQ(loader.get_i32(c.key, 11), c.i32) << c.key;
        EXPECT_EQ(loader.get_i64(c.key, 11), c.i64) << c.key;
    }
}

TEST_F(Getters, FloatBoolAndStringGetters) {
    EXPECT_EQ(loader.get_f32("f32", 9.0f), 0.25f);
    // `get_f32` accepts FLOAT64 by narrowing it, but never converts integers, bools or strings.
    EXPECT_EQ(loader.get_f32("f64", 9.0f), static_cast<float>(0.1));
    for (const char* key : {"i32", "u32", "bool", "str", "missing"}) EXPECT_EQ(loader.get_f32(key, 9.0f), 9.0f) << key;

    EXPECT_TRUE(loader.get_bool("bool", false));
    // Only the BOOL type is read; a u8 holding 1 still gives the default.
    for (const char* key : {"u8", "i32", "str", "missing"}) EXPECT_FALSE(loader.get_bool(key, false)) << key;

    EXPECT_EQ(loader.get_str("str", "def"), "text");
    // `get_str` reads only a single STRING value, not a string array.
    for (const char* key : {"i32", "arr_str", "missing"}) EXPECT_EQ(loader.get_str(key, "def"), "def") << key;
}

TEST_F(Getters, ArrayGettersCheckTheElementType) {
    // `get_i32_array` accepts INT32 and UINT32 elements, reinterpreting the bits so 4294967295
    // becomes -1. It returns empty for INT16 elements or a non-array key, just as `get_f32_array`
    // does for FLOAT64 elements.
    EXPECT_EQ(loader.get_i32_array("arr_i32"), (std::vector<int32_t>{1, -2, 3}));
    EXPECT_EQ(loader.get_i32_array("arr_u32"), (std::vector<int32_t>{-1, 5}));
    EXPECT_TRUE(loader.get_i32_array("arr_i16").empty());
    EXPECT_TRUE(loader.get_i32_array("i32").empty());
    EXPECT_EQ(loader.get_f32_array("arr_f32"), (std::vector<float>{1.5f, -2.5f}));
    EXPECT_TRUE(loader.get_f32_array("arr_f64").empty());
    EXPECT_EQ(loader.get_str_array("arr_str"), (std::vector<std::string>{"a", "", "c"}));
    EXPECT_TRUE(loader.get_str_array("arr_str_empty").empty());
    EXPECT_TRUE(loader.get_str_array("arr_i32").empty());
    EXPECT_TRUE(loader.get_str_array("missing").empty());
}

TEST(ModelLoader, GettersOnAnEmptyLoaderReturnDefaults) {
    zv::ModelLoader loader;
    EXPECT_EQ(loader.get_i32("zvr.text.hidden", 5), 5);
    EXPECT_EQ(loader.get_u32("k", 6u), 6u);
    EXPECT_EQ(loader.get_i64("k", 7), 7);
    EXPECT_EQ(loader.get_f32("k", 1.5f), 1.5f);
    EXPECT_TRUE(loader.get_bool("k", true));
    EXPECT_EQ(loader.get_str("k", "d"), "d");
    EXPECT_TRUE(loader.get_i32_array("k").empty());
    EXPECT_EQ(loader.tensor("k"), nullptr);
    // `config` is filled only by `load`, so an unloaded loader keeps zeros rather than the
    // defaults.
    EXPECT_EQ(loader.config.text_hidden, 0);  // defaults come only with load
}

TEST(ModelLoader, PromotesSmallF16TensorsOnly) {
    const size_t max_elems = 64;
    const std::vector<float> at_limit = zv::test::random_values(64, 8);
    GgufBuilder g;
    // The limit is inclusive: 16×4 = 64 elements is promoted at a threshold of 64, while 65 is
    // not.
    g.add_tensor("f16.at_limit", GGML_TYPE_F16, {16, 4}, at_limit);
    g.add_tensor("f16.over", GGML_TYPE_F16, {65}, zv::test::random_values(65, 9));
    g.add_tensor("f32.small", GGML_TYPE_F32, {4}, {1, 2, 3, 4});
    g.add_tensor("q8.small", GGML_TYPE_Q8_0, {32}, zv::test::random_values(32, 10));
    zv::ModelLoader loader;
    ASSERT_TRUE(loader.load(write_model(g, "promote.gguf")));
    const std::vector<float> before = tensor_values(loader.tensor("f16.at_limit"));

    LogCapture log;
    loader.promote_small_f16_to_f32(max_elems);
    const ggml_tensor* p = loader.tensor("f16.at_limit");
    ASSERT_EQ(p->type, GGML_TYPE_F32);
    EXPECT_EQ(p->ne[0], 16);
    EXPECT_EQ(p->ne[1], 4);
    // F16 to F32 conversion is exact, so the values must match with no tolerance.
    EXPECT_EQ(tensor_values(p), before);
    EXPECT_EQ(loader.tensor("f16.over")->type, GGML_TYPE_F16);
    EXPECT_EQ(loader.tensor("f32.small")->type, GGML_TYPE_F32);
    EXPECT_EQ(loader.tensor("q8.small")->type, GGML_TYPE_Q8_0);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"2:promoted 1 small f16 tensors to f32 (threshold 64 elems, 0.0 MB)"});
    // Promoted tensors keep their names, so the count of tensor names stays 4.
    EXPECT_EQ(loader.tensor_names.size(), 4u);

    // Nothing left to promote: silent.
    LogCapture again;
    loader.promote_small_f16_to_f32(max_elems);
    EXPECT_TRUE(again.entries.empty());
}

// An empty F16 tensor is promoted like any small one; where every promoted tensor
// is empty there is nothing to allocate: no buffer, and no line claiming a failure.
TEST(ModelLoader, PromotesTensorsOfNoElementsWithoutABuffer) {
    for (const bool other_bytes : {false, true}) {
        SCOPED_TRACE(other_bytes ? "beside a tensor with bytes" : "in a file of no tensor bytes");
        GgufBuilder g;
        g.add_tensor("f16.empty", GGML_TYPE_F16, {0, 8}, {});
        g.add_tensor("f32.empty", GGML_TYPE_F32, {0}, {});
        if (other_bytes) g.add_tensor("f32.full", GGML_TYPE_F32, {4}, {1, 2, 3, 4});
        zv::ModelLoader loader;
        ASSERT_TRUE(loader.load(write_model(g, "empty.gguf")));
        // `weights_buf` exists only when some tensor in the file has bytes.
        EXPECT_EQ(loader.weights_buf != nullptr, other_bytes);

        LogCapture log;
        loader.promote_small_f16_to_f32(64);
        EXPECT_EQ(log.lines(),
                  std::vector<std::string>{"2:promoted 1 small f16 tensors to f32 (threshold 64 elems, 0.0 MB)"});
        // The only promoted tensor has zero elements, so no promotion buffer is allocated.
        EXPECT_EQ(loader.promoted_buf, nullptr);
        const ggml_tensor* p = loader.tensor("f16.empty");
        ASSERT_EQ(p->type, GGML_TYPE_F32);
        EXPECT_EQ(p->ne[0], 0);
        EXPECT_EQ(p->ne[1], 8);
        // Prefilled so the check shows that reading an empty tensor clears the output vector.
        std::vector<float> values = {1.0f};
        EXPECT_TRUE(zv::read_tensor_f32(p, &values));
        EXPECT_TRUE(values.empty());
    }
}

TEST(Config, DefaultsWithoutAnyZvrKey) {
    GgufBuilder g;
    // The file has a tensor but no zvr keys, so every `Config` field takes its default.
    g.add_tensor("w", GGML_TYPE_F32, {1}, {0});
    zv::ModelLoader loader;
    ASSERT_TRUE(loader.load(write_model(g, "defaults.gguf")));
    const zv::Config& c = loader.config;
    EXPECT_EQ(c.arch, "");
    EXPECT_EQ(c.text_vocab_size, 151936);
    EXPECT_EQ(c.text_hidden, 1024);
    EXPECT_EQ(c.text_ffn, 3072);
    EXPECT_EQ(c.text_n_layers, 28);
    EXPECT_EQ(c.text_n_heads, 16);
    EXPECT_EQ(c.text_n_kv_heads, 8);
    EXPECT_EQ(c.text_head_dim, 128);
    EXPECT_EQ(c.text_rms_eps, 1e-6f);
    EXPECT_EQ(c.text_rope_theta, 1000000.0f);
    EXPECT_EQ(c.text_max_pos, 40960);
    EXPECT_TRUE(c.text_tied);
    EXPECT_EQ(c.audio_mel_bins, 80);
    EXPECT_EQ(c.audio_d_model, 1024);
    EXPECT_EQ(c.audio_n_layers, 24);
    EXPECT_EQ(c.audio_n_heads, 16);
    EXPECT_EQ(c.audio_ffn, 4096);
    EXPECT_EQ(c.audio_max_src_pos, 1500);
    EXPECT_EQ(c.audio_act, "gelu");
    EXPECT_FALSE(c.audio_scale_embed);
    EXPECT_EQ(c.audio_token_id, 151671);
    EXPECT_EQ(c.audio_merge_size, 4);
    EXPECT_EQ(c.adaptor_input_dim, 4096);
    EXPECT_EQ(c.adaptor_norm_eps, 1e-6f);
    EXPECT_EQ(c.feat_sr, 16000);
    EXPECT_EQ(c.feat_n_fft, 400);
    EXPECT_EQ(c.feat_hop, 160);
    EXPECT_EQ(c.feat_feature_size, 80);
    EXPECT_EQ(c.feat_n_samples, 480000);
    EXPECT_EQ(c.feat_nb_max_frames, 3000);
    EXPECT_EQ(c.feat_dither, 0.0f);
    EXPECT_EQ(c.audio_tokens_per_second, 12.5f);
    EXPECT_EQ(c.time_marker_every_seconds, 5);
    EXPECT_TRUE(c.enable_time_marker);
    EXPECT_EQ(c.eos_token_id, 151645);
    EXPECT_EQ(c.pad_token_id, 151643);
    EXPECT_EQ(c.default_max_new_tokens, 5120);
    EXPECT_EQ(c.default_prompt, "");
    EXPECT_TRUE(c.digit_token_ids.empty());
}

// Each `Config` key is read only from its expected GGUF type, and a mismatched type falls back to
// the default. The exceptions shown are FLOAT64 for an epsilon, read narrowed, and UINT32 for a
// signed id, read as its bits.
TEST(Config, ValuesAreReadByTypeOnly) {
    GgufBuilder g;
    g.set_f64("zvr.text.rms_eps", 1e-5);
    g.set_i32("zvr.adaptor_norm_eps", 3);        // integer epsilon: default
    g.set_u64("zvr.text.hidden", 77);            // 64-bit width: default
    g.set_u32("zvr.eos_token_id", 4294967295u);  // bits as signed
    g.set_u8("zvr.enable_time_marker", 0);       // not a BOOL: default true
    g.set_bool("zvr.text.tied", false);
    g.set_str("zvr.default_prompt", "Transcribe.");
    // A UINT32 array is accepted for the digit ids and read as int32.
    g.set_arr("zvr.digit_token_ids", GGUF_TYPE_UINT32, std::vector<uint32_t>{10, 11, 12}.data(), 3);
    g.set_arr_str("zvr.audio.act", {"silu"});  // array where a string is due: default
    g.set_str("general.architecture", "zelvane");
    g.add_tensor("w", GGML_TYPE_F32, {1}, {0});
    zv::ModelLoader loader;
    ASSERT_TRUE(loader.load(write_model(g, "types.gguf")));
    const zv::Config& c = loader.config;
    EXPECT_EQ(c.text_rms_eps, static_cast<float>(1e-5));
    EXPECT_EQ(c.adaptor_norm_eps, 1e-6f);
    EXPECT_EQ(c.text_hidden, 1024);
    EXPECT_EQ(c.eos_token_id, -1);
    EXPECT_TRUE(c.enable_time_marker);
    EXPECT_FALSE(c.text_tied);
    EXPECT_EQ(c.default_prompt, "Transcribe.");
    EXPECT_EQ(c.digit_token_ids, (std::vector<int32_t>{10, 11, 12}));
    EXPECT_EQ(c.audio_act, "gelu");
    EXPECT_EQ(c.arch, "zelvane");
}

// A string array for the digit ids is ignored, while the BOOL key beside it is still read, so one
// mismatched key does not affect the others.
TEST(Config, DigitIdsOfAnotherElementTypeAreIgnored) {
    GgufBuilder g;
    g.set_arr_str("zvr.digit_token_ids", {"0", "1"});
    g.set_bool("zvr.enable_time_marker", false);
    zv::ModelLoader loader;
    ASSERT_TRUE(loader.load(write_model(g, "digits.gguf")));
    EXPECT_TRUE(loader.config.digit_token_ids.empty());
    EXPECT_FALSE(loader.config.enable_time_marker);
}

}  // namespace
