/*
 * Reads transcript text of the form "[start][Sn]text[end]" into timed, speaker-tagged segments, as
 * a byte-by-byte state machine. Partial tags, text and flags live in members between calls, so a
 * segment may be split across any number of feed calls. An end tag is confirmed only by the next
 * '[' or by close. If other text follows it, the tag and everything after it go back into the
 * text. A malformed start or speaker tag drops the partial segment and the parser waits for the
 * next '['.
 */
#include "zv/transcript_parser.h"

#include <cstdlib>
#include <utility>

namespace zv {

namespace {

// Longest number tag is 32 characters, longest speaker tag 16; one more ends the tag.
constexpr size_t MAX_NUMBER_CHARS = 32;
constexpr size_t MAX_SPEAKER_CHARS = 16;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_number_char(char c) { return is_digit(c) || c == '.'; }

// Only these six bytes; never locale-dependent, never a byte of 0x80 and up.
bool is_blank(char c) { return (c >= 9 && c <= 13) || c == ' '; }

// Digits with at most one '.', at least one digit.
bool parse_number(const std::string& tag, double* value) {
    int digits = 0;
    int dots = 0;
    for (char c : tag) {
        if (is_digit(c)) {
            ++digits;
        } else if (c == '.') {
            ++dots;
        } else {
            return false;
        }
    }
    // Accepts "5", ".5" and "5.". It rejects "", "." (no digit) and "1.2.3" (two dots).
    if (digits == 0 || dots > 1) return false;
    *value = std::strtod(tag.c_str(), nullptr);
    return true;
}

bool is_speaker_tag(const std::string& tag) {
    // Needs 'S' followed by at least one digit and nothing else. "S0" and "S12" pass; "S" and
    // "SS1" fail, even though read_speaker lets the extra 'S' through.
    if (tag.size() < 2 || tag[0] != 'S') return false;
    for (size_t i = 1; i < tag.size(); ++i) {
        if (!is_digit(tag[i])) return false;
    }
    return true;
}

}  // namespace

// Strips only is_blank bytes from both ends. All-blank input gives "".
std::string trim_blanks(const std::string& text) {
    size_t b = 0;
    size_t e = text.size();
    while (b < e && is_blank(text[b])) ++b;
    while (e > b && is_blank(text[e - 1])) --e;
    return text.substr(b, e - b);
}

void TranscriptStreamParser::reset() {
    // Drops any partial segment and goes back to waiting for '['. It runs after every malformed
    // tag and after every emit.
    parse_state = ParseState::seek_start;
    tag.clear();
    text.clear();
    pending_space.clear();
    end_tag.clear();
    speaker.clear();
    has_start = false;
    has_end = false;
    has_speaker = false;
    start = 0.0;
    end = 0.0;
}

void TranscriptStreamParser::feed_into(const std::string& chunk, const SegmentCallback& on_segment) {
    // The state survives between calls, so feeding "[1.0][S" and then "1]hi" behaves the same as
    // feeding both at once.
    for (char c : chunk) {
        switch (parse_state) {
            case ParseState::seek_start: seek_start(c); break;
            case ParseState::read_start: read_start(c); break;
            case ParseState::expect_speaker_open: expect_speaker_open(c); break;
            case ParseState::read_speaker: read_speaker(c); break;
            case ParseState::read_text: read_text(c); break;
            case ParseState::read_end: read_end(c, on_segment); break;
            case ParseState::after_end: after_end(c, on_segment); break;
        }
    }
}

std::vector<TranscriptSegment> TranscriptStreamParser::feed(const std::string& chunk) {
    std::vector<TranscriptSegment> out;
    // Returns only segments confirmed inside this chunk. The last one stays pending until a later
    // '[' or close.
    feed_into(chunk, [&out](const TranscriptSegment& s) { out.push_back(s); });
    return out;
}

void TranscriptStreamParser::close_into(const SegmentCallback& on_segment) {
    // Only a segment whose end tag has been read is flushed. Text still waiting for its end tag is
    // discarded, and the reset leaves the parser ready for new input.
    if (parse_state == ParseState::after_end) emit_segment(on_segment);
    reset();
}

std::vector<TranscriptSegment> TranscriptStreamParser::close() {
    std::vector<TranscriptSegment> out;
    close_into([&out](const TranscriptSegment& s) { out.push_back(s); });
    return out;
}

void TranscriptStreamParser::seek_start(char c) {
    // Everything before the first '[' is ignored.
    if (c == '[') {
        tag.clear();
        parse_state = ParseState::read_start;
    }
}

void TranscriptStreamParser::read_start(char c) {
    if (is_number_char(c)) {
        tag += c;
        // Reset puts the parser back in seek_start, so the rest of an overlong tag is skipped as
        // ordinary bytes.
        if (tag.size() > MAX_NUMBER_CHARS) reset();
    } else if (c == ']') {
        double value = 0.0;
        if (!parse_number(tag, &value)) {
            reset();
            return;
        }
        start = value;
        has_start = true;
        tag.clear();
        parse_state = ParseState::expect_speaker_open;
    } else if (c == '[') {
        // A second '[' starts the tag over, so "[[1.0]" reads as "[1.0]". Any other byte, such as
        // a space in "[ 1]", drops the tag.
        reset();
        parse_state = ParseState::read_start;
    } else {
        reset();
    }
}

void TranscriptStreamParser::expect_speaker_open(char c) {
    // Blanks between the tags are allowed, so "[1.0] [S1]" is accepted.
    if (is_blank(c)) return;
    if (c == '[') {
        tag.clear();
        parse_state = ParseState::read_speaker;
    } else {
        reset();
    }
}

void TranscriptStreamParser::read_speaker(char c) {
    if (c == 'S' || is_digit(c)) {
        tag += c;
        if (tag.size() > MAX_SPEAKER_CHARS) reset();
    } else if (c == ']') {
        if (!is_speaker_tag(tag)) {
            reset();
            return;
        }
        speaker = tag;
        has_speaker = true;
        // Text starts right after the speaker tag, leading blanks included; they are removed only
        // if trim_text is set.
        text.clear();
        tag.clear();
        parse_state = ParseState::read_text;
    } else if (c == '[') {
        reset();
        parse_state = ParseState::read_start;
    } else {
        reset();
    }
}

void TranscriptStreamParser::read_text(char c) {
    if (c == '[') {
        tag.clear();
        parse_state = ParseState::read_end;
    } else {
        // Every byte except '[' is text, including newlines and ']'.
        text += c;
    }
}

// A candidate end tag that fails gives every byte it consumed back to the text.
void TranscriptStreamParser::read_end(char c, const SegmentCallback& on_segment) {
    if (is_number_char(c)) {
        tag += c;
        if (tag.size() > MAX_NUMBER_CHARS) {
            text += '[';
            text += tag;
            tag.clear();
            parse_state = ParseState::read_text;
        }
        return;
    }
    if (c == ']') {
        double value = 0.0;
        // An end equal to start is accepted.
        if (parse_number(tag, &value) && has_start && value >= start) {
            end = value;
            has_end = true;
            end_tag = tag;
            pending_space.clear();
            tag.clear();
            parse_state = ParseState::after_end;
            return;
        }
    }
    // The rejected byte goes back into the text as well. So "see [note]" keeps "[n" and continues,
    // and "[1.5]" after a start of 2.0 stays as text.
    text += '[';
    text += tag;
    text += c;
    tag.clear();
    parse_state = ParseState::read_text;
}

// The end tag counts only when the next segment's "[" follows it.
void TranscriptStreamParser::after_end(char c, const SegmentCallback& on_segment) {
    if (is_blank(c)) {
        pending_space += c;
    } else if (c == '[') {
        emit_segment(on_segment);
        tag.clear();
        // The '[' that confirmed the end also opens the next start tag. The state is set after
        // emit_segment, whose reset would otherwise leave it in seek_start.
        parse_state = ParseState::read_start;
    } else {
        // Puts back the tag, the buffered blanks and this byte. For example, "[2.0] and" stays in
        // the text exactly as written.
        text += '[';
        text += end_tag;
        text += ']';
        text += pending_space;
        text += c;
        pending_space.clear();
        has_end = false;
        end_tag.clear();
        parse_state = ParseState::read_text;
    }
}

void TranscriptStreamParser::emit_segment(const SegmentCallback& on_segment) {
    // All three tags are required. The text is trimmed first, so with skip_empty a segment of
    // blanks alone is dropped when trimming. The reset runs whether or not a segment went out.
    if (has_start && has_end && has_speaker) {
        std::string t = trim_text ? trim_blanks(text) : text;
        if (!(t.empty() && skip_empty)) on_segment(TranscriptSegment{start, end, speaker, std::move(t)});
    }
    reset();
}

std::vector<TranscriptSegment> parse_transcript(const std::string& text, bool trim_text, bool skip_empty) {
    TranscriptStreamParser parser;
    parser.trim_text = trim_text;
    parser.skip_empty = skip_empty;
    std::vector<TranscriptSegment> out;
    parser.feed_into(text, [&out](const TranscriptSegment& s) { out.push_back(s); });
    std::vector<TranscriptSegment> last;
    // The closing segment is appended last, so the output keeps input order.
    parser.close_into([&last](const TranscriptSegment& s) { last.push_back(s); });
    out.insert(out.end(), last.begin(), last.end());
    return out;
}

}  // namespace zv
