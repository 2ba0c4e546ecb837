/*
 * Tests the byte-level BPE tokenizer: its byte-to-text alphabet, loading tokens, merges, token
 * types and specials from GGUF files, the merge loop, pre-tokenizing, and encode and decode. Each
 * vocabulary is built with GgufBuilder, written to a temp file and loaded, so the loader's key
 * handling is exercised too. The merge loop is checked against the plain_bpe reference on random
 * and periodic words, and random byte strings check that pre-token pieces rebuild the input and
 * that encode then decode loses nothing. A last test loads the tiny chat vocabulary through
 * ModelLoader and checks the ids its config derives.
 */
#include "zv/tokenizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "bpe_reference.h"
#include "gguf_builder.h"
#include "log_capture.h"
#include "tiny_tokenizer.h"
#include "zv/log.h"
#include "zv/model_loader.h"

namespace {

using zv::Tokenizer;
using zv::test::GgufBuilder;

using zv::test::LogCapture;
using zv::test::plain_bpe;

// Writes the builder's keys to a fresh file and loads a tokenizer from it.
bool load(GgufBuilder& b, Tokenizer& tok) {
    // Every call writes the same temp file, so each load replaces what an earlier one wrote on
    // disk.
    const std::string path = zv::test::temp_path("tok.gguf");
    return b.write(path) && tok.load_from_file(path);
}

Tokenizer load_vocab(const std::vector<std::string>& tokens, const std::vector<std::string>& merges,
                     const std::vector<std::string>& special_texts = {}, const std::vector<int32_t>& special_ids = {}) {
    // Only non-empty lists are written, so an empty argument leaves the key absent rather than
    // empty; a failed load is reported, yet the tokenizer is still returned.
    GgufBuilder b;
    b.set_arr_str("tokenizer.tokens", tokens);
    if (!merges.empty()) b.set_arr_str("tokenizer.merges", merges);
    if (!special_texts.empty()) b.set_arr_str("tokenizer.special_tokens_text", special_texts);
    if (!special_ids.empty()) b.set_arr_i32("tokenizer.special_tokens_ids", special_ids);
    Tokenizer tok;
    EXPECT_TRUE(load(b, tok));
    return tok;
}

// Every byte as a token (id = byte value), plus extra tokens from id 256.
std::vector<std::string> byte_tokens(const std::vector<std::string>& extra = {}) {
    // A default-constructed tokenizer already holds the 256-entry alphabet, so copying it in order
    // makes each byte's token id equal its value.
    const Tokenizer alphabet;
    std::vector<std::string> tokens(alphabet.byte_to_unicode.begin(), alphabet.byte_to_unicode.end());
    tokens.insert(tokens.end(), extra.begin(), extra.end());
    return tokens;
}

std::vector<std::string> bpe_symbols(const Tokenizer& tok, const std::string& pretoken) {
    std::vector<int> ids;
    // A return of 0 means every symbol had a token; symbols come back as token texts so results
    // can be compared as strings.
    EXPECT_EQ(tok.bpe_pretoken_to_ids(pretoken, ids), 0);
    std::vector<std::string> out;
    for (int id : ids) out.push_back(tok.token(id));
    return out;
}

std::string random_bytes(std::mt19937& rng, size_t n) {
    // Biased towards the bytes that steer the scanner: ASCII classes, UTF-8 lead
    // and continuation bytes, apostrophes and line breaks.
    static const unsigned char interesting[] = {' ',  '\n', '\r', '\t', '\'', 'a',  'Z',  '5',  '!',  0x00, 0x80,
                                                0xA0, 0xBF, 0xC0, 0xC3, 0xE3, 0xE2, 0xF0, 0xF4, 0xFF, 0x8A};
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t r = rng();
        // The low bit picks between the list and a uniform byte, and the bits from 8 up choose the
        // entry, so about half the bytes come from the list.
        s += static_cast<char>(r % 2 ? interesting[(r >> 8) % sizeof(interesting)] : (r >> 8) & 0xFF);
    }
    return s;
}

