#include "zv/transcriber.h"

#include <algorithm>
#include <climits>

#include "zv/audio_encoder.h"
#include "zv/audio_input.h"
#include "zv/embeddings.h"
#include "zv/greedy_generate.h"
#include "zv/log.h"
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

}  // namespace

int cap_generation_limit(const Config& config, int max_new) {
    return config.text_max_pos > 0 ? std::min(max_new, config.text_max_pos) : max_new;
}

std::string transcribe_wav(ModelLoader& loader, const std::string& wav_path, int max_new, const std::string& prompt,
                           const TextCallback& on_text) {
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
    // The model never saw positions past its own count; prompt text that fills
    // them alone would cost minutes of prefill for no usable word.
    const int text_positions = seq - n_audio;
    if (config.text_max_pos > 0 && text_positions >= config.text_max_pos) {
        log(ZV_LOG_ERROR, "transcribe_pcm16k: the prompt takes %d positions besides the audio, the model has %d",
            text_positions, config.text_max_pos);
        return "";
    }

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
