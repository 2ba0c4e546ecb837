// Arbitrary markup through the transcript parser, the subtitle conversion and
// the three writers. The first byte picks the parser options and how the text
// is cut for streaming, the second the normalisation limits; the rest is the
// transcript. Checked: streaming in pieces gives the whole parse's segments,
// the parsed and the normalised cues keep their promises, and the writers lay
// out exactly one block or line per cue.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "transcript_fixture.h"
#include "zv/subtitle_segments.h"
#include "zv/subtitle_writers.h"
#include "zv/transcript_parser.h"

namespace {

// The transcribe command's normalisation limits.
constexpr double MIN_DURATION = 1.0;
constexpr double MAX_DURATION = 6.0;
constexpr int MAX_CHARS = 24;
constexpr double MERGE_GAP = 0.3;

void require(bool ok, const char* what) {
    if (ok) return;
    fprintf(stderr, "fuzz_transcript: %s\n", what);
    abort();
}

bool is_blank(char c) { return c == ' ' || (c >= 9 && c <= 13); }

bool valid_speaker(const std::string& s) {
    if (s.size() < 2 || s.size() > 16 || s[0] != 'S') return false;
    return std::all_of(s.begin() + 1, s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool same(const zv::TranscriptSegment& a, const zv::TranscriptSegment& b) {
    return a.start == b.start && a.end == b.end && a.speaker == b.speaker && a.text == b.text;
}

bool same(const std::vector<zv::TranscriptSegment>& a, const std::vector<zv::TranscriptSegment>& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) { return same(x, y); });
}

// Feeds the text in pieces of 1 to 16 bytes, their lengths drawn from a small
// generator seeded by the control byte, then closes.
std::vector<zv::TranscriptSegment> parse_in_pieces(zv::TranscriptStreamParser& parser, const std::string& text,
                                                   uint32_t seed) {
    std::vector<zv::TranscriptSegment> out;
    const zv::SegmentCallback keep = [&out](const zv::TranscriptSegment& s) { out.push_back(s); };
    uint32_t state = seed * 2654435761u + 1;
    for (size_t p = 0; p < text.size();) {
        state = state * 1664525u + 1013904223u;
        const size_t len = std::min<size_t>(1 + (state >> 28), text.size() - p);
        parser.feed_into(text.substr(p, len), keep);
        p += len;
    }
    parser.close_into(keep);
    return out;
}

void check_parse(const std::string& text, bool trim, bool skip, uint32_t seed) {
    const std::vector<zv::TranscriptSegment> whole = zv::parse_transcript(text, trim, skip);
    for (const zv::TranscriptSegment& s : whole) {
        require(s.end >= s.start, "a segment ends before it starts");
        require(valid_speaker(s.speaker), "a speaker tag that is not S and digits");
        require(!skip || !s.text.empty(), "an empty text that should have been skipped");
        require(!trim || s.text.empty() || (!is_blank(s.text.front()) && !is_blank(s.text.back())),
                "an untrimmed text");
    }
    zv::TranscriptStreamParser parser;
    parser.trim_text = trim;
    parser.skip_empty = skip;
    require(same(parse_in_pieces(parser, text, seed), whole), "streamed segments differ from the whole parse");
    // Closing resets: the same parser reads the same transcript again alike.
    require(same(parse_in_pieces(parser, text, seed + 1), whole), "a closed parser does not start afresh");
}

// The promises of a normalised list: stripped non-empty texts, times from
// zero on that never run backwards, every cue at least min_duration long.
void check_normalised(const std::vector<zv::SubtitleSegment>& cues, double min_duration) {
    double prev_end = 0.0;
    for (size_t i = 0; i < cues.size(); ++i) {
        const zv::SubtitleSegment& c = cues[i];
        require(!c.text.empty() && !is_blank(c.text.front()) && !is_blank(c.text.back()), "a blank or unstripped cue");
        require(c.start >= prev_end, "a cue starts before the previous one ends");
        require(c.end >= c.start + min_duration, "a cue shorter than the minimum");
        require(c.id == zv::segment_id(static_cast<int>(i) + 1), "cues not numbered in order");
        prev_end = c.end;
    }
}

size_t count_char(const std::string& s, char c) { return static_cast<size_t>(std::count(s.begin(), s.end(), c)); }

// Each writer lays out one block or line per cue whatever the texts hold.
void check_writers(const std::vector<zv::SubtitleSegment>& cues) {
    zv::SubtitleStyle style = zv::test::transcribe_command_style();
    style.speaker_names = {{"S1", "Anna"}, {"S2", ""}};
    const std::string srt = zv::to_srt(cues, true, style.speaker_names);
    require(cues.empty() ? srt.empty() : srt.compare(0, 2, "1\n") == 0 && srt.back() == '\n', "SRT layout");

    // Escaped strings hold no line feed: 7 lines per cue and the brackets.
    const std::string json = zv::to_json(cues, 2);
    require(count_char(json, '\n') == (cues.empty() ? 1 : 7 * cues.size() + 2), "a line feed inside a JSON string");

    std::set<std::string> speakers;
    for (const zv::SubtitleSegment& c : cues) speakers.insert(c.speaker);
    const std::string ass = zv::to_ass(cues, style, 1920, 1080);
    require(count_char(ass, '\n') == 13 + speakers.size() + cues.size(), "a line feed inside an ASS event");
}

void check_subtitles(const std::string& text, int max_chars, double min_duration) {
    const std::vector<zv::TranscriptSegment> parsed = zv::parse_transcript(text, true, true);
    const std::vector<zv::SubtitleSegment> raw =
        zv::subtitle_segments_from_transcript(text, false, MIN_DURATION, MAX_DURATION, MAX_CHARS, MERGE_GAP);
    require(raw.size() == parsed.size(), "raw cues are not the parsed segments");
    for (size_t i = 0; i < raw.size(); ++i) {
        require(raw[i].start == parsed[i].start && raw[i].end == parsed[i].end && raw[i].text == parsed[i].text,
                "a raw cue changed its segment");
    }
    check_writers(raw);

    const std::vector<zv::SubtitleSegment> cues =
        zv::subtitle_segments_from_transcript(text, true, MIN_DURATION, MAX_DURATION, MAX_CHARS, MERGE_GAP);
    check_normalised(cues, MIN_DURATION);
    check_writers(cues);

    const std::vector<zv::SubtitleSegment> other =
        zv::subtitle_segments_from_transcript(text, true, min_duration, MAX_DURATION, max_chars, MERGE_GAP);
    check_normalised(other, min_duration);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t control = data[0], limits = data[1];
    const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
    check_parse(text, control & 1, control & 2, control >> 2);
    check_subtitles(text, 1 + limits % 48, (limits >> 6) * 0.5);
    return 0;
}
