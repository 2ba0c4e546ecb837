// The audio half at full size: a random-weight model with the default Config
// sizes (24 layers, width 1024, 16 heads, FFN 4096, merge 4, adaptor 4096 ->
// 4096 -> 1024, F16 projections as a real model file holds them), timed per
// stage for one 30 s window at each thread count, with the encoder's time split
// into convolution stem, projections and attention, and the whole
// AudioEncoder::encode of a longer recording.
//
//   bench_audio [--threads 8,4] [--minutes 5] [--model /tmp/zv-bench-audio.gguf]
//
// Every thread count runs in a child process of its own (the backend's thread
// count is fixed when it is created), so peak RSS is per child.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tiny_audio.h"
#include "zv/audio_adaptor.h"
#include "zv/audio_encoder.h"
#include "zv/backend.h"
#include "zv/whisper_encoder.h"
#include "zv/whisper_mel.h"

namespace {

using Clock = std::chrono::steady_clock;

// Returns the time elapsed since t0 as a fractional number of milliseconds, taken from the steady
// clock so wall-clock adjustments cannot skew it.
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Peak resident set since the last reset, from /proc.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Reads the VmHWM line, which the kernel reports in kB, and divides by 1024 to get MB. atof skips
// the padding after the six-character key and stops at " kB". Returns 0 when no VmHWM line is
// found.
double peak_rss_mb() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    }
    return 0.0;
}

// 17 and 0.05f go to random_values as they stand. A 220 Hz tone is added whose loudness is swept
// by a 3 Hz sine. The sample index is divided by 16000, so 480000 samples make 30 s.
std::vector<float> speech_like(size_t n) {
    std::vector<float> s = zv::test::random_values(n, 17, 0.05f);
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        s[i] += static_cast<float>(0.3 * std::sin(2 * M_PI * 220 * t) * std::sin(2 * M_PI * 3 * t));
    }
    return s;
}

// Writes the full-size audio tensors with F16 weights into a GGUF file. It returns false if the
// write fails, and main then exits with 1.
bool write_model(const std::string& path) {
    zv::test::GgufBuilder b;
    zv::test::add_tiny_audio(b, zv::test::full_size_audio(GGML_TYPE_F16));
    return b.write(path);
}

// Computes the graph that `build` adds its outputs to and returns the time of
// the computation alone (inputs get random values before the clock starts).
using GraphBuilder = std::function<void(ggml_context*, ggml_cgraph*, std::vector<ggml_tensor*>&)>;

// The context only holds tensor and graph metadata, with room for 1024 tensors and a 1024-node
// graph. The random input values are generated before timing. t0 is stamped inside the input
// callback, after the copies into the backend tensors, so neither value generation nor the uploads
// count.
double time_graph(const GraphBuilder& build) {
    std::vector<uint8_t> meta(ggml_tensor_overhead() * 1024 + ggml_graph_overhead_custom(1024, false));
    ggml_init_params params = {meta.size(), meta.data(), true};
    std::unique_ptr<ggml_context, zv::GgmlCtxDeleter> ctx(ggml_init(params));
    ggml_cgraph* graph = ggml_new_graph_custom(ctx.get(), 1024, false);
    std::vector<ggml_tensor*> inputs;
    build(ctx.get(), graph, inputs);
    std::vector<std::vector<float>> values;
    for (ggml_tensor* in : inputs)
        values.push_back(zv::test::random_values(static_cast<size_t>(ggml_nelements(in)), 5));
    Clock::time_point t0;
    zv::compute_graph_with_inputs(graph, [&] {
        for (size_t i = 0; i < inputs.size(); ++i) {
            // The size in bytes is the element count times sizeof(float), which again relies on
            // the inputs being F32.
            ggml_backend_tensor_set(inputs[i], values[i].data(), 0, values[i].size() * sizeof(float));
        }
        t0 = Clock::now();
    });
    return ms_since(t0);
}

// Creates a 2-D F32 tensor and flags it as a graph input. It is recorded in `inputs` so that
// time_graph can fill it before the clock starts.
ggml_tensor* input(ggml_context* ctx, std::vector<ggml_tensor*>& inputs, int64_t ne0, int64_t ne1) {
    ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1);
    ggml_set_input(t);
    inputs.push_back(t);
    return t;
}

// Marking the tensor as output keeps its buffer from being reused during the graph. Expanding the
// graph from it pulls in every op it depends on.
void output(ggml_cgraph* graph, ggml_tensor* t) {
    ggml_set_output(t);
    ggml_build_forward_expand(graph, t);
}

