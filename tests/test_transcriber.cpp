#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "log_capture.h"
#include "tiny_model.h"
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

}  // namespace