TEST(Tokenizer, ByteAlphabetIsGpt2sTable) {
    const Tokenizer tok;
    const std::pair<int, std::string> cases[] = {
        {0x41, "A"},        {0x21, "!"},        {0x7E, "~"},        {0x00, "\xC4\x80"},
        {0x09, "\xC4\x89"}, {0x0A, "\xC4\x8A"}, {0x0D, "\xC4\x8D"}, {0x20, "\xC4\xA0"},
        {0x7F, "\xC4\xA1"}, {0x80, "\xC4\xA2"}, {0xA0, "\xC5\x82"}, {0xA1, "\xC2\xA1"},
        {0xAC, "\xC2\xAC"}, {0xAD, "\xC5\x83"}, {0xAE, "\xC2\xAE"}, {0xFF, "\xC3\xBF"},
    };
    // Each byte maps to a distinct text, and unicode_to_byte takes every one back; with nothing
    // loaded, bos, eos and pad stay -1.
    for (const auto& c : cases) EXPECT_EQ(tok.byte_to_unicode[c.first], c.second) << "byte " << c.first;
    ASSERT_EQ(tok.unicode_to_byte.size(), 256u);
    for (int b = 0; b < 256; ++b) EXPECT_EQ(tok.unicode_to_byte.at(tok.byte_to_unicode[b]), b);
    EXPECT_EQ(tok.bos_id, -1);
    EXPECT_EQ(tok.eos_id, -1);
    EXPECT_EQ(tok.pad_id, -1);
}

TEST(Tokenizer, MergesLowestRankLeftmostOneAtATime) {
    struct Case {
        std::vector<std::string> merges;
        std::string pretoken;
        std::vector<std::string> symbols;
    };
    // With only "a a", "aaa" merges its leftmost pair and keeps the last a; "a a" must apply
    // before "aa aa" can; "b c", listed first, wins over the earlier pair "a b"; no merges leaves
    // single characters; an empty pretoken gives no symbols.
    const Case cases[] = {
        {{"a a"}, "aaa", {"aa", "a"}},
        {{"a a", "aa aa"}, "aaaa", {"aaaa"}},
        {{"b c", "a b"}, "abc", {"a", "bc"}},
        {{"a b", "b c"}, "abc", {"ab", "c"}},
        {{}, "abc", {"a", "b", "c"}},
        {{"a a"}, "", {}},
        // A space becomes U+0120 before merging.
        {{"\xC4\xA0 a"},
         " a",
         {"\xC4\xA0"
          "a"}},
    };
    for (const Case& c : cases) {
        const Tokenizer tok = load_vocab(byte_tokens({"aa", "aaaa", "bc", "ab",
                                                      "\xC4\xA0"
                                                      "a"}),
                                         c.merges);
        EXPECT_EQ(bpe_symbols(tok, c.pretoken), c.symbols) << c.pretoken;
    }
}

// A random merge list over the letters a, b and c: each line joins two symbols
// known so far (letters or earlier results), so chains, overlaps and repeated
// pairs all occur. Every result is a token, so no final symbol is lost.
Tokenizer random_merge_vocab(std::mt19937& rng) {
    std::vector<std::string> known = {"a", "b", "c"};
    std::vector<std::string> merges, extra;
    // Between 1 and 40 merge lines; a repeated result is added to the vocabulary only once.
    const size_t lines = 1 + rng() % 40;
    for (size_t i = 0; i < lines; ++i) {
        // Lean towards recent symbols so that long chains form.
        const auto pick = [&] { return known[known.size() - 1 - rng() % std::min<size_t>(known.size(), 6)]; };
        const std::string left = pick(), right = pick();
        merges.push_back(left + " " + right);
        if (std::find(known.begin(), known.end(), left + right) == known.end()) {
            known.push_back(left + right);
            extra.push_back(left + right);
        }
    }
    return load_vocab(byte_tokens(extra), merges);
}

