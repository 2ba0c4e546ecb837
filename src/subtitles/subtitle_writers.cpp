/*
 * Turns subtitle segments into SRT, JSON or ASS text, and formats the timestamps those formats
 * use. Every timestamp goes through time_units, which clamps to a non-negative whole number of
 * milliseconds or centiseconds before the fields are split out. SRT and ASS both take their
 * visible line from display_text, which can put a speaker label in front. The ASS writer builds a
 * header with a Default style and, when colouring by speaker, one style per distinct speaker. Each
 * Dialogue line then names its style through the same speaker_style_name mapping. The functions
 * keep no state between calls.
 */
#include "zv/subtitle_writers.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace zv {

namespace {

// Palette of the per-speaker ASS styles, "&HAABBGGRR".
const char* const SPEAKER_COLORS[8] = {
    "&H00FFFFFF",  // white
    "&H005BE7FF",  // yellow
    "&H0086F28F",  // light green
    "&H00BBA7FF",  // pink
    "&H0000D7FF",  // gold
    "&H00FFB56B",  // light blue
    "&H00FF8EDB",  // lilac
    "&H00D8D8D8",  // light grey
};

// seconds * units_per_second rounded half to even (llrint in the default
// rounding mode); negative, NaN and out-of-range products give 0.
long long time_units(double seconds, double units_per_second) {
    // The negated range test also rejects NaN, because every comparison with NaN is false. With
    // llrint, a product of 2.5 gives 2 and 3.5 gives 4.
    const double product = seconds * units_per_second;
    if (!(product > 0.0 && product < 9223372036854775808.0)) return 0;  // 2^63
    const long long n = std::llrint(product);
    return n > 0 ? n : 0;
}

// Returns the text unchanged when labels are off or the segment has no speaker. Otherwise it uses
// the mapped name if that name is non-empty, else the raw id; for example, "S1" mapped to "Host"
// gives "Host: hello".
std::string display_text(const SubtitleSegment& s, bool show_speaker,
                         const std::map<std::string, std::string>& speaker_names) {
    if (!show_speaker || s.speaker.empty()) return s.text;
    const auto it = speaker_names.find(s.speaker);
    const std::string& label = (it != speaker_names.end() && !it->second.empty()) ? it->second : s.speaker;
    return label + ": " + s.text;
}

std::string json_escape(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        const unsigned char b = static_cast<unsigned char>(c);
        switch (b) {
            case 8: out += "\\b"; break;
            case 9: out += "\\t"; break;
            case 10: out += "\\n"; break;
            case 12: out += "\\f"; break;
            case 13: out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                if (b < 0x20) {
                    char buf[8];
                    snprintf(buf, sizeof(buf), "\\u%04x", b);
                    out += buf;
                } else {
                    out += c;  // UTF-8 passes through unchanged
                }
        }
    }
    return out;
}

// Fewest digits that read back as the same double; fixed notation from 1e-4
// up to 1e16, %g beyond. NaN and infinities have no JSON number: null.
std::string fmt_json_number(double v) {
    if (!std::isfinite(v)) return "null";
    // Zero is handled apart because it would otherwise take the %g branch (0 < 1e-4) and print "0"
    // or "-0". This keeps the ".0" form and the sign.
    if (v == 0.0) return std::signbit(v) ? "-0.0" : "0.0";
    const double a = std::fabs(v);
    const bool exponent = a >= 1e16 || a < 1e-4;
    char buf[64];
    // Precision rises until the text reads back as v, so 0.1 stops at "%.1f" = "0.1" and 3.0 gives
    // "3.0". In the exponent branch 1e20 stops at "1e+20". If no precision matches, buf keeps the
    // p = 17 attempt.
    for (int p = 1; p <= 17; ++p) {
        if (exponent) {
            snprintf(buf, sizeof(buf), "%.*g", p, v);
        } else {
            snprintf(buf, sizeof(buf), "%.*f", p, v);
        }
        if (std::strtod(buf, nullptr) == v) break;
    }
    return buf;
}

// Fills the 23 fields of the Format line in to_ass, in order. SecondaryColour is fixed,
// Bold/Italic/Underline/StrikeOut are 0, scales are 100, spacing and angle are 0, BorderStyle is
// 1, MarginL and MarginR are 48, and Encoding is 1.
std::string ass_style_line(const std::string& name, const SubtitleStyle& style, int font_size,
                           const std::string& primary_colour) {
    char buf[512];
    snprintf(buf, sizeof(buf), "Style: %s,%s,%d,%s,&H000000FF,%s,%s,0,0,0,0,100,100,0,0,1,%d,%d,%d,48,48,%d,1",
             name.c_str(), style.font_name.c_str(), font_size, primary_colour.c_str(), style.outline_colour.c_str(),
             style.back_colour.c_str(), style.outline, style.shadow, style.alignment, style.margin_v);
    return buf;
}

// Every byte outside ASCII letters and digits becomes '_', so a speaker id cannot add commas to
// the Style or Dialogue fields. Two ids that differ only in such bytes get the same name.
std::string speaker_style_name(const std::string& speaker) {
    std::string name = "Speaker_";
    for (char c : speaker) {
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        name += alnum ? c : '_';
    }
    return name;
}