// One block's six weight products on T frames.
double projections_ms(const zv::WhisperLayer& l, int T) {
    // ggml_mul_mat needs the weight's ne[0] to equal the input's ne[0]. Both inputs are therefore
    // sized from the weights: `a` from the q matrix, which the other attention matrices and the
    // first FFN matrix also read. `h` has the width of the second FFN matrix's input.
    return time_graph([&](ggml_context* ctx, ggml_cgraph* graph, std::vector<ggml_tensor*>& in) {
        ggml_tensor* a = input(ctx, in, l.attn_q_w->ne[0], T);
        ggml_tensor* h = input(ctx, in, l.ffn_2_w->ne[0], T);
        // Each product is marked as an output on its own, so all six are computed even though
        // nothing consumes them.
        for (ggml_tensor* w : {l.attn_q_w, l.attn_k_w, l.attn_v_w, l.attn_out_w, l.ffn_1_w}) {
            output(graph, ggml_mul_mat(ctx, w, a));
        }
        output(graph, ggml_mul_mat(ctx, l.ffn_2_w, h));
    });
}

// One block's attention core: scores, soft-max, the value product and the head merge.
double attention_ms(int D, int n_heads, int T) {
    // hd is the per-head width, for example 1024 / 16 = 64. The reshape gives [hd, n_heads, T],
    // and the permute turns it into [hd, T, n_heads], so each head becomes one batch of the matrix
    // products.
    return time_graph([&](ggml_context* ctx, ggml_cgraph* graph, std::vector<ggml_tensor*>& in) {
        const int hd = D / n_heads;
        ggml_tensor* q = input(ctx, in, D, T);
        ggml_tensor* k = input(ctx, in, D, T);
        ggml_tensor* v = input(ctx, in, D, T);
        ggml_tensor* Q = ggml_permute(ctx, ggml_reshape_3d(ctx, q, hd, n_heads, T), 0, 2, 1, 3);
        ggml_tensor* K = ggml_permute(ctx, ggml_reshape_3d(ctx, k, hd, n_heads, T), 0, 2, 1, 3);
        // mul_mat(K, Q) yields scores of shape [T, T, n_heads], with key positions along ne0.
        ggml_tensor* scores = ggml_mul_mat(ctx, K, Q);
        // Asks for F32 precision in the score product. Scores in softmax(QK^T / sqrt(hd)) can be
        // large before scaling.
        ggml_mul_mat_set_prec(scores, GGML_PREC_F32);
        // No mask and a max_bias of 0. The scale is 1/sqrt(hd), so 0.125 when hd is 64.
        ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, nullptr, 1.0f / std::sqrt(static_cast<float>(hd)), 0.0f);
        // V is laid out as [T, hd, n_heads] and made contiguous. mul_mat(V, probs) then sums over
        // positions and gives [hd, T, n_heads].
        ggml_tensor* V = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, v, hd, n_heads, T), 1, 2, 0, 3));
        // The permute gives [hd, n_heads, T], and cont_2d packs the heads back into a [D, T]
        // matrix, the same layout as the q input.
        output(graph, ggml_cont_2d(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, V, probs), 0, 2, 1, 3), D, T));
    });
}

