/*
 * Runs the zelvane quantize command as a child process and checks its exit code, its exact stdout
 * and stderr, the files it leaves and the GGUF it writes, read back through ggml. A shared model
 * from model_path() mixes allowlisted and other names, F32, F16 and already-quantized tensors, and
 * rows that fit 32- or 256-value blocks or neither, with metadata of every GGUF type. The
 * parameterized test runs all six type words over it. It compares each output tensor byte for byte
 * with the input or, when requantized, against per-type error bounds. The other tests cover
 * argument errors, unreadable inputs, failed writes and how the output path is treated.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gguf_builder.h"
#include "process.h"
#include "zv/gguf_check.h"

namespace {

using zv::test::GgufBuilder;
using zv::test::ProcessResult;

// Exact text the command prints to stderr when given too few words.
const char USAGE[] = "usage: zelvane quantize <in.gguf> <out.gguf> <q4_0|q5_0|q8_0|q4_k|q5_k|q6_k>\n";

// Runs the built binary with its path placed first as argv[0]. The result carries exit code,
// stdout and stderr.
ProcessResult zelvane(std::vector<std::string> args) {
    args.insert(args.begin(), zv::test::zelvane_path());
    return zv::test::run_process(args);
}

ProcessResult quantize(const std::string& in, const std::string& out, const std::string& word) {
    return zelvane({"quantize", in, out, word});
}

// The two lines quantize prints on stdout. The tests pass verbatim as every tensor not quantized,
// so the kept tensors are counted within it too.
std::string summary(const std::string& in, const std::string& out, const std::string& word, int quantized, int verbatim,
                    int kept) {
    return "quantize: " + in + " -> " + out + " [" + word + "]\n  quantized " + std::to_string(quantized) +
           " tensor(s), copied " + std::to_string(verbatim) + " verbatim, " + std::to_string(kept) +
           " allowlisted kept F32 (block).\n";
}

// One stderr note per allowlisted F32 tensor left unconverted, with the name padded to 48 columns.
// For example, adaptor.fc1.w under q8_0 reads ne0=40 not divisible by block 32.
std::string keep_note(const std::string& name, long long ne0, const char* block_word, long long block) {
    char line[256];
    snprintf(line, sizeof(line), "  keep F32: %-48s ne0=%lld not divisible by %s block %lld\n", name.c_str(), ne0,
             block_word, block);
    return line;
}

// A GGUF file read back with its tensor data, through ggml's own reader.
struct GgufFile {
    gguf_context* gguf = nullptr;
    ggml_context* ctx = nullptr;
    // no_alloc false makes ggml allocate ctx and load every tensor's data, so data can be compared
    // directly. Tests check gguf for null before use.
    explicit GgufFile(const std::string& path) { gguf = gguf_init_from_file(path.c_str(), {false, &ctx}); }
    ~GgufFile() {
        if (gguf) gguf_free(gguf);
        if (ctx) ggml_free(ctx);
    }
    // Looks up the i-th tensor of the file's list by its name in the loaded context.
    ggml_tensor* tensor(int64_t i) const { return ggml_get_tensor(ctx, gguf_get_tensor_name(gguf, i)); }
};

// mkdir's result is not checked; a folder that already exists is used as it is.
std::string make_dir() {
    const std::string dir = zv::test::temp_path("dir");
    mkdir(dir.c_str(), 0755);
    return dir;
}

// Sorted names other than . and .., so tests compare against sorted lists. A folder that cannot be
// opened reads as empty.
std::vector<std::string> dir_entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string file_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Creates or truncates path. The stream is a temporary, flushed and closed at the end of the
// statement.
void write_text(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A small model: weights on and off the allowlist, row lengths that do and do not
// fit 32- and 256-blocks, F16 and already-quantized inputs, and metadata of every kind.
struct TensorCase {
    const char* name;
    ggml_type type;
    std::vector<int64_t> ne;
    bool quantized_32;   // re-quantized by q4_0, q5_0, q8_0
    bool quantized_256;  // re-quantized by q4_k, q5_k, q6_k
};

// Only allowlisted F32 tensors whose row length ne0 divides by the block size convert. token_embd
// (256) and attn_q (512) fit both sizes, and attn_out at 96 fits 32 only. attn_k is allowlisted
// but already Q8_0, and ffn_1 is F16, so both are copied. attn_ln and the bias are off the
// allowlist, as the allowlist test also shows. That gives 3 converted tensors out of 13 for the
// 32-block types and 2 for the K types.
const TensorCase MODEL_TENSORS[] = {
    {"token_embd.weight", GGML_TYPE_F32, {256, 64}, true, true},
    {"qwen3.blk.0.attn_norm.weight", GGML_TYPE_F32, {256}, false, false},
    {"qwen3.blk.0.attn_q.weight", GGML_TYPE_F32, {512, 32}, true, true},
    {"qwen3.blk.0.attn_k.weight", GGML_TYPE_Q8_0, {256, 32}, false, false},  // already quantized
    {"enc.blk.3.attn_out.w", GGML_TYPE_F32, {96, 40}, true, false},          // fits 32, not 256: noted by K
    {"enc.blk.3.ffn_1.w", GGML_TYPE_F16, {256, 64}, false, false},           // F16 stays F16
    {"enc.blk.3.attn_ln.w", GGML_TYPE_F32, {256, 32}, false, false},
    {"adaptor.fc1.w", GGML_TYPE_F32, {40, 32}, false, false},              // fits no block: always noted
    {"adaptor.fc2.w", GGML_TYPE_F32, {40, 16}, false, false},              // too few rows: no note either
    {"qwen3.blk.7.ffn_up.weight", GGML_TYPE_F32, {16, 64}, false, false},  // rows too short
    {"qwen3.blk.1.ffn_down.weight", GGML_TYPE_F32, {64, 32, 2}, false, false},
    {"mel_filters", GGML_TYPE_F32, {64, 32}, false, false},
    {"qwen3.blk.12.attn_q.bias", GGML_TYPE_F32, {256, 32}, false, false},
};
// The "keep F32" notes each block size gives, in file order.
struct Note {
    const char* name;
    long long ne0;
};
// fc2, ffn_up and ffn_down are also allowlisted F32 tensors that stay F32, yet the expected stderr
// has no note for them.
const std::vector<Note> NOTED_32 = {{"adaptor.fc1.w", 40}};
const std::vector<Note> NOTED_256 = {{"enc.blk.3.attn_out.w", 96}, {"adaptor.fc1.w", 40}};

const std::string& model_path() {
    // Built once on first use by an immediately invoked lambda, so every test reads the same file.
    // The keys cover each GGUF value type with edge values, such as a u32 above 2^31, an empty
    // string, an empty array element and a non-ASCII string, for expect_same_metadata to compare.
    static const std::string path = [] {
        GgufBuilder b;
        const uint8_t bytes[] = {1, 2, 250};
        b.set_str("general.architecture", "qwen3")
            .set_u8("t.u8", 200)
            .set_i8("t.i8", -5)
            .set_u16("t.u16", 60000)
            .set_i16("t.i16", -30000)
            .set_u32("t.u32", 4000000000u)
            .set_i32("t.i32", -7)
            .set_u64("t.u64", 1ull << 40)
            .set_i64("t.i64", -(1ll << 40))
            .set_f32("t.f32", 0.25f)
            .set_f64("t.f64", -1e300)
            .set_bool("t.bool", true)
            .set_str("t.empty", "")
            .set_arr("t.arr_u8", GGUF_TYPE_UINT8, bytes, 3)
            .set_arr_i32("t.arr_i32", {1, -2, 3})
            .set_arr_f32("t.arr_f32", {0.5f, -1.5f})
            .set_arr_str("t.arr_str", {"a", "", "ü"});
        uint32_t seed = 1;
        for (const TensorCase& t : MODEL_TENSORS) {
            int64_t n = 1;
            // The element count is the product of ne, so the 3-D ffn_down gets 64 * 32 * 2 = 4096
            // values. The seed counts up per tensor, giving each tensor its own fixed values.
            for (int64_t d : t.ne) n *= d;
            b.add_tensor(t.name, t.type, t.ne, zv::test::random_values(n, seed++));
        }
        const std::string p = zv::test::temp_path("model.gguf");
        b.write(p);
        return p;
    }();
    return path;
}

// Every key of `a` in `b`, in the same order, with the same type and value.
void expect_same_metadata(const GgufFile& a, const GgufFile& b) {
    // Keys are compared by index, so the output must keep the input's order as well as its values.
    // Strings are compared as text and other scalars by their raw bytes, gguf_scalar_size of the
    // type. Arrays are compared element by element for strings and as one block of n values
    // otherwise.
    ASSERT_EQ(gguf_get_n_kv(a.gguf), gguf_get_n_kv(b.gguf));
    for (int64_t i = 0; i < gguf_get_n_kv(a.gguf); ++i) {
        const std::string key = gguf_get_key(a.gguf, i);
        SCOPED_TRACE(key);
        ASSERT_EQ(key, gguf_get_key(b.gguf, i));
        const gguf_type type = gguf_get_kv_type(a.gguf, i);
        ASSERT_EQ(type, gguf_get_kv_type(b.gguf, i));
        if (type == GGUF_TYPE_STRING) {
            EXPECT_STREQ(gguf_get_val_str(a.gguf, i), gguf_get_val_str(b.gguf, i));
        } else if (type != GGUF_TYPE_ARRAY) {
            EXPECT_EQ(memcmp(gguf_get_val_data(a.gguf, i), gguf_get_val_data(b.gguf, i), zv::gguf_scalar_size(type)),
                      0);
        } else {
            const gguf_type elem = gguf_get_arr_type(a.gguf, i);
            const size_t n = gguf_get_arr_n(a.gguf, i);
            ASSERT_EQ(elem, gguf_get_arr_type(b.gguf, i));
            ASSERT_EQ(n, gguf_get_arr_n(b.gguf, i));
            // The loop condition makes this run only for string arrays; other arrays are checked
            // below in one memcmp.
            for (size_t j = 0; elem == GGUF_TYPE_STRING && j < n; ++j) {
                EXPECT_STREQ(gguf_get_arr_str(a.gguf, i, j), gguf_get_arr_str(b.gguf, i, j));
            }
            if (elem != GGUF_TYPE_STRING) {
                EXPECT_EQ(
                    memcmp(gguf_get_arr_data(a.gguf, i), gguf_get_arr_data(b.gguf, i), n * zv::gguf_scalar_size(elem)),
                    0);
            }
        }
    }
}

// Error bounds of ggml's reference quantizers on seeded values uniform in [-1, 1], so
// the largest magnitude of every block is close to 1. max_abs bounds the error of any
// one value, rms_rel the RMS error over the RMS of the weights. The _0 types round to
// steps of amax/8, amax/16 and amax/127 with one end of the range a step short, so
// their worst error is about amax/8, amax/16 and amax/254 (plus the F16 rounding of
// the scale); the K types round 4, 5 and 6 bits under sub-block scales that are
// themselves rounded to 6 or 8 bits, and their bounds sit about 15% above what the
// fixed seeds give.
struct TypeCase {
    const char* word;
    ggml_type type;
    bool k_quant;
    float max_abs;
    float rms_rel;
};

const TypeCase TYPE_CASES[] = {
    {"q4_0", GGML_TYPE_Q4_0, false, 0.130f, 0.075f},   {"q5_0", GGML_TYPE_Q5_0, false, 0.066f, 0.038f},
    {"q8_0", GGML_TYPE_Q8_0, false, 0.0045f, 0.0042f}, {"q4_k", GGML_TYPE_Q4_K, true, 0.110f, 0.062f},
    {"q5_k", GGML_TYPE_Q5_K, true, 0.060f, 0.031f},    {"q6_k", GGML_TYPE_Q6_K, true, 0.019f, 0.015f},
};

// Lets gtest print a parameter as its type word in failure messages.
void PrintTo(const TypeCase& c, std::ostream* os) { *os << c.word; }

class QuantizeTypes : public testing::TestWithParam<TypeCase> {};

TEST_P(QuantizeTypes, RequantizesAllowlistedF32AndCopiesEverythingElse) {
    const TypeCase& tc = GetParam();
    const std::string dir = make_dir();
    const std::string out = dir + "/out.gguf";

    const ProcessResult r = quantize(model_path(), out, tc.word);
    ASSERT_EQ(r.exit_code, 0) << r.err;

    // Expected counts follow from the flags: 3 quantized, 10 copied and 1 noted for the 32-block
    // types, and 2, 11 and 2 for the K types.
    int quantized = 0;
    for (const TensorCase& t : MODEL_TENSORS) quantized += tc.k_quant ? t.quantized_256 : t.quantized_32;
    const int n = static_cast<int>(std::size(MODEL_TENSORS));
    const std::vector<Note>& noted = tc.k_quant ? NOTED_256 : NOTED_32;
    std::string notes;
    for (const Note& note : noted) {
        notes += tc.k_quant ? keep_note(note.name, note.ne0, "K-quant superblock", 256)
                            : keep_note(note.name, note.ne0, "block", 32);
    }
    const int kept = static_cast<int>(noted.size());
    EXPECT_EQ(r.out, summary(model_path(), out, tc.word, quantized, n - quantized, kept));
    // stderr must hold exactly the notes, so any other message fails the test.
    EXPECT_EQ(r.err, notes);

    // nothing but the output is left in its folder, created as a plain file would be
    EXPECT_EQ(dir_entries(dir), std::vector<std::string>{"out.gguf"});
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    // umask can only be read by setting it, so it is set to 0 and put straight back. A file
    // created with mode 0666 gets 0666 & ~mask, for example 0644 under a mask of 022.
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

    const GgufFile in(model_path());
    const GgufFile q(out);
    ASSERT_NE(q.gguf, nullptr);
    expect_same_metadata(in, q);
    ASSERT_EQ(gguf_get_n_tensors(q.gguf), n);
    for (int i = 0; i < n; ++i) {
        const TensorCase& expected = MODEL_TENSORS[i];
        SCOPED_TRACE(expected.name);
        ASSERT_STREQ(gguf_get_tensor_name(q.gguf, i), expected.name);
        const ggml_tensor* a = in.tensor(i);
        const ggml_tensor* b = q.tensor(i);
        // Shapes are kept whether or not the tensor converts.
        for (int d = 0; d < GGML_MAX_DIMS; ++d) EXPECT_EQ(a->ne[d], b->ne[d]);

        // A tensor left alone must be identical in type, size and bytes.
        if (!(tc.k_quant ? expected.quantized_256 : expected.quantized_32)) {
            ASSERT_EQ(b->type, a->type);
            ASSERT_EQ(ggml_nbytes(b), ggml_nbytes(a));
            EXPECT_EQ(memcmp(a->data, b->data, ggml_nbytes(a)), 0);
            continue;
        }
        ASSERT_EQ(b->type, tc.type);
        const int64_t count = ggml_nelements(a);
        std::vector<float> back(count);
        // The converted data is decoded with ggml's own to_float for the target type and compared
        // with the source. Every converted tensor here is F32, so a->data is read as floats.
        ggml_get_type_traits(tc.type)->to_float(b->data, back.data(), count);
        const float* orig = static_cast<const float*>(a->data);
        // Sums are kept in double. rms_rel is sqrt(err2 / ref2), the RMS error over the RMS of the
        // weights, since the element counts cancel.
        double max_abs = 0, err2 = 0, ref2 = 0;
        for (int64_t k = 0; k < count; ++k) {
            const double e = std::fabs(back[k] - orig[k]);
            max_abs = std::max(max_abs, e);
            err2 += e * e;
            ref2 += double(orig[k]) * orig[k];
        }
        EXPECT_LE(max_abs, tc.max_abs);
        EXPECT_LE(std::sqrt(err2 / ref2), tc.rms_rel);
    }
}

// Names each instance by its type word, for example
// AllTypes/QuantizeTypes.RequantizesAllowlistedF32AndCopiesEverythingElse/q4_k. The words hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(AllTypes, QuantizeTypes, testing::ValuesIn(TYPE_CASES),
                         [](const testing::TestParamInfo<TypeCase>& info) { return std::string(info.param.word); });

// Every tensor is a 32x32 F32 that fits both block sizes, so the name alone decides whether it
// converts under q8_0. The cases show a whole-name, case-sensitive match in which the block index
// is one or more decimal digits: leading zeros and long runs pass, while signs, letters or an
// empty index do not. Each of the qwen3 and enc prefixes takes only its own tensor suffixes.
TEST(Quantize, AllowlistMatchesWholeNamesAndBlockPatternsOnly) {
    struct Case {
        const char* name;
        bool listed;
    };
    const Case cases[] = {
        {"token_embd.weight", true},
        {"adaptor.fc1.w", true},
        {"adaptor.fc2.w", true},
        {"qwen3.blk.0.attn_q.weight", true},
        {"qwen3.blk.1.attn_k.weight", true},
        {"qwen3.blk.2.attn_v.weight", true},
        {"qwen3.blk.3.attn_o.weight", true},
        {"qwen3.blk.4.ffn_gate.weight", true},
        {"qwen3.blk.007.ffn_up.weight", true},
        {"qwen3.blk.12345.ffn_down.weight", true},
        {"enc.blk.0.attn_q.w", true},
        {"enc.blk.1.attn_k.w", true},
        {"enc.blk.2.attn_v.w", true},
        {"enc.blk.3.attn_out.w", true},
        {"enc.blk.4.ffn_1.w", true},
        {"enc.blk.5.ffn_2.w", true},
        {"qwen3.blk..attn_q.weight", false},
        {"qwen3.blk.x.attn_q.weight", false},
        {"qwen3.blk.1x.attn_q.weight", false},
        {"qwen3.blk.-1.attn_q.weight", false},
        {"qwen3.blk.+1.attn_q.weight", false},
        {"qwen3.blk.12.attn_q.bias", false},
        {"qwen3.blk.12", false},
        {"qwen3.blk.12.", false},
        {"qwen3.blk.", false},
        {"qwen3.blk.0.attn_q.w", false},
        {"qwen3.blk.0.attn_q.weight.x", false},
        {"xqwen3.blk.0.attn_q.weight", false},
        {"blk.0.attn_q.weight", false},
        {"enc.blk.3.attn_ln.w", false},
        {"enc.blk.3.attn_q.weight", false},
        {"enc.blk.3.attn_o.w", false},
        {"Token_embd.weight", false},
        {"token_embd.weight2", false},
        {"adaptor.fc3.w", false},
        {"output_norm.weight", false},
    };
    GgufBuilder b;
    uint32_t seed = 100;
    int listed = 0;
    for (const Case& c : cases) {
        b.add_tensor(c.name, GGML_TYPE_F32, {32, 32}, zv::test::random_values(32 * 32, seed++));
        // 16 of the 36 names are listed, so the summary expects 16 quantized, 20 copied and none
        // kept.
        listed += c.listed;
    }
    const std::string in = zv::test::temp_path("names.gguf");
    ASSERT_TRUE(b.write(in));
    const std::string out = zv::test::temp_path("names-q8.gguf");

    const ProcessResult r = quantize(in, out, "q8_0");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, summary(in, out, "q8_0", listed, static_cast<int>(std::size(cases)) - listed, 0));
    EXPECT_EQ(r.err, "");

    const GgufFile q(out);
    ASSERT_NE(q.gguf, nullptr);
    for (size_t i = 0; i < std::size(cases); ++i) {
        // Output tensors are looked up by index, so this also requires the input's tensor order to
        // be kept.
        EXPECT_EQ(q.tensor(i)->type, cases[i].listed ? GGML_TYPE_Q8_0 : GGML_TYPE_F32) << cases[i].name;
    }
}

// Fewer than three words after quantize exit with status 2, print only the usage line and leave
// stdout empty.
TEST(Quantize, TooFewWordsGiveTheUsageLine) {
    const std::vector<std::vector<std::string>> argvs = {{"quantize"}, {"quantize", "a"}, {"quantize", "a", "b"}};
    for (const auto& args : argvs) {
        const ProcessResult r = zelvane(args);
        EXPECT_EQ(r.exit_code, 2) << args.size();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, USAGE);
    }
}

TEST(Quantize, TypeWordIsMatchedAfterLowerCasingAndShownAsTyped) {
    const std::string out = zv::test::temp_path("upper.gguf");
    // Q4_K selects q4_k and the two trailing words are ignored. The summary echoes Q4_K as typed,
    // with the K counts of 2 quantized, 11 copied and 2 kept.
    const ProcessResult r = zelvane({"quantize", model_path(), out, "Q4_K", "ignored", "words"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, summary(model_path(), out, "Q4_K", 2, 11, 2));

    const GgufFile q(out);
    ASSERT_NE(q.gguf, nullptr);
    EXPECT_EQ(q.tensor(0)->type, GGML_TYPE_Q4_K);
}

TEST(Quantize, UnknownTypeWordIsAUsageErrorBeforeTheInputIsOpened) {
    // Case is folded but nothing else, so a trailing space, a hyphen, a suffix, the empty word and
    // types outside the six are all rejected.
    const char* words[] = {"q4_1", "f16", "q8", "", "q4_0 ", "q4-0", "Q8_0x", "iq4_nl"};
    const std::string out = zv::test::temp_path("never.gguf");
    for (const char* w : words) {
        // The input path does not exist, so getting the type error shows the word is checked
        // first. No output file appears either.
        const ProcessResult r = quantize("/nonexistent/in.gguf", out, w);
        EXPECT_EQ(r.exit_code, 2) << w;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err,
                  std::string("zelvane quantize: unknown type '") + w + "' (want q4_0|q5_0|q8_0|q4_k|q5_k|q6_k)\n");
    }
    EXPECT_FALSE(exists(out));
}

// ggml's reader may log its own reason first; our line comes last.
bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(Quantize, UnreadableInputFailsWithoutOutput) {
    const std::string dir = make_dir();
    const std::string text = dir + "/notes.txt";
    write_text(text, "this is not a GGUF file\n");
    const std::string empty = dir + "/empty.gguf";
    write_text(empty, "");
    // A missing file, a text file, an empty file and a folder each fail to open with exit 1 and
    // empty stdout, and no out.gguf is left in the folder.
    const std::string inputs[] = {dir + "/missing.gguf", text, empty, dir};
    for (const std::string& in : inputs) {
        const ProcessResult r = quantize(in, dir + "/out.gguf", "q8_0");
        EXPECT_EQ(r.exit_code, 1) << in;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(ends_with(r.err, "failed to open " + in + "\n")) << r.err;
    }
    EXPECT_EQ(dir_entries(dir), (std::vector<std::string>{"empty.gguf", "notes.txt"}));
}

TEST(Quantize, UnwritableOutputLeavesNothingBehind) {
    const std::string dir = make_dir();
    const std::string sub = dir + "/existing-dir";
    mkdir(sub.c_str(), 0755);
    // A path under a missing folder and a path that is an existing folder.
    const std::string outputs[] = {dir + "/missing/out.gguf", sub};
    for (const std::string& out : outputs) {
        const ProcessResult r = quantize(model_path(), out, "q6_k");
        EXPECT_EQ(r.exit_code, 1) << out;
        // The summary is still expected on stdout even though the write fails, and the failure
        // line ends stderr.
        EXPECT_EQ(r.out, summary(model_path(), out, "q6_k", 2, 11, 2));
        EXPECT_TRUE(ends_with(r.err, "failed to write " + out + "\n")) << r.err;
    }
    // No part file is left beside the folder or inside it.
    EXPECT_EQ(dir_entries(dir), std::vector<std::string>{"existing-dir"});
    EXPECT_TRUE(dir_entries(sub).empty());
}

// A write that fails after the part file was made, here at the file size limit,
// removes it again.
TEST(Quantize, OutputCutShortLeavesNoPartFile) {
    // model_path() is called before the limit is lowered. If it writes the model on first use,
    // that write must not run under the 4096-byte cap.
    const std::string& in = model_path();
    const std::string dir = make_dir();
    const std::string out = dir + "/out.gguf";
    rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
    // Only the soft limit drops, to 4096 bytes, and the hard limit stays so the old soft limit can
    // be restored. token_embd alone becomes 512 Q8_0 blocks of 34 bytes, 17408 bytes, well past
    // the cap.
    const rlimit small = {4096, limit.rlim_max};
    // the child inherits both: a write past the limit then fails instead of killing it
    void (*const before)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const ProcessResult r = quantize(in, out, "q8_0");
    // Both are restored as soon as the child has ended, before any assertion could return early.
    setrlimit(RLIMIT_FSIZE, &limit);
    signal(SIGXFSZ, before);

    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(ends_with(r.err, "failed to write " + out + "\n")) << r.err;
    // Neither out.gguf nor a part file remains.
    EXPECT_TRUE(dir_entries(dir).empty());
}

// Tensors of no elements, allowlisted or not, have no bytes to convert or copy:
// the output is the input over again, and nothing else is left beside it.
TEST(Quantize, FileOfEmptyTensorsIsWrittenAsItIs) {
    GgufBuilder b;
    b.set_str("general.architecture", "zelvane").set_i32("zvr.feat.feature_size", 0);
    // ne0 is 0 in every tensor, including two allowlisted names. Every tensor is therefore copied
    // with empty data, and nothing is noted.
    const TensorCase tensors[] = {
        {"token_embd.weight", GGML_TYPE_F32, {0, 64}, false, false},
        {"qwen3.blk.0.attn_q.weight", GGML_TYPE_F32, {0, 32}, false, false},
        {"mel_filters", GGML_TYPE_F16, {0, 8}, false, false},
        {"w", GGML_TYPE_F32, {0}, false, false},
    };
    for (const TensorCase& t : tensors) b.add_tensor(t.name, t.type, t.ne, {});
    const std::string dir = make_dir();
    // The input lives outside dir, so dir holds only what quantize writes.
    const std::string in = zv::test::temp_path("empty.gguf");
    ASSERT_TRUE(b.write(in));

    // Both words write to the same path, so the second run replaces the first run's output.
    for (const char* word : {"q8_0", "q4_k"}) {
        const std::string out = dir + "/out.gguf";
        const ProcessResult r = quantize(in, out, word);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, summary(in, out, word, 0, 4, 0));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(dir_entries(dir), std::vector<std::string>{"out.gguf"});
        // The output matches the input byte for byte, header and all.
        EXPECT_EQ(file_bytes(out), file_bytes(in)) << word;

        const GgufFile q(out);
        ASSERT_NE(q.gguf, nullptr);
        ASSERT_EQ(gguf_get_n_tensors(q.gguf), 4);
        for (int i = 0; i < 4; ++i) {
            EXPECT_STREQ(gguf_get_tensor_name(q.gguf, i), tensors[i].name);
            EXPECT_EQ(q.tensor(i)->type, tensors[i].type);
            EXPECT_EQ(ggml_nbytes(q.tensor(i)), 0u);
        }
    }
}

TEST(Quantize, ExistingOutputIsReplaced) {
    const std::string dir = make_dir();
    const std::string out = dir + "/out.gguf";
    // A plain file already at the output path is replaced by the new GGUF, and no other entry
    // appears beside it.
    write_text(out, "old contents");
    const ProcessResult r = quantize(model_path(), out, "q5_0");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(dir_entries(dir), std::vector<std::string>{"out.gguf"});
    const GgufFile q(out);
    ASSERT_NE(q.gguf, nullptr);
    EXPECT_EQ(q.tensor(0)->type, GGML_TYPE_Q5_0);
}

// A model laid out at a 64-byte alignment, written by hand: ggml's writer only
// writes its own 32. One allowlisted 32x32 F32 matrix of values 0..1023 / 1024.
std::string aligned_64_model() {
    // Lays out GGUF version 3 field by field. It writes the magic, the version, the tensor and key
    // counts as 64-bit values, and each key as a length-prefixed string followed by a 32-bit type
    // and the value. Then come the tensor info (name, dimension count, each ne, type, data
    // offset), padding and the data.
    std::string b = "GGUF";
    const auto put = [&b](const auto v) { b.append(reinterpret_cast<const char*>(&v), sizeof(v)); };
    const auto put_str = [&](const std::string& text) {
        put(uint64_t(text.size()));
        b += text;
    };
    put(uint32_t(3));  // version
    put(int64_t(1));   // tensors
    put(int64_t(2));   // keys
    put_str(GGUF_KEY_GENERAL_ALIGNMENT);
    put(int32_t(GGUF_TYPE_UINT32));
    put(uint32_t(64));
    put_str("general.name");  // so that the header ends between two 32-byte steps of 64
    put(int32_t(GGUF_TYPE_STRING));
    put_str("x");
    put_str("token_embd.weight");
    put(uint32_t(2));
    put(int64_t(32));
    put(int64_t(32));
    put(int32_t(GGML_TYPE_F32));
    put(uint64_t(0));  // offset in the data section
    // The header is 147 bytes, and 147 % 64 = 19, so 45 zero bytes bring the data to offset 192.
    // Padding to 32 would have put it at 160.
    b.append((64 - b.size() % 64) % 64, '\0');
    // Values run from 0 to 1023/1024 in file order, so element i can be checked against i / 1024.
    for (int i = 0; i < 32 * 32; ++i) put(float(i) / 1024.0f);
    return b;
}

TEST(Quantize, OutputOfAnotherAlignmentReadsBackRight) {
    const std::string dir = make_dir();
    const std::string in = dir + "/aligned-64.gguf";
    write_text(in, aligned_64_model());
    const GgufFile original(in);
    ASSERT_NE(original.gguf, nullptr);
    // Confirms ggml's reader takes the 64 from the file before the output is tested.
    ASSERT_EQ(gguf_get_alignment(original.gguf), 64u);

    const std::string out = dir + "/out.gguf";
    const ProcessResult r = quantize(in, out, "q8_0");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const GgufFile q(out);
    ASSERT_NE(q.gguf, nullptr);
    const ggml_tensor* t = q.tensor(0);
    ASSERT_EQ(t->type, GGML_TYPE_Q8_0);
    std::vector<float> back(32 * 32);
    ggml_get_type_traits(GGML_TYPE_Q8_0)->to_float(t->data, back.data(), 32 * 32);
    // Each Q8_0 block of 32 has amax below 1, so the step is at most 1/127 and rounding errs by
    // about 0.0039 at most, under the 0.004 tolerance.
    for (int i = 0; i < 32 * 32; ++i) ASSERT_NEAR(back[i], float(i) / 1024.0f, 0.004f) << i;
}

TEST(Quantize, OutputNamingTheInputFileIsRefused) {
    const std::string dir = make_dir();
    const std::string in = dir + "/model.gguf";
    write_text(in, file_bytes(model_path()));
    const std::string hard = dir + "/hard.gguf";
    const std::string soft = dir + "/soft.gguf";
    ASSERT_EQ(link(in.c_str(), hard.c_str()), 0);
    ASSERT_EQ(symlink(in.c_str(), soft.c_str()), 0);
    const std::string before = file_bytes(in);

    // Four spellings of the input: the same path, a path through ./, a hard link and a symlink.
    // They differ as text but name one file, and each is refused with exit 1 before anything
    // reaches stdout.
    const std::string outputs[] = {in, dir + "/./model.gguf", hard, soft};
    for (const std::string& out : outputs) {
        const ProcessResult r = quantize(in, out, "q4_0");
        EXPECT_EQ(r.exit_code, 1) << out;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "zelvane quantize: output " + out + " is the same file as input " + in + "\n");
    }
    // The input's bytes are unchanged and no part file remains.
    EXPECT_EQ(file_bytes(in), before);
    EXPECT_EQ(dir_entries(dir), (std::vector<std::string>{"hard.gguf", "model.gguf", "soft.gguf"}));
}

// The output path is a symlink. Afterwards it is still a symlink, its target holds a readable GGUF
// and no other entry appears, so the command writes through the link.
TEST(Quantize, LinksAndDevicesAreWrittenThroughNotReplaced) {
    const std::string dir = make_dir();
    const std::string target = dir + "/target.gguf";
    write_text(target, "old contents");
    const std::string link_path = dir + "/link.gguf";
    ASSERT_EQ(symlink(target.c_str(), link_path.c_str()), 0);

    const ProcessResult r = quantize(model_path(), link_path, "q8_0");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    struct stat st;
    ASSERT_EQ(lstat(link_path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    const GgufFile q(target);
    ASSERT_NE(q.gguf, nullptr);
    EXPECT_EQ(dir_entries(dir), (std::vector<std::string>{"link.gguf", "target.gguf"}));

    // Writing to /dev/null succeeds, and /dev/null is still a character device afterwards.
    ASSERT_EQ(quantize(model_path(), "/dev/null", "q4_0").exit_code, 0);
    ASSERT_EQ(lstat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

}  // namespace
