#include "zv/subtitle_segments.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <utility>

namespace zv {

namespace {

// Subtitle texts are trimmed like the markup: bytes 9-13 and 32 only.
std::string strip(const std::string& s) { return trim_blanks(s); }

// Bytes of the code point whose lead byte is at i, judged by the lead byte
// alone; a sequence that would run past the end is its lead byte alone.
size_t piece_length(const std::string& s, size_t i) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    size_t len = 1;
    if (b >= 0xC0 && b <= 0xDF) {
        len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
    } else if (b >= 0xF0 && b <= 0xF7) {
        len = 4;
    }
    return i + len > s.size() ? 1 : len;
}

std::vector<std::string> split_codepoints(const std::string& s) {
    std::vector<std::string> pieces;
    for (size_t i = 0; i < s.size();) {
        const size_t len = piece_length(s, i);
        pieces.push_back(s.substr(i, len));
        i += len;
    }
    return pieces;
}

// Every length limit of the subtitles counts these pieces.
int codepoint_count(const std::string& s) {
    int n = 0;
    for (size_t i = 0; i < s.size(); i += piece_length(s, i)) ++n;
    return n;
}

bool is_ascii_piece(const std::string& piece) {
    return piece.size() == 1 && static_cast<unsigned char>(piece[0]) < 0x80;
}

// One space between two ASCII characters, nothing where CJK or other
// multi-byte text meets.
std::string join_text(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    const bool spaced = is_ascii_piece(split_codepoints(a).back()) && is_ascii_piece(split_codepoints(b).front());
    return spaced ? a + " " + b : a + b;
}

// The operand order decides the result when a value is NaN.
double larger(double x, double y) { return x > y ? x : y; }
double smaller(double x, double y) { return x < y ? x : y; }

const std::set<std::string>& punctuation() {
    static const std::set<std::string> p = {
        "\xE3\x80\x82",  // 。
        "\xEF\xBC\x81",  // ！
        "\xEF\xBC\x9F",  // ？
        "!",
        "?",
        "\xEF\xBC\x9B",  // ；
        ";",
        "\xEF\xBC\x8C",  // ，
        ",",
        "\xE3\x80\x81",  // 、
        " ",
    };
    return p;
}

// Stripped non-empty texts, times clamped to 0 <= start <= end, ids and
// speakers filled, stably ordered by start then end.
std::vector<SubtitleSegment> prepare_segments(const std::vector<SubtitleSegment>& segments) {
    std::vector<SubtitleSegment> out;
    for (size_t i = 0; i < segments.size(); ++i) {
        const SubtitleSegment& s = segments[i];
        std::string text = strip(s.text);
        if (text.empty()) continue;
        const double start = larger(s.start, 0.0);
        const double end = larger(s.end, start);
        out.push_back({s.id.empty() ? segment_id(static_cast<int>(i + 1)) : s.id, start, end,
                       s.speaker.empty() ? "S00" : s.speaker, std::move(text)});
    }
    std::stable_sort(out.begin(), out.end(), [](const SubtitleSegment& a, const SubtitleSegment& b) {
        return a.start < b.start || (a.start == b.start && a.end < b.end);
    });
    return out;
}

// No cue starts before the previous one ends; every cue lasts at least min_duration.
std::vector<SubtitleSegment> timing_pass(const std::vector<SubtitleSegment>& segments, double min_duration) {
    std::vector<SubtitleSegment> out;
    out.reserve(segments.size());
    double prev = 0.0;
    for (const SubtitleSegment& s : segments) {
        const double start = larger(prev, s.start);
        const double end = larger(start + min_duration, s.end);
        out.push_back({s.id, start, end, s.speaker, s.text});
        prev = end;
    }
    return out;
}

// Joins consecutive cues of one speaker that follow within merge_gap, while
// the joined text stays within twice max_chars.
std::vector<SubtitleSegment> merge_pass(const std::vector<SubtitleSegment>& segments, int max_chars, double merge_gap) {
    std::vector<SubtitleSegment> out;
    const long long max_joined = 2LL * max_chars;
    for (const SubtitleSegment& c : segments) {
        if (out.empty()) {
            out.push_back(c);
            continue;
        }
        SubtitleSegment& m = out.back();
        const double gap = c.start - m.end;
        if (m.speaker == c.speaker && gap >= 0 && gap <= merge_gap) {
            std::string joined = join_text(m.text, c.text);
            if (codepoint_count(joined) <= max_joined) {
                m.end = larger(c.end, m.end);
                m.text = std::move(joined);
                continue;
            }
        }
        out.push_back(c);
    }
    return out;
}

// Cuts a long text after max_chars code points, or at punctuation once half
// of that is reached, then joins neighbouring pieces that fit together again.
std::vector<std::string> split_text(const std::string& text, int max_chars) {
    std::vector<std::string> chunks;
    std::string current;
    int count = 0;
    for (const std::string& cp : split_codepoints(text)) {
        current += cp;
        ++count;
        if (count >= max_chars || (punctuation().count(cp) && count >= max_chars / 2)) {
            chunks.push_back(strip(current));
            current.clear();
            count = 0;
        }
    }
    if (!current.empty()) chunks.push_back(strip(current));

    std::vector<std::string> merged;
    for (const std::string& q : chunks) {
        if (q.empty()) continue;
        if (!merged.empty() && codepoint_count(merged.back()) + codepoint_count(q) <= max_chars) {
            merged.back() = join_text(merged.back(), q);
        } else {
            merged.push_back(q);
        }
    }
    return merged;
}

// Shares the cue's time among its pieces by code-point count, each piece at
// least min_duration, leaving min_duration per later piece before the end.
void append_split(const SubtitleSegment& s, const std::vector<std::string>& pieces, double min_duration,
                  std::vector<SubtitleSegment>* out) {
    const size_t k = pieces.size();
    std::vector<int> weights(k);
    int total = 0;
    for (size_t j = 0; j < k; ++j) {
        weights[j] = std::max(codepoint_count(pieces[j]), 1);
        total += weights[j];
    }
    const double duration = s.end - s.start;
    double cursor = s.start;
    for (size_t j = 0; j < k; ++j) {
        double e = s.end;
        if (j + 1 < k) {
            const double share = static_cast<double>(weights[j]) / static_cast<double>(total) * duration;
            const double c1 = larger(share, min_duration) + cursor;
            const double c2 = s.end - static_cast<double>(k - 1 - j) * min_duration;
            e = smaller(c2, c1);
        }
        e = larger(cursor + min_duration, e);
        char id[64];
        snprintf(id, sizeof(id), "%s_%zu", s.id.c_str(), j + 1);
        out->push_back({id, cursor, e, s.speaker, pieces[j]});
        cursor = e;
    }
}

std::vector<SubtitleSegment> split_pass(const std::vector<SubtitleSegment>& segments, double min_duration,
                                        int max_chars) {
    std::vector<SubtitleSegment> out;
    for (const SubtitleSegment& s : segments) {
        // Only the text length decides; a long-lasting short cue stays whole.
        if (codepoint_count(s.text) <= max_chars) {
            out.push_back(s);
            continue;
        }
        const std::vector<std::string> pieces = split_text(strip(s.text), max_chars);
        if (pieces.size() < 2) {
            out.push_back(s);
        } else {
            append_split(s, pieces, min_duration, &out);
        }
    }
    return out;
}

}  // namespace

