// The whole transcription road at full size: a random-weight model in the
// default Config shape (audio 24 x 1024, adaptor 4096 -> 1024, decoder 28 x 1024
// with 16/8 heads of 128, the real 30 s / 80-band front end, the real Qwen3
// vocabulary), F16 projections as a real model file holds them and a Q8_0 copy
// made by `zelvane quantize`. Each case runs the driver's stages one by one in
// the driver's order, timed apart, and then one `zelvane transcribe` child as a
// cross-check, whose peak RSS is set beside the memory `zelvane` asks of the
// machine before it starts. Audio is jfk.wav repeated to the requested length.
// With --repeat N each stage and the child report their best of N fresh processes.
//
//   bench_transcribe [--types f16,q8_0] [--threads 8,4] [--seconds 30,600] [--max-new 64] [--repeat 1]
//                    [--no-cli 1] [--no-stages 1]
//
// The models (about 1.9 GB and 1.1 GB) and the WAV files are written once to
// /tmp and reused. Every case runs in a child process of its own (the backend's
// thread count is fixed when it is created), so its peak RSS is its own.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "tiny_model.h"
#include "zv/audio_adaptor.h"
#include "zv/audio_input.h"
#include "zv/embeddings.h"
#include "zv/greedy_generate.h"
#include "zv/log.h"
#include "zv/model_loader.h"
#include "zv/prompt_builder.h"
#include "zv/qwen3_decoder.h"
#include "zv/tokenizer.h"
#include "zv/transcriber.h"
#include "zv/whisper_encoder.h"
#include "zv/whisper_mel.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

double peak_rss_mib(int who) {
    rusage ru{};
    getrusage(who, &ru);
    return ru.ru_maxrss / 1024.0;
}

// Stages in the order the driver runs them.
enum Stage { LOAD, WAV, MEL, ENCODER, ADAPTOR, TOKENIZER, PROMPT, FUSION, DECODER_LOAD, PREFILL, DECODE, N_STAGES };
const char* const STAGE_NAMES[N_STAGES] = {
    "model load (+ promote)", "WAV decode",      "mel (all windows)", "encoder (all windows)",   "adaptor",
    "tokenizer load",         "prompt assembly", "embedding fusion",  "decoder load (KV cache)", "prefill (to 1st id)",
    "decode steps (total)"};

// What one case sends back to the parent through a pipe.
struct Result {
    double ms[N_STAGES] = {};
    double peak_rss = 0;
    int windows = 0, n_audio = 0, seq = 0, n_new = 0;
    double window_min = 1e30, window_max = 0;  // encoder time of one window
    double cli_ms = 0, cli_rss = 0, need_mib = 0;
    int cli_exit = -1;
    double load_before = 0, load_after = 0;  // 1-minute load average around the stages
    bool ok = false;
};

struct Case {
    std::string type;
    int threads = 8;
    int seconds = 30;
};

std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> v;
    std::stringstream ss(s);
    for (std::string item; std::getline(ss, item, ',');) v.push_back(item);
    return v;
}

