#include "zv/audio_input.h"

#include <cmath>
#include <cstdint>

#include "zv/log.h"

#define DR_WAV_IMPLEMENTATION
#include "dr_wav.h"

namespace zv {

namespace {

constexpr int TARGET_RATE = 16000;

// Average of each frame's channels, summed in double in channel order.
std::vector<float> down_mix(const float* interleaved, unsigned channels, uint64_t frames) {
    std::vector<float> mono(static_cast<size_t>(frames));
    const double div = channels >= 2 ? static_cast<double>(channels) : 1.0;
    for (uint64_t i = 0; i < frames; ++i) {
        const float* frame = interleaved + i * channels;
        double sum = 0.0;
        for (unsigned c = 0; c < channels; ++c) sum += static_cast<double>(frame[c]);
        mono[i] = static_cast<float>(sum / div);
    }
    return mono;
}

}  // namespace

bool load_audio_16k_mono(const std::string& path, Audio& audio) {
    unsigned int channels = 0;
    unsigned int rate = 0;
    drwav_uint64 frames = 0;
    float* data = drwav_open_file_and_read_pcm_frames_f32(path.c_str(), &channels, &rate, &frames, nullptr);
    if (!data) {
        log(ZV_LOG_ERROR, "failed to open wav: %s", path.c_str());
        return false;
    }
    std::vector<float> mono = down_mix(data, channels, frames);
    drwav_free(data, nullptr);

    audio.samples = resample_linear(mono, static_cast<int>(rate), TARGET_RATE);
    audio.sample_rate = TARGET_RATE;
    return true;
}

std::vector<float> resample_linear(const std::vector<float>& in, int src_rate, int dst_rate) {
    if (src_rate == dst_rate) return in;
    if (in.empty() || src_rate <= 0 || dst_rate <= 0) return {};

    const double ratio = static_cast<double>(dst_rate) / static_cast<double>(src_rate);
    const size_t n_in = in.size();
    const auto n_out = static_cast<size_t>(std::floor(static_cast<double>(n_in) * ratio));
    std::vector<float> out(n_out);
    for (size_t i = 0; i < n_out; ++i) {
        const double t = static_cast<double>(i) / ratio;
        const auto idx = static_cast<size_t>(t);
        const float a = in[idx];
        const float b = idx + 1 < n_in ? in[idx + 1] : a;
        const double frac = t - static_cast<double>(idx);
        out[i] = static_cast<float>(static_cast<double>(b - a) * frac + static_cast<double>(a));
    }
    return out;
}

}  // namespace zv
