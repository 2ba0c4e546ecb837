#include "zv/transcriber.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "ggml-backend.h"

#include "zv/audio_encoder.h"
#include "zv/audio_input.h"
#include "zv/embeddings.h"
#include "zv/greedy_generate.h"
#include "zv/log.h"
#include "zv/machine_memory.h"
#include "zv/prompt_builder.h"
#include "zv/qwen3_decoder.h"
#include "zv/tokenizer.h"

namespace zv {

namespace {

// Drops leading and trailing bytes up to 0x20: control bytes and the space.
std::string strip(const std::string& s) {
    auto blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    size_t b = 0, e = s.size();
    while (b < e && blank(s[b])) ++b;
    while (e > b && blank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// Settings are counts; a negative one counts as nothing.
double count(int v) { return v > 0 ? static_cast<double>(v) : 0.0; }

// Ids of the time markers over `seconds`: one per interval, a digit id per decimal place.
double marker_ids(const Config& c, double seconds) {
    if (!c.enable_time_marker || c.time_marker_every_seconds <= 0) return 0.0;
    const double digits = std::floor(std::log10(std::max(seconds, 1.0))) + 1.0;
    return std::ceil(seconds / c.time_marker_every_seconds) * digits;
}

double model_weight_bytes(const ModelLoader& loader) {
    double bytes = 0.0;
    for (ggml_backend_buffer_t buf : {loader.weights_buf, loader.promoted_buf}) {
        if (buf) bytes += static_cast<double>(ggml_backend_buffer_get_size(buf));
    }
    return bytes;
}

// Fixed chat template around the prompt, in ids (at most one per byte).
constexpr double TEMPLATE_IDS = 256;
// Every buffer counted holds 32-bit floats.
constexpr double FLOAT_BYTES = sizeof(float);

}  // namespace

int cap_generation_limit(const Config& config, int max_new) {
    return config.text_max_pos > 0 ? std::min(max_new, config.text_max_pos) : max_new;
}

double transcription_bytes(const Config& c, uint64_t samples_16k, int max_new, size_t prompt_bytes) {
    const double samples = static_cast<double>(samples_16k);
    const double chunk = std::max(count(c.feat_n_samples), 1.0);
    const double merge = count(c.audio_merge_size);
    const double stride = std::max(count(c.feat_hop) * merge * 2.0, 1.0);
    // each window's real samples, rounded up to whole tokens
    const double tokens = std::ceil(samples / stride) + std::ceil(samples / chunk);
    const double seconds = samples / 16000.0;
    const double seq = tokens + marker_ids(c, seconds) + TEMPLATE_IDS + static_cast<double>(prompt_bytes);
    const double positions = seq + count(max_new) + 16.0;
    const double hidden = count(c.text_hidden);

    const double frames = tokens * merge * count(c.audio_d_model);  // retained encoder frames

    // The one graph allocator keeps the largest buffer any graph has asked for:
    // an encoder window (its samples, mel bands, attention scores and activations),
    // the adaptor over every retained frame, or a prefill batch (its scores over
    // every position and its activations).
    const double mel_frames = std::max(count(c.feat_nb_max_frames), chunk / std::max(count(c.feat_hop), 1.0));
    const double enc_frames = mel_frames / 2.0;
    const double encoder = chunk + count(c.audio_mel_bins) * mel_frames +
                           2.0 * count(c.audio_n_heads) * enc_frames * enc_frames +
                           2.0 * enc_frames * (count(c.audio_ffn) + 4.0 * count(c.audio_d_model));
    const double adaptor = 2.0 * frames + tokens * (std::max(count(c.adaptor_input_dim), hidden) + 2.0 * hidden);
    const double batch = std::min(seq, static_cast<double>(PREFILL_BATCH));
    const double prefill = 2.0 * batch * positions * count(c.text_n_heads) +
                           2.0 * batch * (count(c.text_ffn) + 4.0 * hidden) + count(c.text_vocab_size);
    const double graphs = std::max({encoder, adaptor, prefill});

    // Two peaks: the adaptor's, beside the frames it reads and the rows it writes,
    // and the prefill's, beside the key/value cache, the audio rows, the fused
    // prompt and its hidden states.
    const double at_adaptor = frames + tokens * hidden + std::max(encoder, adaptor);
    const double kv_cache =
        positions * count(c.text_n_layers) * count(c.text_n_kv_heads) * count(c.text_head_dim) * 2.0;
    const double at_prefill = kv_cache + tokens * hidden + 2.0 * seq * hidden + graphs;
    return (samples + std::max(at_adaptor, at_prefill)) * FLOAT_BYTES;
}

double transcription_need_bytes(const ModelLoader& loader, const WavInfo& info, int max_new, const std::string& prompt) {
    // Every position of the prompt (audio, markers, template and prompt text) and
    // every new id takes a row of the key/value cache.
    const size_t prompt_bytes = (prompt.empty() ? loader.config.default_prompt : prompt).size();
    const int limit = cap_generation_limit(loader.config, max_new);
    // the samples at the file's rate are released before the encoder starts
    const double run = transcription_bytes(loader.config, info.samples_16k, limit, prompt_bytes);
    return model_weight_bytes(loader) + std::max(wav_load_bytes(info), run);
}

std::string transcribe_wav(ModelLoader& loader, const std::string& wav_path, int max_new, const std::string& prompt,
                           const TextCallback& on_text) {
    // Everything the run will hold is known from the header and the model:
    // refuse before the encoder spends minutes on audio the cache cannot take.
    WavInfo info;
    if (!probe_wav(wav_path, info) || !check_wav_length(wav_path, info)) {
        log(ZV_LOG_ERROR, "transcribe_wav: failed to load %s", wav_path.c_str());
        return "";
    }
    const size_t prompt_bytes = (prompt.empty() ? loader.config.default_prompt : prompt).size();
    const int limit = cap_generation_limit(loader.config, max_new);
    const double need = transcription_need_bytes(loader, info, max_new, prompt);
    const uint64_t have = machine_memory_bytes();
    if (have > 0 && need > static_cast<double>(have)) {
        log(ZV_LOG_ERROR,
            "transcribe_wav: %s lasts %s; with a prompt of %zu bytes and up to %d new tokens, transcribing it needs "
            "%s, more than the machine's %s of memory",
            wav_path.c_str(), format_duration(wav_seconds(info)).c_str(), prompt_bytes, limit,
            format_bytes(need).c_str(), format_bytes(static_cast<double>(have)).c_str());
        return "";
    }

    Audio audio;
    if (!load_audio_16k_mono(wav_path, audio)) {
        log(ZV_LOG_ERROR, "transcribe_wav: failed to load %s", wav_path.c_str());
        return "";
    }
    return transcribe_pcm16k(loader, audio.samples, max_new, prompt, on_text);
}

std::string transcribe_pcm16k(ModelLoader& loader, const std::vector<float>& samples, int max_new,
                              const std::string& prompt, const TextCallback& on_text) {
    const Config& config = loader.config;
    const int hidden = config.text_hidden;

    int n_audio = 0;
    const std::vector<float> audio_embeds = AudioEncoder(loader).encode(samples, n_audio, hidden);
    if (audio_embeds.empty() || n_audio <= 0) {
        log(ZV_LOG_ERROR, "transcribe_pcm16k: audio encoding failed");
        return "";
    }

    Tokenizer tokenizer;
    if (!tokenizer.load(loader)) {
        log(ZV_LOG_ERROR, "transcribe_pcm16k: tokenizer load failed");
        return "";
    }

    const std::vector<int> ids =
        build_input_ids(tokenizer, config, prompt.empty() ? config.default_prompt : prompt, n_audio);
    if (ids.empty()) {
        log(ZV_LOG_ERROR, "transcribe_pcm16k: build_input_ids empty");
        return "";
    }
    const int seq = static_cast<int>(ids.size());

    const std::vector<float> embeds = fuse_embeds(loader, ids, audio_embeds, n_audio, hidden, config.audio_token_id);
    if (embeds.empty()) {
        log(ZV_LOG_ERROR, "transcribe_pcm16k: fuse_embeds failed");
        return "";
    }

    // Room for the prompt, every new id and a small margin; a huge limit must
    // neither size the cache beyond what the model can use nor overflow the count.
    const int limit = cap_generation_limit(config, max_new);
    const long long cache_positions = std::min<long long>(static_cast<long long>(limit) + seq + 16, INT_MAX);
    Qwen3Decoder decoder;
    if (!decoder.load(loader, static_cast<int>(cache_positions))) {
        log(ZV_LOG_ERROR, "transcribe_pcm16k: decoder load failed");
        return "";
    }

    // Per-token decoding only when someone listens.
    std::function<void(int)> on_token;
    if (on_text) on_token = [&on_text, &tokenizer](int id) { on_text(tokenizer.decode({id})); };

    const std::vector<int> generated =
        greedy_generate(decoder, loader, embeds, seq, limit, config.eos_token_id, on_token);
    if (generated.empty()) {
        log(ZV_LOG_ERROR, "transcribe_pcm16k: no tokens generated");
        return "";
    }
    return strip(tokenizer.decode(generated));
}

}  // namespace zv
