/*
 * Tests zv::parse_transcript and zv::TranscriptStreamParser, which turn markup of the form
 * [start][Sn]text[end] into timed, speaker-labelled segments. The whole-text cases pin down the
 * grammar: what counts as a number, a speaker and a blank, and whether a malformed tag becomes
 * text or drops the segment. The streaming tests show that a completed segment is delivered only
 * once a new start tag begins or close() is called, and that close() and reset() clear the parse
 * state but keep trim_text and skip_empty. The split-invariance test feeds a large corpus in
 * arbitrary pieces through feed_into and close_into and requires the same segments as a whole-text
 * parse, each delivered with the piece that holds the byte that confirmed it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "transcript_fixture.h"
#include "zv/transcript_parser.h"

namespace {

using zv::TranscriptSegment;
using zv::TranscriptStreamParser;

using Segments = std::vector<TranscriptSegment>;

// Renders segments for failure messages; an empty list prints "(none)".
std::string describe(const Segments& segs) {
    std::string out;
    for (const TranscriptSegment& s : segs) {
        out += "(" + std::to_string(s.start) + ", " + std::to_string(s.end) + ", " + s.speaker + ", '" + s.text + "') ";
    }
    return out.empty() ? "(none)" : out;
}

// Times are compared with ==, so a segment matches only if the parser yields exactly the same
// double.
bool same(const Segments& a, const Segments& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].start != b[i].start || a[i].end != b[i].end || a[i].speaker != b[i].speaker ||
            a[i].text != b[i].text) {
            return false;
        }
    }
    return true;
}

// The options are set before anything is fed.
TranscriptStreamParser make_parser(bool trim_text, bool skip_empty) {
    TranscriptStreamParser p;
    p.trim_text = trim_text;
    p.skip_empty = skip_empty;
    return p;
}

struct ParseCase {
    const char* name;
    std::string input;
    bool trim_text;
    bool skip_empty;
    Segments expected;
};

TEST(TranscriptParser, WholeTextExamples) {
    // strtod of 32 sevens gives the exact double the parser must produce for the longest number
    // tag it accepts.
    const std::string digits32(32, '7');
    const double big = std::strtod(digits32.c_str(), nullptr);
    // One character over that limit: as a start tag it drops the segment, and as an end tag it
    // stays in the text.
    const std::string number33 = "1" + std::string(31, '0') + ".5";  // 33 number characters
    // The rules these cases pin down: a malformed end tag, or one below the start, stays in the
    // text; a malformed start or speaker tag drops the segment, and the parser then looks for the
    // next tag that parses as a start. Non-blank text after an end tag turns that tag into text,
    // so the segment is left unfinished and dropped.
    const ParseCase cases[] = {
        {"two segments",
         "[0.00][S1]Hello[1.50][1.50][S2]World[3.00]",
         true,
         true,
         {{0, 1.5, "S1", "Hello"}, {1.5, 3, "S2", "World"}}},
        {"blank between start and speaker", "[0.00] \t[S1]Hi[1.00]", true, true, {{0, 1, "S1", "Hi"}}},
        {"blank between segments",
         "[0.00][S1]Hi[1.00]  \n[1.00][S2]Yo[2.00]",
         true,
         true,
         {{0, 1, "S1", "Hi"}, {1, 2, "S2", "Yo"}}},
        {"bracketed word stays text", "[0.00][S1]a [laughs] b[2.00]", true, true, {{0, 2, "S1", "a [laughs] b"}}},
        {"end below start is text", "[5.00][S1]x[3.00][6.00]", true, true, {{5, 6, "S1", "x[3.00]"}}},
        {"end tag followed by text", "[0.00][S1]a[1.00]b[2.00]", true, true, {{0, 2, "S1", "a[1.00]b"}}},
        {"end tag, blank, text", "[0.00][S1]a[1.00] b[2.00]", true, true, {{0, 2, "S1", "a[1.00] b"}}},
        {"end equal to start", "[2.00][S1]same[2.00]", true, true, {{2, 2, "S1", "same"}}},
        {"empty text skipped", "[0.00][S1][1.00]", true, true, {}},
        {"empty text kept", "[0.00][S1][1.00]", true, false, {{0, 1, "S1", ""}}},
        {"blank text trimmed and skipped", "[0.00][S1]   [1.00]", true, true, {}},
        {"blank text untrimmed", "[0.00][S1]   [1.00]", false, true, {{0, 1, "S1", "   "}}},
        {"untrimmed text keeps blanks", "[0.00][S1] a\t[1.00]", false, false, {{0, 1, "S1", " a\t"}}},
        {"lower-case speaker", "[0.00][s1]hi[1.00]", true, true, {}},
        {"speaker without digits", "[0.00][S]hi[1.00]", true, true, {}},
        {"speaker S not first", "[0.00][1S]hi[1.00]", true, true, {}},
        {"second S in speaker", "[0.00][S1S]hi[2.00][S2]ok[3.00]", true, true, {{2, 3, "S2", "ok"}}},
        {"32-digit start", "[" + digits32 + "][S1]x[" + digits32 + "]", true, true, {{big, big, "S1", "x"}}},
        {"33-character start resets", "[" + number33 + "][S1]x[9]", true, true, {}},
        {"speaker of 15 digits", "[0][S123456789012345]x[1]", true, true, {{0, 1, "S123456789012345", "x"}}},
        {"speaker of 16 digits resets", "[0][S1234567890123456]x[1]", true, true, {}},
        {"33-character end goes to text",
         "[0][S1]a[" + number33 + "]b[2]",
         true,
         true,
         {{0, 2, "S1", "a[" + number33 + "]b"}}},
        {"short number forms", "[.5][S1]a[5.]", true, true, {{0.5, 5, "S1", "a"}}},
        {"bad end forms go to text", "[0][S1]a[.][1.2.3][]b[1]", true, true, {{0, 1, "S1", "a[.][1.2.3][]b"}}},
        {"dot-only start", "[.][S1]a[1]", true, true, {}},
        {"two dots in start", "[1.2.3][S1]a[4]", true, true, {}},
        {"empty start", "[][S1]a[1]", true, true, {}},
        {"nested open in text", "[0][S1]a[[1.00]b[2]", true, true, {{0, 2, "S1", "a[[1.00]b"}}},
        {"open bracket restarts start tag", "[0[1][S1]a[2]", true, true, {{1, 2, "S1", "a"}}},
        {"open bracket in speaker restarts", "[0][S[1][S2]a[2]", true, true, {{1, 2, "S2", "a"}}},
        {"unfinished segment dropped", "[0.00][S1]unfinished", true, true, {}},
        {"unfinished end tag dropped", "[0.00][S1]almost[1.0", true, true, {}},
        {"completed last segment", "[0.00][S1]done[1.00]", true, true, {{0, 1, "S1", "done"}}},
        {"text outside segments ignored", "lead-in [x] [0][S1]a[1] ", true, true, {{0, 1, "S1", "a"}}},
        {"after a reset input is ignored", "[0][s1]lost[1]kept[2]", true, true, {}},
        {"trailing blank then text", "[0][S1]a[1]  \tz", true, true, {}},
        {"vertical tab and form feed are blanks", "[0]\v\f[S1]\ra\r[1]", true, true, {{0, 1, "S1", "a"}}},
        {"no-break space is not blank",
         "[0][S1]\xC2\xA0"
         "a[1]",
         true,
         true,
         {{0, 1, "S1",
           "\xC2\xA0"
           "a"}}},
        {"close-bracket in text", "[0][S1]a]b[1]", true, true, {{0, 1, "S1", "a]b"}}},
        {"chinese text", "[0.0][S01]你好，世界。[1.2]", true, true, {{0, 1.2, "S01", "你好，世界。"}}},
    };
    for (const ParseCase& c : cases) {
        const Segments got = zv::parse_transcript(c.input, c.trim_text, c.skip_empty);
        EXPECT_TRUE(same(got, c.expected))
            << c.name << ": got " << describe(got) << ", expected " << describe(c.expected);
    }
}

// The first segment arrives with the piece "[1.5" because a new start tag begins there; the last
// one is delivered only by close().
TEST(TranscriptParser, SegmentsArriveWhenTheNextStartOpens) {
    TranscriptStreamParser p = make_parser(true, true);
    const std::string pieces[] = {"[0.0", "0][S1]He", "llo[1", ".50][1.5", "0][S2]World[3.00]"};
    const size_t expected_counts[] = {0, 0, 0, 1, 0};
    Segments all;
    for (size_t i = 0; i < 5; ++i) {
        const Segments got = p.feed(pieces[i]);
        EXPECT_EQ(got.size(), expected_counts[i]) << "piece " << i;
        all.insert(all.end(), got.begin(), got.end());
    }
    const Segments last = p.close();
    all.insert(all.end(), last.begin(), last.end());
    EXPECT_EQ(last.size(), 1u);
    EXPECT_TRUE(same(all, {{0, 1.5, "S1", "Hello"}, {1.5, 3, "S2", "World"}})) << describe(all);
}

TEST(TranscriptParser, CloseDeliversPendingSegmentAndResets) {
    TranscriptStreamParser p = make_parser(true, true);
    EXPECT_TRUE(p.close().empty());

    // The completed segment comes out because a new start begins after it, and the unfinished "[2"
    // is kept in tag while in read_start.
    const Segments first = p.feed("[0.5][S1]Hi[1.0] [2");
    EXPECT_TRUE(same(first, {{0.5, 1.0, "S1", "Hi"}})) << describe(first);
    EXPECT_EQ(p.parse_state, zv::ParseState::read_start);
    EXPECT_EQ(p.tag, "2");
    // close() throws away the unfinished start and returns the parser to seek_start with no start
    // recorded.
    EXPECT_TRUE(p.close().empty());
    EXPECT_EQ(p.parse_state, zv::ParseState::seek_start);
    EXPECT_TRUE(p.tag.empty());
    EXPECT_FALSE(p.has_start);

    // The same parser reads a new transcript after the close.
    EXPECT_TRUE(p.feed("[1][S2]again[2]").empty());
    EXPECT_EQ(p.parse_state, zv::ParseState::after_end);
    EXPECT_TRUE(same(p.close(), {{1, 2, "S2", "again"}}));
    EXPECT_TRUE(p.trim_text);
    EXPECT_TRUE(p.skip_empty);
}

TEST(TranscriptParser, ResetClearsEverythingButTheOptions) {
    TranscriptStreamParser p = make_parser(false, true);
    // Trailing blanks after the end tag leave the parser in after_end, with the blanks presumably
    // held in pending_space.
    p.feed("[0][S1]abc[1]  ");
    ASSERT_EQ(p.parse_state, zv::ParseState::after_end);
    p.reset();
    EXPECT_EQ(p.parse_state, zv::ParseState::seek_start);
    EXPECT_TRUE(p.tag.empty() && p.text.empty() && p.pending_space.empty() && p.end_tag.empty() && p.speaker.empty());
    EXPECT_FALSE(p.has_start || p.has_end || p.has_speaker);
    EXPECT_EQ(p.start, 0.0);
    EXPECT_EQ(p.end, 0.0);
    EXPECT_FALSE(p.trim_text);
    EXPECT_TRUE(p.skip_empty);
}

// ---- split invariance ----

// A delivered segment and the number of input bytes consumed when it came
// (the input size + 1 for a delivery by close).
struct Delivery {
    // How many input bytes had been fed when the segment was delivered.
    size_t at;
    TranscriptSegment seg;
};

// Cuts are increasing offsets inside the text; piece i runs from the previous cut to cuts[i], and
// the last piece runs to the end. With no cuts the whole text is fed once, and an empty text is
// fed as one empty piece.
std::vector<Delivery> parse_in_pieces(const std::string& text, const std::vector<size_t>& cuts, bool trim, bool skip) {
    TranscriptStreamParser p = make_parser(trim, skip);
    std::vector<Delivery> out;
    size_t begin = 0;
    for (size_t i = 0; i <= cuts.size(); ++i) {
        const size_t end = i < cuts.size() ? cuts[i] : text.size();
        p.feed_into(text.substr(begin, end - begin), [&](const TranscriptSegment& s) { out.push_back({end, s}); });
        begin = end;
    }
    p.close_into([&](const TranscriptSegment& s) { out.push_back({text.size() + 1, s}); });
    return out;
}

// Cuts at 1..n-1 feed one byte at a time, so each delivery's at is exactly one past the byte that
// confirmed the segment.
std::vector<size_t> every_byte(size_t n) {
    std::vector<size_t> cuts;
    for (size_t i = 1; i < n; ++i) cuts.push_back(i);
    return cuts;
}

// Each step adds 1..max_piece, so cuts are strictly increasing and stay below n; when n is 0 or 1
// the result is empty.
std::vector<size_t> random_cuts(size_t n, size_t max_piece, std::mt19937& rng) {
    std::vector<size_t> cuts;
    for (size_t at = 0;;) {
        at += 1 + rng() % max_piece;
        if (at >= n) return cuts;
        cuts.push_back(at);
    }
}

std::string random_bytes(size_t n, std::mt19937& rng) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>(rng() & 0xFF);
    return s;
}

// Fragments of markup, good and bad, glued at random.
std::string random_markup(size_t n_tokens, std::mt19937& rng) {
    static const char* const TOKENS[] = {
        "[",
        "]",
        "[0.00]",
        "[1.5]",
        "[12.25]",
        "[.5]",
        "[5.]",
        "[.]",
        "[1.2.3]",
        "[]",
        "[S1]",
        "[S02]",
        "[s1]",
        "[S]",
        "[1S]",
        "[S1S]",
        "[S1234567890123456]",
        "[S123456789012345]",
        "[123456789012345678901234567890123]",
        "[12345678901234567890123456789012]",
        "Hello",
        " world",
        "你好",
        "，",
        "。",
        "\xE4\xBD",
        "\xA0",
        "\xFF",
        "\xC3",
        "\x80",
        " ",
        "\t",
        "\n",
        "\r",
        "\v",
        "S",
        "9",
        ".",
        "0",
        "[[",
        "]]",
        "[[0]]",
        "a[laughs]b",
        "\x01",
        "\x7F",
        "\xF0\x9F\x98\x80",
    };
    const size_t n = sizeof(TOKENS) / sizeof(TOKENS[0]);
    std::string s;
    for (size_t i = 0; i < n_tokens; ++i) {
        const uint32_t r = rng();
        // About one draw in 17 adds a NUL byte, which none of the C-string TOKENS can contain.
        if (r % 17 == 0) {
            s += '\0';  // a C string token cannot hold it
        } else {
            s += TOKENS[r % n];
        }
    }
    return s;
}

// Hand-written cases covering each grammar rule, all 256 byte values inside and outside segments,
// and 200 random texts.
std::vector<std::string> corpus() {
    std::vector<std::string> c = {
        "",
        "[",
        "[0.00][S1]Hello[1.50][1.50][S2]World[3.00]",
        "[0.00] \t[S1]Hi[1.00]  \n[1.00][S2]Yo[2.00]",
        "[0.00][S1]a [laughs] b[2.00][5.00][S1]x[3.00][6.00]",
        "[0.00][S1]a[1.00]b[2.00] [0.00][S1]a[1.00] b[2.00]",
        "[0.00][S1][1.00][0.00][S1]   [1.00][3][S1] x [4]",
        "[0.00][s1]hi[1.00][0.00][S]hi[1.00][0.00][1S]hi[1.00]",
        "[12345678901234567890123456789012][S1]x[123456789012345678901234567890123]y[99999999999999999999999999999999]",
        "[123456789012345678901234567890123][S1]x[1]",
        "[0][S123456789012345]x[1][1][S1234567890123456]y[2]",
        "[.5][S1]a[5.][.][S1]b[1.2.3][][9]",
        "[0][S1]a[[1.00]b[[[[2]]]][3][[[S1]]]",
        "[0.00][S1]unfinished",
        "[0.00][S1]almost[1.0",
        "[0.00][S1]done[1.00]   ",
        "[0][S1]\xE4\xBD\xA0\xE5\xA5[1][1][S2]\xFF\xFE\x80[2][2][S3]\xC3[3]",
        "[0.0][S01]你好，世界。[1.2]\n[1.2][S02]今天天气很好！[2.5]",
        zv::test::conversation_transcript(),
    };
    std::string all_bytes;
    for (int b = 0; b < 256; ++b) all_bytes += static_cast<char>(b);
    c.push_back("[0][S1]" + all_bytes + "[1]" + all_bytes + "[2][S1]" + all_bytes);
    c.push_back(all_bytes + all_bytes);

    // A fixed seed keeps the random part of the corpus the same on every run.
    std::mt19937 rng(20251212);
    for (int i = 0; i < 150; ++i) c.push_back(random_markup(1 + rng() % 120, rng));
    for (int i = 0; i < 50; ++i) c.push_back(random_bytes(rng() % 400, rng));
    return c;
}

TEST(TranscriptParser, AnySplitGivesTheWholeTextResult) {
    std::mt19937 rng(7);
    const std::vector<std::string> texts = corpus();
    size_t delivered = 0;
    for (size_t t = 0; t < texts.size(); ++t) {
        const std::string& text = texts[t];
        for (int opt = 0; opt < 4; ++opt) {
            // The two low bits of opt cover all four combinations of trim and skip.
            const bool trim = opt & 1;
            const bool skip = opt & 2;
            const Segments whole = zv::parse_transcript(text, trim, skip);
            // The byte-at-a-time run must already agree with the whole-text parse before it is
            // used as the reference for where each delivery happens.
            const std::vector<Delivery> reference = parse_in_pieces(text, every_byte(text.size()), trim, skip);
            ASSERT_EQ(reference.size(), whole.size()) << "text " << t;
            for (size_t i = 0; i < whole.size(); ++i) {
                ASSERT_TRUE(same({reference[i].seg}, {whole[i]})) << "text " << t << " segment " << i;
            }
            delivered += whole.size();

            // Each segment must arrive with the piece holding the byte that confirmed it.
            const std::vector<size_t> splits[] = {{},
                                                  random_cuts(text.size(), 3, rng),
                                                  random_cuts(text.size(), 16, rng),
                                                  random_cuts(text.size(), 97, rng)};
            for (const std::vector<size_t>& cuts : splits) {
                const std::vector<Delivery> got = parse_in_pieces(text, cuts, trim, skip);
                ASSERT_EQ(got.size(), reference.size()) << "text " << t;
                for (size_t i = 0; i < got.size(); ++i) {
                    ASSERT_TRUE(same({got[i].seg}, {reference[i].seg})) << "text " << t << " segment " << i;
                    // A segment that close() delivered in the reference must also come from
                    // close() in every other split.
                    if (reference[i].at > text.size()) {
                        EXPECT_EQ(got[i].at, reference[i].at);
                    } else {
                        // Delivered during the piece ending at got.at, which must contain byte at - 1.
                        EXPECT_GE(got[i].at, reference[i].at) << "text " << t;
                        // piece_begin ends as the last cut before got.at, which is where the
                        // delivering piece starts. Together with the check above, this means
                        // delivery happens in the very piece that holds the confirming byte,
                        // neither earlier nor later.
                        size_t piece_begin = 0;
                        for (size_t cut : cuts) {
                            if (cut < got[i].at) piece_begin = cut;
                        }
                        EXPECT_LT(piece_begin, reference[i].at) << "text " << t;
                    }
                }
            }
        }
    }
    // Guards against a corpus so broken that the invariance checks pass with almost no segments
    // delivered.
    EXPECT_GT(delivered, 300u);  // the corpus does exercise deliveries
}

}  // namespace
