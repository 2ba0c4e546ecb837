/*
 * Reference BPE: starts from one symbol per byte, mapped through byte_to_unicode, and repeatedly
 * merges the adjacent pair with the lowest merge_ranks rank until no pair has a rank.
 */
#include "bpe_reference.h"

#include <climits>
#include <cstddef>

namespace zv::test {

std::vector<std::string> plain_bpe(const Tokenizer& tok, const std::string& pretoken) {
    std::vector<std::string> symbols;
    for (const unsigned char c : pretoken) symbols.push_back(tok.byte_to_unicode[c]);
    for (;;) {
        int best = INT_MAX;
        size_t at = 0;
        for (size_t i = 0; i + 1 < symbols.size(); ++i) {
            const auto it = tok.merge_ranks.find({symbols[i], symbols[i + 1]});
            // The strict < keeps the leftmost of equal ranks.
            if (it != tok.merge_ranks.end() && it->second < best) {
                best = it->second;
                at = i;
            }
        }
        if (best == INT_MAX) return symbols;
        symbols[at] += symbols[at + 1];
        symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(at) + 1);
    }
}

}  // namespace zv::test
