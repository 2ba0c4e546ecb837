#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zv {

class ModelLoader;

// Byte-level BPE tokenizer of the text decoder, loaded from the model's
// tokenizer.* metadata. Every byte is spelled as one character of a fixed
// 256-character alphabet, so any byte string can be encoded; decoding maps the
// characters back to bytes. After load the tokenizer is only read.
class Tokenizer {
public:
    struct PairHash {
        size_t operator()(const std::pair<std::string, std::string>& p) const;
    };

    Tokenizer();

    // False (after one error line) when the model has no token list.
    bool load(const ModelLoader& loader);
    bool load_from_file(const std::string& path);

    // The text of id, or a shared empty string when id is out of range.
    const std::string& token(int id) const;
    // -1 when text is not a token; an empty text is never one.
    int token_to_id(const std::string& text) const;

    // Appends the ids of one pre-token; returns how many of its final symbols
    // are not in the vocabulary (they get no id).
    int bpe_pretoken_to_ids(const std::string& pretoken, std::vector<int>& out) const;

    // The bytes the ids spell; out-of-range ids and ids of type 1 or 3 are left out.
    std::string decode(const std::vector<int>& ids) const;

    // Non-empty pieces that, joined in order, give text back byte for byte.
    std::vector<std::string> pre_tokenize(const std::string& text) const;
    // Token ids of text with every special-token text turned into its id.
    std::vector<int> encode(const std::string& text) const;

    void build_byte_maps();

    std::vector<std::string> id_to_token;
    std::vector<int> token_types;
    std::unordered_map<std::string, int> token_index;
    std::unordered_map<std::pair<std::string, std::string>, int, PairHash> merge_ranks;
    std::vector<std::pair<std::string, int>> specials;  // longest text first
    int bos_id = -1;
    int eos_id = -1;
    int pad_id = -1;
    std::array<std::string, 256> byte_to_unicode;
    std::unordered_map<std::string, uint8_t> unicode_to_byte;

private:
    // Length of the special whose text starts at byte p (0 when none); *id gets its id.
    size_t special_at(const std::string& text, size_t p, int* id) const;
    void encode_stretch(const std::string& stretch, std::vector<int>& out) const;
};

}  // namespace zv
