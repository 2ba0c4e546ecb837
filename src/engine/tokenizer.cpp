#include "zv/tokenizer.h"

#include <algorithm>
#include <climits>
#include <functional>
#include <queue>

#include "zv/log.h"
#include "zv/model_loader.h"

namespace zv {

namespace {

constexpr int NO_RANK = INT_MAX;

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

std::string utf8_of(uint32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
}

// Byte length of the character that starts with b, as decode and the scanner count it.
size_t sequence_length(unsigned char b) {
    if (b < 0x80) return 1;
    if (b >= 0xC0 && b <= 0xDF) return 2;
    if (b >= 0xE0 && b <= 0xEF) return 3;
    if (b >= 0xF0 && b <= 0xF7) return 4;
    return 1;
}

struct CodePoint {
    uint32_t cp;
    size_t len;
};

// Lenient UTF-8: following bytes are taken as they are and overlong forms are
// accepted; a sequence cut by `limit` (or a stray byte) is the lead byte's own value.
CodePoint decode_at(const std::string& s, size_t p, size_t limit) {
    const auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[p + i])); };
    const uint32_t b0 = b(0);
    const size_t len = sequence_length(static_cast<unsigned char>(b0));
    if (len == 1 || p + len > limit) return {b0, 1};
    if (len == 2) return {(b0 & 0x1F) << 6 | (b(1) & 0x3F), 2};
    if (len == 3) return {(b0 & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F), 3};
    return {(b0 & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F), 4};
}