std::vector<SubtitleSegment> normalize_segments(const std::vector<SubtitleSegment>& segments, double min_duration,
                                                double max_duration, int max_chars, double merge_gap, bool renumber) {
    std::vector<SubtitleSegment> out = prepare_segments(segments);
    out = timing_pass(out, min_duration);
    out = merge_pass(out, max_chars, merge_gap);
    out = split_pass(out, min_duration, max_chars);
    out = timing_pass(out, min_duration);
    if (renumber) {
        for (size_t i = 0; i < out.size(); ++i) out[i].id = segment_id(static_cast<int>(i + 1));
    }
    return out;
}

std::vector<SubtitleSegment> subtitle_segments_from_transcript_segments(const std::vector<TranscriptSegment>& segments,
                                                                        bool normalize, double min_duration,
                                                                        double max_duration, int max_chars,
                                                                        double merge_gap) {
    std::vector<SubtitleSegment> out;
    out.reserve(segments.size());
    for (size_t i = 0; i < segments.size(); ++i) {
        const TranscriptSegment& t = segments[i];
        out.push_back({segment_id(static_cast<int>(i + 1)), t.start, t.end, t.speaker, t.text});
    }
    if (!normalize) return out;
    return normalize_segments(out, min_duration, max_duration, max_chars, merge_gap, true);
}

std::vector<SubtitleSegment> subtitle_segments_from_transcript(const std::string& transcript, bool normalize,
                                                               double min_duration, double max_duration, int max_chars,
                                                               double merge_gap) {
    return subtitle_segments_from_transcript_segments(parse_transcript(transcript, true, true), normalize, min_duration,
                                                      max_duration, max_chars, merge_gap);
}

std::vector<SubtitleSegment> coerce_subtitle_segments(const std::vector<SubtitleSegment>& segments) {
    std::vector<SubtitleSegment> out;
    out.reserve(segments.size());
    for (size_t i = 0; i < segments.size(); ++i) {
        SubtitleSegment s = segments[i];
        if (s.id.empty()) s.id = segment_id(static_cast<int>(i + 1));
        if (s.speaker.empty()) s.speaker = "S00";
        out.push_back(std::move(s));
    }
    return out;
}

std::string segment_id(int position) {
    char buf[32];
    snprintf(buf, sizeof(buf), "seg_%04d", position);
    return buf;
}

}  // namespace zv
