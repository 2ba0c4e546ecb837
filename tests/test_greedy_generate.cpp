/*
 * Checks `greedy_generate` against a slow reference that recomputes the whole sequence at every
 * step. The `Greedy` suite loads one tiny decoder model and shares it across all of its tests. The
 * tests cover the order of choosing, callback and decoding, the single log line written for each
 * failure, and how ties between equal logits are broken. Each case builds a fresh `Qwen3Decoder`
 * on the shared loader, because decoding changes the decoder's cache state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gguf_builder.h"
#include "log_capture.h"
#include "tiny_decoder.h"
#include "zv/greedy_generate.h"
#include "zv/model_loader.h"
#include "zv/qwen3_decoder.h"

namespace {

using zv::test::TinyDecoder;
using zv::test::TinyDecoderOptions;

// Prompt length in positions. Decoders in the callback test get room for `SEQ + N + 16` positions,
// enough for the prompt, every generated id and some spare.
constexpr int SEQ = 4;

using Model = zv::test::LoadedTinyDecoder;

// May return null; every caller asserts on it before use.
std::unique_ptr<Model> make_model(const TinyDecoderOptions& opt = {}) { return zv::test::load_tiny_decoder(opt); }

// The fixed seed 123 gives every test the same prompt of `SEQ` rows, each `n_embd` floats wide.
std::vector<float> prompt(int n_embd) { return zv::test::random_values(SEQ * n_embd, 123); }

// Greedy decoding by recomputing the plain-loop reference over the whole sequence each step.
std::vector<int> reference_greedy(const TinyDecoder& m, std::vector<float> embeds, int max_new) {
    const int E = m.opt.n_embd;
    std::vector<int> ids;
    for (;;) {
        // The position count is taken from the current embedding length, so it grows by one each
        // time an id is appended.
        const int n = static_cast<int>(embeds.size()) / E;
        const std::vector<float> hidden = zv::test::reference_hidden(m, embeds, n);
        const std::vector<float> logits = zv::test::reference_logits(m, &hidden[(n - 1) * E]);
        // `std::max_element` returns the first of equal maxima, so ties go to the lowest id, which
        // is what `LowestIdWinsAmongEqualMaxima` expects of the real decoder.
        ids.push_back(static_cast<int>(std::max_element(logits.begin(), logits.end()) - logits.begin()));
        // The function returns before embedding the last id, so the final id never becomes an
        // input position.
        if (static_cast<int>(ids.size()) == max_new) return ids;
        // The chosen id's embedding row becomes the input of the next position.
        const std::vector<float> e = m.embedding(ids.back());
        embeds.insert(embeds.end(), e.begin(), e.end());
    }
}

class Greedy : public ::testing::Test {
protected:
    // `release` hands ownership to the static raw pointer, which `TearDownTestSuite` deletes after
    // the last test in the suite.
    static void SetUpTestSuite() { model = make_model().release(); }
    static void TearDownTestSuite() { delete model; }
    static Model* model;
};
Model* Greedy::model = nullptr;

// The callback sees each id before the decoder has moved on: at the i-th call the decoder
// holds the prompt and i generated positions, so choose, append, end test, callback and
// limit all come before embed and decode.
TEST_F(Greedy, StepOrderSeenByARecordingCallback) {
    ASSERT_NE(model, nullptr);
    const int E = model->ref.opt.n_embd, N = 8;
    const std::vector<float> x = prompt(E);
    const std::vector<int> want = reference_greedy(model->ref, x, N);

    // the first id that did not occur before it, to end on
    int k = 1;
    while (k < N && std::count(want.begin(), want.begin() + k, want[k]) > 0) ++k;
    ASSERT_LT(k, N);

    struct Case {
        const char* what;
        int max_new, eos;
        size_t n_ids, n_calls;
    };
    // When the end id is chosen it is still returned, but the callback is not called for it.
    // Ending at step k therefore yields k+1 ids and k calls, and ending on the first id yields 1
    // id and 0 calls.
    const Case cases[] = {
        {"limit", N, -1, N, N},
        {"one id", 1, -1, 1, 1},
        {"end id first", N, want[0], 1, 0},
        {"end id at step k", N, want[k], static_cast<size_t>(k) + 1, static_cast<size_t>(k)},
    };
    for (const Case& c : cases) {
        zv::Qwen3Decoder dec;
        ASSERT_TRUE(dec.load(*model->loader, SEQ + N + 16));
        std::vector<std::pair<int, int>> calls;  // id, positions in the cache at that moment
        const std::vector<int> ids = zv::greedy_generate(dec, *model->loader, x, SEQ, c.max_new, c.eos,
                                                         [&](int id) { calls.emplace_back(id, dec.n_past); });
        ASSERT_EQ(ids.size(), c.n_ids) << c.what;
        EXPECT_TRUE(std::equal(ids.begin(), ids.end(), want.begin())) << c.what;
        ASSERT_EQ(calls.size(), c.n_calls) << c.what;
        for (size_t i = 0; i < calls.size(); ++i) {
            // Call i must see id i with `SEQ + i` cached positions: the prefill is done and
            // exactly i decode passes have run.
            EXPECT_EQ(calls[i], std::make_pair(ids[i], SEQ + static_cast<int>(i))) << c.what << " call " << i;
        }
        // no decode pass after the last id
        EXPECT_EQ(dec.n_past, SEQ + static_cast<int>(ids.size()) - 1) << c.what;

        // A second run with an empty callback must produce the same ids, so the result does not
        // depend on having a callback.
        zv::Qwen3Decoder quiet;
        ASSERT_TRUE(quiet.load(*model->loader, SEQ + N + 16));
        EXPECT_EQ(zv::greedy_generate(quiet, *model->loader, x, SEQ, c.max_new, c.eos, {}), ids) << c.what;
    }
}

TEST_F(Greedy, FailuresLogOneLineEach) {
    ASSERT_NE(model, nullptr);
    const int E = model->ref.opt.n_embd;
    const std::vector<float> x = prompt(E);
    struct Case {
        const char* what;
        int max_seq, seq, max_new;
        size_t n_ids;
        const char* log;
    };
    // For the short-cache case, `max_seq` is 8. The prompt fills 4 positions and four decode
    // passes fill 5 to 8, so ids 1 to 5 come back. The decode pass after id 5 would need a ninth
    // position and fails, but the ids gathered so far are still returned.
    const Case cases[] = {
        {"no room asked for", 32, SEQ, 0, 0, "greedy_generate: bad args (H=32 seq=4 max_new=0)\n"},
        {"no prompt", 32, 0, 4, 0, "greedy_generate: bad args (H=32 seq=0 max_new=4)\n"},
        {"prompt longer than its embeddings", 32, SEQ + 1, 4, 0,
         "Qwen3Decoder: embeds too small\ngreedy_generate: prefill failed\n"},
        {"prompt longer than the cache", SEQ - 1, SEQ, 4, 0,
         "Qwen3Decoder: sequence exceeds max_seq\ngreedy_generate: prefill failed\n"},
        {"cache one position short", SEQ + 6 - 2, SEQ, 6, 5,
         "Qwen3Decoder: sequence exceeds max_seq\ngreedy_generate: decode_one failed\n"},
    };
    for (const Case& c : cases) {
        zv::Qwen3Decoder dec;
        ASSERT_TRUE(dec.load(*model->loader, c.max_seq));
        // A marker value: the bad-argument cases must return before touching the decoder, which
        // the check below relies on.
        dec.n_past = 2;
        zv::test::LogCapture log;
        EXPECT_EQ(zv::greedy_generate(dec, *model->loader, x, c.seq, c.max_new, -1, {}).size(), c.n_ids) << c.what;
        EXPECT_EQ(log.text(), c.log) << c.what;
        // Only the bad-argument cases are checked for an untouched decoder; the prefill and decode
        // failures change `n_past`.
        if (c.max_new == 0 || c.seq == 0) {
            EXPECT_EQ(dec.n_past, 2) << "decoder untouched: " << c.what;
        }
    }
}

// Equal logits: the lowest id wins. Rows 3 and 7 of the table are the last hidden state
// itself (so their logits are the largest), every other row is zero.
TEST(GreedyArgMax, LowestIdWinsAmongEqualMaxima) {
    auto probe = make_model();
    ASSERT_NE(probe, nullptr);
    const TinyDecoderOptions& o = probe->ref.opt;
    const std::vector<float> x = prompt(o.n_embd);
    const std::vector<float> h = zv::test::reference_hidden(probe->ref, x, SEQ);
    const std::vector<float> last(h.end() - o.n_embd, h.end());

    struct Case {
        std::vector<int> rows_like_h;
        int want;
    };
    // With rows 7 and 3 both equal to the hidden state, the lower id 3 wins. With no such rows,
    // every logit is zero and id 0 wins. With only row 5, id 5 wins.
    const Case cases[] = {{{7, 3}, 3}, {{}, 0}, {{5}, 5}};
    for (const Case& c : cases) {
        TinyDecoderOptions opt = o;
        // Every table row starts at zero, so only the rows listed in the case can give a nonzero
        // logit.
        opt.token_embd.assign(static_cast<size_t>(o.n_vocab) * o.n_embd, 0.0f);
        for (int r : c.rows_like_h) std::copy(last.begin(), last.end(), opt.token_embd.begin() + r * o.n_embd);
        auto m = make_model(opt);
        ASSERT_NE(m, nullptr);
        zv::Qwen3Decoder dec;
        // Eight positions cover the 4-position prompt. With `max_new` of 1, generation stops after
        // the first id, with no decode pass.
        ASSERT_TRUE(dec.load(*m->loader, 8));
        EXPECT_EQ(zv::greedy_generate(dec, *m->loader, x, SEQ, 1, -1, {}), std::vector<int>{c.want});
    }
}

}  // namespace