void run(const std::string& model, int threads, int minutes) {
    // Set in this fresh child before the loader or encoder is created, so everything built below
    // picks up this thread count.
    setenv("ZVR_THREADS", std::to_string(threads).c_str(), 1);
    // Writing "5" to clear_refs resets VmHWM to the current RSS. From here the peak covers the
    // model load and the one-window stages.
    reset_peak_rss();
    zv::ModelLoader loader;
    if (!loader.load(model)) exit(1);
    loader.promote_small_f16_to_f32(65536);
    // The peak so far, which includes the loaded weights.
    const double load_rss = peak_rss_mb();

    // 480000 samples at 16 kHz make one 30 s window.
    const std::vector<float> window = speech_like(480000);
    zv::WhisperMel mel_frontend(loader);
    std::vector<float> mel;
    int n_mels = 0, n_frames = 0;
    double mel_ms = 1e30;
    // Best of five runs, to smooth out first-run and scheduling noise.
    for (int i = 0; i < 5; ++i) {
        const auto t0 = Clock::now();
        mel_frontend.compute(window, mel, n_mels, n_frames);
        mel_ms = std::min(mel_ms, ms_since(t0));
    }
    // Set only after the multi-thread runs. The single-thread figure is one run, not a best of
    // several.
    mel_frontend.n_threads = 1;
    auto t0 = Clock::now();
    mel_frontend.compute(window, mel, n_mels, n_frames);
    const double mel_1t_ms = ms_since(t0);

    zv::WhisperEncoder encoder(loader);
    std::vector<float> frames;
    int T = 0, D = 0;
    std::vector<double> enc_ms;
    // Two encoder runs: both are printed, and the faster one is the base for the split
    // percentages.
    for (int i = 0; i < 2; ++i) {
        t0 = Clock::now();
        encoder.encode(mel, n_mels, n_frames, frames, T, D);
        enc_ms.push_back(ms_since(t0));
    }
    const double enc_best = *std::min_element(enc_ms.begin(), enc_ms.end());

    const zv::AudioAdaptor adaptor(loader);
    std::vector<float> emb;
    int n_out = 0, hidden = 0;
    double adaptor_ms = 1e30;
    // The adaptor is timed as the best of three runs over the frames from the last encoder run.
    for (int i = 0; i < 3; ++i) {
        t0 = Clock::now();
        adaptor.apply(frames, T, D, emb, n_out, hidden);
        adaptor_ms = std::min(adaptor_ms, ms_since(t0));
    }
    // The reset was before the load, so this peak includes the weights plus every stage of the
    // window.
    const double window_rss = peak_rss_mb();

    // Where the encoder's time goes: the stem alone, then one block's parts.
    const int layers = encoder.n_layers;
    // With zero blocks, encode runs only what surrounds them, which the output line lists as two
    // convolutions, positions and the final norm. This call also sets the T and D used by the
    // per-block timings below.
    encoder.n_layers = 0;
    std::vector<float> stem_out;
    t0 = Clock::now();
    encoder.encode(mel, n_mels, n_frames, stem_out, T, D);
    const double stem_ms = ms_since(t0);
    // Restored at once, since `layers` and encoder.n_layers are used again for the split.
    encoder.n_layers = layers;
    double proj_ms = 1e30, attn_ms = 1e30;
    for (int i = 0; i < 3; ++i) {
        proj_ms = std::min(proj_ms, projections_ms(encoder.layers[0], T));
        attn_ms = std::min(attn_ms, attention_ms(D, encoder.n_heads, T));
    }

    printf("threads %d: mel %.1f ms (1 thread: %.1f ms) | encoder %.0f ms (runs:", threads, mel_ms, mel_1t_ms,
           enc_best);
    for (double e : enc_ms) printf(" %.0f", e);
    printf(") | adaptor %.1f ms (%d x %d) | peak RSS %.0f MB (weights loaded: %.0f MB)\n", adaptor_ms, n_out, hidden,
           window_rss, load_rss);
    // For example, 20 ms of projections times 24 layers gives 480 ms. The "rest" printed below is
    // enc_best minus the stem and both products. It holds whatever the split graphs do not time,
    // such as norms and activations.
    const double proj_all = proj_ms * layers, attn_all = attn_ms * layers;
    printf(
        "  encoder split: stem (2 convolutions, positions, final norm) %.0f ms | projections %d x %.0f = %.0f ms "
        "(%.0f%%) | attention %d x %.0f = %.0f ms (%.0f%%) | rest %.0f ms\n",
        stem_ms, layers, proj_ms, proj_all, 100 * proj_all / enc_best, layers, attn_ms, attn_all,
        100 * attn_all / enc_best, enc_best - stem_ms - proj_all - attn_all);

    if (minutes > 0) {
        // The default of 5 minutes gives 4,800,000 samples.
        const std::vector<float> recording = speech_like(static_cast<size_t>(minutes) * 60 * 16000);
        // Reset after the recording is allocated: the new peak starts from an RSS that already
        // holds the model and the recording.
        reset_peak_rss();
        int n_audio = 0;
        t0 = Clock::now();
        // The timing includes constructing the AudioEncoder from the already loaded loader.
        const std::vector<float> out = zv::AudioEncoder(loader).encode(recording, n_audio, hidden);
        printf("  AudioEncoder::encode of %d min: %.1f s, %d audio tokens, peak RSS %.0f MB\n", minutes,
               ms_since(t0) / 1000.0, n_audio, peak_rss_mb());
    }
    // The child leaves through _exit, which does not flush stdio buffers. Without this flush,
    // output sent to a pipe or a file could be lost.
    fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::string model = "/tmp/zv-bench-audio.gguf";
    std::vector<int> threads = {8, 4};
    int minutes = 5;
    // Options are read in pairs. A trailing option without a value, or any unknown option, is
    // ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        if (opt == "--model") {
            model = argv[i + 1];
        } else if (opt == "--minutes") {
            minutes = atoi(argv[i + 1]);
        } else if (opt == "--threads") {
            threads.clear();
            // Each step advances p past the number and, if present, its comma. For "8,4": atoi
            // gives 8, strcspn is 1, p[1] is ',' so p moves by 2; then atoi gives 4 and p moves by
            // 1 onto the terminator. An empty value leaves no thread counts, so nothing runs.
            for (const char* p = argv[i + 1]; *p; p += strcspn(p, ",") + (p[strcspn(p, ",")] ? 1 : 0)) {
                threads.push_back(atoi(p));
            }
        }
    }
    // An existing readable file is reused, and only a missing one is generated.
    if (access(model.c_str(), R_OK) != 0) {
        fprintf(stderr, "writing %s\n", model.c_str());
        if (!write_model(model)) return 1;
    }
    // The long recording runs once, with the first thread count.
    for (size_t i = 0; i < threads.size(); ++i) {
        // The parent waits for each child before forking the next, so runs never overlap. A
        // child's exit status is not checked, and a failed load in run() ends only that child.
        const pid_t pid = fork();
        if (pid == 0) {
            // Only the first thread count gets the long recording; the others pass 0 minutes.
            run(model, threads[i], i == 0 ? minutes : 0);
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
    }
    return 0;
}
