/*
 * Checks how the prompt builder lays out audio placeholder ids, with spoken time markers among
 * them, and how it wraps that span in the chat template. Every test uses one tiny model that is
 * built, written to a temporary GGUF file and loaded once, then shared read-only through tiny().
 * Tests that change settings work on copies of its Config. Expected spans are put together from
 * pads(), digit() and concat(), so each marker reads as the digits of its second count between
 * runs of placeholder ids.
 */
#include "zv/prompt_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "gguf_builder.h"
#include "tiny_tokenizer.h"
#include "zv/log.h"
#include "zv/model_loader.h"

namespace {

using zv::test::TINY_AUDIO_PAD_ID;
// Placeholder id that the span builder emits once per audio token. count_pads() counts it, so a
// prompt that itself encodes to this id adds to the count.
constexpr int PAD = TINY_AUDIO_PAD_ID;

// The tiny tokenizer and the configuration defaults of a model file that sets
// nothing else.
struct TinyModel {
    zv::ModelLoader loader;
    zv::Tokenizer tokenizer;
    zv::Config config;
    // Builds a GGUF holding only the tiny tokenizer, writes it, loads it and copies the loader's
    // config. config therefore holds whatever defaults the loader fills in for keys the file
    // lacks.
    TinyModel() {
        zv::test::GgufBuilder b;
        zv::test::add_tiny_tokenizer(b);
        const std::string path = zv::test::temp_path("tiny_prompt.gguf");
        EXPECT_TRUE(b.write(path));
        EXPECT_TRUE(loader.load(path));
        EXPECT_TRUE(tokenizer.load(loader));
        config = loader.config;
    }
};

// Function-local static: the file is written and loaded on the first call only, and every later
// test reads the same tokenizer and config.
const TinyModel& tiny() {
    static const TinyModel model;
    return model;
}

int digit(int d) { return '0' + d; }  // the tiny vocabulary's id of a digit

std::vector<int> pads(int n) { return std::vector<int>(static_cast<size_t>(n), PAD); }

std::vector<int> concat(std::initializer_list<std::vector<int>> parts) {
    std::vector<int> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

size_t count_pads(const std::vector<int>& ids) { return static_cast<size_t>(std::count(ids.begin(), ids.end(), PAD)); }

TEST(AudioSpan, TimeMarkersAtTheDefaults) {
    const zv::Config& cfg = tiny().config;
    // The expected spans below depend on these three defaults, so a change to any of them fails
    // here before the span comparisons.
    ASSERT_EQ(cfg.time_marker_every_seconds, 5);
    ASSERT_FLOAT_EQ(cfg.audio_tokens_per_second, 12.5f);
    ASSERT_TRUE(cfg.enable_time_marker);
    struct Case {
        int n_audio;
        std::vector<int> span;
    };
    // At the defaults an interval holds 62 placeholders: 12.5 tokens/s times 5 s is 62.5, cut to
    // 62. The marker for k*5 s follows the k-th run of 62 and is written only once the audio
    // reaches that time. 62 placeholders last 4.96 s and get no marker, while 63 last 5.04 s and
    // get 5. Likewise 187 (14.96 s) stops after 10, 188 (15.04 s) also gets 15, and the leftover
    // placeholders form the last run.
    const Case cases[] = {
        {0, {}},
        {-3, {}},
        {1, pads(1)},
        {62, pads(62)},
        {63, concat({pads(62), {digit(5)}, pads(1)})},
        {187, concat({pads(62), {digit(5)}, pads(62), {digit(1), digit(0)}, pads(63)})},
        {188, concat({pads(62), {digit(5)}, pads(62), {digit(1), digit(0)}, pads(62), {digit(1), digit(5)}, pads(2)})},
        {200, concat({pads(62), {digit(5)}, pads(62), {digit(1), digit(0)}, pads(62), {digit(1), digit(5)}, pads(14)})},
    };
    // n_audio is streamed as the failure message so a mismatch names its case. Zero and negative
    // counts both give an empty span.
    for (const Case& c : cases) EXPECT_EQ(zv::audio_span_ids(cfg, tiny().tokenizer, c.n_audio), c.span) << c.n_audio;

    // 100 s: twenty markers (one digit for 5 s, two for 10 to 95 s, three for 100 s),
    // the last spelled 1 0 0 after 20 * 62 placeholders.
    const std::vector<int> span = zv::audio_span_ids(cfg, tiny().tokenizer, 1250);
    // 1250 placeholders are exactly 100 s, and the 100 marker is still written, so reaching a
    // marker's time exactly is enough.
    EXPECT_EQ(count_pads(span), 1250u);
    EXPECT_EQ(span.size(), 1250u + 1 + 18 * 2 + 3);
    // The last 13 ids are the three digits of 100 plus 1250 - 20 * 62 = 10 placeholders.
    EXPECT_EQ(std::vector<int>(span.end() - 13, span.end()), concat({{digit(1), digit(0), digit(0)}, pads(10)}));
}

// Each case breaks one condition for markers: switched off, a non-positive interval, a rate whose
// interval product truncates to 0 (5 * 0.1 = 0.5), or a rate that is zero, negative, NaN or
// infinite. The span must then be 500 plain placeholders.
TEST(AudioSpan, OnlyPlaceholdersWhenMarkersCannotBePlaced) {
    struct Case {
        const char* name;
        bool enable;
        int every;
        float per_second;
    };
    const Case cases[] = {
        {"markers off", false, 5, 12.5f},
        {"interval 0", true, 0, 12.5f},
        {"negative interval", true, -5, 12.5f},
        {"tpi truncates to 0", true, 5, 0.1f},
        {"zero rate", true, 5, 0.0f},
        {"negative rate", true, 5, -12.5f},
        {"NaN rate", true, 5, NAN},
        {"infinite rate", true, 5, INFINITY},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh copy, so one case's settings never reach the next and the
        // shared tiny() config stays untouched.
        zv::Config cfg = tiny().config;
        cfg.enable_time_marker = c.enable;
        cfg.time_marker_every_seconds = c.every;
        cfg.audio_tokens_per_second = c.per_second;
        EXPECT_EQ(zv::audio_span_ids(cfg, tiny().tokenizer, 500), pads(500)) << c.name;
    }
}

// At 1 token per second with a 1 s interval every placeholder is followed by a marker, including
// the twelfth. Its marker 12 ends the span with no placeholder after it.
TEST(AudioSpan, ExtremeSettingsKeepExactlyNAudioPlaceholders) {
    zv::Config cfg = tiny().config;
    cfg.time_marker_every_seconds = 1;
    cfg.audio_tokens_per_second = 1.0f;
    std::vector<int> span = zv::audio_span_ids(cfg, tiny().tokenizer, 12);
    EXPECT_EQ(span,
              concat({pads(1), {digit(1)},           pads(1), {digit(2)},           pads(1), {digit(3)},
                      pads(1), {digit(4)},           pads(1), {digit(5)},           pads(1), {digit(6)},
                      pads(1), {digit(7)},           pads(1), {digit(8)},           pads(1), {digit(9)},
                      pads(1), {digit(1), digit(0)}, pads(1), {digit(1), digit(1)}, pads(1), {digit(1), digit(2)}}));

    // 2000000000 s times 3e9 tokens/s is far beyond the range of int, and these settings must
    // still give the 100 placeholders and nothing else.
    cfg.time_marker_every_seconds = 2000000000;
    cfg.audio_tokens_per_second = 3.0e9f;
    span = zv::audio_span_ids(cfg, tiny().tokenizer, 100);
    EXPECT_EQ(span, pads(100));
}

TEST(AudioSpan, TooFewDigitIdsWriteNoMarkersAndOneWarning) {
    // Collects only warning-level messages, reaching the Capture through the user pointer handed
    // to set_log_callback.
    struct Capture {
        std::vector<std::string> warnings;
        static void sink(zv::zv_log_level level, const char* msg, void* user) {
            if (level == zv::ZV_LOG_WARN) static_cast<Capture*>(user)->warnings.push_back(msg);
        }
    };
    // Neither an empty list nor one of 5 ids (48 to 52, which are digit(0) to digit(4) here)
    // covers the ten digits a marker may need.
    for (const std::vector<int32_t>& digits : {std::vector<int32_t>{}, std::vector<int32_t>{48, 49, 50, 51, 52}}) {
        zv::Config cfg = tiny().config;
        cfg.digit_token_ids = digits;
        Capture cap;
        zv::set_log_callback(Capture::sink, &cap);
        // 1000 placeholders are 80 s and would carry markers, while 50 are 4 s, short of the first
        // marker.
        const std::vector<int> long_span = zv::audio_span_ids(cfg, tiny().tokenizer, 1000);
        const std::vector<int> short_span = zv::audio_span_ids(cfg, tiny().tokenizer, 50);
        // The sink is removed before any assertion, so nothing logs into cap after it goes out of
        // scope at the end of the iteration.
        zv::set_log_callback(nullptr, nullptr);
        EXPECT_EQ(long_span, pads(1000));
        EXPECT_EQ(short_span, pads(50));
        ASSERT_EQ(cap.warnings.size(), 1u);  // the short span holds no marker anyway
        EXPECT_EQ(cap.warnings[0], "audio_span_ids: zvr.digit_token_ids has " + std::to_string(digits.size()) +
                                       " of 10 ids, no time markers written");
    }
}

// The ids must equal the fixed head, then the audio span, then the tail with the prompt spliced
// in, each encoded on its own. The builder therefore neither tokenizes across the span nor alters
// the prompt text. The 63-placeholder case also puts a time marker inside the span.
TEST(BuildInputIds, AudioSpanSitsBetweenTheTwoHalvesOfTheTemplate) {
    const zv::Tokenizer& tok = tiny().tokenizer;
    const zv::Config& cfg = tiny().config;
    const std::string before =
        "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n"
        "<|audio_start|>";
    struct Case {
        std::string prompt;
        int n_audio;
        std::string after;
    };
    // The empty case leaves audio_start directly before audio_end, and the third case passes a
    // prompt that spells a special token.
    const Case cases[] = {
        {"Transcribe.", 63, "<|audio_end|>\nTranscribe.<|im_end|>\n<|im_start|>assistant\n"},
        {"", 0, "<|audio_end|>\n<|im_end|>\n<|im_start|>assistant\n"},
        {"a <|audio_pad|> b", 2, "<|audio_end|>\na <|audio_pad|> b<|im_end|>\n<|im_start|>assistant\n"},
    };
    for (const Case& c : cases) {
        const std::vector<int> ids = zv::build_input_ids(tok, cfg, c.prompt, c.n_audio);
        const std::vector<int> expected =
            concat({tok.encode(before), zv::audio_span_ids(cfg, tok, c.n_audio), tok.encode(c.after)});
        EXPECT_EQ(ids, expected) << c.prompt;
    }

    // The head as ids: specials by id, words from the tiny vocabulary's merges.
    const std::vector<int> head = tok.encode(before);
    // The special tokens come out as single ids at both ends of the 15, and index 12 holds the
    // word user as one token.
    ASSERT_EQ(head.size(), 15u);
    EXPECT_EQ(head.front(), zv::test::TINY_IM_START_ID);
    EXPECT_EQ(head.back(), zv::test::TINY_AUDIO_START_ID);
    EXPECT_EQ(tok.token(head[12]), "user");

    // A placeholder inside the prompt stays text: its special id, not the audio id.
    const std::vector<int> ids = zv::build_input_ids(tok, cfg, "<|audio_pad|>", 3);
    // Three audio placeholders plus the one the prompt text encodes to. The audio ones are ids 15
    // to 17, right after the 15-id head, and 3 is far below the 62 that would bring a marker.
    EXPECT_EQ(count_pads(ids), 4u);
    EXPECT_EQ(std::vector<int>(ids.begin() + 15, ids.begin() + 18), pads(3));
}

}  // namespace