TEST(Tokenizer, MergeLoopChoosesAsThePlainRuleDoes) {
    // A fixed seed keeps the 60 vocabularies and their words the same on every run, so a failing
    // word can be reproduced.
    std::mt19937 rng(4242);
    const std::string periods[] = {"a", "ab", "aab", "abc", "abcab", "aaabb"};
    for (int vocab = 0; vocab < 60; ++vocab) {
        const Tokenizer tok = random_merge_vocab(rng);
        std::vector<std::string> words;
        for (int i = 0; i < 20; ++i) {
            // Random words of 0 to 119 letters from a, b and c.
            std::string w(rng() % 120, 'a');
            for (char& c : w) c = static_cast<char>('a' + rng() % 3);
            words.push_back(w);
        }
        // Long periodic words, where equal pairs overlap and one merge changes its neighbours.
        for (const std::string& period : periods) {
            std::string w;
            while (w.size() < 300 + rng() % 300) w += period;
            words.push_back(w);
        }
        // The loader's merge loop must give the same symbols as the plain reference rule for every
        // word.
        for (const std::string& w : words) ASSERT_EQ(bpe_symbols(tok, w), plain_bpe(tok, w)) << w;
    }
}

TEST(Tokenizer, MergeLoopOnDoublingMerges) {
    // a a, aa aa, aaaa aaaa, ...: a long run merges level by level, and a run
    // of odd length keeps its leftover on the right of every level.
    std::vector<std::string> merges, extra;
    // s doubles from 1 to 256, so nine merges build tokens from "aa" up to 512 a's.
    for (std::string s = "a"; s.size() < 512; s += s) {
        merges.push_back(s + " " + s);
        extra.push_back(s + s);
    }
    const Tokenizer tok = load_vocab(byte_tokens(extra), merges);
    for (const size_t n : {2u, 3u, 7u, 512u, 513u, 1000u, 1023u}) {
        const std::string w(n, 'a');
        EXPECT_EQ(bpe_symbols(tok, w), plain_bpe(tok, w)) << n;
    }
    const std::string a256(256, 'a'), a512(512, 'a');
    // 1280 = 512 + 512 + 256: two top-level tokens, and the 256 left over on the right has no
    // partner to merge with.
    EXPECT_EQ(bpe_symbols(tok, std::string(1280, 'a')), (std::vector<std::string>{a512, a512, a256}));
}

TEST(Tokenizer, MergeRanksCountEveryLineAndKeepTheFirst) {
    // Lines without a space take up a rank but add no pair; a line splits at its first space; a
    // repeated pair keeps its first rank. The seven pairs are a b, x with y z, c d, e f, f g, g h,
    // and x with an empty string.
    const Tokenizer tok = load_vocab({"a"}, {"ab", "a b", "x y z", "c d", "e f", "f g", "g h", "c d", "x "});
    EXPECT_EQ(tok.merge_ranks.at({"a", "b"}), 1);  // line 0 has no space but still counts
    EXPECT_EQ(tok.merge_ranks.at({"c", "d"}), 3);  // lines 3 and 7: the first wins
    EXPECT_EQ(tok.merge_ranks.at({"x", "y z"}), 2);
    EXPECT_EQ(tok.merge_ranks.at({"x", ""}), 8);
    EXPECT_EQ(tok.merge_ranks.size(), 7u);
}

