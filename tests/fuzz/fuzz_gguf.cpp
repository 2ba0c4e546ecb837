// Whole model files through the loader, its configuration, and the weight checks
// of every engine component, in the order a transcription reaches them: whatever
// the file holds, each step either goes on or refuses with a line.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "ggml.h"
#include "zv/audio_adaptor.h"
#include "zv/audio_encoder.h"
#include "zv/embeddings.h"
#include "zv/log.h"
#include "zv/model_loader.h"
#include "zv/qwen3_decoder.h"
#include "zv/tokenizer.h"
#include "zv/whisper_encoder.h"

namespace {

// Inputs of the model's own sizes, as long as they stay small.
constexpr int MAX_MEL_VALUES = 1 << 16;
constexpr int MAX_WIDTH = 4096;
constexpr int KV_POSITIONS = 16;
// Front ends beyond these spend seconds on their tables without reaching new code.
constexpr int MAX_N_FFT = 512;
constexpr int MAX_WINDOW = 1 << 16;
constexpr long long MAX_DFT_WORK = 1 << 24;  // frames x bins x n_fft multiply-adds per window

void quiet(zv::zv_log_level, const char*, void*) {}
void quiet_ggml(ggml_log_level, const char*, void*) {}

bool write_file(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = fwrite(data, 1, size, f) == size;
    return (fclose(f) == 0) && ok;
}

// The encoder's output, or a few frames of its width when it refused.
std::vector<float> run_encoder(zv::ModelLoader& loader, int* n_frames, int* dim) {
    const zv::Config& c = loader.config;
    const zv::WhisperEncoder encoder(loader);
    std::vector<float> out;
    *n_frames = 0;
    *dim = 0;
    const long long n_mel_values = static_cast<long long>(c.feat_feature_size) * c.feat_nb_max_frames;
    if (c.feat_feature_size > 0 && c.feat_nb_max_frames > 0 && n_mel_values <= MAX_MEL_VALUES) {
        const std::vector<float> mel(static_cast<size_t>(n_mel_values), 0.25f);
        encoder.encode(mel, c.feat_feature_size, c.feat_nb_max_frames, out, *n_frames, *dim);
    }
    if (out.empty() && encoder.d_model > 0 && encoder.d_model <= MAX_WIDTH) {
        *n_frames = 4;
        *dim = encoder.d_model;
        out.assign(static_cast<size_t>(*n_frames) * *dim, 0.5f);
    }
    return out;
}

void run_adaptor(zv::ModelLoader& loader, const std::vector<float>& frames, int n_frames, int dim) {
    const zv::AudioAdaptor adaptor(loader);
    std::vector<float> out;
    int n_out = 0;
    int hidden = 0;
    if (!frames.empty()) adaptor.apply(frames, n_frames, dim, out, n_out, hidden);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zv::set_log_callback(quiet, nullptr);
    ggml_log_set(quiet_ggml, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = "/tmp/fuzz_gguf-" + std::to_string(getpid()) + ".gguf";
    if (!write_file(path, data, size)) return 0;

    // everything the engine reads later is in the loader once it has loaded
    zv::ModelLoader loader;
    const bool loaded = loader.load(path);
    unlink(path.c_str());
    if (!loaded) return 0;
    loader.promote_small_f16_to_f32(65536);

    zv::Tokenizer tokenizer;
    if (tokenizer.load(loader)) tokenizer.encode("hi 12");

    int n_frames = 0;
    int dim = 0;
    const std::vector<float> frames = run_encoder(loader, &n_frames, &dim);
    run_adaptor(loader, frames, n_frames, dim);

    const zv::Config& c = loader.config;
    const int hidden = c.text_hidden;
    const long long dft_work = static_cast<long long>(c.feat_nb_max_frames) * (c.feat_n_fft / 2 + 1) * c.feat_n_fft;
    if (c.feat_n_fft <= MAX_N_FFT && c.feat_n_samples <= MAX_WINDOW && dft_work <= MAX_DFT_WORK) {
        int n_audio = 0;
        zv::AudioEncoder(loader).encode(std::vector<float>(300, 0.1f), n_audio, hidden);
    }
    zv::fuse_embeds(loader, {0, 1}, {}, 0, hidden, -1);
    zv::embed_token(loader, 0, hidden);
    zv::Qwen3Decoder decoder;
    if (decoder.load(loader, KV_POSITIONS) && hidden > 0 && hidden <= MAX_WIDTH) {
        std::vector<float> out;
        if (decoder.prefill(std::vector<float>(static_cast<size_t>(hidden) * 2, 0.1f), 2, &out)) {
            decoder.logits_from_hidden(out);
        }
    }
    return 0;
}
