/*
 * Checks how token ids become embedding rows: fuse_embeds swaps audio rows in for placeholder ids,
 * embed_token looks up one row, and embed_rows_f32 and its host variant gather rows from the token
 * table. The model is a tiny decoder whose reference keeps the expected rows, so each result is
 * compared for exact equality. Every failure must return an empty or false result and log exactly
 * the one line captured by LogCapture. The last test writes its own GGUF files to check table
 * types that the lookup cannot take.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "gguf_builder.h"
#include "log_capture.h"
#include "tiny_decoder.h"
#include "zv/backend.h"
#include "zv/embeddings.h"
#include "zv/model_loader.h"

namespace {

using zv::test::TinyDecoder;
using zv::test::TinyDecoderOptions;

// Passed to fuse_embeds as the placeholder id, so every position holding 5 takes the next audio
// row.
constexpr int AUDIO = 5;   // placeholder id
constexpr int MARKER = 9;  // a time-marker digit between audio positions

using Model = zv::test::LoadedTinyDecoder;

std::unique_ptr<Model> make_model(const TinyDecoderOptions& opt = {}) { return zv::test::load_tiny_decoder(opt); }

std::vector<float> row(const std::vector<float>& v, int i, int width) {
    return std::vector<float>(v.begin() + i * width, v.begin() + (i + 1) * width);
}

TEST(Fuse, AudioRowsReplacePlaceholdersInOrder) {
    auto m = make_model();
    ASSERT_NE(m, nullptr);
    const int E = m->ref.opt.n_embd;
    struct Case {
        const char* what;
        std::vector<int> ids;
        int n_audio;
        // An empty audio_row means the call must return nothing, because the expected size is
        // audio_row.size() * E.
        int audio_rows;              // rows actually passed
        std::vector<int> audio_row;  // per position: the audio row it holds, or -1 for its token row
        const char* log;
    };
    // In the first case, ids {1,5,9,5,5,2} have placeholders at positions 1, 3 and 4, which take
    // audio rows 0, 1 and 2 in order. Unused audio rows are only logged, while too many
    // placeholders, an id outside the 64-row table, or audio shorter than n_audio * E (here 32
    // floats against 2 rows of 32) yield an empty result.
    const Case cases[] = {
        {"three for three", {1, AUDIO, MARKER, AUDIO, AUDIO, 2}, 3, 3, {-1, 0, -1, 1, 2, -1}, ""},
        {"fewer placeholders", {AUDIO, 3, AUDIO}, 3, 3, {0, -1, 1}, "fuse_embeds: consumed 2 of 3 audio rows\n"},
        {"no placeholder", {3, 4}, 2, 2, {-1, -1}, "fuse_embeds: consumed 0 of 2 audio rows\n"},
        {"more placeholders",
         {AUDIO, AUDIO, MARKER, AUDIO},
         2,
         2,
         {},
         "fuse_embeds: more audio positions than audio rows (n_audio=2)\n"},
        {"id equal to the row count",
         {1, 2, 3, 4, 5, 6, 7, 64},
         1,
         1,
         {},
         "fuse_embeds: input_ids[7]=64 out of range [0,64)\n"},
        {"negative id", {-1}, 0, 0, {}, "fuse_embeds: input_ids[0]=-1 out of range [0,64)\n"},
        {"no ids", {}, 0, 0, {}, ""},
        {"short audio",
         {AUDIO},
         2,
         1,
         {},
         "fuse_embeds: audio_embeds holds 32 floats, fewer than n_audio=2 rows of 32\n"},
    };
    for (const Case& c : cases) {
        // Seed 17 makes the audio rows repeatable. Only audio_rows rows are built, so the "short
        // audio" case passes fewer floats than n_audio claims.
        const std::vector<float> audio = zv::test::random_values(static_cast<size_t>(c.audio_rows) * E, 17);
        zv::test::LogCapture log;
        const std::vector<float> got = zv::fuse_embeds(*m->loader, c.ids, audio, c.n_audio, E, AUDIO);
        EXPECT_EQ(log.text(), c.log) << c.what;
        ASSERT_EQ(got.size(), c.audio_row.size() * E) << c.what;
        for (size_t p = 0; p < c.audio_row.size(); ++p) {
            const std::vector<float> want =
                c.audio_row[p] < 0 ? m->ref.embedding(c.ids[p]) : row(audio, c.audio_row[p], E);
            EXPECT_EQ(row(got, static_cast<int>(p), E), want) << c.what << " position " << p;
        }
    }
}

TEST(Fuse, TableErrors) {
    auto m = make_model();
    ASSERT_NE(m, nullptr);
    TinyDecoderOptions no_table;
    // Leaves the token table out of the model, so the loader has no token_embd.weight to find.
    no_table.skip = "token_embd.weight";
    auto bare = make_model(no_table);
    ASSERT_NE(bare, nullptr);
    const std::vector<int> ids = {1, 2};
    struct Case {
        zv::ModelLoader* loader;
        int hidden;
        const char* log;
    };
    // The table is 32 wide: a hidden of 0 fails before the table is checked, a hidden of 31 fails
    // the width comparison, and the bare model fails on the missing tensor.
    const Case cases[] = {
        {m->loader.get(), 0, "fuse_embeds: invalid hidden=0\n"},
        {m->loader.get(), 31, "fuse_embeds: token_embd hidden 32 != 31\n"},
        {bare->loader.get(), 32, "fuse_embeds: missing token_embd.weight\n"},
    };
    for (const Case& c : cases) {
        zv::test::LogCapture log;
        EXPECT_TRUE(zv::fuse_embeds(*c.loader, ids, {}, 0, c.hidden, AUDIO).empty());
        EXPECT_EQ(log.text(), c.log);
    }
}

TEST(EmbedToken, RowOrOneErrorLine) {
    auto m = make_model();
    ASSERT_NE(m, nullptr);
    // 63 is the last valid row of the 64-row table.
    EXPECT_EQ(zv::embed_token(*m->loader, 63, 32), m->ref.embedding(63));
    struct Case {
        int id, hidden;
        const char* log;
    };
    // Unlike fuse_embeds, a hidden of 0 here gives an empty result without any log line.
    const Case cases[] = {
        {1, 0, ""},
        {-1, 32, "embed_token: id -1 out of range [0,64)\n"},
        {64, 32, "embed_token: id 64 out of range [0,64)\n"},
        {1, 16, "embed_token: token_embd hidden 32 != 16\n"},
    };
    for (const Case& c : cases) {
        zv::test::LogCapture log;
        EXPECT_TRUE(zv::embed_token(*m->loader, c.id, c.hidden).empty()) << c.id;
        EXPECT_EQ(log.text(), c.log);
    }
}

// Both paths of the lookup give the stored rows, converted by ggml's own routine.
TEST(EmbedRows, BackendAndHostPathsAgreeForEveryStorage) {
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q8_0, GGML_TYPE_Q4_K}) {
        TinyDecoderOptions opt;
        opt.type = type;
        // 256 makes each Q4_K row exactly one block. The ids cover both ends of the table and
        // repeat 7, so a duplicate lookup is checked too.
        opt.n_embd = 256;  // k-quant rows come in blocks of 256
        opt.n_ff = 256;
        opt.head_dim = 64;
        auto m = make_model(opt);
        ASSERT_NE(m, nullptr);
        ggml_tensor* table = m->loader->tensor("token_embd.weight");
        const std::vector<int> ids = {0, 63, 7, 7, 30};
        std::vector<float> on_backend, on_host;
        ASSERT_TRUE(zv::embed_rows_f32(table, ids.data(), 5, 256, &on_backend)) << ggml_type_name(type);
        ASSERT_TRUE(zv::embed_rows_f32_host(table, ids.data(), 5, 256, &on_host)) << ggml_type_name(type);
        // Exact equality holds because both paths convert with ggml's own routine.
        EXPECT_EQ(on_backend, on_host) << ggml_type_name(type);
        for (int i = 0; i < 5; ++i) EXPECT_EQ(row(on_host, i, 256), m->ref.embedding(ids[i])) << ggml_type_name(type);
    }
}

TEST(EmbedRows, HostPathRefusesWhatItCannotRead) {
    // no_alloc is true, so no tensor has data until it is placed in a backend buffer below.
    ggml_init_params params = {4 * ggml_tensor_overhead(), nullptr, true};
    std::unique_ptr<ggml_context, zv::GgmlCtxDeleter> ctx(ggml_init(params));
    ggml_tensor* unplaced = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 8, 4);
    ggml_tensor* ints = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_I32, 8, 4);
    ggml_tensor* wide = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 8, 4);
    // Each view row has 4 floats (16 bytes) but keeps the parent's 32-byte row stride, so the host
    // path finds its rows not contiguous.
    ggml_tensor* strided = ggml_view_2d(ctx.get(), wide, 4, 4, wide->nb[1], 0);  // every other half row
    // every tensor but `unplaced` gets backend memory
    ggml_backend_buffer_t buf = ggml_backend_alloc_buffer(zv::backend(), 4096);
    ASSERT_NE(buf, nullptr);
    ggml_backend_tensor_alloc(buf, ints, ggml_backend_buffer_get_base(buf));
    // Each 8 by 4 F32 tensor takes 128 bytes, so ints at offset 0 and wide at offset 1024 fit
    // apart in the 4096-byte buffer.
    ggml_backend_tensor_alloc(buf, wide, static_cast<char*>(ggml_backend_buffer_get_base(buf)) + 1024);
    // Gives the view its parent's buffer and address, so only its density is left to refuse.
    ggml_backend_view_init(strided);

    const int id = 1;
    std::vector<float> out;
    struct Case {
        ggml_tensor* table;
        int hidden;
        const char* log;
    };
    const Case cases[] = {
        {ints, 8, "embed_rows_f32_host: no to_float for type i32\n"},
        {unplaced, 8, "embed_rows_f32_host: token_embd has no buffer\n"},
        {strided, 4, "embed_rows_f32_host: token_embd rows are not dense\n"},
    };
    for (const Case& c : cases) {
        zv::test::LogCapture log;
        EXPECT_FALSE(zv::embed_rows_f32_host(c.table, &id, 1, c.hidden, &out));
        EXPECT_EQ(log.text(), c.log);
    }
    // The backend path refuses null ids, a count of zero, and a hidden width of 9 against 8-wide
    // rows.
    EXPECT_FALSE(zv::embed_rows_f32(wide, nullptr, 1, 8, &out));
    EXPECT_FALSE(zv::embed_rows_f32(wide, &id, 0, 8, &out));
    EXPECT_FALSE(zv::embed_rows_f32(wide, &id, 1, 9, &out));  // wider than a row
    EXPECT_FALSE(zv::embed_rows_f32_host(wide, &id, 1, 9, &out));
    ggml_backend_buffer_free(buf);
}

}  // namespace

// A table the row lookup cannot take is refused with one line by both callers,
// before ggml sees it.
TEST(Fuse, TableTypesTheLookupCannotTake) {
    // Each row is one Q8_K block, and all table bytes are zero, since only the type matters.
    constexpr int WIDTH = 256;  // a whole block for Q8_K
    for (ggml_type type : {GGML_TYPE_I8, GGML_TYPE_I16, GGML_TYPE_I64, GGML_TYPE_F64, GGML_TYPE_Q8_K}) {
        zv::test::GgufBuilder b;
        b.add_tensor_bytes("token_embd.weight", type, {WIDTH, 4},
                           std::vector<uint8_t>(ggml_row_size(type, WIDTH) * 4, 0));
        const std::string path = zv::test::temp_path(std::string("table-") + ggml_type_name(type) + ".gguf");
        ASSERT_TRUE(b.write(path));
        zv::ModelLoader loader;
        // The loader accepts these types; the refusal must come from the lookup.
        ASSERT_TRUE(loader.load(path)) << ggml_type_name(type);
        const std::string why =
            std::string("token_embd.weight has type ") + ggml_type_name(type) + ", which the row lookup cannot take\n";
        zv::test::LogCapture log;
        EXPECT_TRUE(zv::fuse_embeds(loader, {1, 2}, {}, 0, WIDTH, AUDIO).empty());
        EXPECT_TRUE(zv::embed_token(loader, 1, WIDTH).empty());
        // Both callers log the same reason, each under its own prefix, in call order.
        EXPECT_EQ(log.text(), "fuse_embeds: " + why + "embed_token: " + why) << ggml_type_name(type);
    }
}