TEST(Tokenizer, LoadReportsDistinctMergesAndPairedSpecials) {
    LogCapture cap;
    GgufBuilder b;
    std::vector<std::string> merges = {"a b", "nospace", "c d", "a b"};
    // The 12 lines give 10 merges: the line without a space and the repeated "a b" are not
    // counted.
    for (int i = 0; i < 8; ++i) merges.push_back("m" + std::to_string(i) + " n");
    b.set_arr_str("tokenizer.tokens", {"a", "b", "<s>", "</s>"})
        .set_arr_str("tokenizer.merges", merges)
        .set_arr_i32("tokenizer.special_tokens_ids", {2, 3, 1})
        .set_arr_str("tokenizer.special_tokens_text", {"<s>", "</s>"})
        .set_i32("tokenizer.bos_id", 2)
        .set_u32("tokenizer.eos_id", 3);
    Tokenizer tok;
    ASSERT_TRUE(load(b, tok));
    // Three ids but two texts, so two specials are paired, and index 0 holds "</s>" with id 3
    // though it was listed second. bos is set from an i32 key and eos from a u32 key, and both are
    // read.
    EXPECT_EQ(tok.specials.size(), 2u);
    EXPECT_EQ(tok.specials[0], std::make_pair(std::string("</s>"), 3));
    EXPECT_EQ(tok.bos_id, 2);
    EXPECT_EQ(tok.eos_id, 3);
    EXPECT_EQ(tok.pad_id, -1);
    ASSERT_FALSE(cap.entries.empty());
    // After loading, one info line counts tokens, distinct merges and paired specials.
    EXPECT_EQ(cap.entries.back().first, zv::ZV_LOG_INFO);
    EXPECT_EQ(cap.entries.back().second, "Tokenizer: loaded 4 tokens, 10 merges, 2 special");
}

TEST(Tokenizer, LoadFailsWithoutTokens) {
    struct Case {
        const char* name;
        void (*fill)(GgufBuilder&);
    };
    // The key is absent, empty, of the wrong element type, or not an array; every case fails with
    // the same error.
    const Case cases[] = {
        {"missing", [](GgufBuilder& b) { b.set_arr_str("tokenizer.merges", {"a b"}); }},
        {"empty", [](GgufBuilder& b) { b.set_arr_str("tokenizer.tokens", {}); }},
        {"not strings",
         [](GgufBuilder& b) {
             b.set_arr_i32("tokenizer.tokens", {1, 2});
         }},
        {"not an array", [](GgufBuilder& b) { b.set_str("tokenizer.tokens", "a"); }},
    };
    for (const Case& c : cases) {
        LogCapture cap;
        GgufBuilder b;
        c.fill(b);
        Tokenizer tok;
        EXPECT_FALSE(load(b, tok)) << c.name;
        ASSERT_FALSE(cap.entries.empty()) << c.name;  // the model loader's own line comes first
        EXPECT_EQ(cap.entries.back(),
                  std::make_pair(zv::ZV_LOG_ERROR, std::string("Tokenizer: tokenizer.tokens missing/empty")));
        // After a failed load the tokenizer stays empty, and encode and decode give empty results
        // instead of failing.
        EXPECT_TRUE(tok.id_to_token.empty());
        EXPECT_TRUE(tok.encode("hello <|x|>").empty());
        EXPECT_EQ(tok.decode({0, 1, -1}), "");
    }
    Tokenizer tok;
    // A file that does not exist also fails.
    EXPECT_FALSE(tok.load_from_file(zv::test::temp_path("absent.gguf")));
}

