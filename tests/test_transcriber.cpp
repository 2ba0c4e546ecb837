#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "log_capture.h"
#include "tiny_model.h"
#include "zv/machine_memory.h"
#include "zv/model_loader.h"
#include "zv/transcriber.h"

namespace {

using zv::test::LogCapture;

// A loaded tiny model whose decoder says `script` (random when empty).
struct Model {
    zv::ModelLoader loader;
    bool ok = false;
    explicit Model(const std::vector<std::string>& script, const std::string& skip = "") {
        zv::test::TinyModelOptions options;
        options.script = script;
        options.decoder.skip = skip;
        const std::string path = zv::test::temp_path("driver.gguf");
        ok = zv::test::write_tiny_model(path, options) && loader.load(path);
    }
};

const std::vector<float> ONE_SECOND(16000, 0.0f);

TEST(Transcriber, TextCallbackSeesEveryPieceButTheEndToken) {
    const std::vector<std::string> script = {"[0.00][S1]", " hello", "[1.00]"};
    Model m(script);
    ASSERT_TRUE(m.ok);
    std::vector<std::string> pieces;
    const std::string with_cb =
        zv::transcribe_pcm16k(m.loader, ONE_SECOND, 48, "", [&](const std::string& piece) { pieces.push_back(piece); });
    EXPECT_EQ(pieces, script);
    EXPECT_EQ(with_cb, "[0.00][S1] hello[1.00]");
    EXPECT_EQ(zv::transcribe_pcm16k(m.loader, ONE_SECOND, 48, "", nullptr), with_cb);
    EXPECT_EQ(zv::transcribe_pcm16k(m.loader, ONE_SECOND, 2, "Another prompt.", nullptr), "[0.00][S1] hello");
}

TEST(Transcriber, StripsControlBytesAndSpacesAtBothEndsOnly) {
    struct Case {
        std::vector<std::string> script;
        std::string expected;
    };
    const Case cases[] = {
        {{"\n [0.00][S1]", "x", "[1.00] \t"}, "[0.00][S1]x[1.00]"},
        {{"\x01 a", " b\x1f"}, "a b"},
        {{"\x7f", "a", "\xc3\xa9"},
         "\x7f"
         "a\xc3\xa9"},  // DEL and UTF-8 bytes stay
    };
    for (const Case& c : cases) {
        Model m(c.script);
        ASSERT_TRUE(m.ok);
        EXPECT_EQ(zv::transcribe_pcm16k(m.loader, ONE_SECOND, 48, "", nullptr), c.expected);
    }

    // Blanks only: an empty transcript, and no error line from the driver.
    Model blank({" ", "\n", "\t"});
    ASSERT_TRUE(blank.ok);
    LogCapture log;
    EXPECT_EQ(zv::transcribe_pcm16k(blank.loader, ONE_SECOND, 48, "", nullptr), "");
    EXPECT_FALSE(log.contains("transcribe_pcm16k")) << log.text();
}

TEST(Transcriber, EachFailingStageAddsOneLineNamingIt) {
    Model good({"a"});
    ASSERT_TRUE(good.ok);
    {
        const std::string wav = zv::test::temp_path("missing.wav");
        LogCapture log;
        EXPECT_EQ(zv::transcribe_wav(good.loader, wav, 8, "", nullptr), "");
        EXPECT_EQ(log.lines(), (std::vector<std::string>{"0:failed to open wav: " + wav,
                                                         "0:transcribe_wav: failed to load " + wav}));
    }
    {
        LogCapture log;
        EXPECT_EQ(zv::transcribe_pcm16k(good.loader, {}, 8, "", nullptr), "");
        EXPECT_EQ(log.lines().back(), "0:transcribe_pcm16k: audio encoding failed");
    }
    {
        Model no_norm({}, "qwen3.output_norm.weight");
        ASSERT_TRUE(no_norm.ok);
        LogCapture log;
        EXPECT_EQ(zv::transcribe_pcm16k(no_norm.loader, ONE_SECOND, 8, "", nullptr), "");
        ASSERT_GE(log.entries.size(), 2u);
        EXPECT_EQ(log.lines().back(), "0:transcribe_pcm16k: decoder load failed");
    }
}

// The limit sizes the key/value cache: never more new positions than the model has.
TEST(Transcriber, GenerationLimitStopsAtThePositionCount) {
    const struct {
        int max_pos, max_new, limit;
    } cases[] = {
        {4096, INT_MAX, 4096}, {4096, 10000000, 4096}, {4096, 4096, 4096},
        {4096, 100, 100},      {0, INT_MAX, INT_MAX},  // no position count: nothing to cap at
        {-5, 100, 100},
    };
    for (const auto& c : cases) {
        zv::Config config;
        config.text_max_pos = c.max_pos;
        EXPECT_EQ(zv::cap_generation_limit(config, c.max_new), c.limit) << c.max_pos << " " << c.max_new;
    }
}

// The settings a model file leaves at their defaults (the full-size model).
zv::Config full_size_config() {
    zv::Config c;
    c.text_hidden = 1024;
    c.text_ffn = 3072;
    c.text_n_layers = 28;
    c.text_n_heads = 16;
    c.text_n_kv_heads = 8;
    c.text_head_dim = 128;
    c.text_vocab_size = 151936;
    c.audio_mel_bins = 80;
    c.audio_d_model = 1024;
    c.audio_n_heads = 16;
    c.audio_ffn = 4096;
    c.audio_merge_size = 4;
    c.adaptor_input_dim = 4096;
    c.feat_hop = 160;
    c.feat_n_samples = 480000;
    c.feat_nb_max_frames = 3000;
    c.audio_tokens_per_second = 12.5f;
    c.time_marker_every_seconds = 5;
    c.enable_time_marker = true;
    return c;
}

// The KV cache dominates a long recording: 224 KiB per position at the full
// size, for 12.5 audio tokens a second and the generation limit. The estimate
// holds at least that and not grossly more, so what fits is not refused.
TEST(Transcriber, NeedOfAnHourIsDominatedByTheCache) {
    const double per_position = 28.0 * 8 * 128 * 2 * 4;
    const double cache = (3600 * 12.5 + 5120) * per_position;
    const double need = zv::transcription_bytes(full_size_config(), 3600ull * 16000, 5120, 0);
    EXPECT_GE(need, cache);
    EXPECT_LE(need, 2 * cache);
    // ten times the audio, ten times the need, near enough
    EXPECT_GT(zv::transcription_bytes(full_size_config(), 36000ull * 16000, 5120, 0), 8 * need);
}

// Counts from the model can be anything: no overflow, no negative need.
TEST(Transcriber, NeedStaysFiniteForAnySettings) {
    zv::Config huge = full_size_config();
    huge.text_n_layers = INT_MAX;
    huge.text_n_kv_heads = INT_MAX;
    huge.text_head_dim = INT_MAX;
    zv::Config negative = full_size_config();
    negative.feat_hop = -160;
    negative.feat_n_samples = 0;
    negative.text_n_heads = -1;
    for (const zv::Config& c : {huge, negative, zv::Config()}) {
        for (uint64_t samples : {uint64_t{0}, uint64_t{1}, uint64_t{1} << 40}) {
            const double need = zv::transcription_bytes(c, samples, INT_MAX, 1 << 20);
            EXPECT_TRUE(std::isfinite(need));
            EXPECT_GE(need, 0.0);
        }
    }
}

// Every byte of prompt text may be a position of the cache, and so may every new id.
TEST(Transcriber, NeedCountsThePromptTextAndTheGenerationLimit) {
    const zv::Config c = full_size_config();
    const double per_position = 28.0 * 8 * 128 * 2 * 4;
    const double base = zv::transcription_bytes(c, 16000, 100, 0);
    EXPECT_GE(zv::transcription_bytes(c, 16000, 100, 1000) - base, 1000 * per_position);
    EXPECT_GE(zv::transcription_bytes(c, 16000, 1100, 0) - base, 1000 * per_position);
}

const std::string TONE_WAV = ZV_SOURCE_DIR "/tests/regression/engine/tone.wav";

// The position count only caps the generation limit: a prompt that fills it is
// run, and a huge limit is capped before the memory it needs is judged.
TEST(Transcriber, PromptBeyondThePositionCountIsTranscribed) {
    const std::vector<std::string> script = {"[0.00][S1]", " yes", "[0.50]"};
    Model m(script);
    ASSERT_TRUE(m.ok);
    m.loader.config.text_max_pos = 64;
    LogCapture log;
    EXPECT_EQ(zv::transcribe_wav(m.loader, TONE_WAV, INT_MAX, std::string(300, 'a'), nullptr), "[0.00][S1] yes[0.50]");
    EXPECT_FALSE(log.contains("0:")) << log.text();
}

// A run whose cache cannot fit is refused before decoding, naming what it holds.
TEST(Transcriber, PromptBeyondMemoryIsRefusedBeforeDecoding) {
    Model m({"a"});
    ASSERT_TRUE(m.ok);
    const uint64_t have = zv::machine_memory_bytes();
    ASSERT_GT(have, 0u);
    // one cache row costs a thousandth of the machine: 20 kB of prompt cannot fit
    zv::Config& c = m.loader.config;
    c.text_n_layers = static_cast<int>(have / 1000 / (2.0 * c.text_n_kv_heads * c.text_head_dim * 4));
    LogCapture log;
    EXPECT_EQ(zv::transcribe_wav(m.loader, TONE_WAV, 8, std::string(20000, 'a'), nullptr), "");
    ASSERT_EQ(log.lines().size(), 1u) << log.text();
    EXPECT_EQ(log.lines()[0].find("0:transcribe_wav: " + TONE_WAV + " lasts 0:00.2; with a prompt of 20000 bytes and "
                                  "up to 8 new tokens, transcribing it needs "),
              0u)
        << log.text();
}

TEST(Transcriber, DemoModelOnMinutesOfAudioNeedsLittle) {
    zv::ModelLoader loader;
    ASSERT_TRUE(loader.load(ZV_SOURCE_DIR "/models/zelvane-demo-f16.gguf"));
    EXPECT_LT(zv::transcription_bytes(loader.config, 600ull * 16000, 5120, 0), 1e9);
}

// A header announcing more audio than a run can hold: refused before any
// sample is decoded or any model stage runs.
TEST(Transcriber, TooLongAudioIsRefusedFromItsHeader) {
    Model m({"a"});
    ASSERT_TRUE(m.ok);
    const std::string wav = zv::test::temp_path("long.wav");
    std::string bytes = std::string("RIFF") + std::string(4, '\0') + "WAVEfmt ";
    const unsigned char fmt[] = {16, 0, 0, 0, 1, 0, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 8, 0};
    bytes.append(reinterpret_cast<const char*>(fmt), sizeof(fmt));
    const uint32_t frames = 140000;
    bytes += "data";
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((frames >> (8 * i)) & 0xff));
    bytes += std::string(frames, '\x80');
    FILE* f = fopen(wav.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);

    LogCapture log;
    EXPECT_EQ(zv::transcribe_wav(m.loader, wav, 8, "", nullptr), "");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "0:check_wav_length: " + wav +
                                   " lasts 38:53:20.0 (140000 frames at 1 Hz), longer than the 37:16:57.7 one run "
                                   "can hold",
                               "0:transcribe_wav: failed to load " + wav}));
}

}  // namespace
