#include "zv/audio_encoder.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "zv/audio_adaptor.h"
#include "zv/log.h"
#include "zv/whisper_encoder.h"
#include "zv/whisper_mel.h"

namespace zv {

namespace {

// About 17 minutes at 16 kHz: a larger window is a broken setting, not a recording.
constexpr int MAX_CHUNK_SAMPLES = 1 << 24;

// Empty when one window's attention scores fit in memory. What a window keeps
// is judged window by window, and the encoder checks its own tensors.
std::string check_window_attention(const Config& c, const WhisperEncoder& encoder) {
    const int64_t T = encoder.frames_for(c.feat_nb_max_frames);
    return T > 0 ? encoder.check_attention(T) : "";
}

}  // namespace

std::vector<float> AudioEncoder::encode(const std::vector<float>& samples, int& n_audio, int expected_hidden) const {
    n_audio = 0;
    const Config& c = loader->config;
    const int chunk = c.feat_n_samples;
    const int merge = c.audio_merge_size;
    // Input samples per audio token: a mel hop, two mel frames per encoder frame, `merge` encoder frames.
    const long long stride = static_cast<long long>(c.feat_hop) * merge * 2;
    if (chunk <= 0 || chunk > MAX_CHUNK_SAMPLES || stride <= 0 || stride > INT32_MAX) {
        log(ZV_LOG_ERROR, "AudioEncoder: bad config (chunk=%d stride=%lld)", chunk, stride);
        return {};
    }
    if (merge <= 0) {  // a negative hop and merge give a positive stride but no frames to keep
        log(ZV_LOG_ERROR, "AudioEncoder: bad config (hop=%d merge=%d)", c.feat_hop, merge);
        return {};
    }
    if (samples.empty()) {
        log(ZV_LOG_ERROR, "AudioEncoder: empty input samples");
        return {};
    }

    const WhisperMel mel_frontend(*loader);
    if (!mel_frontend.check_settings()) return {};
    const WhisperEncoder encoder(*loader);
    const std::string why = check_window_attention(c, encoder);
    if (!why.empty()) {
        log(ZV_LOG_ERROR, "AudioEncoder: %s", why.c_str());
        return {};
    }

    std::vector<float> frames;  // retained encoder frames of every window, row-major
    int width = 0;
    long long sum_tokens = 0;
    std::vector<float> window(static_cast<size_t>(chunk));
    std::vector<float> mel;
    std::vector<float> enc;
    for (size_t start = 0; start < samples.size(); start += static_cast<size_t>(chunk)) {
        const size_t n = std::min(samples.size() - start, static_cast<size_t>(chunk));
        const long long token_len = (static_cast<long long>(n) - 1) / stride + 1;
        std::copy(samples.begin() + static_cast<std::ptrdiff_t>(start),
                  samples.begin() + static_cast<std::ptrdiff_t>(start + n), window.begin());
        std::fill(window.begin() + static_cast<std::ptrdiff_t>(n), window.end(), 0.0f);

        int n_mels = 0;
        int n_frames = 0;
        mel_frontend.compute(window, mel, n_mels, n_frames);
        int eT = 0;
        int eD = 0;
        encoder.encode(mel, n_mels, n_frames, enc, eT, eD);

        if (width <= 0) {
            width = eD;
        } else if (eD != width) {
            log(ZV_LOG_ERROR, "AudioEncoder: eD mismatch %d vs %d", eD, width);
            return {};
        }
        const long long keep = token_len * merge;
        if (keep > eT) {
            log(ZV_LOG_ERROR, "AudioEncoder: trim %lld > eT=%d", keep, eT);
            return {};
        }
        frames.insert(frames.end(), enc.begin(), enc.begin() + static_cast<std::ptrdiff_t>(keep * eD));
        sum_tokens += token_len;
    }
    if (frames.empty() || width <= 0) {
        log(ZV_LOG_ERROR, "AudioEncoder: no encoder frames");
        return {};
    }

    const AudioAdaptor adaptor(*loader);
    std::vector<float> out;
    int N = 0;
    int H = 0;
    adaptor.apply(frames, static_cast<int>(frames.size() / static_cast<size_t>(width)), width, out, N, H);
    if (N != sum_tokens) {
        log(ZV_LOG_WARN, "AudioEncoder: adaptor N=%d != Sum(token_len)=%lld", N, sum_tokens);
    }
    if (expected_hidden > 0 && H != expected_hidden) {
        log(ZV_LOG_ERROR, "AudioEncoder: adaptor H=%d != expected hidden=%d", H, expected_hidden);
        return {};
    }
    if (out.empty()) return {};
    n_audio = N;
    return out;
}

}  // namespace zv