TEST(Tokenizer, TokenTypesFollowTheVocabularySize) {
    struct Case {
        std::vector<int32_t> types;
        std::vector<int> expected;
    };
    // token_types is padded with 0 or cut to the vocabulary size, so in each case it has one entry
    // per token.
    const Case cases[] = {
        {{}, {0, 0, 0}},
        {{3}, {3, 0, 0}},
        {{1, 2, 3, 4, 5}, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        GgufBuilder b;
        b.set_arr_str("tokenizer.tokens", {"a", "b", "c"});
        if (!c.types.empty()) b.set_arr_i32("tokenizer.token_type", c.types);
        Tokenizer tok;
        ASSERT_TRUE(load(b, tok));
        EXPECT_EQ(tok.token_types, c.expected);
    }
}

TEST(Tokenizer, LookupsAndDuplicateTexts) {
    // "x" sits at ids 5 and 9 and lookup returns 9, the later one; the empty text at id 2 is never
    // found.
    const Tokenizer tok = load_vocab({"a", "b", "", "c", "d", "x", "e", "f", "g", "x"}, {});
    EXPECT_EQ(tok.token_to_id("x"), 9);
    EXPECT_EQ(tok.token_to_id(""), -1);
    EXPECT_EQ(tok.token_to_id("zz"), -1);
    EXPECT_EQ(tok.token(3), "c");
    // Out-of-range ids return a reference to one shared empty string, the same object even across
    // tokenizers.
    EXPECT_EQ(&tok.token(-1), &tok.token(10));
    EXPECT_EQ(&tok.token(-1), &Tokenizer().token(0));
    EXPECT_EQ(tok.token(10), "");

    std::vector<int> ids = {42};
    // bpe_pretoken_to_ids appends to ids and keeps the 42; the q without a token is left out and
    // counted in the return.
    EXPECT_EQ(tok.bpe_pretoken_to_ids("xqa", ids), 1);  // q is no token
    EXPECT_EQ(ids, (std::vector<int>{42, 9, 0}));
}

TEST(Tokenizer, DecodeHidesTypesAndSkipsWhatItCannotSpell) {
    GgufBuilder b;
    // ids: 0 "hi", 1 type 1, 2 type 2, 3 type 3, 4 type 4, 5 empty, 6 with U+4E2D, 7 "\xC4" cut short, 8 space+LF
    b.set_arr_str("tokenizer.tokens", {"hi", "one", "two", "three", "four", "",
                                       "a\xE4\xB8\xAD"
                                       "b",
                                       "c\xC4", "\xC4\xA0\xC4\x8A"})
        .set_arr_i32("tokenizer.token_type", {0, 1, 2, 3, 4, 0, 0, 0});
    // token_type lists eight entries for nine tokens, so id 8 is padded with type 0.
    Tokenizer tok;
    ASSERT_TRUE(load(b, tok));
    // Ids -1 and 9 are out of range, types 1 and 3 are hidden and id 5 is empty, so nothing is
    // written; types 2 and 4 are shown.
    EXPECT_EQ(tok.decode({-1, 9, 1, 3, 5}), "");
    EXPECT_EQ(tok.decode({2, 4}), "twofour");
    // A character outside the byte alphabet is dropped and the rest kept; the cut-short sequence
    // ending id 7 is dropped too.
    EXPECT_EQ(tok.decode({6}), "ab");
    EXPECT_EQ(tok.decode({7}), "c");
    EXPECT_EQ(tok.decode({8}), " \n");  // id 8 has no listed type: decoded
    EXPECT_EQ(tok.decode({0, 8, 0}), "hi \nhi");
}

TEST(Tokenizer, DecodeOneByOneEqualsDecodeTogether) {
    // Every byte is its own token and there are no merges, so multi-byte characters are split
    // across ids; decode emits raw bytes per id, so the single-id pieces still join to the input.
    const Tokenizer tok = load_vocab(byte_tokens(), {});
    const std::string text = "caf\xC3\xA9 \xE4\xB8\xAD\xF0\x9F\x98\x80\n\xFF";
    const std::vector<int> ids = tok.encode(text);
    std::string joined;
    for (int id : ids) joined += tok.decode({id});
    EXPECT_EQ(joined, text);
    EXPECT_EQ(tok.decode(ids), text);
}

struct PreTokenCase {
    std::string text;
    std::vector<std::string> pieces;
};

TEST(Tokenizer, PreTokenizeFollowsTheNineRules) {
    const std::string ideo_space = "\xE3\x80\x80";  // U+3000
    const std::string grin = "\xF0\x9F\x98\x80";    // U+1F600
    // Contractions split off case-insensitively, while an apostrophe that starts none joins
    // punctuation, as " '". Digits come one per piece. In a run of spaces the last one goes with
    // the next word, trailing whitespace stays whole, and a whitespace or punctuation run followed
    // by line breaks keeps them.
    const PreTokenCase cases[] = {
        {"", {}},
        {"Hello world", {"Hello", " world"}},
        {"I'm here, don't you 'LL SEE?", {"I", "'m", " here", ",", " don", "'t", " you", " '", "LL", " SEE", "?"}},
        {"it's 5:30pm", {"it", "'s", " ", "5", ":", "3", "0", "pm"}},
        {"abc123def", {"abc", "1", "2", "3", "def"}},
        {"  hello", {" ", " hello"}},
        {"end  ", {"end", "  "}},
        {"\t\tfoo", {"\t", "\tfoo"}},
        {"a\t\t!", {"a", "\t", "\t", "!"}},
        {"a  !", {"a", " ", " !"}},
        {"a   \n\n  b", {"a", "   \n\n", " ", " b"}},
        {"x \r\n y", {"x", " \r\n", " y"}},
        {"\r\r\n ", {"\r\r\n", " "}},
        {"!!!\n\n\nabc", {"!!!\n\n\n", "abc"}},
        {" ...\r\nz", {" ...\r\n", "z"}},
        {std::string("\x00\x01"
                     "a",
                     3),
         {std::string("\x00\x01", 2), "a"}},
        {"''s", {"''", "s"}},
        {"'re'", {"'re", "'"}},
        {"A'VE", {"A", "'VE"}},
        {"'Ll 'D", {"'Ll", " '", "D"}},
        {"'", {"'"}},
        {"'r", {"'r"}},
        {"x" + ideo_space + ideo_space + "y", {"x", ideo_space, ideo_space + "y"}},
        {grin + grin + " hi", {grin + grin, " hi"}},
        {"\xE3\x80\x81"
         "abc",
         {"\xE3\x80\x81"
          "abc"}},
        {"\xC3\x9Cn\xC3\xAF"
         "c\xC3\xB6"
         "d\xC3\xA9",
         {"\xC3\x9Cn\xC3\xAF"
          "c\xC3\xB6"
          "d\xC3\xA9"}},
        {"go \xE4\xB8\xAD\xE6\x96\x87", {"go", " \xE4\xB8\xAD\xE6\x96\x87"}},
        {"a\xC0\xB0"
         "b",
         {"a", "\xC0\xB0", "b"}},
        {"\n\xA0x", {"\n\xA0", "x"}},
        {"\xF4\x90\x80\x80z", {"\xF4\x90\x80\x80z"}},
        {"x\xC3", {"x\xC3"}},  // a cut-off lead byte is the letter U+00C3
        {"2\xC3\x97"
         "3",
         {"2", "\xC3\x97", "3"}},              // U+00D7 is a letter here
        {"\xE2\x80\x99s", {"\xE2\x80\x99s"}},  // U+2019 is punctuation, a prefix of the letters
        {"a\xC0\x8A"
         "b",
         {"a", "\xC0\x8A", "b"}},  // an overlong line feed
        // C0 4A reads as a line feed forwards but not backwards: the run stays whole.
        {"a\xC0\x4A"
         "b",
         {"a", "\xC0\x4A", "b"}},
    };
    const Tokenizer tok;
    for (const PreTokenCase& c : cases) EXPECT_EQ(tok.pre_tokenize(c.text), c.pieces) << c.text;
}

TEST(Tokenizer, PreTokenizeSplitsSpecialsOnlyAtPieceStarts) {
    // The empty special text is ignored; a special splits off only where a new piece would begin
    // anyway.
    const Tokenizer tok = load_vocab({"a"}, {}, {"<|im_end|>", ""}, {7, 8});
    const PreTokenCase cases[] = {
        {"a<|im_end|>b", {"a", "<|im_end|>", "b"}},
        {" <|im_end|>", {" <|", "im", "_end", "|>"}},
    };
    for (const PreTokenCase& c : cases) EXPECT_EQ(tok.pre_tokenize(c.text), c.pieces) << c.text;
}

TEST(Tokenizer, PreTokenizePiecesJoinToTheInputOnRandomBytes) {
    // One special is a single lead byte, which the random bytes often hold, so specials are split
    // inside odd UTF-8 too.
    const Tokenizer tok = load_vocab(byte_tokens(), {}, {"<|x|>", "\xC3"}, {300, 301});
    std::mt19937 rng(1234);
    for (int iter = 0; iter < 3000; ++iter) {
        const std::string text = random_bytes(rng, rng() % 64);
        const std::vector<std::string> pieces = tok.pre_tokenize(text);
        std::string joined;
        for (const std::string& p : pieces) {
            // Pieces are never empty and join back to exactly the input.
            ASSERT_FALSE(p.empty());
            joined += p;
        }
        ASSERT_EQ(joined, text) << "iteration " << iter;
    }
}

TEST(Tokenizer, EncodeThenDecodeGivesAnyBytesBack) {
    // With every byte a token and a few merges, encoding loses nothing.
    const Tokenizer tok = load_vocab(byte_tokens({"\xC4\xA0"
                                                  "a",
                                                  "ab", "\xC4\x8A\xC4\x8A"}),
                                     {"\xC4\xA0 a", "a b", "\xC4\x8A \xC4\x8A"});
    std::mt19937 rng(99);
    for (int iter = 0; iter < 2000; ++iter) {
        const std::string text = random_bytes(rng, rng() % 80);
        // Each random input must survive encode and decode byte for byte.
        ASSERT_EQ(tok.decode(tok.encode(text)), text) << "iteration " << iter;
    }
}

TEST(Tokenizer, EncodeCutsSpecialsAnywhere) {
    std::vector<std::string> tokens = byte_tokens({"<|im_start|>", "<|im_end|>", "ab", "abc", "us", "use", "user"});
    // Specials match before pre-tokenizing; at the same start the longer "abc" wins over "ab", and
    // the empty text never matches.
    const Tokenizer tok = load_vocab(tokens, {"u s", "us e", "use r", "a b"},
                                     {"<|im_start|>", "<|im_end|>", "ab", "abc", ""}, {256, 257, 258, 259, 7});
    EXPECT_TRUE(tok.encode("").empty());
    const int user = tok.token_to_id("user");
    // "user" comes out as one id through the chain u s, us e, use r; the other characters have no
    // merges and stay byte ids.
    EXPECT_EQ(tok.encode("<|im_start|>user\nhi<|im_end|>"), (std::vector<int>{256, user, '\n', 'h', 'i', 257}));
    EXPECT_EQ(tok.encode("xabcx"), (std::vector<int>{'x', 259, 'x'}));
    EXPECT_EQ(tok.encode("xabx"), (std::vector<int>{'x', 258, 'x'}));
    // Specials match on raw bytes, also inside words and in the user's text.
    EXPECT_EQ(tok.encode("say<|im_end|>now"), (std::vector<int>{'s', 'a', 'y', 257, 'n', 'o', 'w'}));
    EXPECT_EQ(tok.encode("<|im_end|><|im_end|>"), (std::vector<int>{257, 257}));
}

TEST(Tokenizer, WithoutSpecialsTheirTextsAreOrdinaryText) {
    const Tokenizer tok = load_vocab(byte_tokens(), {});
    const std::vector<int> ids = tok.encode("<|im_end|>");
    // Without specials each of the ten bytes becomes one byte token, since there are no merges.
    EXPECT_EQ(ids.size(), 10u);
    EXPECT_EQ(tok.decode(ids), "<|im_end|>");
}

TEST(Tokenizer, SecondLoadAddsToMergesAndSpecials) {
    GgufBuilder b1, b2;
    b1.set_arr_str("tokenizer.tokens", {"a", "b", "ab"})
        .set_arr_str("tokenizer.merges", {"a b"})
        .set_arr_i32("tokenizer.special_tokens_ids", {0})
        .set_arr_str("tokenizer.special_tokens_text", {"<x>"});
    b2.set_arr_str("tokenizer.tokens", {"q"})
        .set_arr_str("tokenizer.merges", {"c d", "a b"})
        .set_arr_i32("tokenizer.special_tokens_ids", {1})
        .set_arr_str("tokenizer.special_tokens_text", {"<yy>"});
    Tokenizer tok;
    ASSERT_TRUE(load(b1, tok));
    ASSERT_TRUE(load(b2, tok));
    EXPECT_EQ(tok.id_to_token, std::vector<std::string>{"q"});
    EXPECT_EQ(tok.merge_ranks.at({"a", "b"}), 0);
    EXPECT_EQ(tok.merge_ranks.size(), 2u);
    ASSERT_EQ(tok.specials.size(), 2u);
    EXPECT_EQ(tok.specials[0].first, "<yy>");
    EXPECT_EQ(tok.token(2), "");  // id 2 belonged to the first vocabulary only
}

TEST(TinyTokenizer, HasTheChatTokensAndDigitIds) {
    GgufBuilder b;
    zv::test::add_tiny_tokenizer(b);
    const std::string path = zv::test::temp_path("tiny.gguf");
    ASSERT_TRUE(b.write(path));
    zv::ModelLoader loader;
    ASSERT_TRUE(loader.load(path));
    Tokenizer tok;
    // Loaded through ModelLoader, which also fills the config checked below from the same file.
    ASSERT_TRUE(tok.load(loader));

    EXPECT_EQ(tok.id_to_token.size(), static_cast<size_t>(zv::test::TINY_VOCAB_SIZE));
    EXPECT_EQ(tok.token_to_id("<|im_start|>"), zv::test::TINY_IM_START_ID);
    EXPECT_EQ(tok.token_to_id("<|im_end|>"), zv::test::TINY_IM_END_ID);
    EXPECT_EQ(tok.token_to_id("<|audio_start|>"), zv::test::TINY_AUDIO_START_ID);
    EXPECT_EQ(tok.token_to_id("<|audio_pad|>"), zv::test::TINY_AUDIO_PAD_ID);
    EXPECT_EQ(tok.token_to_id("<|audio_end|>"), zv::test::TINY_AUDIO_END_ID);
    EXPECT_EQ(tok.token_to_id("<|endoftext|>"), zv::test::TINY_ENDOFTEXT_ID);
    EXPECT_EQ(tok.eos_id, zv::test::TINY_IM_END_ID);

    const zv::Config& cfg = loader.config;
    // The config names the audio pad, end-of-message and digit token ids of this vocabulary.
    EXPECT_EQ(cfg.audio_token_id, zv::test::TINY_AUDIO_PAD_ID);
    EXPECT_EQ(cfg.eos_token_id, zv::test::TINY_IM_END_ID);
    ASSERT_EQ(cfg.digit_token_ids.size(), 10u);
    for (int d = 0; d < 10; ++d) EXPECT_EQ(tok.token(cfg.digit_token_ids[d]), std::string(1, '0' + d));

    // Merged words come out whole; specials are hidden when decoding.
    const std::vector<int> ids = tok.encode("<|im_start|>system\nYou are a helpful assistant.<|im_end|>");
    // The chat prompt encodes to 10 ids, with "system" and the space-prefixed "assistant" as
    // single tokens.
    EXPECT_EQ(ids.size(), 10u);
    EXPECT_EQ(tok.token(ids[1]), "system");
    EXPECT_EQ(tok.token(ids[7]),
              "\xC4\xA0"
              "assistant");
    // Decoding drops the specials but keeps the text between them; the audio pad id is hidden,
    // while the ids for '[', '1' and ']' decode as those characters.
    EXPECT_EQ(tok.decode(ids), "system\nYou are a helpful assistant.");
    EXPECT_EQ(tok.decode({zv::test::TINY_AUDIO_PAD_ID, '[', '1', ']'}), "[1]");
}

}  // namespace
