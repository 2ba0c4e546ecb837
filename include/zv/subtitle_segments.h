#pragma once

#include <string>
#include <vector>

#include "zv/transcript_parser.h"

namespace zv {

// One subtitle cue; the field names are the keys of the JSON output.
struct SubtitleSegment {
    std::string id;  // "seg_%04d" of a 1-based position
    double start;
    double end;
    std::string speaker;  // "S00" where a speaker is missing
    std::string text;
};

// Parses the transcript (text trimmed, empty segments skipped), numbers the
// cues seg_0001 onward and, when normalize is set, runs normalize_segments.
std::vector<SubtitleSegment> subtitle_segments_from_transcript(const std::string& transcript, bool normalize,
                                                               double min_duration, double max_duration, int max_chars,
                                                               double merge_gap);

std::vector<SubtitleSegment> subtitle_segments_from_transcript_segments(const std::vector<TranscriptSegment>& segments,
                                                                        bool normalize, double min_duration,
                                                                        double max_duration, int max_chars,
                                                                        double merge_gap);

// Fills empty ids with "seg_%04d" of the position and empty speakers with "S00".
std::vector<SubtitleSegment> coerce_subtitle_segments(const std::vector<SubtitleSegment>& segments);

// Turns raw cues into cues that read well on screen: strips texts and drops
// empty ones, clamps times, orders by time, makes timing monotonic with at
// least min_duration per cue, merges close cues of one speaker, splits texts
// longer than max_chars code points (sharing the time by length) and, when
// renumber is set, numbers the result afresh. max_duration changes nothing.
std::vector<SubtitleSegment> normalize_segments(const std::vector<SubtitleSegment>& segments, double min_duration,
                                                double max_duration, int max_chars, double merge_gap, bool renumber);

// The id of the cue at a 1-based position: "seg_0001"; past 9999 all digits.
std::string segment_id(int position);

}  // namespace zv
