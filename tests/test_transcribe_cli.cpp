/*
 * Runs the built zelvane executable's transcribe command in child processes and checks each run's
 * exit code, standard output and standard error byte for byte. Most tests go through transcribe(),
 * which puts the executable path and the subcommand in front of the arguments and passes argv and
 * any extra environment to run_process. scripted_model() writes one tiny model on first use and
 * hands the same path to every later caller. Expected subtitle documents are built in the test
 * process with the same zv segment and writer functions, so each format is compared against the
 * library's rendering of SCRIPT_TEXT. One test forks by hand so it can read standard error while
 * standard output stays blocked.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "process.h"
#include "tiny_model.h"
#include "transcript_fixture.h"
#include "zv/subtitle_segments.h"
#include "zv/subtitle_writers.h"

// The transcribe command as a user runs it: the built executable in a child
// process, on a model whose decoder always says the demo script.

namespace {

using zv::test::ProcessResult;
using zv::test::run_process;
using zv::test::zelvane_path;

// Built from the sample directory macro that the build defines.
const std::string JFK = std::string(ZV_SAMPLES_DIR) + "/jfk.wav";
// The exact text-format transcript the scripted model gives for JFK: S1 from 0.00 to 2.60, then S2
// from 2.90 to 5.40, in the markup the transcript parser reads.
const std::string SCRIPT_TEXT =
    "[0.00][S1] This demo model was never trained,[2.60][2.90][S2] so it always says the same words.[5.40]";
// Each case in FormatIsCheckedBeforeAnyModelWork completes the usage line with the rejected value
// and the list of accepted formats.
const char USAGE_FORMAT_PREFIX[] = "unknown --format '";

// The function-local static runs the lambda once per test process, so later calls reuse the file
// without rewriting it. A failed write is only recorded through EXPECT_TRUE and the path is still
// returned, so tests that use it then fail when the model is loaded.
const std::string& scripted_model() {
    static const std::string path = [] {
        zv::test::TinyModelOptions options;
        options.script = zv::test::demo_script();
        const std::string p = zv::test::temp_path("scripted.gguf");
        EXPECT_TRUE(zv::test::write_tiny_model(p, options));
        return p;
    }();
    return path;
}

// Extra environment pairs go straight to run_process; by default none are added.
ProcessResult transcribe(const std::vector<std::string>& args,
                         const std::vector<std::pair<std::string, std::string>>& env = {}) {
    std::vector<std::string> argv = {zelvane_path(), "transcribe"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, env);
}

// Searching resumes one byte past each hit, so overlapping matches are counted: count("aaa", "aa")
// is 2.
size_t count(const std::string& s, const std::string& part) {
    size_t n = 0;
    for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) ++n;
    return n;
}

// The model path never exists, so exit code 2 with only the usage line shows that the format is
// rejected before the model is opened. Upper-case SRT is refused, and when --format is repeated
// the last value is the one checked.
TEST(TranscribeCli, FormatIsCheckedBeforeAnyModelWork) {
    const std::string missing = zv::test::temp_path("never-opened.gguf");
    struct Case {
        std::vector<std::string> options;
        std::string format;
    };
    const Case cases[] = {
        {{"--format", "SRT"}, "SRT"},
        {{"--format", "vtt"}, "vtt"},
        {{"--format", ""}, ""},
        {{"--format", "--prompt", "x"}, "--prompt"},  // the next word is the value, whatever it is
        {{"--format", "json", "--format", "txt"}, "txt"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {missing, JFK};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const ProcessResult r = transcribe(args);
        EXPECT_EQ(r.exit_code, 2) << c.format;
        EXPECT_EQ(r.out, "");
        // The rejected value is quoted as given, even when it is empty.
        EXPECT_EQ(r.err, USAGE_FORMAT_PREFIX + c.format + "' (want text|srt|ass|json)\n");
    }
}

// A missing file and a text file that is not GGUF must both exit 1, print the loader's message
// naming the path, and end standard error with the load failure line.
TEST(TranscribeCli, LoadFailures) {
    const std::string text_file = zv::test::temp_path("model.txt");
    std::ofstream(text_file) << "not a model\n";
    for (const std::string& model : {zv::test::temp_path("absent.gguf"), text_file}) {
        const ProcessResult r = transcribe({model, JFK});
        EXPECT_EQ(r.exit_code, 1) << model;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("ModelLoader: gguf_init_from_file failed for " + model), std::string::npos) << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - 12), "load failed\n");
    }
}

// Three inputs that cannot be read as audio: an absent path, a directory, and a text file that
// starts with RIFF.
TEST(TranscribeCli, UnreadableAudioFailsWithoutOutput) {
    const std::string dir = zv::test::temp_path("a-directory.wav");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string text_file = zv::test::temp_path("audio.txt");
    std::ofstream(text_file) << "RIFF but not really\n";
    for (const std::string& wav : {zv::test::temp_path("absent.wav"), dir, text_file}) {
        const ProcessResult r = transcribe({scripted_model(), wav, "--format", "srt"});
        EXPECT_EQ(r.exit_code, 1) << wav;
        EXPECT_EQ(r.out, "") << wav;
        EXPECT_NE(r.err.find("[zv E] transcribe_wav: failed to load " + wav + "\n"), std::string::npos) << r.err;
        // 21 is the length of "transcription failed\n", so this is the last line of standard
        // error.
        EXPECT_EQ(r.err.substr(r.err.size() - 21), "transcription failed\n");
    }
}

// The text format prints SCRIPT_TEXT plus a newline; json, srt and ass must each equal the library
// writer run on cues cut from that same text.
TEST(TranscribeCli, EveryFormatRendersTheSameTranscript) {
    const ProcessResult text = transcribe({scripted_model(), JFK});
    ASSERT_EQ(text.exit_code, 0) << text.err;
    EXPECT_EQ(text.out, SCRIPT_TEXT + "\n");

    // These arguments must match what the command passes, or every comparison below fails; json
    // gets the cues without normalising and srt and ass get them normalised.
    const auto cues = [](bool normalize) {
        return zv::subtitle_segments_from_transcript(SCRIPT_TEXT, normalize, 1.0, 6.0, 24, 0.3);
    };
    const zv::SubtitleStyle style = zv::test::transcribe_command_style();
    const std::pair<std::string, std::string> expected[] = {
        {"json", zv::to_json(cues(false), 2)},
        {"srt", zv::to_srt(cues(true), true, {})},
        {"ass", zv::to_ass(cues(true), style, 1920, 1080)},
    };
    for (const auto& e : expected) {
        const ProcessResult r = transcribe({scripted_model(), JFK, "--format", e.first});
        EXPECT_EQ(r.exit_code, 0) << e.first << r.err;
        EXPECT_EQ(r.out, e.second) << e.first;
    }

    // SRT as a reader sees it: normalised into cues of at most 24 code points, speakers shown.
    const ProcessResult srt = transcribe({scripted_model(), JFK, "--format", "json", "--format", "srt"});
    // Normalising splits S1's segment into several cues, so the first cue holds only its first
    // three words.
    const std::string first_cue = "1\n00:00:00,000 --> 00:00:01,182\nS1: This demo model\n\n";
    EXPECT_EQ(srt.out.substr(0, first_cue.size()), first_cue);
    // The S2 segment is also split, into two cues, and each one carries its speaker label.
    EXPECT_EQ(count(srt.out, "S2: "), 2u);
}

TEST(TranscribeCli, OutputThatCannotBeWrittenFails) {
    // Standard output on a full device: the document is lost, so the command must not claim success.
    const std::vector<std::string> cases[] = {
        {"version"},
        {"transcribe", scripted_model(), JFK},
        {"transcribe", scripted_model(), JFK, "--format", "srt"},
    };
    for (const auto& args : cases) {
        // sh runs the quoted script with zelvane_path() as $0 and the remaining arguments as $@;
        // exec replaces the shell, so the exit code is the program's own. Writes to /dev/full
        // fail, so nothing written to standard output can succeed.
        std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" > /dev/full", zelvane_path()};
        argv.insert(argv.end(), args.begin(), args.end());
        const ProcessResult r = run_process(argv);
        EXPECT_EQ(r.exit_code, 1) << args.back();
        // Searching back from size() - 2 skips the final newline and finds where the last line
        // starts. If standard error has only one line, rfind returns npos, npos + 1 wraps to 0,
        // and the whole text is compared.
        EXPECT_EQ(r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1), "failed to write standard output\n") << r.err;
    }
}

// Each case gives the exact transcript: a repeated --max-new takes its last value, a value that is
// not a positive count falls back to the model's default, and a huge count is capped at the
// model's positions.
TEST(TranscribeCli, GenerationLimit) {
    struct Case {
        std::vector<std::string> options;
        std::string out;
    };
    const Case cases[] = {
        {{"--max-new", "2"}, "[0.00][S1] This demo model was never trained,\n"},
        {{"--max-new", "3", "--max-new", "4"}, "[0.00][S1] This demo model was never trained,[2.60][2.90][S2]\n"},
        {{"--max-new", "abc"}, SCRIPT_TEXT + "\n"},  // falls back to the model's default
        {{"--max-new", "-3"}, SCRIPT_TEXT + "\n"},
        // far beyond the model's positions: capped there, not wrapped around or refused
        {{"--max-new", "2147483647"}, SCRIPT_TEXT + "\n"},
        {{"--max-new", "10000000"}, SCRIPT_TEXT + "\n"},
        {{"--max-new", "99999999999"}, SCRIPT_TEXT + "\n"},
        {{"--max-new"}, SCRIPT_TEXT + "\n"},  // an option without a value is ignored
        {{"stray", "--prompt", "Say it."}, SCRIPT_TEXT + "\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {scripted_model(), JFK};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const ProcessResult r = transcribe(args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // The first option word labels a failing case.
        EXPECT_EQ(r.out, c.out) << c.options[0];
    }
}

// The environment variable must be exactly "1" to turn the segment lines on; "0", "11", "1 ",
// "true" and the empty string all leave them off, and standard output is the same either way.
TEST(TranscribeCli, StreamedSegmentLines) {
    const std::string line1 =
        "[zelvane-segment] [  {    \"id\": \"seg_0001\",    \"start\": 0.0,    \"end\": 2.6,    \"speaker\": "
        "\"S1\",    \"text\": \"This demo model was never trained,\"  }]\n";
    const ProcessResult on = transcribe({scripted_model(), JFK, "--format", "srt"}, {{"ZVR_STREAM_SEGMENTS", "1"}});
    ASSERT_EQ(on.exit_code, 0) << on.err;
    EXPECT_EQ(count(on.err, "[zelvane-segment] "), 2u) << on.err;
    EXPECT_NE(on.err.find(line1), std::string::npos) << on.err;
    EXPECT_NE(on.err.find("\"id\": \"seg_0002\",    \"start\": 2.9,    \"end\": 5.4,    \"speaker\": \"S2\""),
              std::string::npos);

    for (const char* value : {"0", "11", "1 ", "true", ""}) {
        const ProcessResult off =
            transcribe({scripted_model(), JFK, "--format", "srt"}, {{"ZVR_STREAM_SEGMENTS", value}});
        EXPECT_EQ(off.out, on.out) << value;
        EXPECT_EQ(count(off.err, "[zelvane-segment] "), 0u) << value;
    }

    // Each line is out before the document: the first as soon as the second
    // segment opens, the last when the stream closes after generation.
    const ProcessResult merged = run_process({zelvane_path(), "transcribe", scripted_model(), JFK, "--format", "srt"},
                                             {{"ZVR_STREAM_SEGMENTS", "1"}}, true);
    const size_t first_line = merged.out.find("[zelvane-segment] ");
    const size_t second_line = merged.out.find("[zelvane-segment] ", first_line + 1);
    // The SRT document starts with the first cue's timing line, and the second segment line must
    // come before it.
    const size_t document = merged.out.find("1\n00:00:00,000");
    ASSERT_NE(second_line, std::string::npos);
    EXPECT_LT(second_line, document);
}

// The segment lines must reach a reader while the decoder still runs, not at
// exit. The child's standard output is a pipe of one page that nobody reads
// and its document is longer than that, so the child cannot finish: whatever
// arrives on standard error meanwhile was written by a running process.
TEST(TranscribeCli, StreamedLinesArriveWhileTheProcessRuns) {
    std::string words;
    for (int i = 0; i < 1000; ++i) words += " word";  // two of these outgrow the pipe
    zv::test::TinyModelOptions options;
    // Two segments of 5000 text bytes each, so the text document that goes to standard output is
    // much longer than the 4096-byte pipe.
    options.script = {"[0.00][S1]", words, "[2.00]", "[2.50][S2]", words, "[5.00]"};
    const std::string model = zv::test::temp_path("long-script.gguf");
    ASSERT_TRUE(zv::test::write_tiny_model(model, options));

    int out_pipe[2], err_pipe[2];
    ASSERT_EQ(pipe(out_pipe), 0);
    ASSERT_EQ(pipe(err_pipe), 0);
    // F_SETPIPE_SZ is Linux-specific; the assertion requires that the kernel grants exactly one
    // 4096-byte page.
    ASSERT_EQ(fcntl(out_pipe[1], F_SETPIPE_SZ, 4096), 4096);
    const pid_t pid = fork();
    // In the child, both pipes become standard output and standard error and the read ends are
    // closed before exec; _exit(127) ends a child whose exec failed without running the test
    // process's exit handlers.
    if (pid == 0) {
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        close(out_pipe[0]);
        close(err_pipe[0]);
        setenv("ZVR_STREAM_SEGMENTS", "1", 1);
        const std::string exe = zelvane_path();
        execl(exe.c_str(), exe.c_str(), "transcribe", model.c_str(), JFK.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // The parent closes its copies of the write ends, so a read returns 0 once the child has
    // exited.
    close(out_pipe[1]);
    close(err_pipe[1]);

    std::string err;
    char buf[4096];
    pollfd fd = {err_pipe[0], POLLIN, 0};
    // Reads until two segment lines have arrived and the text ends on a newline. poll waits at
    // most a minute for each chunk, and a read of 0 means standard error closed before the lines
    // came.
    while (count(err, "[zelvane-segment] ") < 2 || err.back() != '\n') {
        ASSERT_GT(poll(&fd, 1, 60000), 0) << "no segment lines within a minute: " << err;
        const ssize_t n = read(err_pipe[0], buf, sizeof(buf));
        ASSERT_GT(n, 0) << "standard error closed early: " << err;
        err.append(buf, static_cast<size_t>(n));
    }
    int status = 0;
    // WNOHANG returns 0 while the child still runs; it should be stuck writing a document that
    // nobody has read yet.
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the process ended before its document was read";
    EXPECT_NE(err.find("\"id\": \"seg_0002\""), std::string::npos);

    // Standard output is drained to EOF, then what is left on standard error, so the child can
    // finish before waitpid blocks on it.
    std::string out;
    ssize_t n;
    while ((n = read(out_pipe[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    while (read(err_pipe[0], buf, sizeof(buf)) > 0) {
    }
    close(out_pipe[0]);
    close(err_pipe[0]);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The text format joins the pieces as they are, so the end and start tags meet with no blank
    // between them.
    EXPECT_EQ(out, "[0.00][S1]" + words + "[2.00][2.50][S2]" + words + "[5.00]\n");
}

// Each quantization type must produce a model that info accepts and that transcribes with exit
// code 0; only the q8_0 output must equal the unquantized reference.
TEST(TranscribeCli, QuantizedModelsStillTranscribe) {
    const ProcessResult reference = transcribe({scripted_model(), JFK});
    ASSERT_EQ(reference.exit_code, 0);
    for (const char* type : {"q4_0", "q5_0", "q8_0", "q4_k", "q5_k", "q6_k"}) {
        const std::string out = zv::test::temp_path(std::string(type) + ".gguf");
        const ProcessResult q = run_process({zelvane_path(), "quantize", scripted_model(), out, type});
        ASSERT_EQ(q.exit_code, 0) << type << q.err;
        const ProcessResult info = run_process({zelvane_path(), "info", out});
        EXPECT_EQ(info.exit_code, 0) << type;
        // The 13 bytes include the blank after the architecture name.
        EXPECT_EQ(info.out.substr(0, 13), "arch=zelvane ") << type;
        const ProcessResult r = transcribe({out, JFK});
        EXPECT_EQ(r.exit_code, 0) << type << r.err;
        // The script's margins survive 8-bit weights; coarser types must still run.
        if (std::string(type) == "q8_0") {
            EXPECT_EQ(r.out, reference.out);
        }
    }
}

}  // namespace