// Runs fn in a child process; true when it exits with 0.
template <typename Fn>
bool in_child(Fn&& fn) {
    const pid_t pid = fork();
    if (pid == 0) _exit(fn() ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string model_path(const std::string& type) { return "/tmp/zv-bench-transcribe-" + type + ".gguf"; }

bool write_model(const std::string& path, ggml_type type) {
    fprintf(stderr, "writing %s ...\n", path.c_str());
    const auto t0 = Clock::now();
    const bool ok = in_child([&] {
        zv::test::TinyModelOptions o;
        o.audio = zv::test::full_size_audio(type);
        o.decoder = zv::test::full_size_decoder(type);
        o.qwen3_tokenizer = true;
        return zv::test::write_tiny_model(path + ".part", o) && rename((path + ".part").c_str(), path.c_str()) == 0;
    });
    fprintf(stderr, "  %s in %.0f s\n", ok ? "written" : "FAILED", ms_between(t0, Clock::now()) / 1000.0);
    return ok;
}

// F16 is written directly; Q8_0 comes from an F32 model through `zelvane
// quantize`, which re-quantizes F32 weights only.
bool ensure_model(const std::string& type) {
    const std::string path = model_path(type);
    if (zv::file_exists(path)) return true;
    if (type == "f16") return write_model(path, GGML_TYPE_F16);
    const std::string f32 = model_path("f32");
    if (!zv::file_exists(f32) && !write_model(f32, GGML_TYPE_F32)) return false;
    const zv::test::ProcessResult r = zv::test::run_process({zv::test::zelvane_path(), "quantize", f32, path, type});
    fprintf(stderr, "%s", r.out.c_str());
    if (r.exit_code != 0) {
        fprintf(stderr, "quantize failed: %s", r.err.c_str());
        return false;
    }
    remove(f32.c_str());
    return true;
}

// jfk.wav repeated to `seconds`, as 16-bit mono PCM at 16 kHz.
std::string ensure_wav(int seconds) {
    const std::string path = "/tmp/zv-bench-jfk-" + std::to_string(seconds) + "s.wav";
    if (zv::file_exists(path)) return path;
    zv::Audio jfk;
    if (!zv::load_audio_16k_mono(std::string(ZV_SAMPLES_DIR) + "/jfk.wav", jfk)) return "";
    const uint32_t n = static_cast<uint32_t>(seconds) * 16000u;
    std::vector<int16_t> pcm(n);
    for (uint32_t i = 0; i < n; ++i) {
        const float v = std::max(-1.0f, std::min(1.0f, jfk.samples[i % jfk.samples.size()]));
        pcm[i] = static_cast<int16_t>(v * 32767.0f);
    }
    auto u32 = [](std::ofstream& f, uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [](std::ofstream& f, uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    std::ofstream f(path, std::ios::binary);
    f.write("RIFF", 4);
    u32(f, 36 + 2 * n);
    f.write("WAVEfmt ", 8);
    u32(f, 16);
    u16(f, 1);  // PCM
    u16(f, 1);  // mono
    u32(f, 16000);
    u32(f, 32000);  // bytes per second
    u16(f, 2);      // bytes per frame
    u16(f, 16);
    f.write("data", 4);
    u32(f, 2 * n);
    f.write(reinterpret_cast<const char*>(pcm.data()), 2 * static_cast<std::streamsize>(n));
    return f ? path : "";
}

// The 1-minute load average: the machine may be shared, and a busy one slows
// every stage.
double load_average() {
    double load = 0;
    std::ifstream("/proc/loadavg") >> load;
    return load;
}

// The driver's road with every stage timed apart. The audio windows run as
// AudioEncoder::encode runs them (zero-padded last window, only the frames
// that cover real samples kept, one adaptor call over all of them).
bool run_stages(const Case& c, const std::string& wav, int max_new, Result& r) {
    r.load_before = load_average();
    auto t = Clock::now();
    auto lap = [&t](double& ms) {
        const auto now = Clock::now();
        ms += ms_between(t, now);
        t = now;
    };

    zv::ModelLoader loader;
    if (!loader.load(model_path(c.type))) return false;
    loader.promote_small_f16_to_f32(65536);
    lap(r.ms[LOAD]);

    zv::Audio audio;
    if (!zv::load_audio_16k_mono(wav, audio)) return false;
    lap(r.ms[WAV]);

    const zv::Config& cfg = loader.config;
    const zv::WhisperMel mel_frontend(loader);
    lap(r.ms[MEL]);
    const zv::WhisperEncoder encoder(loader);
    lap(r.ms[ENCODER]);
    const size_t chunk = static_cast<size_t>(cfg.feat_n_samples);
    const size_t stride = static_cast<size_t>(cfg.feat_hop) * cfg.audio_merge_size * 2;  // samples per audio token
    std::vector<float> window(chunk), mel, enc, frames;
    int n_mels = 0, n_frames = 0, eT = 0, eD = 0;
    for (size_t start = 0; start < audio.samples.size(); start += chunk) {
        const size_t n = std::min(audio.samples.size() - start, chunk);
        std::fill(std::copy_n(audio.samples.begin() + static_cast<std::ptrdiff_t>(start), n, window.begin()),
                  window.end(), 0.0f);
        mel_frontend.compute(window, mel, n_mels, n_frames);
        lap(r.ms[MEL]);
        encoder.encode(mel, n_mels, n_frames, enc, eT, eD);
        if (enc.empty()) return false;
        const size_t keep = ((n - 1) / stride + 1) * cfg.audio_merge_size;
        frames.insert(frames.end(), enc.begin(), enc.begin() + static_cast<std::ptrdiff_t>(keep * eD));
        const double before = r.ms[ENCODER];
        lap(r.ms[ENCODER]);
        r.window_min = std::min(r.window_min, r.ms[ENCODER] - before);
        r.window_max = std::max(r.window_max, r.ms[ENCODER] - before);
        ++r.windows;
    }

    const zv::AudioAdaptor adaptor(loader);
    std::vector<float> audio_embeds;
    int hidden = 0;
    adaptor.apply(frames, static_cast<int>(frames.size() / eD), eD, audio_embeds, r.n_audio, hidden);
    if (audio_embeds.empty() || hidden != cfg.text_hidden) return false;
    lap(r.ms[ADAPTOR]);

    zv::Tokenizer tokenizer;
    if (!tokenizer.load(loader)) return false;
    lap(r.ms[TOKENIZER]);

    const std::vector<int> ids = zv::build_input_ids(tokenizer, cfg, cfg.default_prompt, r.n_audio);
    r.seq = static_cast<int>(ids.size());
    lap(r.ms[PROMPT]);

    const std::vector<float> embeds = zv::fuse_embeds(loader, ids, audio_embeds, r.n_audio, hidden, cfg.audio_token_id);
    if (embeds.empty()) return false;
    lap(r.ms[FUSION]);

    zv::Qwen3Decoder decoder;
    if (!decoder.load(loader, max_new + r.seq + 16)) return false;
    lap(r.ms[DECODER_LOAD]);

    // Each id arrives the moment it is chosen: the first after the prefill and
    // its logits, every later one after one decode step.
    std::vector<Clock::time_point> stamps;
    const std::vector<int> generated = zv::greedy_generate(decoder, loader, embeds, r.seq, max_new, cfg.eos_token_id,
                                                           [&stamps](int) { stamps.push_back(Clock::now()); });
    if (generated.empty() || stamps.empty()) return false;
    r.ms[PREFILL] = ms_between(t, stamps.front());
    r.ms[DECODE] = ms_between(stamps.front(), stamps.back());
    r.n_new = static_cast<int>(generated.size());
    r.peak_rss = peak_rss_mib(RUSAGE_SELF);
    r.load_after = load_average();
    return true;
}

// One `zelvane transcribe` process: wall time and its peak RSS, and the memory
// it checks for before it starts.
void run_cli(const Case& c, const std::string& wav, int max_new, Result& r) {
    {
        zv::ModelLoader loader;
        zv::WavInfo info;
        if (loader.load(model_path(c.type)) && zv::probe_wav(wav, info)) {
            loader.promote_small_f16_to_f32(65536);
            r.need_mib = zv::transcription_need_bytes(loader, info, max_new, "") / 1048576.0;
        }
    }

    const auto t0 = Clock::now();
    const zv::test::ProcessResult p = zv::test::run_process(
        {zv::test::zelvane_path(), "transcribe", model_path(c.type), wav, "--max-new", std::to_string(max_new)},
        {{"ZVR_THREADS", std::to_string(c.threads)}});
    r.cli_ms = ms_between(t0, Clock::now());
    r.cli_rss = peak_rss_mib(RUSAGE_CHILDREN);
    r.cli_exit = p.exit_code;
    if (p.exit_code != 0) fprintf(stderr, "zelvane transcribe failed: %s", p.err.c_str());
}

// Runs fn(result) in a child process and returns what it filled in.
template <typename Fn>
Result child_result(Fn&& fn, Result r) {
    int fds[2];
    if (pipe(fds) != 0) return r;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        fn(r);
        const ssize_t written = write(fds[1], &r, sizeof(r));
        _exit(written == sizeof(r) ? 0 : 1);
    }
    close(fds[1]);
    Result got = r;
    if (read(fds[0], &got, sizeof(got)) != sizeof(got)) got.ok = false;
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return got;
}

// Keeps the faster of each stage and of the child process.
void keep_best(Result& best, const Result& r) {
    if (!best.ok) {
        best = r;
        return;
    }
    if (!r.ok) return;
    for (int s = 0; s < N_STAGES; ++s) best.ms[s] = std::min(best.ms[s], r.ms[s]);
    best.window_min = std::min(best.window_min, r.window_min);
    best.window_max = std::min(best.window_max, r.window_max);
    best.peak_rss = std::max(best.peak_rss, r.peak_rss);
    best.load_before = std::max(best.load_before, r.load_before);
    best.load_after = std::max(best.load_after, r.load_after);
    if (r.cli_exit == 0 && (best.cli_exit != 0 || r.cli_ms < best.cli_ms)) {
        best.cli_ms = r.cli_ms;
        best.cli_exit = 0;
    }
    best.cli_rss = std::max(best.cli_rss, r.cli_rss);
    best.need_mib = r.need_mib;
}

void print_case(const Case& c, const Result& r, int max_new, bool stages) {
    const double audio_ms = c.seconds * 1000.0;
    printf("\n%s, %d threads, %d s of audio: %d window(s), %d audio tokens, prompt %d ids, %d of %d new ids\n",
           c.type.c_str(), c.threads, c.seconds, r.windows, r.n_audio, r.seq, r.n_new, max_new);
    if (r.cli_ms > 0) {
        printf("  zelvane transcribe: %.1f ms wall (RTF %.4f), peak RSS %.0f MiB, exit %d\n", r.cli_ms,
               r.cli_ms / audio_ms, r.cli_rss, r.cli_exit);
        printf("  memory it checks for: %.0f MiB, %+.1f %% of its peak\n", r.need_mib,
               (r.need_mib / r.cli_rss - 1.0) * 100.0);
    }
    if (!r.ok) {
        printf("  %s\n", stages ? "FAILED" : "stages not run");
        return;
    }
    printf("  %-26s %10s %9s\n", "stage", "ms", "RTF");
    double total = 0;
    for (int s = 0; s < N_STAGES; ++s) {
        printf("  %-26s %10.1f %9.4f\n", STAGE_NAMES[s], r.ms[s], r.ms[s] / audio_ms);
        total += r.ms[s];
    }
    printf("  %-26s %10.1f (slowest %.1f)\n", "encoder per window", r.window_min, r.window_max);
    if (r.n_new > 1) printf("  %-26s %10.1f\n", "decode per token", r.ms[DECODE] / (r.n_new - 1));
    printf("  %-26s %10.1f %9.4f\n", "sum of stages", total, total / audio_ms);
    printf("  %-26s %10.0f MiB\n", "peak RSS", r.peak_rss);
    printf("  %-26s %6.2f before, %.2f after\n", "load average (1 min)", r.load_before, r.load_after);
    fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> types = {"f16", "q8_0"};
    std::vector<int> threads = {8}, seconds = {30, 600};
    int max_new = 64, repeat = 1;
    bool cli = true, stages = true;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i], v = argv[i + 1];
        if (a == "--types") types = split(v);
        if (a == "--threads" || a == "--seconds") {
            std::vector<int>& list = a == "--threads" ? threads : seconds;
            list.clear();
            for (const std::string& s : split(v)) list.push_back(atoi(s.c_str()));
        }
        if (a == "--max-new") max_new = atoi(v.c_str());
        if (a == "--repeat") repeat = std::max(1, atoi(v.c_str()));
        if (a == "--no-cli") cli = v == "0";
        if (a == "--no-stages") stages = v == "0";
    }
    for (const std::string& type : types) {
        if (type != "f16" && type != "q8_0") {
            fprintf(stderr, "unknown type %s (want f16 or q8_0)\n", type.c_str());
            return 2;
        }
        if (!ensure_model(type)) return 1;
    }

    for (int s : seconds) {
        const std::string wav = ensure_wav(s);
        if (wav.empty()) return 1;
        for (const std::string& type : types) {
            for (int n : threads) {
                const Case c{type, n, s};
                setenv("ZVR_THREADS", std::to_string(n).c_str(), 1);
                Result best;
                for (int i = 0; i < repeat; ++i) {
                    Result r;
                    if (stages) r = child_result([&](Result& out) { out.ok = run_stages(c, wav, max_new, out); }, r);
                    if (cli) r = child_result([&](Result& out) { run_cli(c, wav, max_new, out); }, r);
                    keep_best(best, r);
                }
                print_case(c, best, max_new, stages);
            }
        }
    }
    return 0;
}
