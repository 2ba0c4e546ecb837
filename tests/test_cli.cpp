/*
 * Runs the built zelvane binary as a child process and compares its exit code, standard output and
 * standard error exactly, so any change to a usage line, version string or log format shows up
 * here. Dispatch cases come from a table, while the info tests build a small GGUF file with
 * GgufBuilder in a temporary path and run the info subcommand on it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gguf_builder.h"
#include "process.h"

namespace {

using zv::test::run_process;
using zv::test::zelvane_path;

// Both transcribe cases expect exactly this line on standard error even when a model path is
// given, so too few arguments end the run with code 2 before any file is opened.
const char USAGE_TRANSCRIBE[] =
    "usage: zelvane transcribe <model.gguf> <audio.wav> [--max-new N] [--prompt TEXT] [--format text|srt|ass|json]\n";
const char USAGE_QUANTIZE[] = "usage: zelvane quantize <in.gguf> <out.gguf> <q4_0|q5_0|q8_0|q4_k|q5_k|q6_k>\n";

TEST(Cli, DispatchUsageAndExitCodes) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out;
        std::string err;
    };
    const std::string missing = "/nonexistent/model.gguf";
    // Subcommand matching is exact and case-sensitive: "Version", "--version", "" and "help" are
    // all unknown, while extra words after "version" are ignored.
    const Case cases[] = {
        {{}, 2, "", "usage: zelvane <subcommand>\n"},
        {{"version"}, 0, "0.0.1\n", ""},
        {{"version", "extra", "words"}, 0, "0.0.1\n", ""},
        {{"Version"}, 2, "", "unknown subcommand: Version\n"},
        {{"--version"}, 2, "", "unknown subcommand: --version\n"},
        {{""}, 2, "", "unknown subcommand: \n"},
        {{"help"}, 2, "", "unknown subcommand: help\n"},
        {{"info"}, 2, "", "usage: zelvane info <model.gguf>\n"},
        {{"transcribe"}, 2, "", USAGE_TRANSCRIBE},
        {{"transcribe", missing}, 2, "", USAGE_TRANSCRIBE},
        {{"quantize", missing, "/tmp/out.gguf"}, 2, "", USAGE_QUANTIZE},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {zelvane_path()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const zv::test::ProcessResult r = run_process(argv);
        const std::string what = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(r.exit_code, c.code) << what;
        EXPECT_EQ(r.out, c.out) << what;
        EXPECT_EQ(r.err, c.err) << what;
    }
}

TEST(Cli, InfoPrintsTwoSummaryLines) {
    zv::test::GgufBuilder g;
    g.set_str("general.architecture", "zelvane");
    g.set_i32("zvr.text.hidden", 64).set_u32("zvr.text.n_layers", 2).set_i32("zvr.audio.d_model", 32);
    // mel_bins is set to 99 and feature_size to 16, so the expected "mel_bins=16" shows that this
    // field of the summary is read from feature_size.
    g.set_i32("zvr.feat.feature_size", 16).set_i32("zvr.audio.mel_bins", 99);  // mel_bins= shows feature_size
    g.add_tensor("w", GGML_TYPE_F16, {8}, zv::test::random_values(8, 1));
    const std::string path = zv::test::temp_path("info.gguf");
    ASSERT_TRUE(g.write(path));

    const zv::test::ProcessResult r = run_process({zelvane_path(), "info", path, "ignored"});
    EXPECT_EQ(r.exit_code, 0);
    // Only six keys are in the file, so audio.layers, audio_token_id, merge, adaptor_in, n_fft and
    // hop must come from built-in defaults.
    EXPECT_EQ(r.out,
              "arch=zelvane text.hidden=64 text.layers=2 audio.d_model=32 audio.layers=24\n"
              "audio_token_id=151671 merge=4 adaptor_in=4096 mel_bins=16 n_fft=400 hop=160\n");
    // "6 kv" counts the six keys set above: architecture, hidden, n_layers, d_model, feature_size
    // and mel_bins.
    EXPECT_NE(r.err.find("[zv I] loaded " + path + ": 1 tensors, 6 kv (backend=CPU)\n"), std::string::npos) << r.err;
}

TEST(Cli, InfoLoadFailure) {
    const std::string path = zv::test::temp_path("absent.gguf");
    const zv::test::ProcessResult r = run_process({zelvane_path(), "info", path});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("[zv E] ModelLoader: gguf_init_from_file failed for " + path + "\n"), std::string::npos);
    // The last 12 characters are exactly "load failed\n", so the error output must end with that
    // line.
    EXPECT_EQ(r.err.substr(r.err.size() - 12), "load failed\n");
}

}  // namespace
