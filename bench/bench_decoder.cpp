// Speed and memory of the text decoder at full size with random weights.
//
//   bench_decoder [--type f16|q8_0] [--threads 8,4] [--prompt 512] [--steps 128] [--contexts 1,512]
//   bench_decoder --long N [--batch B]     peak memory of one prefill over N positions
//
// The model file is written once to /tmp (in a child process, so that its memory does
// not count towards the peak RSS reported here) and reused by later runs.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ggml-cpu.h"
#include "gguf_builder.h"
#include "tiny_decoder.h"
#include "zv/backend.h"
#include "zv/embeddings.h"
#include "zv/log.h"
#include "zv/model_loader.h"
#include "zv/qwen3_decoder.h"

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds elapsed on the steady clock since t0.
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// On Linux ru_maxrss is in kilobytes, so dividing by 1024 gives MiB. It is the peak over the whole
// process, with no reset.
double peak_rss_mib() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss / 1024.0;
}

// The second field of statm is resident pages. It is scaled by the page size, for example 4096 /
// 1048576 MiB per page. The result is 0 if the file cannot be read or parsed.
double rss_mib() {
    long pages = 0, resident = 0;
    FILE* f = fopen("/proc/self/statm", "r");
    if (f) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1048576.0);
}

// The builder runs in a forked child, so its memory never enters this process's ru_maxrss. It
// writes to ".part" and renames only on success, so an interrupted write never leaves a file at
// `path` that file_exists would accept.
bool ensure_model(const std::string& path, ggml_type type) {
    if (zv::file_exists(path)) return true;
    fprintf(stderr, "writing %s ...\n", path.c_str());
    const auto t0 = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        zv::test::GgufBuilder b;
        zv::test::add_tiny_decoder(b, zv::test::full_size_decoder(type));
        _exit(b.write(path + ".part") && rename((path + ".part").c_str(), path.c_str()) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    fprintf(stderr, "written in %.1f s\n", ms_since(t0) / 1000.0);
    // Success requires a normal exit with status 0. A crash or a failed write or rename counts as
    // failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The size_t cast comes before the multiply, so n * width is computed in size_t and not in int.
std::vector<float> random_embeds(int n, int width) { return zv::test::random_values(size_t(n) * width, 3, 1.0f); }

// Best of `reps` prefills of n positions, in ms.
double time_prefill(zv::Qwen3Decoder& dec, const std::vector<float>& x, int n, int reps) {
    double best = 1e30;
    std::vector<float> hidden;
    for (int r = 0; r < reps; ++r) {
        const auto t0 = Clock::now();
        if (!dec.prefill(x, n, &hidden)) return -1.0;
        best = std::min(best, ms_since(t0));
    }
    return best;
}

struct StepTimes {
    double embed = 0, decode = 0, logits = 0, total = 0;  // ms over all steps
};

// Greedy-style steps after a prompt of `context` positions: embed, decode_one, logits.
StepTimes time_steps(zv::Qwen3Decoder& dec, zv::ModelLoader& loader, int context, int steps) {
    // If the prefill fails, or a step yields empty logits, all-zero times are returned.
    StepTimes st;
    std::vector<float> hidden;
    if (!dec.prefill(random_embeds(context, dec.hparams.n_embd), context, &hidden)) return st;
    // The first token is fixed at 42. After that, each step feeds back the argmax of its own
    // logits, so the sequence is deterministic for given weights.
    int id = 42;
    for (int s = 0; s < steps; ++s) {
        const auto t0 = Clock::now();
        const std::vector<float> e = zv::embed_token(loader, id, dec.hparams.n_embd);
        const auto t1 = Clock::now();
        const std::vector<float> row = dec.decode_one(e);
        const auto t2 = Clock::now();
        const std::vector<float> logits = dec.logits_from_hidden(row);
        const auto t3 = Clock::now();
        if (logits.empty()) return StepTimes{};
        id = static_cast<int>(std::max_element(logits.begin(), logits.end()) - logits.begin());
        // Sums over all steps; main divides them by `steps`. `total` runs from the embedding to
        // the logits of each step.
        st.embed += std::chrono::duration<double, std::milli>(t1 - t0).count();
        st.decode += std::chrono::duration<double, std::milli>(t2 - t1).count();
        st.logits += std::chrono::duration<double, std::milli>(t3 - t2).count();
        st.total += std::chrono::duration<double, std::milli>(t3 - t0).count();
    }
    return st;
}

// Cost of describing one decode graph (no compute): what rebuilding it every step adds.
double time_graph_build_us(zv::Qwen3Decoder& dec, int reps) {
    // Each repetition builds a one-token decode graph through every layer at position max_seq - 1
    // and never computes it. The context is freed at the end of each repetition, so compute_meta
    // is reused. The result is microseconds per graph: ms * 1000 / reps.
    const auto t0 = Clock::now();
    for (int r = 0; r < reps; ++r) {
        ggml_init_params params = {dec.compute_meta.size(), dec.compute_meta.data(), true};
        std::unique_ptr<ggml_context, zv::GgmlCtxDeleter> ctx(ggml_init(params));
        ggml_tensor* x = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, dec.hparams.n_embd, 1);
        ggml_tensor* pos = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_I32, 1);
        ggml_cgraph* gf = ggml_new_graph_custom(ctx.get(), 4096, false);
        ggml_tensor* cur = x;
        for (int i = 0; i < dec.hparams.n_layer; ++i) {
            cur = zv::qwen3_layer_forward(ctx.get(), cur, pos, nullptr, nullptr, nullptr, dec.layers[i], dec.hparams,
                                          gf, dec.k_cache[i], dec.v_cache[i], dec.max_seq - 1)
                      .out;
        }
        ggml_build_forward_expand(gf, ggml_mul(ctx.get(), ggml_rms_norm(ctx.get(), cur, 1e-6f), dec.output_norm));
    }
    return ms_since(t0) * 1000.0 / reps;
}

