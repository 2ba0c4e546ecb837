/*
 * Tests the subtitle writers that turn cue lists into SRT, ASS and JSON text, first by exact
 * string comparison and then by handing the output to real parsers. Time formatting is pinned on
 * its own, then each writer's whole document, labels, escaping and styles. The integration tests
 * write files to temp paths, run ffmpeg to convert them to WebVTT or re-mux ASS, and read the
 * result with the small clock and cue parsers here. Node reads the JSON with a strict UTF-8 and
 * JSON parser and prints each field in hex, so bytes are compared exactly. Missing ffmpeg or node
 * fails these tests rather than skipping them.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "gguf_builder.h"
#include "process.h"
#include "transcript_fixture.h"
#include "zv/subtitle_writers.h"

namespace {

using zv::SubtitleSegment;
using zv::SubtitleStyle;
using Cues = std::vector<SubtitleSegment>;
using Names = std::map<std::string, std::string>;

// Splits on line feeds only, and a trailing line feed adds no empty last line, so an index into
// the result counts the writer's output lines; a carriage return stays inside its line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// ---- time stamps ----

TEST(SubtitleWriters, SrtTimes) {
    // Times are whole milliseconds with at least two hour digits, and hours never wrap: 360000 s
    // is 100 hours. Negative, NaN, infinite and the 1e300 case all print as zero, while 9.2e15 s
    // still formats. 3599.9995 rounds up and carries through seconds and minutes into the hour.
    // The 0.0025 and 0.0035 rows pin where rounding falls on those doubles.
    const std::pair<double, const char*> cases[] = {
        {0.0, "00:00:00,000"},
        {3661.5, "01:01:01,500"},
        {-0.3, "00:00:00,000"},
        {0.0025, "00:00:00,002"},
        {0.0035, "00:00:00,004"},
        {3599.9995, "01:00:00,000"},
        {360000.0, "100:00:00,000"},
        {NAN, "00:00:00,000"},
        {INFINITY, "00:00:00,000"},
        {-INFINITY, "00:00:00,000"},
        {0.0004, "00:00:00,000"},
        {1e300, "00:00:00,000"},
        {9.2e15, "2555555555555:33:20,000"},
        {59.999, "00:00:59,999"},
    };
    // Streaming the input into the failure message shows which case failed.
    for (const auto& c : cases) EXPECT_EQ(zv::format_srt_time(c.first), c.second) << c.first;
}

TEST(SubtitleWriters, AssTimes) {
    // ASS times keep centiseconds and an unpadded hour. 0.125 gives 12 and 0.135 gives 14, and
    // 59.996 rounds up into the next minute as 0:01:00.00. Non-finite and negative inputs print as
    // zero.
    const std::pair<double, const char*> cases[] = {
        {0.0, "0:00:00.00"},   {3661.5, "1:01:01.50"},   {-2.0, "0:00:00.00"},
        {0.125, "0:00:00.12"}, {0.135, "0:00:00.14"},    {36000.0, "10:00:00.00"},
        {NAN, "0:00:00.00"},   {INFINITY, "0:00:00.00"}, {59.996, "0:01:00.00"},
    };
    for (const auto& c : cases) EXPECT_EQ(zv::format_ass_time(c.first), c.second) << c.first;
}

// ---- SRT ----

TEST(SubtitleWriters, SrtSpeakerLabels) {
    struct Case {
        bool show_speaker;
        std::string speaker, text;
        Names names;
        std::string shown;
    };
    // A mapped name replaces the speaker id only on an exact key match with a non-empty name. An
    // empty speaker gets no label at all even when mapped, show_speaker false drops the label, and
    // empty text still keeps "S1: ".
    const Case cases[] = {
        {true, "S1", "Hi", {}, "S1: Hi"},
        {true, "S1", "Hi", {{"S1", "Anna"}}, "Anna: Hi"},
        {true, "S1", "Hi", {{"S1", ""}}, "S1: Hi"},
        {true, "S1", "Hi", {{"S10", "Bob"}}, "S1: Hi"},
        {true, "", "Hi", {{"", "Nobody"}}, "Hi"},
        {false, "S1", "Hi", {{"S1", "Anna"}}, "Hi"},
        {true, "S1", "", {}, "S1: "},
    };
    for (const Case& c : cases) {
        // Every case is one cue from 0 to 1 s, so only the text line differs; a lone cue ends with
        // one line feed and no blank line after it.
        const std::string srt = zv::to_srt({{"id", 0.0, 1.0, c.speaker, c.text}}, c.show_speaker, c.names);
        EXPECT_EQ(srt, "1\n00:00:00,000 --> 00:00:01,000\n" + c.shown + "\n");
    }
}

TEST(SubtitleWriters, SrtDocument) {
    // No cues gives an empty document.
    EXPECT_EQ(zv::to_srt({}, true, {}), "");
    // Cue numbers count from 1 in output order and ignore the id field. Cues are separated by a
    // blank line with none after the last, a cue whose end precedes its start is written
    // unchanged, and a line feed inside the text stays a real line break.
    const Cues cues = {
        {"seg_0009", 0.0, 1.5, "S1", "Hello"}, {"x", 1.5, 3.0, "S2", "Hi"}, {"", 5.0, 4.0, "S1", "back\nwards"}};
    EXPECT_EQ(zv::to_srt(cues, true, {}),
              "1\n00:00:00,000 --> 00:00:01,500\nS1: Hello\n\n"
              "2\n00:00:01,500 --> 00:00:03,000\nS2: Hi\n\n"
              "3\n00:00:05,000 --> 00:00:04,000\nS1: back\nwards\n");
}

// ---- JSON ----

std::string json_number(double v) {
    // Writes one cue with start v at indent 0 and cuts out the text between "\"start\": " and the
    // next ",\n", which is the number exactly as printed; for v = 0.5 that is "0.5".
    const std::string json = zv::to_json({{"", v, 0.0, "", ""}}, 0);
    const std::string key = "\"start\": ";
    const size_t b = json.find(key) + key.size();
    return json.substr(b, json.find(",\n", b) - b);
}

TEST(SubtitleWriters, JsonNumbersAreShortestExactText) {
    // Numbers use the shortest text that reads back as the same double, with ".0" added to whole
    // values and the sign of zero kept. Below 1e-4 and from 1e16 up they switch to exponent form
    // with a sign and at least two exponent digits, as in 5e-05 and 1e+16, while
    // 9999999999999998.0 stays plain. NaN and both infinities become null, since JSON has no
    // literal for them.
    const std::pair<double, const char*> cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {1.0, "1.0"},
        {0.5, "0.5"},
        {2.25, "2.25"},
        {100.0, "100.0"},
        {12.0, "12.0"},
        {1e-4, "0.0001"},
        {12345678.9, "12345678.9"},
        {-3.5, "-3.5"},
        {123.456, "123.456"},
        {5e-5, "5e-05"},
        {1.5e-5, "1.5e-05"},
        {9.9e-5, "9.9e-05"},
        {1e16, "1e+16"},
        {1e20, "1e+20"},
        {0.1 + 0.2, "0.30000000000000004"},
        {9999999999999998.0, "9999999999999998.0"},
        {NAN, "null"},
        {INFINITY, "null"},
        {-INFINITY, "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_number(c.first), c.second) << c.first;
}

TEST(SubtitleWriters, JsonDocument) {
    // An empty list is "[]" on one line whatever the indent.
    for (int indent : {0, 2, 4}) EXPECT_EQ(zv::to_json({}, indent), "[]\n");

    const Cues one = {{"seg_0001", 0.5, 2.0, "S1", "Hi"}};
    // Indent is spaces per nesting level: objects sit one level in and keys two. Indent 0 still
    // puts every key on its own line, and in every case here the keys come in the order id, start,
    // end, speaker, text.
    EXPECT_EQ(zv::to_json(one, 2),
              "[\n  {\n    \"id\": \"seg_0001\",\n    \"start\": 0.5,\n    \"end\": 2.0,\n"
              "    \"speaker\": \"S1\",\n    \"text\": \"Hi\"\n  }\n]\n");
    EXPECT_EQ(
        zv::to_json(one, 0),
        "[\n{\n\"id\": \"seg_0001\",\n\"start\": 0.5,\n\"end\": 2.0,\n\"speaker\": \"S1\",\n\"text\": \"Hi\"\n}\n]\n");

    // Objects are joined by "},\n", and whole-number times passed as 0 and 1 come out as 0.0 and
    // 1.0.
    EXPECT_EQ(zv::to_json({{"a", 0, 1, "S1", "x"}, {"b", 1, 2, "S2", "y"}}, 1),
              "[\n {\n  \"id\": \"a\",\n  \"start\": 0.0,\n  \"end\": 1.0,\n  \"speaker\": \"S1\",\n"
              "  \"text\": \"x\"\n },\n {\n  \"id\": \"b\",\n  \"start\": 1.0,\n  \"end\": 2.0,\n"
              "  \"speaker\": \"S2\",\n  \"text\": \"y\"\n }\n]\n");
}

TEST(SubtitleWriters, JsonEscapesControlBytesQuotesAndBackslashes) {
    std::string text = "q\"b\\t\tl\nr\rf\fk\b/";
    text += '\x01';
    text += '\x1f';
    // NUL is appended by +=, since a string literal would end at it.
    text += '\0';
    text += "\x7f中文\xff";
    const std::string json = zv::to_json({{"i\"d", 0.0, 1.0, "S\\1", text}}, 0);
    EXPECT_NE(json.find("\"text\": \"q\\\"b\\\\t\\tl\\nr\\rf\\fk\\b/\\u0001\\u001f\\u0000\x7f中文\xff\"\n"),
              std::string::npos)
        << json;
    // The id and speaker fields are escaped the same way as the text.
    EXPECT_NE(json.find("\"id\": \"i\\\"d\""), std::string::npos);
    EXPECT_NE(json.find("\"speaker\": \"S\\\\1\""), std::string::npos);
}

// ---- ASS ----

const char* const ASS_HEADER =
    "[Script Info]\n"
    "ScriptType: v4.00+\n"
    "WrapStyle: 2\n"
    "ScaledBorderAndShadow: yes\n"
    "PlayResX: 1920\n"
    "PlayResY: 1080\n"
    "\n"
    "[V4+ Styles]\n"
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
    "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
    "MarginR, MarginV, Encoding\n";

const char* const ASS_EVENTS_HEADER =
    "\n[Events]\n"
    "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";

TEST(SubtitleWriters, AssDocumentWithTheProgramStyle) {
    const Cues cues = {{"seg_0001", 0.0, 1.5, "S1", "Hello"}, {"seg_0002", 1.5, 3.0, "S2", "Hi"}};
    // Default and Speaker_S1 share this tail and so the first palette colour; Speaker_S2 differs
    // only in its primary colour, the second palette entry.
    const std::string style_tail =
        ",Noto Sans CJK SC,49,&H00FFFFFF,&H000000FF,&H00000000,&H64000000,0,0,0,0,100,100,0,"
        "0,1,3,1,2,48,48,56,1\n";
    // Each dialogue names the style of its speaker and carries layer 0, zero margins and empty
    // name and effect fields.
    EXPECT_EQ(zv::to_ass(cues, zv::test::transcribe_command_style(), 1920, 1080),
              std::string(ASS_HEADER) + "Style: Default" + style_tail + "Style: Speaker_S1" + style_tail +
                  "Style: Speaker_S2,Noto Sans CJK SC,49,&H005BE7FF,&H000000FF,&H00000000,&H64000000,0,0,0,0,100,"
                  "100,0,0,1,3,1,2,48,48,56,1\n" +
                  ASS_EVENTS_HEADER +
                  "Dialogue: 0,0:00:00.00,0:00:01.50,Speaker_S1,,0,0,0,,S1: Hello\n"
                  "Dialogue: 0,0:00:01.50,0:00:03.00,Speaker_S2,,0,0,0,,S2: Hi\n");

    // With no cues only the Default style is written.
    EXPECT_EQ(zv::to_ass({}, zv::test::transcribe_command_style(), 1920, 1080),
              std::string(ASS_HEADER) + "Style: Default" + style_tail + ASS_EVENTS_HEADER);
}

TEST(SubtitleWriters, AssWithoutSpeakerStylesOrLabels) {
    SubtitleStyle style = zv::test::transcribe_command_style();
    style.color_by_speaker = false;
    const Cues cues = {{"", 0.0, 1.0, "S1", "a"}, {"", 1.0, 2.0, "S2", "b"}};
    std::vector<std::string> lines = lines_of(zv::to_ass(cues, style, 1920, 1080));
    // Without colour by speaker there are 15 lines: ten header lines up to the Default style, the
    // empty line, the events header and format line, then one dialogue per cue, each on Default.
    // Labels still show.
    ASSERT_EQ(lines.size(), 15u);
    EXPECT_EQ(lines[9].rfind("Style: Default,", 0), 0u);
    EXPECT_EQ(lines[10], "");
    EXPECT_EQ(lines[13], "Dialogue: 0,0:00:00.00,0:00:01.00,Default,,0,0,0,,S1: a");
    EXPECT_EQ(lines[14], "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,S2: b");

    // show_speaker false drops the label even with a mapped name; turning it back on uses the
    // mapped name.
    style.show_speaker = false;
    style.speaker_names = {{"S1", "Anna"}};
    lines = lines_of(zv::to_ass(cues, style, 1920, 1080));
    EXPECT_EQ(lines[13], "Dialogue: 0,0:00:00.00,0:00:01.00,Default,,0,0,0,,a");

    style.show_speaker = true;
    lines = lines_of(zv::to_ass(cues, style, 1920, 1080));
    EXPECT_EQ(lines[13], "Dialogue: 0,0:00:00.00,0:00:01.00,Default,,0,0,0,,Anna: a");
}

TEST(SubtitleWriters, AssSpeakerStylesSortedWithPaletteRepeating) {
    Cues cues;
    // Speakers arrive in descending order along with odd ids, so the table below checks that
    // styles are sorted by the raw bytes of the id rather than by first appearance or numeric
    // value.
    for (int i = 10; i >= 1; --i) cues.push_back({"", 0.0, 1.0, "S" + std::to_string(i), "x"});
    cues.push_back({"", 0.0, 1.0, "S-1", "x"});
    cues.push_back({"", 0.0, 1.0, "S_1", "x"});
    cues.push_back({"", 0.0, 1.0, "", "x"});
    cues.push_back({"", 0.0, 1.0, "S\xE4\xB8\xAD", "x"});
    const std::vector<std::string> lines = lines_of(zv::to_ass(cues, zv::test::transcribe_command_style(), 1920, 1080));

    // In style names the '-' and each byte of the three-byte character become underscores, so
    // "S-1" and "S_1" both give Speaker_S_1. The order follows the raw ids: "S-1" comes right
    // after the empty id because '-' sorts before digits, and "S_1" after "S9". The palette has
    // eight colours and restarts at the ninth style, so S6 gets the colour of the empty speaker.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Speaker_", "&H00FFFFFF"},    {"Speaker_S_1", "&H005BE7FF"},  {"Speaker_S1", "&H0086F28F"},
        {"Speaker_S10", "&H00BBA7FF"}, {"Speaker_S2", "&H0000D7FF"},   {"Speaker_S3", "&H00FFB56B"},
        {"Speaker_S4", "&H00FF8EDB"},  {"Speaker_S5", "&H00D8D8D8"},   {"Speaker_S6", "&H00FFFFFF"},
        {"Speaker_S7", "&H005BE7FF"},  {"Speaker_S8", "&H0086F28F"},   {"Speaker_S9", "&H00BBA7FF"},
        {"Speaker_S_1", "&H0000D7FF"}, {"Speaker_S___", "&H00FFB56B"},
    };
    ASSERT_GT(lines.size(), 10 + expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(
            lines[10 + i].rfind("Style: " + expected[i].first + ",Noto Sans CJK SC,49," + expected[i].second + ",", 0),
            0u)
            << lines[10 + i];
    }
    EXPECT_EQ(lines[10 + expected.size()], "");
    // The dialogue uses the cleaned style name but keeps the raw speaker bytes in its label.
    EXPECT_EQ(lines.back(), "Dialogue: 0,0:00:00.00,0:00:01.00,Speaker_S___,,0,0,0,,S\xE4\xB8\xAD: x");
}

TEST(SubtitleWriters, AssEscapesEventText) {
    SubtitleStyle style = zv::test::transcribe_command_style();
    // The mapped name is escaped like the cue text: braces turn into parentheses and each
    // backslash is doubled. In the text a line feed also becomes \N, while a carriage return and
    // UTF-8 pass through.
    style.speaker_names = {{"S1", "{An\\na}"}};
    const std::vector<std::string> lines =
        lines_of(zv::to_ass({{"", 0.0, 1.0, "S1", "a{b}c\nd\\e\rf 中"}}, style, 1920, 1080));
    EXPECT_EQ(lines.back(), "Dialogue: 0,0:00:00.00,0:00:01.00,Speaker_S1,,0,0,0,,(An\\\\na): a(b)c\\Nd\\\\e\rf 中");
}

TEST(SubtitleWriters, AssFontSize) {
    struct Case {
        int font_size, play_res_y, expected;
    };
    // With font_size 0 the size follows PlayResY: 1080 gives 49, 720 gives 32 and 1100 gives 50,
    // while 480, zero and negative heights give 24. A set size is used as given, even -5, or 30 on
    // a 100-line area.
    const Case cases[] = {
        {0, 1080, 49}, {0, 720, 32},   {0, 480, 24},  {0, 1100, 50},  {0, 0, 24},
        {0, -100, 24}, {30, 1080, 30}, {30, 100, 30}, {-5, 1080, -5},
    };
    for (const Case& c : cases) {
        SubtitleStyle style = zv::test::transcribe_command_style();
        style.font_size = c.font_size;
        const std::vector<std::string> lines = lines_of(zv::to_ass({}, style, 640, c.play_res_y));
        // The PlayRes lines echo the arguments unchanged, zero and negative heights included.
        EXPECT_EQ(lines[4], "PlayResX: 640");
        EXPECT_EQ(lines[5], "PlayResY: " + std::to_string(c.play_res_y));
        EXPECT_EQ(lines[9].rfind("Style: Default,Noto Sans CJK SC," + std::to_string(c.expected) + ",", 0), 0u)
            << c.font_size << " at " << c.play_res_y << ": " << lines[9];
    }
}

TEST(SubtitleWriters, AssStyleLineIsCutAt511Bytes) {
    SubtitleStyle style = zv::test::transcribe_command_style();
    style.font_name = std::string(600, 'F');
    const std::vector<std::string> lines = lines_of(zv::to_ass({}, style, 1920, 1080));
    // A 600-byte font name makes the Default line exceed the limit, so it is cut to 511 bytes:
    // "Style: Default," takes 15, leaving 496 bytes of the name and nothing after it.
    EXPECT_EQ(lines[9], "Style: Default," + std::string(511 - 15, 'F'));
}

// ---- real parsers read what we write ----

// Absolute path of a program on PATH, empty when there is none.
std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    std::string dir;
    // An empty PATH entry stands for the current directory, and the first executable match in PATH
    // order wins.
    while (std::getline(dirs, dir, ':')) {
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

std::string not_installed(const std::string& name) {
    // Used as the failure message when a tool is absent.
    return name + " is not installed (not found on PATH); scripts/setup.sh installs it with apt-get";
}

std::string write_temp(const std::string& name, const std::string& content) {
    const std::string path = zv::test::temp_path(name);
    // Binary mode writes the bytes exactly, so no line-ending translation sits between the writer
    // and the parser.
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

// The meeting, normalised as for SRT and ASS output, plus a cue holding a
// line break and braces.
Cues meeting_cues() {
    Cues cues = zv::subtitle_segments_from_transcript(zv::test::conversation_transcript(), true, 1.0, 6.0, 24, 0.3);
    // The extra cue starts half a second after the last one ends and lasts 2.25 s, so its times
    // stay in order with the rest.
    const double t = cues.back().end + 0.5;
    cues.push_back({"seg_9999", t, t + 2.25, "S2", "第一行\nline {two}"});
    return cues;
}

struct VttCue {
    long long start_ms, end_ms;
    std::string text;
};

long long parse_clock_ms(const std::string& s) {
    // [HH:]MM:SS.mmm (WebVTT) or HH:MM:SS,mmm (SRT)
    long long parts[3] = {0, 0, 0};
    int n = 0;
    size_t i = 0;
    long long value = 0;
    // Digits before the '.' or ',' build up in value and each colon moves them into parts; n
    // counts colons, so two colons mean hours come first. For "01:02:03.450" parts holds 1 and 2,
    // value is 3 and ms 450, giving ((1*60+2)*60+3)*1000+450 = 3723450.
    for (; i < s.size() && s[i] != '.' && s[i] != ','; ++i) {
        if (s[i] == ':') {
            parts[n++ % 3] = value;
            value = 0;
        } else {
            value = value * 10 + (s[i] - '0');
        }
    }
    // The fraction is read as a plain integer, so it counts milliseconds only when it has three
    // digits, as both formats print.
    const long long ms = std::atoll(s.substr(i + 1).c_str());
    const long long hours = n == 2 ? parts[0] : 0;
    const long long minutes = n == 2 ? parts[1] : parts[0];
    return ((hours * 60 + minutes) * 60 + value) * 1000 + ms;
}

std::vector<VttCue> parse_vtt(const std::string& vtt) {
    std::vector<VttCue> cues;
    const std::vector<std::string> lines = lines_of(vtt);
    // Any line holding " --> " opens a cue, which skips the WEBVTT header and blank lines; the
    // non-empty lines after it, joined by line feeds, form its text.
    for (size_t i = 0; i < lines.size(); ++i) {
        const size_t arrow = lines[i].find(" --> ");
        if (arrow == std::string::npos) continue;
        VttCue c{parse_clock_ms(lines[i].substr(0, arrow)), parse_clock_ms(lines[i].substr(arrow + 5)), ""};
        for (++i; i < lines.size() && !lines[i].empty(); ++i) c.text += (c.text.empty() ? "" : "\n") + lines[i];
        cues.push_back(c);
    }
    return cues;
}

std::string ffmpeg_convert(const std::string& ffmpeg, const std::string& input, const std::string& format,
                           const std::vector<std::string>& extra = {}) {
    // Output goes to standard output ("-") in the given format, and extra options go after the
    // input so they apply to the output, as -c:s copy does below. With loglevel error, any text on
    // stderr counts as a complaint.
    std::vector<std::string> argv = {ffmpeg, "-hide_banner", "-loglevel", "error", "-i", input};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), {"-f", format, "-"});
    const zv::test::ProcessResult r = zv::test::run_process(argv);
    EXPECT_EQ(r.exit_code, 0) << "ffmpeg failed on " << input << ":\n" << r.err;
    EXPECT_EQ(r.err, "") << "ffmpeg complained about " << input;
    return r.out;
}

TEST(SubtitleWritersIntegration, FfmpegReadsOurSrt) {
    const std::string ffmpeg = find_program("ffmpeg");
    ASSERT_FALSE(ffmpeg.empty()) << not_installed("ffmpeg");
    const Cues cues = meeting_cues();
    // Written with labels and no names, so each cue should come back as "speaker: text".
    const std::string srt = zv::to_srt(cues, true, {});
    const std::vector<VttCue> got = parse_vtt(ffmpeg_convert(ffmpeg, write_temp("meeting.srt", srt), "webvtt"));

    ASSERT_EQ(got.size(), cues.size());
    bool saw_chinese = false;
    for (size_t i = 0; i < cues.size(); ++i) {
        SCOPED_TRACE(cues[i].id);
        // Expected times come from the SRT text itself, parsed back: the first two checks confirm
        // that text lies within half a millisecond of the cue, the next two that ffmpeg kept it
        // exactly.
        const long long start_ms = parse_clock_ms(zv::format_srt_time(cues[i].start));
        const long long end_ms = parse_clock_ms(zv::format_srt_time(cues[i].end));
        EXPECT_NEAR(start_ms / 1000.0, cues[i].start, 0.0005 + 1e-9);
        EXPECT_NEAR(end_ms / 1000.0, cues[i].end, 0.0005 + 1e-9);
        EXPECT_EQ(got[i].start_ms, start_ms);
        EXPECT_EQ(got[i].end_ms, end_ms);
        EXPECT_EQ(got[i].text, cues[i].speaker + ": " + cues[i].text);
        // Proves the fixture holds a full-width comma, so UTF-8 text took part in the round trip.
        saw_chinese |= cues[i].text.find("，") != std::string::npos;
    }
    EXPECT_TRUE(saw_chinese);
}

TEST(SubtitleWritersIntegration, FfmpegReadsOurAss) {
    const std::string ffmpeg = find_program("ffmpeg");
    ASSERT_FALSE(ffmpeg.empty()) << not_installed("ffmpeg");
    const Cues cues = meeting_cues();
    const std::string path =
        write_temp("meeting.ass", zv::to_ass(cues, zv::test::transcribe_command_style(), 1920, 1080));

    const std::vector<VttCue> got = parse_vtt(ffmpeg_convert(ffmpeg, path, "webvtt"));
    ASSERT_EQ(got.size(), cues.size());
    for (size_t i = 0; i < cues.size(); ++i) {
        SCOPED_TRACE(cues[i].id);
        // ASS keeps centiseconds, so times are compared within 5 ms and each start is a whole
        // multiple of 10 ms.
        EXPECT_NEAR(got[i].start_ms / 1000.0, cues[i].start, 0.005 + 1e-9);
        EXPECT_NEAR(got[i].end_ms / 1000.0, cues[i].end, 0.005 + 1e-9);
        EXPECT_EQ(got[i].start_ms % 10, 0);
        std::string text = cues[i].speaker + ": " + cues[i].text;
        // Braces were written as parentheses; the \N break comes back as a real line feed, so only
        // braces need mapping.
        for (char& c : text) c = c == '{' ? '(' : c == '}' ? ')' : c;
        EXPECT_EQ(got[i].text, text);
    }

    // Re-muxed as ASS, every event keeps the style of its speaker, and the
    // styles keep their colours.
    const std::vector<std::string> lines = lines_of(ffmpeg_convert(ffmpeg, path, "ass", {"-c:s", "copy"}));
    std::vector<std::string> event_styles;
    std::map<std::string, std::string> colours;
    for (const std::string& line : lines) {
        std::vector<std::string> fields;
        // Fields are taken after the first space and split on commas, so in a Dialogue line field
        // 3 is the style and in a Style line field 0 is the name and field 3 the primary colour.
        // Text with commas splits too, but only early fields are read.
        std::istringstream in(line.substr(line.find(' ') + 1));
        std::string f;
        while (std::getline(in, f, ',')) fields.push_back(f);
        if (line.rfind("Dialogue: ", 0) == 0 && fields.size() > 3) event_styles.push_back(fields[3]);
        if (line.rfind("Style: ", 0) == 0 && fields.size() > 3) colours[fields[0]] = fields[3];
    }
    ASSERT_EQ(event_styles.size(), cues.size());
    for (size_t i = 0; i < cues.size(); ++i) EXPECT_EQ(event_styles[i], "Speaker_" + cues[i].speaker);
    // Default and Speaker_S1 share the first palette colour, and S2 and S3 take the next two in
    // sorted order.
    EXPECT_EQ(colours["Default"], "&H00FFFFFF");
    EXPECT_EQ(colours["Speaker_S1"], "&H00FFFFFF");
    EXPECT_EQ(colours["Speaker_S2"], "&H005BE7FF");
    EXPECT_EQ(colours["Speaker_S3"], "&H0086F28F");
}

// Reads JSON segment arrays with node's strict parser (UTF-8 checked too)
// and prints each object as: keys, then id, start, end, speaker, text, the
// strings in hex.
const char* const JSON_READER = R"JS(
const fs = require('fs');
const hex = (s) => Buffer.from(s, 'utf8').toString('hex') || '-';
for (const path of process.argv.slice(1)) {
  const text = new TextDecoder('utf-8', {fatal: true}).decode(fs.readFileSync(path));
  const doc = JSON.parse(text);
  if (!Array.isArray(doc)) throw new Error(path + ': not an array');
  for (const o of doc) {
    console.log([Object.keys(o).join(','), hex(o.id), String(o.start), String(o.end), hex(o.speaker),
                 hex(o.text)].join(' '));
  }
}
)JS";

// Mirrors the script's hex function, "-" for an empty string included, so each printed line keeps
// six space-separated fields for the reads below.
std::string to_hex(const std::string& s) {
    static const char* const digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out.empty() ? "-" : out;
}

void expect_node_reads(const std::string& node, const std::vector<std::string>& paths, const Cues& cues) {
    // With -e the script sees the paths in process.argv from index 1, which is why it slices from
    // 1.
    std::vector<std::string> argv = {node, "-e", JSON_READER};
    argv.insert(argv.end(), paths.begin(), paths.end());
    const zv::test::ProcessResult r = zv::test::run_process(argv);
    ASSERT_EQ(r.exit_code, 0) << "node rejected our JSON:\n" << r.err;
    const std::vector<std::string> lines = lines_of(r.out);
    // Output runs over all files in order, one line per object, so cues must list the expected
    // objects in that same order.
    ASSERT_EQ(lines.size(), cues.size());
    for (size_t i = 0; i < cues.size(); ++i) {
        std::istringstream in(lines[i]);
        std::string keys, id, start, end, speaker, text;
        in >> keys >> id >> start >> end >> speaker >> text;
        EXPECT_EQ(keys, "id,start,end,speaker,text") << i;
        EXPECT_EQ(id, to_hex(cues[i].id)) << i;
        EXPECT_EQ(speaker, to_hex(cues[i].speaker)) << i;
        EXPECT_EQ(text, to_hex(cues[i].text)) << i;
        for (const auto& [got, want] : {std::make_pair(start, cues[i].start), std::make_pair(end, cues[i].end)}) {
            if (!std::isfinite(want)) {
                EXPECT_EQ(got, "null") << i;
            } else {
                // strtod must return the very same double, which holds only if the writer's text
                // and node's String() both round-trip exactly; == treats -0.0 and 0.0 as equal, so
                // the sign of zero is not checked here.
                EXPECT_EQ(std::strtod(got.c_str(), nullptr), want) << i << ": " << got;
            }
        }
    }
}

TEST(SubtitleWritersIntegration, NodeReadsOurJson) {
    const std::string node = find_program("node");
    ASSERT_FALSE(node.empty()) << not_installed("node");
    Cues cues = zv::subtitle_segments_from_transcript(zv::test::conversation_transcript(), false, 1.0, 6.0, 24, 0.3);
    std::string controls;
    // Bytes 1 to 31 cover every control byte except NUL.
    for (int b = 1; b < 32; ++b) controls += static_cast<char>(b);
    // -0.0 gives a signed zero and 1e-5 forces exponent form.
    cues.push_back({"seg_\"x\"", -0.0, 1e-5, "S\\1", "quote \" backslash \\ slash / " + controls + "\x7f"});
    cues.push_back({"", 12345678.9, 1e16, "", "中文 😀 first\nsecond"});
    cues.push_back({"seg_nan", NAN, INFINITY, "S2", ""});
    // The smallest subnormal and the largest double test number text at both ends of the range.
    cues.push_back({"seg_tiny", 5e-324, 1.7976931348623157e308, "S3", "x"});

    std::vector<std::string> paths = {write_temp("all2.json", zv::to_json(cues, 2)),
                                      write_temp("all0.json", zv::to_json(cues, 0))};
    // The streamed lines: one cue each, line feeds removed.
    for (size_t i = 0; i < cues.size(); ++i) {
        std::string line = zv::to_json({cues[i]}, 2);
        // Dropping line feeds leaves valid JSON because the writer escapes every line feed inside
        // strings, so the only raw ones are layout.
        line.erase(std::remove(line.begin(), line.end(), '\n'), line.end());
        ASSERT_EQ(line.rfind("[  {    \"id\": ", 0), 0u) << line;
        paths.push_back(write_temp("line" + std::to_string(i) + ".json", line));
    }
    Cues expected;  // the document twice, then one cue per line
    // The two whole documents come first, then the per-line files, which together list each cue
    // once more.
    for (int copy = 0; copy < 3; ++copy) expected.insert(expected.end(), cues.begin(), cues.end());
    expect_node_reads(node, paths, expected);
}

}  // namespace