// Fixed character classes, deliberately simpler than Unicode's categories:
// every code point is exactly one of whitespace, digit, letter, punctuation.
bool is_whitespace(uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_line_break(uint32_t c) { return c == 0x0A || c == 0x0D; }

bool is_digit(uint32_t c) { return c >= '0' && c <= '9'; }

bool is_letter(uint32_t c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
    if (c == 0xAA || c == 0xB5 || c == 0xBA) return true;
    if (c < 0xC0) return false;
    if (c == 0x1680 || (c >= 0x2000 && c <= 0x27BF) || (c >= 0x3000 && c <= 0x303F)) return false;
    if (c >= 0xFF00 && c <= 0xFFEF) {
        return (c >= 0xFF21 && c <= 0xFF3A) || (c >= 0xFF41 && c <= 0xFF5A) || (c >= 0xFF66 && c <= 0xFFDC);
    }
    return !(c >= 0x1F300 && c <= 0x1FAFF);
}

bool is_punctuation(uint32_t c) { return !is_whitespace(c) && !is_digit(c) && !is_letter(c); }

// End of the longest run of code points of one class starting at p.
size_t run_end(const std::string& s, size_t p, bool (*in_class)(uint32_t)) {
    while (p < s.size()) {
        const CodePoint c = decode_at(s, p, s.size());
        if (!in_class(c.cp)) break;
        p += c.len;
    }
    return p;
}

char fold_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Length of an English contraction ('s 't 're 've 'm 'll 'd, any case) at p, else 0.
size_t contraction_at(const std::string& s, size_t p) {
    const size_t n = s.size();
    if (s[p] != '\'') return 0;
    if (p + 3 <= n) {
        const char a = fold_ascii(s[p + 1]), b = fold_ascii(s[p + 2]);
        if ((a == 'r' && b == 'e') || (a == 'v' && b == 'e') || (a == 'l' && b == 'l')) return 3;
    }
    if (p + 2 <= n) {
        const char a = fold_ascii(s[p + 1]);
        if (a == 's' || a == 't' || a == 'm' || a == 'd') return 2;
    }
    return 0;
}

bool is_blank(uint32_t c) { return is_whitespace(c) && !is_line_break(c); }

// Start of the code point that ends at `end`: the nearest earlier byte that is
// no continuation byte, never before `floor`.
size_t last_code_point_start(const std::string& s, size_t floor, size_t end) {
    size_t q = end - 1;
    while (q > floor && is_continuation(static_cast<unsigned char>(s[q]))) --q;
    return q;
}

// End of the pre-token that starts at p, for text without a special token there.
size_t ordinary_piece_end(const std::string& text, size_t p) {
    const size_t n = text.size();
    if (const size_t len = contraction_at(text, p)) return p + len;

    // Letters, with one leading code point that is no line break, letter or digit.
    const CodePoint c = decode_at(text, p, n);
    const bool prefix = !is_line_break(c.cp) && !is_letter(c.cp) && !is_digit(c.cp);
    const size_t letters = prefix ? p + c.len : p;
    if (letters < n && is_letter(decode_at(text, letters, n).cp)) return run_end(text, letters, is_letter);

    // Each digit on its own.
    if (is_digit(c.cp)) return p + c.len;

    // Punctuation, with an optional leading space and the line breaks behind it.
    const size_t punct = text[p] == ' ' ? p + 1 : p;
    if (punct < n && is_punctuation(decode_at(text, punct, n).cp)) {
        return run_end(text, run_end(text, punct, is_punctuation), is_line_break);
    }

    const size_t w_end = run_end(text, p, is_whitespace);
    if (w_end == p) return p + 1;  // unreachable: every code point has a class

    // Whitespace up to and including its last line break, found walking back.
    if (run_end(text, p, is_blank) < w_end) {
        for (size_t end = w_end; end > p;) {
            const size_t start = last_code_point_start(text, p, end);
            if (is_line_break(decode_at(text, start, end).cp)) return end;
            end = start;
        }
        // An overlong line break whose bytes read differently backwards: keep the run whole.
        return w_end;
    }

    // Whitespace at the end stays whole; elsewhere its last code point is left
    // to start the next piece (as a prefix of letters or punctuation).
    if (w_end == n) return w_end;
    const size_t last = last_code_point_start(text, p, w_end);
    return last > p ? last : w_end;
}

using MergeRanks = std::unordered_map<std::pair<std::string, std::string>, int, Tokenizer::PairHash>;

// Merges the symbols of one pre-token in the order of the plain rule (the
// lowest rank first, the leftmost of equals, one merge at a time) without
// rescanning every pair after each merge, so a long word costs n log n, not
// n squared. The symbols form a linked list over one spelled string; every
// adjacent pair with a rank waits in a heap, and a popped pair whose symbols
// have changed since it was queued is skipped.
class BpeMerger {
public:
    BpeMerger(const std::string& pretoken, const std::array<std::string, 256>& alphabet, const MergeRanks& ranks)
        : ranks_(ranks) {
        const size_t n = pretoken.size();
        start_.resize(n);
        length_.resize(n);
        next_.resize(n);
        prev_.resize(n);
        for (size_t i = 0; i < n; ++i) {
            const std::string& symbol = alphabet[static_cast<unsigned char>(pretoken[i])];
            start_[i] = spelled_.size();
            length_[i] = symbol.size();
            next_[i] = i + 1 < n ? i + 1 : NONE;
            prev_[i] = i > 0 ? i - 1 : NONE;
            spelled_ += symbol;
        }
    }

    // The final symbols, left to right.
    std::vector<std::string> run() {
        for (size_t i = 0; i + 1 < start_.size(); ++i) queue_pair(i);
        while (!heap_.empty()) {
            const Candidate c = heap_.top();
            heap_.pop();
            if (is_current(c)) merge(c.left);
        }
        std::vector<std::string> symbols;
        for (size_t i = start_.empty() ? NONE : 0; i != NONE; i = next_[i]) symbols.push_back(symbol(i));
        return symbols;
    }

private:
    static constexpr size_t NONE = static_cast<size_t>(-1);

    struct Candidate {
        int rank;
        size_t left;
        size_t right;
        size_t length;  // of both symbols together when queued
    };
    // Orders the heap: lowest rank on top, then the leftmost pair.
    struct Later {
        bool operator()(const Candidate& a, const Candidate& b) const {
            return a.rank != b.rank ? a.rank > b.rank : a.left > b.left;
        }
    };

    std::string symbol(size_t i) const { return spelled_.substr(start_[i], length_[i]); }

    // Queues the pair of symbol left and its right neighbour when it has a rank.
    void queue_pair(size_t left) {
        const size_t right = next_[left];
        key_.first.assign(spelled_, start_[left], length_[left]);
        key_.second.assign(spelled_, start_[right], length_[right]);
        const auto it = ranks_.find(key_);
        if (it == ranks_.end() || it->second == NO_RANK) return;
        heap_.push({it->second, left, right, length_[left] + length_[right]});
    }

    // A symbol only grows (by taking its right neighbour) or vanishes (into its
    // left one), so an unchanged pair still has the same neighbour and length.
    bool is_current(const Candidate& c) const {
        return length_[c.left] != 0 && next_[c.left] == c.right && length_[c.left] + length_[c.right] == c.length;
    }

    void merge(size_t left) {
        const size_t right = next_[left];
        length_[left] += length_[right];
        length_[right] = 0;
        next_[left] = next_[right];
        if (next_[left] != NONE) {
            prev_[next_[left]] = left;
            queue_pair(left);
        }
        if (prev_[left] != NONE) queue_pair(prev_[left]);
    }

    const MergeRanks& ranks_;
    std::string spelled_;
    std::vector<size_t> start_, length_, next_, prev_;
    std::priority_queue<Candidate, std::vector<Candidate>, Later> heap_;
    std::pair<std::string, std::string> key_;
};

}  // namespace

size_t Tokenizer::PairHash::operator()(const std::pair<std::string, std::string>& p) const {
    const std::hash<std::string> h;
    return static_cast<size_t>(static_cast<uint64_t>(h(p.first)) * 0x9E3779B97F4A7C15ull ^
                               static_cast<uint64_t>(h(p.second)));
}

Tokenizer::Tokenizer() { build_byte_maps(); }

// GPT-2's byte-to-character table: printable bytes stand for themselves, the
// other 68 are shifted to U+0100 and up, in increasing byte order.
void Tokenizer::build_byte_maps() {
    bool printable[256] = {};
    for (int b = 0x21; b <= 0x7E; ++b) printable[b] = true;
    for (int b = 0xA1; b <= 0xAC; ++b) printable[b] = true;
    for (int b = 0xAE; b <= 0xFF; ++b) printable[b] = true;

    unicode_to_byte.clear();
    uint32_t shifted = 0;
    for (int b = 0; b < 256; ++b) {
        const uint32_t cp = printable[b] ? static_cast<uint32_t>(b) : 256 + shifted++;
        byte_to_unicode[b] = utf8_of(cp);
        unicode_to_byte[byte_to_unicode[b]] = static_cast<uint8_t>(b);
    }
}

bool Tokenizer::load(const ModelLoader& loader) {
    id_to_token = loader.get_str_array("tokenizer.tokens");
    std::vector<int32_t> types = loader.get_i32_array("tokenizer.token_type");
    const std::vector<std::string> merges = loader.get_str_array("tokenizer.merges");
    if (id_to_token.empty()) {
        log(ZV_LOG_ERROR, "Tokenizer: tokenizer.tokens missing/empty");
        return false;
    }
    const size_t n_vocab = id_to_token.size();

    types.resize(n_vocab, 0);
    token_types.assign(types.begin(), types.end());

    token_index.reserve(n_vocab);
    for (size_t i = 0; i < n_vocab; ++i) {
        if (!id_to_token[i].empty()) token_index[id_to_token[i]] = static_cast<int>(i);
    }

    // A merge line is "left right"; its rank is its index, lines without a space included.
    merge_ranks.reserve(merges.size());
    for (size_t i = 0; i < merges.size(); ++i) {
        const std::string& line = merges[i];
        const size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        merge_ranks.emplace(std::make_pair(line.substr(0, space), line.substr(space + 1)), static_cast<int>(i));
    }

    const std::vector<int32_t> special_ids = loader.get_i32_array("tokenizer.special_tokens_ids");
    const std::vector<std::string> special_texts = loader.get_str_array("tokenizer.special_tokens_text");
    const size_t n_special = std::min(special_ids.size(), special_texts.size());
    for (size_t j = 0; j < n_special; ++j) specials.emplace_back(special_texts[j], special_ids[j]);
    // Longest first, so that the longest special matches where several do.
    std::sort(specials.begin(), specials.end(),
              [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });

    bos_id = loader.get_i32("tokenizer.bos_id", -1);
    eos_id = loader.get_i32("tokenizer.eos_id", -1);
    pad_id = loader.get_i32("tokenizer.pad_id", -1);

    log(ZV_LOG_INFO, "Tokenizer: loaded %zu tokens, %zu merges, %zu special", n_vocab, merge_ranks.size(),
        specials.size());
    return true;
}

bool Tokenizer::load_from_file(const std::string& path) {
    ModelLoader loader;
    if (!loader.load(path)) return false;
    return load(loader);
}

const std::string& Tokenizer::token(int id) const {
    static const std::string empty;
    if (id < 0 || static_cast<size_t>(id) >= id_to_token.size()) return empty;
    return id_to_token[static_cast<size_t>(id)];
}

int Tokenizer::token_to_id(const std::string& text) const {
    const auto it = token_index.find(text);
    return it == token_index.end() ? -1 : it->second;
}

int Tokenizer::bpe_pretoken_to_ids(const std::string& pretoken, std::vector<int>& out) const {
    int missing = 0;
    for (const std::string& s : BpeMerger(pretoken, byte_to_unicode, merge_ranks).run()) {
        const int id = token_to_id(s);
        if (id >= 0) {
            out.push_back(id);
        } else {
            ++missing;
        }
    }
    return missing;
}

std::string Tokenizer::decode(const std::vector<int>& ids) const {
    std::string bytes;
    bytes.reserve(4 * ids.size());
    for (const int id : ids) {
        if (id < 0 || static_cast<size_t>(id) >= id_to_token.size()) continue;
        const size_t i = static_cast<size_t>(id);
        // Types 1 and 3 mark tokens that are never shown as text.
        if (i < token_types.size() && (token_types[i] == 1 || token_types[i] == 3)) continue;
        const std::string& text = id_to_token[i];
        for (size_t p = 0; p < text.size();) {
            size_t len = sequence_length(static_cast<unsigned char>(text[p]));
            if (p + len > text.size()) len = 1;
            const auto it = unicode_to_byte.find(text.substr(p, len));
            if (it != unicode_to_byte.end()) bytes += static_cast<char>(it->second);
            p += len;
        }
    }
    return bytes;
}

size_t Tokenizer::special_at(const std::string& text, size_t p, int* id) const {
    for (const auto& sp : specials) {
        const std::string& s = sp.first;
        if (s.empty() || s.size() > text.size() - p) continue;
        if (text.compare(p, s.size(), s) == 0) {
            *id = sp.second;
            return s.size();
        }
    }
    return 0;
}

std::vector<std::string> Tokenizer::pre_tokenize(const std::string& text) const {
    std::vector<std::string> pieces;
    for (size_t p = 0; p < text.size();) {
        int special_id = 0;
        const size_t special_len = special_at(text, p, &special_id);
        const size_t e = special_len ? p + special_len : ordinary_piece_end(text, p);
        pieces.emplace_back(text, p, e - p);
        p = e;
    }
    return pieces;
}

void Tokenizer::encode_stretch(const std::string& stretch, std::vector<int>& out) const {
    if (stretch.empty()) return;
    for (const std::string& piece : pre_tokenize(stretch)) bpe_pretoken_to_ids(piece, out);
}

std::vector<int> Tokenizer::encode(const std::string& text) const {
    std::vector<int> ids;
    if (text.empty() || specials.empty()) {
        encode_stretch(text, ids);
        return ids;
    }
    size_t start = 0;
    for (size_t p = 0; p < text.size();) {
        int special_id = 0;
        const size_t len = special_at(text, p, &special_id);
        if (len == 0) {
            ++p;
            continue;
        }
        encode_stretch(text.substr(start, p - start), ids);
        ids.push_back(special_id);
        p += len;
        start = p;
    }
    encode_stretch(text.substr(start), ids);
    return ids;
}

}  // namespace zv
