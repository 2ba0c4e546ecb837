/*
 * Produces a fixed meeting transcript in decoder markup, and the subtitle style the transcribe
 * command uses. conversation_transcript walks the LINES table three times and times each line with
 * speaking_time. Gaps and separators come from a seeded linear congruential generator, so every
 * call returns the same string.
 */
#include "transcript_fixture.h"

#include <cstdint>
#include <cstdio>

namespace zv::test {

namespace {

struct Line {
    const char* speaker;
    const char* text;
};

// Twenty-four lines, making 72 segments over three rounds. Spaces inside the text, as in " Sure.
// ", are kept verbatim.
const Line LINES[] = {
    {"S1", "Good morning everyone, thanks for joining the weekly sync."},
    {"S2", "Morning!"},
    {"S2", "大家早上好，今天我们先看一下上周的进度。"},
    {"S1", " Sure. "},
    {"S3", "I finished the parser refactor, and the tests are green on both builds."},
    {"S1", "Great, how long did the full suite take?"},
    {"S3", "About twelve minutes, which is still too slow for my taste."},
    {"S2", "我觉得可以先把最慢的那几个测试拆开，然后再并行跑。"},
    {"S2", "这样应该能快一半。"},
    {"S1", "Okay."},
    {"S1", "Let's do that this week; I'll open an issue for it."},
    {"S3", "[laughs] You always say that."},
    {"S2", "好的！"},
    {"S2", "另外，客户那边反馈字幕有时候太长，一行放不下，需要我们自动切分。"},
    {"S1", "Right, the subtitles should never run past two lines on a phone screen, even for Chinese."},
    {"S3", "We split at punctuation first, then at a fixed length."},
    {"S3", "对，先按标点切，再按长度切。"},
    {"S1", "What about mixed text, like 我们的 API 文档?"},
    {"S2", "混合文本也一样处理，英文单词之间保留空格。"},
    {"S3", "Yes"},
    {"S3", "exactly."},
    {"S1", "Anything else before we wrap up?"},
    {"S2", "没有了，谢谢大家。"},
    {"S3", "Thanks, see you next week!"},
};

// Speaking time: ASCII characters are quick, CJK characters slow.
double speaking_time(const char* text) {
    // The estimate is a base of 0.4 s, plus 0.06 s per ASCII byte and 0.22 s per UTF-8 lead byte.
    // Continuation bytes add nothing, so each CJK character counts once: "好的！" gives 0.4 + 3 ×
    // 0.22 = 1.06 s.
    double t = 0.4;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        if (*p < 0x80) {
            t += 0.06;
        } else if (*p >= 0xC0) {
            t += 0.22;
        }
    }
    return t;
}

}  // namespace

std::string conversation_transcript() {
    // Mergeable gaps, pauses and the odd overlap.
    const double gaps[] = {0.05, 0.12, 0.2, 0.28, 0.45, 0.9, 1.6, -0.15};
    const char* separators[] = {"", "", "\n", " "};
    uint32_t state = 12345;
    auto next = [&state]() {
        // The seed is fixed and only the upper 16 bits are returned, so the picks repeat
        // identically on every run.
        state = state * 1664525u + 1013904223u;
        return state >> 16;
    };
    std::string markup;
    double t = 0.32;
    for (int round = 0; round < 3; ++round) {
        for (const Line& line : LINES) {
            const double end = t + speaking_time(line.text);
            char buf[1024];
            // Each segment is "[start][speaker]text[end]" with two decimals, followed by an empty,
            // newline or space separator.
            snprintf(buf, sizeof(buf), "[%.2f][%s]%s[%.2f]%s", t, line.speaker, line.text, end, separators[next() % 4]);
            markup += buf;
            t = end + gaps[next() % 8];
            if (t < 0) t = 0;
        }
    }
    return markup;
}

// ASS colour strings put the alpha byte first, so the back colour is a partly transparent black.
// Alignment 2 is bottom centre.
SubtitleStyle transcribe_command_style() {
    SubtitleStyle s;
    s.font_name = "Noto Sans CJK SC";
    s.font_size = 0;
    s.alignment = 2;
    s.margin_v = 56;
    s.show_speaker = true;
    s.color_by_speaker = true;
    s.primary_colour = "&H00FFFFFF";
    s.outline_colour = "&H00000000";
    s.back_colour = "&H64000000";
    s.outline = 3;
    s.shadow = 1;
    return s;
}

}  // namespace zv::test
