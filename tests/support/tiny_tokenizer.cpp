/*
 * Builds the tiny byte-level BPE vocabulary and writes it into a GgufBuilder. Ids are handed out
 * by position in one pass: first the 256 byte characters, then the results of the WORDS merges,
 * then the caller's extra tokens. After those come control fillers up to TINY_ENDOFTEXT_ID, the
 * six specials, and more fillers up to TINY_VOCAB_SIZE. The types vector is pushed alongside
 * tokens at every step, so the two always have the same length.
 */
#include "tiny_tokenizer.h"

#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "zv/tokenizer.h"

namespace zv::test {

namespace {

// Words of the chat template and of transcripts. Each becomes a chain of
// merges, one character at a time, so that BPE rebuilds the whole word.
const char* const WORDS[] = {
    " assistant", " helpful", " are", " a",        " the", " and", " to",  " of", " is",   " it",    " in", " we",
    " you",       "system",   "user", "assistant", "You",  "][",   "\n\n", " [",  "Hello", " world", "ing", "ed",
};

// The order must match the TINY_*_ID constants: the first special lands on id 376 and the rest
// follow one by one.
const char* const SPECIALS[] = {"<|endoftext|>",   "<|im_start|>",  "<|im_end|>",
                                "<|audio_start|>", "<|audio_pad|>", "<|audio_end|>"};

}  // namespace

int add_tiny_tokenizer(GgufBuilder& builder, const std::vector<std::string>& extra_tokens) {
    const Tokenizer alphabet;  // only for the byte-to-character table
    std::vector<std::string> tokens;
    std::vector<int32_t> types;
    for (int b = 0; b < 256; ++b) {
        tokens.push_back(alphabet.byte_to_unicode[b]);
        types.push_back(TINY_TYPE_NORMAL);
    }

    std::vector<std::string> merges;
    // Seeded with the single-byte tokens, so a merge result that already exists is never added a
    // second time.
    std::set<std::string> known(tokens.begin(), tokens.end());
    for (const char* word : WORDS) {
        const std::string w(word);
        std::string left = alphabet.byte_to_unicode[static_cast<unsigned char>(w[0])];
        for (size_t i = 1; i < w.size(); ++i) {
            const std::string right = alphabet.byte_to_unicode[static_cast<unsigned char>(w[i])];
            // A prefix already made by an earlier word adds no merge but still grows. After "
            // the", the word " to" adds only the merge of " t" with "o".
            if (known.insert(left + right).second) {
                merges.push_back(left + " " + right);
                tokens.push_back(left + right);
                types.push_back(TINY_TYPE_NORMAL);
            }
            left += right;
        }
    }
    const int first_extra = static_cast<int>(tokens.size());
    for (const std::string& text : extra_tokens) {
        std::string token;
        // Each byte maps through the same table as the byte tokens. The text is not checked
        // against known, so an extra token equal to an existing one gets a second id.
        for (unsigned char c : text) token += alphabet.byte_to_unicode[c];
        tokens.push_back(token);
        types.push_back(TINY_TYPE_NORMAL);
    }
    // Byte, merge and extra tokens together must fit below id 376, or the specials would move off
    // their fixed ids.
    if (tokens.size() > static_cast<size_t>(TINY_ENDOFTEXT_ID)) throw std::logic_error("tiny vocabulary overflows");
    // Fillers are named by their own id, so every filler text is distinct.
    while (tokens.size() < static_cast<size_t>(TINY_ENDOFTEXT_ID)) {
        tokens.push_back("<|reserved_" + std::to_string(tokens.size()) + "|>");
        types.push_back(TINY_TYPE_CONTROL);
    }

    std::vector<int32_t> special_ids;
    std::vector<std::string> special_texts;
    for (const char* s : SPECIALS) {
        special_ids.push_back(static_cast<int32_t>(tokens.size()));
        special_texts.push_back(s);
        tokens.push_back(s);
        types.push_back(TINY_TYPE_CONTROL);
    }
    while (tokens.size() < static_cast<size_t>(TINY_VOCAB_SIZE)) {
        tokens.push_back("<|reserved_" + std::to_string(tokens.size()) + "|>");
        types.push_back(TINY_TYPE_CONTROL);
    }

    std::vector<int32_t> digits;
    // The digit ids equal their ASCII codes because byte b has id b.
    for (int d = 0; d < 10; ++d) digits.push_back('0' + d);

    builder.set_arr_str("tokenizer.tokens", tokens)
        .set_arr_i32("tokenizer.token_type", types)
        .set_arr_str("tokenizer.merges", merges)
        .set_arr_i32("tokenizer.special_tokens_ids", special_ids)
        .set_arr_str("tokenizer.special_tokens_text", special_texts)
        .set_i32("tokenizer.eos_id", TINY_IM_END_ID)
        .set_i32("tokenizer.pad_id", TINY_ENDOFTEXT_ID)
        .set_i32("zvr.audio_token_id", TINY_AUDIO_PAD_ID)
        .set_i32("zvr.eos_token_id", TINY_IM_END_ID)
        .set_i32("zvr.pad_token_id", TINY_ENDOFTEXT_ID)
        .set_arr_i32("zvr.digit_token_ids", digits);
    return first_extra;
}

}  // namespace zv::test