// Keeps the event on one line and away from override blocks.
std::string ass_escape(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        // A newline becomes the ASS hard break "\N" and a backslash is doubled. Braces become
        // parentheses, so the text cannot open an override block.
        switch (c) {
            case '\n': out += "\\N"; break;
            case '\\': out += "\\\\"; break;
            case '{': out += '('; break;
            case '}': out += ')'; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

// Gives hours:minutes:seconds,milliseconds. For 3725.5 s, that is 3725500 ms, written as
// "01:02:05,500". Hours widen past two digits when needed. Negative or NaN times print as
// "00:00:00,000".
std::string format_srt_time(double seconds) {
    const long long ms = time_units(seconds, 1000.0);
    char buf[32];
    snprintf(buf, sizeof(buf), "%02lld:%02lld:%02lld,%03lld", ms / 3600000, ms % 3600000 / 60000, ms % 60000 / 1000,
             ms % 1000);
    return buf;
}

// Centisecond precision with unpadded hours: 3725.5 s is 372550 cs, written as "1:02:05.50".
std::string format_ass_time(double seconds) {
    const long long cs = time_units(seconds, 100.0);
    char buf[32];
    snprintf(buf, sizeof(buf), "%lld:%02lld:%02lld.%02lld", cs / 360000, cs % 360000 / 6000, cs % 6000 / 100, cs % 100);
    return buf;
}

// Cues are numbered from 1 and separated by one blank line. A final newline is added only when
// there is at least one cue, so empty input gives "".
std::string to_srt(const std::vector<SubtitleSegment>& segments, bool show_speaker,
                   const std::map<std::string, std::string>& speaker_names) {
    std::string out;
    for (size_t i = 0; i < segments.size(); ++i) {
        const SubtitleSegment& s = segments[i];
        if (i > 0) out += "\n\n";
        char num[32];
        snprintf(num, sizeof(num), "%d", static_cast<int>(i + 1));
        out += num;
        out += "\n" + format_srt_time(s.start) + " --> " + format_srt_time(s.end) + "\n";
        out += display_text(s, show_speaker, speaker_names);
    }
    if (!segments.empty()) out += "\n";
    return out;
}

std::string to_json(const std::vector<SubtitleSegment>& segments, int indent) {
    if (segments.empty()) return "[]\n";
    // A negative indent counts as 0. With indent 2, braces sit at 2 spaces and keys at 4. Keys
    // always come in the order id, start, end, speaker, text.
    const size_t width = static_cast<size_t>(std::max(indent, 0));
    const std::string pad(width, ' ');
    const std::string inner(2 * width, ' ');
    std::string out = "[\n";
    for (size_t i = 0; i < segments.size(); ++i) {
        const SubtitleSegment& s = segments[i];
        out += pad + "{\n";
        out += inner + "\"id\": \"" + json_escape(s.id) + "\",\n";
        out += inner + "\"start\": " + fmt_json_number(s.start) + ",\n";
        out += inner + "\"end\": " + fmt_json_number(s.end) + ",\n";
        out += inner + "\"speaker\": \"" + json_escape(s.speaker) + "\",\n";
        out += inner + "\"text\": \"" + json_escape(s.text) + "\"\n";
        out += pad + "}";
        if (i + 1 < segments.size()) out += ",";
        out += "\n";
    }
    out += "]\n";
    return out;
}

std::string to_ass(const std::vector<SubtitleSegment>& segments, const SubtitleStyle& style, int play_res_x,
                   int play_res_y) {
    int font_size = style.font_size;
    // Only 0 asks for a derived size: 4.5 % of play_res_y, with a floor of 24. So 1080 gives 48.6,
    // rounded to 49; 720 gives 32; 360 gives 16.2, which is raised to 24. Negative sizes pass
    // through.
    if (font_size == 0) font_size = static_cast<int>(std::max(std::llrint(play_res_y * 0.045), 24LL));

    // The set gives each speaker once, sorted, and includes the empty speaker. Palette order
    // follows this sort, not the order of first appearance.
    std::set<std::string> speakers;
    for (const SubtitleSegment& s : segments) speakers.insert(s.speaker);

    std::vector<std::string> lines = {
        "[Script Info]",
        "ScriptType: v4.00+",
        "WrapStyle: 2",
        "ScaledBorderAndShadow: yes",
        "PlayResX: " + std::to_string(play_res_x),
        "PlayResY: " + std::to_string(play_res_y),
        "",
        "[V4+ Styles]",
        "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
        "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
        "MarginR, MarginV, Encoding",
        ass_style_line("Default", style, font_size, style.primary_colour),
    };
    if (style.color_by_speaker) {
        size_t i = 0;
        for (const std::string& speaker : speakers) {
            // The palette index wraps every 8 speakers, so the ninth speaker in sort order reuses
            // the first colour.
            lines.push_back(ass_style_line(speaker_style_name(speaker), style, font_size, SPEAKER_COLORS[i++ % 8]));
        }
    }
    lines.push_back("");
    lines.push_back("[Events]");
    lines.push_back("Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text");
    for (const SubtitleSegment& s : segments) {
        // The style name is computed with the same function that wrote the style lines, so every
        // Dialogue refers to a defined style.
        const std::string style_name = style.color_by_speaker ? speaker_style_name(s.speaker) : "Default";
        lines.push_back("Dialogue: 0," + format_ass_time(s.start) + "," + format_ass_time(s.end) + "," + style_name +
                        ",,0,0,0,," + ass_escape(display_text(s, style.show_speaker, style.speaker_names)));
    }
    // This empty entry makes the joined text end with a newline.
    lines.push_back("");

    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += "\n";
        out += lines[i];
    }
    return out;
}

}  // namespace zv
