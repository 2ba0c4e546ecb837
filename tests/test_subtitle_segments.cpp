/*
 * Tests how transcript markup becomes subtitle cues and how normalize_segments reshapes them. Cues
 * are parsed and numbered, coerced to fill in missing ids and speakers, then normalised: text is
 * stripped, cues are sorted and made non-overlapping, nearby cues of one speaker are merged, and
 * long text is split by code points with times shared in proportion. Worked examples pin exact
 * outputs, and a realistic conversation checks the properties a viewer relies on under several
 * settings.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "transcript_fixture.h"
#include "zv/subtitle_segments.h"

namespace {

using zv::SubtitleSegment;
using Cues = std::vector<SubtitleSegment>;

// Times print with %.17g, so doubles that differ in the last bit show as different in failure
// messages.
std::string describe(const Cues& cues) {
    std::string out;
    for (const SubtitleSegment& c : cues) {
        char times[64];
        snprintf(times, sizeof(times), "%.17g-%.17g", c.start, c.end);
        out += "\n  {" + c.id + ", " + times + ", " + c.speaker + ", '" + c.text + "'}";
    }
    return out.empty() ? "(none)" : out;
}

// Times agree to well below anything the formats show.
bool same(const Cues& a, const Cues& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].id != b[i].id || a[i].speaker != b[i].speaker || a[i].text != b[i].text ||
            std::fabs(a[i].start - b[i].start) > 1e-9 || std::fabs(a[i].end - b[i].end) > 1e-9) {
            return false;
        }
    }
    return true;
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Arguments follow normalize_segments' order: min_duration 1.0, max_duration, max_chars, merge_gap
// 0.3, renumber.
Cues normalize(const Cues& in, bool renumber = true, int max_chars = 24, double max_duration = 6.0) {
    return zv::normalize_segments(in, 1.0, max_duration, max_chars, 0.3, renumber);
}

// Only tab, newline, vertical tab, form feed, carriage return and space count as blank; no other
// byte does.
bool is_blank(char c) { return (c >= 9 && c <= 13) || c == ' '; }

std::string without_blanks(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (!is_blank(c)) out += c;
    }
    return out;
}

// Follows the decoder's lead-byte rule: F0 to F7 starts 4 bytes, E0 to EF starts 3 and C0 to DF
// starts 2. Any other byte, or a sequence cut short by the end of the string, counts one per byte.
// "abc\xE4\xB8" therefore counts 5.
int count_codepoints(const std::string& s) {
    int n = 0;
    for (size_t i = 0; i < s.size(); ++n) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        const size_t len = b >= 0xF0 && b <= 0xF7 ? 4 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xC0 && b <= 0xDF ? 2 : 1;
        i += i + len > s.size() ? 1 : len;
    }
    return n;
}

// ---- conversion from the transcript ----

TEST(SubtitleSegments, TranscriptWithoutCompleteSegmentGivesNoCues) {
    // Each of these gives no cue, whether or not normalisation is asked for.
    for (const char* text : {"", "no markup at all", "[0.00][S1]unfinished", "[0][s1]x[1]"}) {
        for (bool norm : {false, true}) {
            EXPECT_TRUE(zv::subtitle_segments_from_transcript(text, norm, 1.0, 6.0, 24, 0.3).empty()) << text;
        }
    }
}

TEST(SubtitleSegments, UnnormalisedCuesKeepParsedValues) {
    const Cues got = zv::subtitle_segments_from_transcript("[0.5][S2] Hi \n[1.0]\n[1.0][S1][1.5][2.0][S1]Yo[2.0]",
                                                           false, 1.0, 6.0, 24, 0.3);
    // Empty text skipped, texts trimmed, numbering in transcript order.
    EXPECT_TRUE(same(got, {{"seg_0001", 0.5, 1.0, "S2", "Hi"}, {"seg_0002", 2.0, 2.0, "S1", "Yo"}})) << describe(got);

    // Without normalisation, reversed or negative times and untrimmed or empty fields pass through
    // unchanged.
    const Cues raw = zv::subtitle_segments_from_transcript_segments({{3.0, 1.0, "S1", " x "}, {-1, -2, "", ""}}, false,
                                                                    1.0, 6.0, 24, 0.3);
    EXPECT_TRUE(same(raw, {{"seg_0001", 3.0, 1.0, "S1", " x "}, {"seg_0002", -1, -2, "", ""}})) << describe(raw);
}

// Ids are padded to four digits and simply grow wider past 9999.
TEST(SubtitleSegments, IdsGrowPastFourDigits) {
    std::vector<zv::TranscriptSegment> segs(10000, {0.0, 1.0, "S1", "x"});
    const Cues got = zv::subtitle_segments_from_transcript_segments(segs, false, 1.0, 6.0, 24, 0.3);
    ASSERT_EQ(got.size(), 10000u);
    EXPECT_EQ(got[0].id, "seg_0001");
    EXPECT_EQ(got[9998].id, "seg_9999");
    EXPECT_EQ(got[9999].id, "seg_10000");
}

TEST(SubtitleSegments, NormalisedCuesAreNormalizeSegmentsOfTheNumberedList) {
    const std::string markup = zv::test::conversation_transcript();
    const Cues numbered = zv::subtitle_segments_from_transcript(markup, false, 1.0, 6.0, 24, 0.3);
    const Cues got = zv::subtitle_segments_from_transcript(markup, true, 1.0, 6.0, 24, 0.3);
    // The normalised result must equal normalising the unnumbered parse with renumbering, and must
    // differ from it, so the fixture really exercises normalisation.
    EXPECT_TRUE(same(got, zv::normalize_segments(numbered, 1.0, 6.0, 24, 0.3, true)));
    EXPECT_FALSE(same(got, numbered));
}

TEST(SubtitleSegments, CoerceFillsOnlyMissingIdsAndSpeakers) {
    // Only an empty id becomes "seg_" plus the 1-based position (the third cue gets seg_0003), and
    // only an empty speaker becomes "S00". Times and text are left as they are.
    const Cues got = zv::coerce_subtitle_segments(
        {{"", 2.0, 1.0, "S1", "   "}, {"x", -1.0, 0.0, "", "b"}, {"", 0.0, 1.0, "S2", " c"}});
    EXPECT_TRUE(same(
        got, {{"seg_0001", 2.0, 1.0, "S1", "   "}, {"x", -1.0, 0.0, "S00", "b"}, {"seg_0003", 0.0, 1.0, "S2", " c"}}))
        << describe(got);
    EXPECT_TRUE(zv::coerce_subtitle_segments({}).empty());
}

// ---- text helpers, seen through normalize_segments ----

TEST(SubtitleText, StripRemovesOnlyAsciiBlanks) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"\t\n a b \r", "a b"},
        {"\x01"
         "a ",
         "\x01"
         "a"},
        {"\v\fx\v", "x"},
        {"\xE3\x80\x80x", "\xE3\x80\x80x"},  // U+3000 stays
        {"x\xC2\xA0", "x\xC2\xA0"},          // U+00A0 stays
        {"  \xE4\xB8\xAD  ", "\xE4\xB8\xAD"},
    };
    for (const Case& c : cases) {
        // max_chars 100 keeps every case in one piece, so only the stripping shows.
        const Cues got = normalize({{"id", 0, 1, "S1", c.in}}, false, 100);
        ASSERT_EQ(got.size(), 1u) << c.in;
        EXPECT_EQ(got[0].text, c.out);
    }
    // Cues whose text is all blank are dropped.
    EXPECT_TRUE(normalize({{"id", 0, 1, "S1", "   "}, {"", 0, 1, "", "\t\r\n\v\f "}}).empty());
}

TEST(SubtitleText, LengthsCountCodePointsByLeadByte) {
    struct Case {
        std::string text;
        int max_chars;
        std::vector<std::string> pieces;  // one entry: the cue is not split
    };
    const Case cases[] = {
        {"中文abc", 5, {"中文abc"}},
        {"中文abc", 4, {"中文ab", "c"}},
        {"ééééé", 4, {"éééé", "é"}},
        {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80",
         2,
         {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}},
        // a cut-off sequence at the end is one piece per byte
        {"abc\xE4\xB8", 4, {"abc\xE4", "\xB8"}},
        {"\x80"
         "abcd",
         4,
         {"\x80"
          "abc",
          "d"}},
        // a lead byte takes the next bytes whatever they are
        {"\xC3"
         "Aabcd",
         4,
         {"\xC3"
          "Aabc",
          "d"}},
        {"\xE4"
         "ABxyz",
         3,
         {"\xE4"
          "ABxy",
          "z"}},
    };
    for (const Case& c : cases) {
        // Splits come from code-point counts: "中文abc" is 5 code points, so it fits a limit of 5
        // and splits after 4. A lead byte C3 swallows the following 'A' as one code point.
        const Cues got = normalize({{"seg", 0, 10, "S1", c.text}}, false, c.max_chars);
        std::vector<std::string> texts;
        for (const SubtitleSegment& s : got) texts.push_back(s.text);
        EXPECT_EQ(texts, c.pieces) << c.text << " with max_chars " << c.max_chars;
    }
}

TEST(SubtitleText, JoinPutsOneSpaceBetweenAsciiOnly) {
    struct Case {
        std::string a, b, joined;
    };
    const Case cases[] = {
        {"Hello", "world", "Hello world"},
        {"你好", "world", "你好world"},
        {"Hi,", "世界", "Hi,世界"},
        {"café", "ok", "caféok"},
        {"a\x80", "b",
         "a\x80"
         "b"},
        {"x\xC3"
         "A",
         "b",
         "x\xC3"
         "Ab"},  // the last piece is the two bytes C3 41
        {"a",
         "\xFF"
         "b",
         "a\xFF"
         "b"},
    };
    for (const Case& c : cases) {
        // The gap of 0.1 s is under the 0.3 merge gap, so the two same-speaker cues merge. The
        // cases show that the join adds a space only when both the text before and the text after
        // it are ASCII.
        const Cues got = normalize({{"1", 0.0, 1.0, "S1", c.a}, {"2", 1.1, 2.1, "S1", c.b}}, false);
        ASSERT_EQ(got.size(), 1u) << c.a << " + " << c.b;
        EXPECT_EQ(got[0].text, c.joined);
    }
}

// ---- normalisation ----

struct NormCase {
    const char* name;
    Cues in;
    Cues expected;
    bool renumber;
};

TEST(NormalizeSegments, WorkedExamples) {
    // x20 and y24 fill a 24-character limit; the wen and han strings test splitting text without
    // spaces; long_id is longer than 63 characters and cut_id is its 63-character form.
    const std::string x20 = repeat("x", 20), y24 = repeat("y", 24);
    const std::string zh20 = repeat("中", 20), wen28 = repeat("文", 28), wen24 = repeat("文", 24);
    const std::string han29 = repeat("汉", 29);
    const std::string long_id = repeat("i", 70), cut_id = repeat("i", 63);
    // Ordering and timing: each start is raised to the previous end, and each end to at least
    // start + 1.0, so c moves to 2-3 and a to 3-4. Clamping: -1/-2 and NaN become 0-1, and with
    // renumber off an empty id takes its input position, seg_0002. Gap cases: 2.3 - 2.0 is
    // slightly below 0.3 in doubles and merges, while 1.3 - 1.0 is slightly above and does not.
    // Piece ids: with renumber off, pieces get "_1" and "_2", but ids are cut to 63 characters, so
    // both pieces of the long id share cut_id.
    const NormCase cases[] = {
        {"empty", {}, {}, true},
        {"blank texts", {{"", 0, 1, "S1", " \t"}, {"", 2, 3, "S2", "\n"}}, {}, true},
        {"clamping and defaults",
         {{"", 0, 1, "S1", "  "}, {"", -1.0, -2.0, "", "  x "}},
         {{"seg_0002", 0.0, 1.0, "S00", "x"}},
         false},
        {"NaN times clamp to zero", {{"a", NAN, NAN, "S1", "x"}}, {{"a", 0.0, 1.0, "S1", "x"}}, false},
        {"ordering and timing",
         {{"", 1.0, 3.0, "S01", "a"}, {"", 1.0, 2.0, "S02", "b"}, {"", 1.0, 2.0, "S03", "c"}},
         {{"seg_0001", 1.0, 2.0, "S02", "b"}, {"seg_0002", 2.0, 3.0, "S03", "c"}, {"seg_0003", 3.0, 4.0, "S01", "a"}},
         true},
        {"merge across a small gap",
         {{"", 0.0, 1.2, "S01", "Hello there."}, {"", 1.4, 2.0, "S01", "How are you?"}, {"", 2.0, 2.5, "S02", "Fine."}},
         {{"seg_0001", 0.0, 2.4, "S01", "Hello there. How are you?"}, {"seg_0002", 2.4, 3.4, "S02", "Fine."}},
         true},
        {"merged text too long",
         {{"", 0.0, 2.0, "S1", x20}, {"", 2.1, 4.0, "S1", repeat("y", 28)}},
         {{"seg_0001", 0.0, 2.0, "S1", x20}, {"seg_0002", 2.1, 3.1, "S1", y24}, {"seg_0003", 3.1, 4.1, "S1", "yyyy"}},
         true},
        {"merged then split",
         {{"", 0.0, 2.0, "S1", x20}, {"", 2.1, 4.0, "S1", repeat("y", 27)}},
         {{"seg_0001", 0.0, 20.0 / 47.0 * 4.0, "S1", x20},
          {"seg_0002", 20.0 / 47.0 * 4.0, 3.0, "S1", y24},
          {"seg_0003", 3.0, 4.0, "S1", "yyy"}},
         true},
        {"chinese pieces ignore cue boundaries",
         {{"", 0.0, 2.0, "S1", zh20}, {"", 2.1, 4.0, "S1", wen28}},
         {{"seg_0001", 0.0, 2.0, "S1", zh20 + repeat("文", 4)}, {"seg_0002", 2.0, 4.0, "S1", wen24}},
         true},
        {"no merge across speakers",
         {{"", 0.0, 1.0, "S1", "a"}, {"", 1.1, 2.1, "S2", "b"}},
         {{"seg_0001", 0.0, 1.0, "S1", "a"}, {"seg_0002", 1.1, 2.1, "S2", "b"}},
         true},
        {"gap of 2.3 - 2.0 merges",
         {{"", 1.0, 2.0, "S1", "a"}, {"", 2.3, 3.3, "S1", "b"}},
         {{"seg_0001", 1.0, 3.3, "S1", "a b"}},
         true},
        {"gap of 1.3 - 1.0 does not merge",
         {{"", 0.0, 1.0, "S1", "a"}, {"", 1.3, 2.3, "S1", "b"}},
         {{"seg_0001", 0.0, 1.0, "S1", "a"}, {"seg_0002", 1.3, 2.3, "S1", "b"}},
         true},
        {"29 characters without punctuation",
         {{"", 0.0, 6.0, "S1", han29}},
         {{"seg_0001", 0.0, 24.0 / 29.0 * 6.0, "S1", repeat("汉", 24)},
          {"seg_0002", 24.0 / 29.0 * 6.0, 6.0, "S1", repeat("汉", 5)}},
         true},
        {"cut at chinese punctuation",
         {{"", 10.0, 13.0, "S1", "今天天气很好，我们一起去公园散步吧。然后再去吃饭，看电影好不好呀？"}},
         {{"seg_0001", 10.0, 10.0 + 18.0 / 33.0 * 3.0, "S1", "今天天气很好，我们一起去公园散步吧。"},
          {"seg_0002", 10.0 + 18.0 / 33.0 * 3.0, 13.0, "S1", "然后再去吃饭，看电影好不好呀？"}},
         true},
        {"english pieces last at least min_duration",
         {{"", 0.5, 4.0, "S1", "This is a rather long English sentence, which has a comma and keeps going on and on"}},
         {{"seg_0001", 0.5, 1.5, "S1", "This is a rather"},
          {"seg_0002", 1.5, 2.5, "S1", "long English"},
          {"seg_0003", 2.5, 3.5, "S1", "sentence, which"},
          {"seg_0004", 3.5, 4.5, "S1", "has a comma"},
          {"seg_0005", 4.5, 5.5, "S1", "and keeps going on and on"}},
         true},
        {"short text, long cue", {{"", 0.0, 10.0, "S1", "Hi"}}, {{"seg_0001", 0.0, 10.0, "S1", "Hi"}}, true},
        {"25 code points that join back",
         {{"", 0.0, 2.0, "S1", "Hello there. How are you?"}},
         {{"seg_0001", 0.0, 2.0, "S1", "Hello there. How are you?"}},
         true},
        {"run of spaces stays",
         {{"", 0.0, 2.0, "S1", "a" + repeat(" ", 30) + "b"}},
         {{"seg_0001", 0.0, 2.0, "S1", "a" + repeat(" ", 30) + "b"}},
         true},
        {"piece ids",
         {{"seg_0001", 0.0, 6.0, "S1", han29}, {long_id, 6.0, 12.0, "S2", han29}},
         {{"seg_0001_1", 0.0, 24.0 / 29.0 * 6.0, "S1", repeat("汉", 24)},
          {"seg_0001_2", 24.0 / 29.0 * 6.0, 6.0, "S1", repeat("汉", 5)},
          {cut_id, 6.0, 6.0 + 24.0 / 29.0 * 6.0, "S2", repeat("汉", 24)},
          {cut_id, 6.0 + 24.0 / 29.0 * 6.0, 12.0, "S2", repeat("汉", 5)}},
         false},
    };
    for (const NormCase& c : cases) {
        const Cues got = normalize(c.in, c.renumber);
        EXPECT_TRUE(same(got, c.expected))
            << c.name << ": got" << describe(got) << "\nexpected" << describe(c.expected);
    }
}

// max_duration 0.5, 6 and 1000 must all give exactly the default output.
TEST(NormalizeSegments, MaxDurationChangesNothing) {
    const Cues in = zv::subtitle_segments_from_transcript(zv::test::conversation_transcript(), false, 1, 6, 24, 0.3);
    const Cues reference = normalize(in);
    for (double max_duration : {0.5, 6.0, 1000.0}) {
        EXPECT_TRUE(same(normalize(in, true, 24, max_duration), reference)) << max_duration;
    }
}

// What a viewer relies on, checked on a realistic meeting for several settings.
TEST(NormalizeSegments, InvariantsOnAConversation) {
    const Cues in = zv::subtitle_segments_from_transcript(zv::test::conversation_transcript(), false, 1, 6, 24, 0.3);
    ASSERT_GT(in.size(), 60u);

    // Only non-blank bytes are compared, because merging and splitting may add or drop spaces.
    std::map<std::string, std::string> spoken;  // speaker -> all non-blank bytes, in order
    std::string all_spoken;
    for (const SubtitleSegment& c : in) {
        spoken[c.speaker] += without_blanks(c.text);
        all_spoken += without_blanks(c.text);
    }

    struct Settings {
        double min_duration;
        int max_chars;
        double merge_gap;
    };
    // The settings cover small and large character limits, a zero merge gap and a merge gap larger
    // than typical pauses.
    const Settings settings[] = {{1.0, 24, 0.3}, {0.5, 12, 0.0}, {2.0, 40, 1.0}, {1.0, 8, 0.3}, {0.8, 24, 2.0}};
    for (const Settings& s : settings) {
        SCOPED_TRACE("min_duration " + std::to_string(s.min_duration) + " max_chars " + std::to_string(s.max_chars) +
                     " merge_gap " + std::to_string(s.merge_gap));
        const Cues out = zv::normalize_segments(in, s.min_duration, 6.0, s.max_chars, s.merge_gap, true);
        ASSERT_FALSE(out.empty());

        std::map<std::string, std::string> shown;
        std::string all_shown;
        double prev_end = 0.0;
        for (size_t i = 0; i < out.size(); ++i) {
            const SubtitleSegment& c = out[i];
            char id[32];
            // Renumbering gives seg_0001, seg_0002 and so on, in output order with no gaps.
            snprintf(id, sizeof(id), "seg_%04d", static_cast<int>(i + 1));
            EXPECT_EQ(c.id, id);
            ASSERT_FALSE(c.text.empty()) << c.id;
            EXPECT_FALSE(is_blank(c.text.front()) || is_blank(c.text.back())) << c.id << " '" << c.text << "'";
            // Cues never overlap, and each lasts at least min_duration.
            EXPECT_GE(c.start, prev_end) << c.id;
            EXPECT_GE(c.end, c.start + s.min_duration) << c.id;
            // Pieces keep within max_chars, plus the one space a re-join may add.
            EXPECT_LE(count_codepoints(c.text), s.max_chars + 1) << c.id << " '" << c.text << "'";
            prev_end = c.end;
            shown[c.speaker] += without_blanks(c.text);
            all_shown += without_blanks(c.text);
        }
        // Nothing lost, nothing moved to another speaker, order kept.
        EXPECT_EQ(all_shown, all_spoken);
        EXPECT_EQ(shown, spoken);
        // Pushing cues later may extend the timeline, but the last cue never ends before the
        // input's last cue.
        EXPECT_GE(out.back().end, in.back().end);
    }

    // The program's settings both merge and split on this input.
    const Cues kept_ids = zv::normalize_segments(in, 1.0, 6.0, 24, 0.3, false);
    std::set<std::string> sources;
    size_t split_pieces = 0;
    for (const SubtitleSegment& c : kept_ids) {
        // The first 8 characters name the source cue. Fewer distinct sources than input cues means
        // some cues merged, and a longer id marks a split piece.
        sources.insert(c.id.substr(0, 8));
        if (c.id.size() > 8) ++split_pieces;
    }
    EXPECT_LT(sources.size(), in.size());
    EXPECT_GT(split_pieces, 0u);
}

}  // namespace
