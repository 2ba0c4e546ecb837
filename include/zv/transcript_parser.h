#pragma once

#include <functional>
#include <string>
#include <vector>

namespace zv {

// One segment of the transcript markup [start][Sn]text[end], times in seconds.
struct TranscriptSegment {
    double start;
    double end;
    std::string speaker;  // "S" and digits, as written
    std::string text;
};

using SegmentCallback = std::function<void(const TranscriptSegment&)>;

enum class ParseState {
    seek_start = 0,
    read_start = 1,
    expect_speaker_open = 2,
    read_speaker = 3,
    read_text = 4,
    read_end = 5,
    after_end = 6,
};

// Incremental parser of the transcript markup. Takes the text in pieces of any
// size (a tag or a UTF-8 character may be split anywhere) and hands every
// segment to the callback as soon as it is confirmed: by the "[" that opens the
// next segment, or by close. Never fails: broken start or speaker tags drop
// input up to the next "[", broken end tags go back into the text.
//
// Create one, then set the two options.
class TranscriptStreamParser {
public:
    bool trim_text = false;   // trim bytes 9-13 and 32 off both ends of the text
    bool skip_empty = false;  // deliver no segment whose text is empty
    ParseState parse_state = ParseState::seek_start;
    std::string tag;            // characters of the tag being read, no brackets
    std::string text;           // text of the current segment so far
    std::string pending_space;  // whitespace after a complete end tag
    bool has_start = false;
    double start = 0.0;
    bool has_end = false;
    double end = 0.0;
    std::string end_tag;  // accepted end tag as written, to put back into the text
    bool has_speaker = false;
    std::string speaker;

    void reset();
    void feed_into(const std::string& chunk, const SegmentCallback& on_segment);
    std::vector<TranscriptSegment> feed(const std::string& chunk);
    // End of input: delivers a segment whose end tag was complete, then resets.
    void close_into(const SegmentCallback& on_segment);
    std::vector<TranscriptSegment> close();

private:
    void seek_start(char c);
    void read_start(char c);
    void expect_speaker_open(char c);
    void read_speaker(char c);
    void read_text(char c);
    void read_end(char c, const SegmentCallback& on_segment);
    void after_end(char c, const SegmentCallback& on_segment);
    void emit_segment(const SegmentCallback& on_segment);
};

// Removes leading and trailing markup whitespace (bytes 9-13 and 32), nothing else.
std::string trim_blanks(const std::string& text);

// Parses a whole transcript: feed and close on a fresh parser.
std::vector<TranscriptSegment> parse_transcript(const std::string& text, bool trim_text, bool skip_empty);

}  // namespace zv
