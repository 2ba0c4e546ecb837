// A whole model file as the engine's components see it: loaded, then every
// component's settings and weight checks, and a small forward pass wherever
// the checks pass. Nothing may abort, crash or ask for more than a few hundred MB.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "zv/audio_adaptor.h"
#include "zv/audio_encoder.h"
#include "zv/embeddings.h"
#include "zv/log.h"
#include "zv/model_loader.h"
#include "zv/qwen3_decoder.h"
#include "zv/whisper_encoder.h"

namespace {

// Front ends beyond these spend seconds on their tables without finding anything new.
constexpr int MAX_FUZZ_N_FFT = 512;
constexpr int MAX_FUZZ_WINDOW = 1 << 16;
constexpr int64_t MAX_FUZZ_MEL_VALUES = 1 << 16;
constexpr int MAX_FUZZ_WIDTH = 4096;

// Discards every log line, so rejected inputs produce no output.
void quiet(zv::zv_log_level, const char*, void*) {}

// The process id keeps parallel fuzzing processes from writing over each other's model file.
std::string model_path() { return "/tmp/fuzz_engine_weights_" + std::to_string(getpid()) + ".gguf"; }

bool write_file(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    // The write counts only if every byte was written and the file closed cleanly.
    const bool ok = fwrite(data, 1, size, f) == size;
    return fclose(f) == 0 && ok;
}

void run_decoder(zv::ModelLoader& loader) {
    zv::Qwen3Decoder dec;
    // Wider models are skipped before prefill. The input is two rows of the model's width,
    // matching the row count of 2 passed next.
    if (!dec.load(loader, 4)) return;
    const int width = dec.hparams.n_embd;
    if (width > MAX_FUZZ_WIDTH) return;
    std::vector<float> hidden;
    if (!dec.prefill(std::vector<float>(static_cast<size_t>(width) * 2, 0.5f), 2, &hidden)) return;
    dec.logits_from_hidden(hidden);
}

void run_embeddings(zv::ModelLoader& loader) {
    // text_hidden is passed unchecked, so these calls see whatever the model file declares.
    const int hidden = loader.config.text_hidden;
    zv::fuse_embeds(loader, {0, 1}, {}, 0, hidden, -1);
    zv::embed_token(loader, 1, hidden);
}

void run_audio(zv::ModelLoader& loader) {
    const zv::Config& c = loader.config;
    const int width = c.audio_d_model;
    if (width > 0 && width <= MAX_FUZZ_WIDTH && c.audio_merge_size > 0 && c.audio_merge_size <= 16) {
        // Two whole merge groups plus one leftover frame. With a merge size of 4, that is 9
        // frames.
        const int n_frames = 2 * c.audio_merge_size + 1;
        std::vector<float> out;
        int n_out = 0;
        int out_hidden = 0;
        zv::AudioAdaptor(loader).apply(std::vector<float>(static_cast<size_t>(n_frames) * width, 0.25f), n_frames,
                                       width, out, n_out, out_hidden);
    }
    // The product is taken in 64 bits, so two large int fields cannot wrap before the cap check.
    // For example, 128 × 3000 = 384000 exceeds the cap and the encoder is skipped.
    const int64_t mel_values = static_cast<int64_t>(c.feat_feature_size) * c.feat_nb_max_frames;
    if (c.feat_feature_size > 0 && c.feat_nb_max_frames > 0 && mel_values <= MAX_FUZZ_MEL_VALUES) {
        std::vector<float> out;
        int frames = 0;
        int dim = 0;
        zv::WhisperEncoder(loader).encode(std::vector<float>(static_cast<size_t>(mel_values), 0.1f),
                                          c.feat_feature_size, c.feat_nb_max_frames, out, frames, dim);
    }
    if (c.feat_n_fft <= MAX_FUZZ_N_FFT && c.feat_n_samples <= MAX_FUZZ_WINDOW && mel_values <= MAX_FUZZ_MEL_VALUES) {
        int n_audio = 0;
        // Runs only when the FFT size, window and mel count all stay under their caps, and gets
        // 300 fixed samples.
        zv::AudioEncoder(loader).encode(std::vector<float>(300, 0.1f), n_audio, c.text_hidden);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The path is built once per process and reused for every input.
    static const std::string path = model_path();
    zv::set_log_callback(quiet, nullptr);
    // An input that cannot be written is skipped without loading.
    if (!write_file(path, data, size)) return 0;
    zv::ModelLoader loader;
    if (loader.load(path)) {
        loader.promote_small_f16_to_f32(65536);
        run_decoder(loader);
        run_embeddings(loader);
        run_audio(loader);
    }
    // The file is removed after each input, whether or not it loaded.
    unlink(path.c_str());
    return 0;
}