// "1,512" gives {1, 512}. An item that is not a number becomes 0 through atoi.
std::vector<int> parse_list(const std::string& s) {
    std::vector<int> v;
    std::stringstream ss(s);
    std::string item;
    while (std::getline(ss, item, ',')) v.push_back(atoi(item.c_str()));
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    std::string type_name = "f16";
    std::vector<int> threads = {8, 4};
    std::vector<int> contexts = {1, 512};  // prompt positions before the timed decode steps
    int prompt = 512, steps = 128, long_n = 0, batch = zv::PREFILL_BATCH;
    // Flags come in pairs; unknown flags and a trailing flag without a value are ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i], v = argv[i + 1];
        if (a == "--type") type_name = v;
        if (a == "--threads") threads = parse_list(v);
        if (a == "--contexts") contexts = parse_list(v);
        if (a == "--prompt") prompt = atoi(v.c_str());
        if (a == "--steps") steps = atoi(v.c_str());
        if (a == "--long") long_n = atoi(v.c_str());
        if (a == "--batch") batch = atoi(v.c_str());
    }
    // Any type name other than "q8_0" selects F16, while the file name still uses the name as
    // given.
    const ggml_type type = type_name == "q8_0" ? GGML_TYPE_Q8_0 : GGML_TYPE_F16;
    const std::string path = "/tmp/zv-bench-decoder-" + type_name + ".gguf";
    if (!ensure_model(path, type)) return 1;

    zv::ModelLoader loader;
    const auto t_load = Clock::now();
    if (!loader.load(path)) return 1;
    loader.promote_small_f16_to_f32(65536);
    printf("model %s: loaded in %.0f ms, RSS %.0f MiB\n", type_name.c_str(), ms_since(t_load), rss_mib());

    // The long mode uses only the first thread count. It sizes the cache at long_n + 16 positions
    // and does a single timed prefill with the chosen batch size.
    if (long_n > 0) {
        ggml_backend_cpu_set_n_threads(zv::backend(), threads[0]);
        zv::Qwen3Decoder dec;
        if (!dec.load(loader, long_n + 16)) return 1;
        dec.prefill_batch = batch;
        const double before = rss_mib();
        const double ms = time_prefill(dec, random_embeds(long_n, dec.hparams.n_embd), long_n, 1);
        printf(
            "long prefill: %d positions, batch %d, %d threads: %.0f ms (%.1f tok/s), RSS before %.0f MiB, "
            "peak RSS %.0f MiB (KV cache %.0f MiB)\n",
            long_n, batch, threads[0], ms, long_n / ms * 1000.0, before, peak_rss_mib(),
            ggml_backend_buffer_get_size(dec.kv_buf) / 1048576.0);
        return ms < 0 ? 1 : 0;
    }

    const int max_context = *std::max_element(contexts.begin(), contexts.end());
    for (int n_threads : threads) {
        ggml_backend_cpu_set_n_threads(zv::backend(), n_threads);
        zv::Qwen3Decoder dec;
        // The cache holds the larger of the prompt and the longest context, plus every decode
        // step, plus 16. This way each case below fits in one decoder.
        if (!dec.load(loader, std::max(prompt, max_context) + steps + 16)) return 1;
        if (prompt > 0) {
            const std::vector<float> x = random_embeds(prompt, dec.hparams.n_embd);
            // A short warm-up over the first 16 embeddings of the prompt before the best-of-three
            // timing.
            time_prefill(dec, x, 16, 1);  // warm-up
            const double pf = time_prefill(dec, x, prompt, 3);
            printf("%s %d threads: prefill %d: %.0f ms = %.1f tok/s\n", type_name.c_str(), n_threads, prompt, pf,
                   prompt / pf * 1000.0);
        }
        for (int context : contexts) {
            // Each context runs its own prefill of that many positions before its timed steps.
            const StepTimes st = time_steps(dec, loader, context, steps);
            printf(
                "%s %d threads: decode %d steps after %d: %.1f tok/s; per step %.2f ms = embed %.3f + "
                "decode_one %.2f + logits %.2f\n",
                type_name.c_str(), n_threads, steps, context, steps / st.total * 1000.0, st.total / steps,
                st.embed / steps, st.decode / steps, st.logits / steps);
        }
        printf("  graph description per decode step: %.0f us\n", time_graph_build_us(dec, 200));
    }
    // The lifetime peak, covering every thread count run in this process.
    printf("peak RSS %.0f MiB\n", peak_rss_mib());
    return 0;
}
