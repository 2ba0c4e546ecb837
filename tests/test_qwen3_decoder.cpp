/*
 * Checks the Qwen3 decoder against a plain-loop reference built from a tiny generated model. The
 * reference gives hidden states after the final norm, and logits for one row. One model is shared
 * by the numeric tests, while tests that need different options build their own. The tests cover
 * the decoder's paths: prefill, decode steps that continue a prefill, sub-batched prefill, and a
 * layer graph built by hand without a cache. Other tests check the cache bounds and input checks,
 * the load-time refusals with their exact log line, layer lookup, stored weight types and a very
 * deep model.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "gguf_builder.h"
#include "log_capture.h"
#include "tiny_decoder.h"
#include "zv/model_loader.h"
#include "zv/qwen3_decoder.h"

namespace {

using zv::test::TinyDecoder;
using zv::test::TinyDecoderOptions;

using TinyModel = zv::test::LoadedTinyDecoder;

// The default options give the tiny model that most tests share; a failed build comes back as
// null, which every caller asserts against.
std::unique_ptr<TinyModel> make_model(const TinyDecoderOptions& opt = {}) { return zv::test::load_tiny_decoder(opt); }

// Takes the largest |a[i] - b[i]| over n elements and returns 0 when n is 0, so one bad element is
// enough to fail a tolerance check.
float max_abs_diff(const float* a, const float* b, size_t n) {
    float d = 0.0f;
    for (size_t i = 0; i < n; ++i) d = std::max(d, std::fabs(a[i] - b[i]));
    return d;
}

// A size mismatch is reported as a test failure, and only the common prefix is compared, so
// unequal vectors never read past either end.
float max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
    EXPECT_EQ(a.size(), b.size());
    return max_abs_diff(a.data(), b.data(), std::min(a.size(), b.size()));
}

// Builds n embedding rows of n_embd floats each, laid out row after row; tests pass different
// seeds to get different prompts.
std::vector<float> prompt(int n, int n_embd, uint32_t seed = 99) { return zv::test::random_values(n * n_embd, seed); }

// The model is built once per suite and held as a raw pointer until teardown. If the build fails
// it stays null, which is why each test asserts it first.
class DecoderNumerics : public ::testing::Test {
protected:
    static void SetUpTestSuite() { model = make_model().release(); }
    static void TearDownTestSuite() { delete model; }
    static TinyModel* model;
};
TinyModel* DecoderNumerics::model = nullptr;

// With max_seq 32, a 9-position prompt fits in one prefill, which must advance n_past to 9 and
// match the reference on every row.
TEST_F(DecoderNumerics, PrefillMatchesPlainLoopReference) {
    ASSERT_NE(model, nullptr);
    const int E = model->ref.opt.n_embd, P = 9;
    zv::Qwen3Decoder dec;
    ASSERT_TRUE(dec.load(*model->loader, 32));
    const std::vector<float> x = prompt(P, E);

    std::vector<float> hidden;
    ASSERT_TRUE(dec.prefill(x, P, &hidden));
    EXPECT_EQ(dec.n_past, P);
    const std::vector<float> want = zv::test::reference_hidden(model->ref, x, P);
    EXPECT_LT(max_abs_diff(hidden, want), 2e-4f);

    // The last E floats are the hidden state of the final position, which is the only row the
    // logits are computed from.
    const std::vector<float> last(hidden.end() - E, hidden.end());
    const std::vector<float> logits = dec.logits_from_hidden(last);
    ASSERT_EQ(logits.size(), static_cast<size_t>(model->ref.opt.n_vocab));
    EXPECT_LT(max_abs_diff(logits, zv::test::reference_logits(model->ref, last.data())), 1e-4f);
}

// max_seq is exactly P + k = 9, so the cache is full after the last decode step. Because attention
// is causal, each reference row depends only on earlier positions, so row P + i of a 9-position
// reference is what decode step i must produce.
TEST_F(DecoderNumerics, DecodeStepsContinueThePrefill) {
    ASSERT_NE(model, nullptr);
    const int E = model->ref.opt.n_embd, P = 5, k = 4;
    const std::vector<float> x = prompt(P + k, E);
    const std::vector<float> want = zv::test::reference_hidden(model->ref, x, P + k);

    zv::Qwen3Decoder dec;
    ASSERT_TRUE(dec.load(*model->loader, P + k));
    std::vector<float> hidden, row;
    ASSERT_TRUE(dec.prefill(x, P, &hidden));
    for (int i = 0; i < k; ++i) {
        // Step i feeds embedding row P + i, which spans floats (P + i) * E to (P + i + 1) * E; for
        // i = 0 that is row 5, the first position after the prefill.
        row = dec.decode_one(std::vector<float>(x.begin() + (P + i) * E, x.begin() + (P + i + 1) * E));
        ASSERT_EQ(row.size(), static_cast<size_t>(E));
        EXPECT_LT(max_abs_diff(row.data(), want.data() + (P + i) * E, E), 2e-4f) << "step " << i;
    }
    EXPECT_EQ(dec.n_past, P + k);

    // one prefill over the same positions ends in the same row
    std::vector<float> whole;
    // This prefill succeeds even though n_past already equals max_seq, so prefill starts over from
    // position 0 instead of appending.
    ASSERT_TRUE(dec.prefill(x, P + k, &whole));
    EXPECT_LT(max_abs_diff(row.data(), whole.data() + (P + k - 1) * E, E), 1e-5f);
}

// A prompt longer than one graph runs in sub-batches over the cache; every split gives the
// hidden states (and so the logits) of a single graph.
TEST_F(DecoderNumerics, SubBatchedPrefillMatchesSingleGraph) {
    ASSERT_NE(model, nullptr);
    const int E = model->ref.opt.n_embd, P = 11;
    const std::vector<float> x = prompt(P, E, 5);

    zv::Qwen3Decoder dec;
    ASSERT_TRUE(dec.load(*model->loader, P));
    // A batch far larger than any prompt keeps all 11 positions in one graph; that run is the
    // baseline the splits are compared to.
    dec.prefill_batch = 1 << 30;
    std::vector<float> single;
    ASSERT_TRUE(dec.prefill(x, P, &single));
    EXPECT_LT(max_abs_diff(single, zv::test::reference_hidden(model->ref, x, P)), 2e-4f);
    const std::vector<float> single_logits = dec.logits_from_hidden({single.end() - E, single.end()});

    // Apart from 1, none of these sizes divides 11, so every multi-position split ends with a
    // shorter sub-batch.
    for (int batch : {1, 2, 4, 10}) {
        dec.prefill_batch = batch;
        std::vector<float> split;
        ASSERT_TRUE(dec.prefill(x, P, &split)) << batch;
        EXPECT_EQ(dec.n_past, P);
        EXPECT_LT(max_abs_diff(split, single), 1e-5f) << "batch " << batch;
        const std::vector<float> logits = dec.logits_from_hidden({split.end() - E, split.end()});
        EXPECT_LT(max_abs_diff(logits, single_logits), 1e-5f) << "batch " << batch;
    }
}

// Odd settings that ggml still computes with load and match the reference.
TEST(DecoderSettings, LargeEpsilonAndSmallRopeBaseAreComputed) {
    // Both values pass the load checks (epsilon finite and at least 0, rope base finite and above
    // 0), even though neither is a usual setting.
    TinyDecoderOptions opt;
    opt.rms_eps = 1.5f;
    opt.rope_theta = 0.5f;
    auto m = make_model(opt);
    ASSERT_NE(m, nullptr);
    const int E = opt.n_embd, P = 7;
    zv::Qwen3Decoder dec;
    ASSERT_TRUE(dec.load(*m->loader, P));
    const std::vector<float> x = prompt(P, E, 21);
    std::vector<float> hidden;
    ASSERT_TRUE(dec.prefill(x, P, &hidden));
    EXPECT_LT(max_abs_diff(hidden, zv::test::reference_hidden(m->ref, x, P)), 2e-4f);
}

// The cache-less block with two sequences side by side on the batch axis.
TEST_F(DecoderNumerics, BlockWithoutCacheMatchesReference) {
    ASSERT_NE(model, nullptr);
    const int E = model->ref.opt.n_embd, T = 6;
    zv::Qwen3Decoder dec;
    // Nothing here touches the cache, so the smallest max_seq is enough; the decoder is loaded
    // only for its layers, hparams and output_norm.
    ASSERT_TRUE(dec.load(*model->loader, 1));
    const std::vector<float> a = prompt(T, E, 11), b = prompt(T, E, 12);

    // The third init parameter, no_alloc, is true, so this context holds only tensor metadata and
    // sizes its buffer from the decoder's compute_meta. Tensor data is written later through the
    // backend inside the input callback.
    std::vector<uint8_t> meta(dec.compute_meta.size());
    ggml_init_params params = {meta.size(), meta.data(), true};
    std::unique_ptr<ggml_context, zv::GgmlCtxDeleter> ctx(ggml_init(params));
    ggml_context* c = ctx.get();
    // The shape is [E, T, 2], with E innermost, so the input buffer is sequence a followed by
    // sequence b, as built in the callback.
    ggml_tensor* x = ggml_new_tensor_3d(c, GGML_TYPE_F32, E, T, 2);
    ggml_tensor* pos = ggml_new_tensor_1d(c, GGML_TYPE_I32, T);
    ggml_tensor* mask = ggml_new_tensor_2d(c, GGML_TYPE_F32, T, T);
    for (ggml_tensor* t : {x, pos, mask}) ggml_set_input(t);
    // The graph takes up to 4096 nodes and no gradients; for the default tiny model the per-layer
    // forward and the final norm fit well within that.
    ggml_cgraph* gf = ggml_new_graph_custom(c, 4096, false);
    ggml_tensor* cur = x;
    for (const zv::Qwen3Layer& layer : dec.layers) {
        // Each layer's output feeds the next, and the final RMS norm times output_norm matches
        // what reference_hidden returns.
        cur = zv::qwen3_layer_forward(c, cur, pos, mask, nullptr, nullptr, layer, dec.hparams, gf, nullptr, nullptr, 0)
                  .out;
    }
    ggml_tensor* out = ggml_mul(c, ggml_rms_norm(c, cur, dec.hparams.rms_eps), dec.output_norm);
    ggml_build_forward_expand(gf, out);
    ASSERT_TRUE(zv::compute_graph_with_inputs(gf, [&] {
        std::vector<float> both = a;
        both.insert(both.end(), b.begin(), b.end());
        ggml_backend_tensor_set(x, both.data(), 0, both.size() * sizeof(float));
        std::vector<int32_t> p(T);
        // Both sequences share positions 0..T-1, since each is scored as its own prompt from
        // position 0.
        for (int i = 0; i < T; ++i) p[i] = i;
        ggml_backend_tensor_set(pos, p.data(), 0, T * sizeof(int32_t));
        // m[j * T + i] is key i for query row j. It is set to -inf when i > j, making attention
        // causal; with T = 6, row 0 blocks keys 1 to 5 and row 5 blocks none.
        std::vector<float> m(T * T, 0.0f);
        for (int j = 0; j < T; ++j)
            for (int i = j + 1; i < T; ++i) m[j * T + i] = -INFINITY;
        ggml_backend_tensor_set(mask, m.data(), 0, m.size() * sizeof(float));
    }));
    std::vector<float> got;
    ASSERT_TRUE(zv::read_tensor_f32(out, &got));
    // The first T * E output floats belong to sequence a and the next T * E to sequence b, each
    // checked against its own reference.
    EXPECT_LT(max_abs_diff(got.data(), zv::test::reference_hidden(model->ref, a, T).data(), T * E), 2e-4f);
    EXPECT_LT(max_abs_diff(got.data() + T * E, zv::test::reference_hidden(model->ref, b, T).data(), T * E), 2e-4f);
}

TEST_F(DecoderNumerics, CacheBoundsAndBadInput) {
    ASSERT_NE(model, nullptr);
    const int E = model->ref.opt.n_embd;
    const std::vector<float> x = prompt(5, E);
    zv::Qwen3Decoder dec;
    ASSERT_TRUE(dec.load(*model->loader, 4));
    // One K cache per layer, each an F32 tensor of [head_dim 12, n_head_kv 2, max_seq 4].
    ASSERT_EQ(dec.k_cache.size(), 2u);
    EXPECT_EQ(dec.k_cache[0]->type, GGML_TYPE_F32);
    EXPECT_EQ(dec.k_cache[0]->ne[0], 12);
    EXPECT_EQ(dec.k_cache[0]->ne[1], 2);
    EXPECT_EQ(dec.k_cache[0]->ne[2], 4);

    // The capture collects every log line from here on, so the comparison at the end checks both
    // which refusals log and their order.
    zv::test::LogCapture log;
    std::vector<float> hidden = {1.0f};
    // A 5-position prefill over a 4-slot cache is refused before anything changes: n_past stays 0
    // and the output vector keeps its old contents.
    EXPECT_FALSE(dec.prefill(x, 5, &hidden));
    EXPECT_EQ(dec.n_past, 0);
    EXPECT_EQ(hidden, std::vector<float>{1.0f});
    ASSERT_TRUE(dec.prefill(x, 4, &hidden));  // ends exactly at max_seq
    EXPECT_EQ(dec.n_past, 4);
    // A full cache makes decode_one return an empty row and leaves n_past where it was.
    EXPECT_TRUE(dec.decode_one(x).empty());
    EXPECT_EQ(dec.n_past, 4);

    // 2 * E - 1 floats are one short of two rows, so the embeddings are refused as too small.
    EXPECT_FALSE(dec.run(std::vector<float>(E * 2 - 1), 2, &hidden));
    // reset puts n_past back to 0 before the negative-count call, and the check below shows that
    // the refused call leaves it at 0.
    dec.reset();
    EXPECT_FALSE(dec.run(x, -1, &hidden));
    EXPECT_EQ(dec.n_past, 0);
    EXPECT_TRUE(dec.logits_from_hidden(std::vector<float>(E - 1)).empty());
    EXPECT_EQ(log.text(),
              "Qwen3Decoder: sequence exceeds max_seq\n"
              "Qwen3Decoder: sequence exceeds max_seq\n"
              "Qwen3Decoder: embeds too small\n"
              "Qwen3Decoder: embeds too small\n");
}

// Models the decoder must refuse with one line at load, before any graph could assert.
TEST(DecoderLoad, RejectsBadModelsWithOneLine) {
    // Each case changes one thing about the tiny model or asks for a zero-size cache. Load must
    // then fail with exactly that one line, and the decoder must stay unusable.
    struct Case {
        const char* what;
        TinyDecoderOptions opt;
        int max_seq;
        const char* error;
    };
    // Starts from default options and applies one change, so each case differs from a valid model
    // in only that change.
    auto with = [](auto change) {
        TinyDecoderOptions o;
        change(o);
        return o;
    };
    // Shapes print in ggml order with all four dimensions, while the expected shape gives two. For
    // example, attn_q expects [n_embd 32, n_head * head_dim 48] and token_embd expects [n_embd 32,
    // n_vocab 64].
    const Case cases[] = {
        {"no cache", {}, 0, "Qwen3Decoder: bad hparams"},
        {"heads not a multiple", with([](TinyDecoderOptions& o) { o.n_head = 3; }), 8,
         "Qwen3Decoder: n_head 3 is not a multiple of n_head_kv 2"},
        {"odd head width", with([](TinyDecoderOptions& o) { o.head_dim = 7; }), 8, "Qwen3Decoder: head_dim 7 is odd"},
        {"missing k norm", with([](TinyDecoderOptions& o) { o.skip = "qwen3.blk.1.attn_k_norm.weight"; }), 8,
         "Qwen3Decoder: failed to load layer 1"},
        {"missing output norm", with([](TinyDecoderOptions& o) { o.skip = "qwen3.output_norm.weight"; }), 8,
         "Qwen3Decoder: missing qwen3.output_norm.weight"},
        {"missing table", with([](TinyDecoderOptions& o) { o.skip = "token_embd.weight"; }), 8,
         "Qwen3Decoder: missing token_embd.weight"},
        {"wide q", with([](TinyDecoderOptions& o) { o.widen = "qwen3.blk.1.attn_q.weight"; }), 8,
         "Qwen3Decoder: qwen3.blk.1.attn_q.weight has shape [33, 48, 1, 1], expected [32, 48]"},
        {"wide down", with([](TinyDecoderOptions& o) { o.widen = "qwen3.blk.0.ffn_down.weight"; }), 8,
         "Qwen3Decoder: qwen3.blk.0.ffn_down.weight has shape [49, 32, 1, 1], expected [48, 32]"},
        {"wide q norm", with([](TinyDecoderOptions& o) { o.widen = "qwen3.blk.0.attn_q_norm.weight"; }), 8,
         "Qwen3Decoder: qwen3.blk.0.attn_q_norm.weight has shape [13, 1, 1, 1], expected [12, 1]"},
        {"wide table", with([](TinyDecoderOptions& o) { o.widen = "token_embd.weight"; }), 8,
         "Qwen3Decoder: token_embd.weight has shape [33, 64, 1, 1], expected [32, 64]"},
        {"NaN epsilon", with([](TinyDecoderOptions& o) { o.rms_eps = NAN; }), 8,
         "Qwen3Decoder: zvr.text.rms_eps is nan, want a finite value of at least 0"},
        {"negative epsilon", with([](TinyDecoderOptions& o) { o.rms_eps = -1e-6f; }), 8,
         "Qwen3Decoder: zvr.text.rms_eps is -1e-06, want a finite value of at least 0"},
        {"infinite epsilon", with([](TinyDecoderOptions& o) { o.rms_eps = INFINITY; }), 8,
         "Qwen3Decoder: zvr.text.rms_eps is inf, want a finite value of at least 0"},
        {"rope base 0", with([](TinyDecoderOptions& o) { o.rope_theta = 0.0f; }), 8,
         "Qwen3Decoder: zvr.text.rope_theta is 0, want a finite value above 0"},
        {"NaN rope base", with([](TinyDecoderOptions& o) { o.rope_theta = NAN; }), 8,
         "Qwen3Decoder: zvr.text.rope_theta is nan, want a finite value above 0"},
    };
    for (const Case& c : cases) {
        auto m = make_model(c.opt);
        ASSERT_NE(m, nullptr) << c.what;
        zv::Qwen3Decoder dec;
        zv::test::LogCapture log;
        EXPECT_FALSE(dec.load(*m->loader, c.max_seq)) << c.what;
        EXPECT_EQ(log.text(), std::string(c.error) + "\n") << c.what;
        // a decoder that failed to load refuses to run
        std::vector<float> h;
        // 64 floats cover one position of the default width, so only the failed load can be the
        // reason for the refusal.
        EXPECT_FALSE(dec.prefill(std::vector<float>(64), 1, &h)) << c.what;
    }
}

TEST(DecoderLoad, LayerLookupByPrefix) {
    auto m = make_model();
    ASSERT_NE(m, nullptr);
    zv::Qwen3Layer layer;
    // A null output layer is refused, layer 1 resolves to the loader's own tensors under the qwen3
    // names, and both an unknown prefix and layer index 2 of a two-layer model fail.
    EXPECT_FALSE(zv::qwen3_load_layer(*m->loader, 0, nullptr));
    EXPECT_TRUE(zv::qwen3_load_layer(*m->loader, 1, &layer));
    EXPECT_EQ(layer.ffn_down, m->loader->tensor("qwen3.blk.1.ffn_down.weight"));
    EXPECT_FALSE(zv::qwen3_load_layer(*m->loader, "other", 0, &layer));
    EXPECT_FALSE(zv::qwen3_load_layer(*m->loader, 2, &layer));
}

// Weights stored as F16 or Q8_0: the activations are rounded to the weight's dot type too.
TEST(DecoderTypes, StoredWeightTypesMatchReference) {
    // Q8_0 gets a much looser tolerance than F16 because its 8-bit blocks lose far more precision.
    const struct {
        ggml_type type;
        float tolerance;
    } cases[] = {{GGML_TYPE_F16, 5e-3f}, {GGML_TYPE_Q8_0, 1e-1f}};
    for (const auto& c : cases) {
        TinyDecoderOptions opt;
        opt.type = c.type;
        opt.head_dim = 16;  // Q8_0 rows come in blocks of 32
        // n_ff 64 and n_embd 32 are also multiples of 32, so every weight row splits into whole
        // Q8_0 blocks.
        opt.n_ff = 64;
        auto m = make_model(opt);
        ASSERT_NE(m, nullptr);
        zv::Qwen3Decoder dec;
        ASSERT_TRUE(dec.load(*m->loader, 8));
        const std::vector<float> x = prompt(6, opt.n_embd);
        std::vector<float> hidden;
        ASSERT_TRUE(dec.prefill(x, 6, &hidden));
        EXPECT_LT(max_abs_diff(hidden, zv::test::reference_hidden(m->ref, x, 6)), c.tolerance)
            << ggml_type_name(c.type);
        const std::vector<float> logits = dec.logits_from_hidden({hidden.end() - opt.n_embd, hidden.end()});
        // The reference logits use the decoder's own last hidden row (row 5 of 6), so this check
        // measures only the output projection's rounding.
        EXPECT_LT(max_abs_diff(logits, zv::test::reference_logits(m->ref, &hidden[5 * opt.n_embd])), c.tolerance)
            << ggml_type_name(c.type);
    }
}

// The graph grows with the model: a deep decoder must not overflow it.
TEST(DecoderDepth, ManyLayersFitOneGraph) {
    // 130 layers make a graph whose node count grows with depth, while tiny widths keep the test
    // fast. The heads meet the load checks: 2 is a multiple of 1, and head_dim 4 is even.
    TinyDecoderOptions opt;
    opt.n_layer = 130;
    opt.n_embd = 8;
    opt.n_ff = 8;
    opt.n_head = 2;
    opt.n_head_kv = 1;
    opt.head_dim = 4;
    opt.n_vocab = 16;
    auto m = make_model(opt);
    ASSERT_NE(m, nullptr);
    zv::Qwen3Decoder dec;
    ASSERT_TRUE(dec.load(*m->loader, 4));
    const std::vector<float> x = prompt(3, opt.n_embd);
    std::vector<float> hidden;
    ASSERT_TRUE(dec.prefill(x, 3, &hidden));
    // The tolerance is looser than in the shallow tests because rounding error builds up over 130
    // layers.
    EXPECT_LT(max_abs_diff(hidden, zv::test::reference_hidden(m->ref, x, 3)), 1e-3f);
}

}  // namespace
