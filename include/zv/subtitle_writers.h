#pragma once

#include <map>
#include <string>
#include <vector>

#include "zv/subtitle_segments.h"

namespace zv {

// Look of the ASS output. Colours are ASS texts "&HAABBGGRR", copied unchanged.
struct SubtitleStyle {
    std::string font_name;
    int font_size = 0;  // 0: 4.5% of the play height, at least 24
    int alignment = 0;
    int margin_v = 0;
    bool show_speaker = false;
    bool color_by_speaker = false;  // one style per speaker from a palette of eight
    std::string primary_colour;     // of the "Default" style
    std::string outline_colour;
    std::string back_colour;
    int outline = 0;
    int shadow = 0;
    std::map<std::string, std::string> speaker_names;  // speaker tag -> label shown instead
};

// "HH:MM:SS,mmm"; milliseconds rounded half to even, negative and unrepresentable times give zero.
std::string format_srt_time(double seconds);

// "H:MM:SS.cc"; centiseconds rounded like format_srt_time.
std::string format_ass_time(double seconds);

// Cues numbered 1, 2, ... in vector order; with show_speaker each text is
// prefixed by "label: ", the label taken from speaker_names when present.
std::string to_srt(const std::vector<SubtitleSegment>& segments, bool show_speaker,
                   const std::map<std::string, std::string>& speaker_names);

// Array of objects with the keys id, start, end, speaker, text, indented by
// indent spaces per level; strings escaped so the only line feeds are layout.
// Times that are NaN or infinite are written as null.
std::string to_json(const std::vector<SubtitleSegment>& segments, int indent);

// A complete "ScriptType: v4.00+" script with one Dialogue line per cue.
std::string to_ass(const std::vector<SubtitleSegment>& segments, const SubtitleStyle& style, int play_res_x,
                   int play_res_y);

}  // namespace zv
