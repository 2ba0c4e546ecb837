// Arbitrary bytes through the tokenizer: pre-tokenizing, BPE merging, encoding
// with special tokens and decoding, on a small vocabulary loaded from a GGUF
// file written at start-up. Every byte is a token, every merge result is one
// and the special texts are plain ASCII, so decoding gives back exactly the
// bytes encoded; the merge loop must also choose as the plain rescan does.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bpe_reference.h"
#include "gguf.h"
#include "zv/log.h"
#include "zv/tokenizer.h"

namespace {

// Words whose letters merge one at a time, as a real vocabulary's do.
const char* const WORDS[] = {" the", "the", " and", "ing", " you", "\n\n", "  ", "'s", "\xE4\xB8\xAD\xE6\x96\x87",
                             " [",   "][",  "ab",   "ba",  "abc",  "cab"};
// Runs that merge by doubling, so that long runs build long symbols.
const char RUN_BYTES[] = {'a', ' ', '\n', '0', '\xFF'};
const char* const SPECIALS[] = {"<|im_start|>", "<|im_end|>", "<|x|>", "ab", "abc", "the"};

void require(bool ok, const char* what) {
    if (ok) return;
    fprintf(stderr, "fuzz_tokenizer: %s\n", what);
    abort();
}

std::string spelled(const zv::Tokenizer& alphabet, const std::string& bytes) {
    std::string s;
    for (const unsigned char c : bytes) s += alphabet.byte_to_unicode[c];
    return s;
}

// The merge list: each word as a left-to-right chain, then each run by doubling.
std::vector<std::string> merge_lines(const zv::Tokenizer& alphabet) {
    std::vector<std::string> lines;
    for (const char* word : WORDS) {
        const std::string w(word);
        for (size_t i = 1; i < w.size(); ++i) {
            lines.push_back(spelled(alphabet, w.substr(0, i)) + " " + spelled(alphabet, w.substr(i, 1)));
        }
    }
    for (const char b : RUN_BYTES) {
        for (std::string run(1, b); run.size() < 64; run += run) {
            lines.push_back(spelled(alphabet, run) + " " + spelled(alphabet, run));
        }
    }
    return lines;
}

// Every byte, every merge result (a duplicate text is harmless), the specials.
std::vector<std::string> vocabulary(const std::vector<std::string>& merges) {
    const zv::Tokenizer alphabet;
    std::vector<std::string> tokens(alphabet.byte_to_unicode.begin(), alphabet.byte_to_unicode.end());
    for (const std::string& line : merges) {
        const size_t space = line.find(' ');
        tokens.push_back(line.substr(0, space) + line.substr(space + 1));
    }
    for (const char* s : SPECIALS) tokens.push_back(s);
    return tokens;
}

void set_str_array(gguf_context* g, const char* key, const std::vector<std::string>& values) {
    std::vector<const char*> ptrs;
    for (const std::string& v : values) ptrs.push_back(v.c_str());
    gguf_set_arr_str(g, key, ptrs.data(), ptrs.size());
}

bool write_vocabulary(const std::string& path) {
    const zv::Tokenizer alphabet;
    const std::vector<std::string> merges = merge_lines(alphabet);
    const std::vector<std::string> tokens = vocabulary(merges);
    std::vector<std::string> special_texts;
    std::vector<int32_t> special_ids;
    const size_t first_special = tokens.size() - sizeof(SPECIALS) / sizeof(SPECIALS[0]);
    for (size_t i = first_special; i < tokens.size(); ++i) {
        special_texts.push_back(tokens[i]);
        special_ids.push_back(static_cast<int32_t>(i));
    }
    gguf_context* g = gguf_init_empty();
    set_str_array(g, "tokenizer.tokens", tokens);
    set_str_array(g, "tokenizer.merges", merges);
    set_str_array(g, "tokenizer.special_tokens_text", special_texts);
    gguf_set_arr_data(g, "tokenizer.special_tokens_ids", GGUF_TYPE_INT32, special_ids.data(), special_ids.size());
    const bool ok = gguf_write_to_file(g, path.c_str(), false);
    gguf_free(g);
    return ok;
}

const zv::Tokenizer& tokenizer() {
    static const zv::Tokenizer tok = [] {
        zv::set_log_callback([](zv::zv_log_level, const char*, void*) {}, nullptr);
        char path[] = "/tmp/fuzz_tokenizer_XXXXXX";
        const int fd = mkstemp(path);
        require(fd >= 0, "cannot create the vocabulary file");
        close(fd);
        zv::Tokenizer t;
        require(write_vocabulary(path) && t.load_from_file(path), "cannot load the vocabulary");
        unlink(path);
        return t;
    }();
    return tok;
}

void check_pieces(const zv::Tokenizer& tok, const std::string& text) {
    std::string joined;
    for (const std::string& piece : tok.pre_tokenize(text)) {
        require(!piece.empty(), "an empty pre-token");
        joined += piece;
        std::vector<int> ids;
        require(tok.bpe_pretoken_to_ids(piece, ids) == 0, "a merged symbol is no token");
        // The plain rule is quadratic: compare on short pieces only.
        if (piece.size() > 96) continue;
        const std::vector<std::string> plain = zv::test::plain_bpe(tok, piece);
        require(plain.size() == ids.size(), "the merge loop differs from the plain rule");
        for (size_t i = 0; i < ids.size(); ++i) require(tok.token(ids[i]) == plain[i], "the merge loop differs");
    }
    require(joined == text, "the pre-tokens do not join to the text");
}

// Ids taken from the bytes themselves, many out of range: decoding skips those.
std::vector<int> ids_from_bytes(const uint8_t* data, size_t size) {
    std::vector<int> ids;
    for (size_t i = 0; i + 4 <= size && ids.size() < 64; i += 4) {
        int32_t id;
        memcpy(&id, data + i, 4);
        ids.push_back(id % 2 ? id : id % 1024);
    }
    return ids;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const zv::Tokenizer& tok = tokenizer();
    const std::string text(reinterpret_cast<const char*>(data), size);
    check_pieces(tok, text);

    const std::vector<int> ids = tok.encode(text);
    for (const int id : ids) require(id >= 0 && static_cast<size_t>(id) < tok.id_to_token.size(), "an id out of range");
    require(tok.decode(ids) == text, "decode(encode(x)) differs from x");

    std::string one_by_one;
    for (const int id : ids) one_by_one += tok.decode({id});
    require(one_by_one == text, "decoding id by id differs");

    for (const int id : ids_from_bytes(data, size)) {
        const std::string& t = tok.token(id);
        require(!t.empty() || id < 0 || static_cast<size_t>(id) >= tok.id_to_token.size(), "a token without text");
        tok.decode({id});
    }
    return 0;
}
