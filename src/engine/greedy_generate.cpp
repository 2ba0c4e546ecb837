/*
 * Runs greedy decoding. The prompt embeddings are prefilled, and the last prompt position's hidden
 * row gives the first logits. Then the highest-scoring id is picked, embedded and passed through
 * one decode step, over and over. It stops at the end id, at max_new ids, or at the first failed
 * embed, decode or logits step, and returns the ids chosen so far.
 */
#include "zv/greedy_generate.h"

#include <algorithm>

#include "zv/embeddings.h"
#include "zv/log.h"

namespace zv {

namespace {

// Strict greater-than: the lowest id wins among equal maxima, and a NaN never
// replaces an earlier value.
int arg_max(const std::vector<float>& logits) {
    int best = 0;
    for (int i = 1; i < static_cast<int>(logits.size()); ++i) {
        if (logits[i] > logits[best]) best = i;
    }
    return best;
}

}  // namespace

std::vector<int> greedy_generate(Qwen3Decoder& dec, ModelLoader& loader, const std::vector<float>& embeds, int seq,
                                 int max_new, int eos_id, const std::function<void(int)>& on_token) {
    const int H = dec.hparams.n_embd;
    if (max_new <= 0 || seq <= 0 || H <= 0) {
        log(ZV_LOG_ERROR, "greedy_generate: bad args (H=%d seq=%d max_new=%d)", H, seq, max_new);
        return {};
    }

    std::vector<float> hidden;
    if (!dec.prefill(embeds, seq, &hidden)) {
        log(ZV_LOG_ERROR, "greedy_generate: prefill failed");
        return {};
    }
    // prefill must return seq rows of H floats. A shorter vector would put hidden.end() - H before
    // its start.
    if (static_cast<int64_t>(hidden.size()) < static_cast<int64_t>(seq) * H) {
        log(ZV_LOG_ERROR, "greedy_generate: short prefill hidden");
        return {};
    }
    // Only the last prompt position predicts the first new id.
    const std::vector<float> last(hidden.end() - H, hidden.end());
    std::vector<float> logits = dec.logits_from_hidden(last);
    if (logits.empty()) {
        log(ZV_LOG_ERROR, "greedy_generate: logits failed");
        return {};
    }

    std::vector<int> ids;
    ids.reserve(static_cast<size_t>(std::min(max_new, 4096)));  // the end id usually comes long before a huge limit
    for (;;) {
        const int best = arg_max(logits);
        ids.push_back(best);
        // The end id is pushed before the break, so it appears in the result but is never passed
        // to on_token.
        if (best == eos_id) break;
        if (on_token) on_token(best);
        // The limit is checked after the callback. With max_new 1, one id is returned and no
        // decode step runs.
        if (static_cast<int>(ids.size()) >= max_new) break;

        const std::vector<float> embed = embed_token(loader, best, H);
        if (embed.empty()) {
            log(ZV_LOG_ERROR, "greedy_generate: embed failed @%d", best);
            // A failed step ends generation without an error return. Every id chosen so far, each
            // already reported to on_token, is still returned.
            break;
        }
        const std::vector<float> row = dec.decode_one(embed);
        if (static_cast<int>(row.size()) < H) {
            log(ZV_LOG_ERROR, "greedy_generate: decode_one failed");
            break;
        }
        logits = dec.logits_from_hidden(row);
        if (logits.empty()) {
            log(ZV_LOG_ERROR, "greedy_generate: logits failed");
            break;
        }
    }
    return ids;
}

}  // namespace zv
