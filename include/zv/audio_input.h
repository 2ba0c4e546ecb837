#pragma once

#include <string>
#include <vector>

namespace zv {

// Mono samples in dr_wav's float scale (full scale +-1.0) and their rate.
struct Audio {
    std::vector<float> samples;
    int sample_rate = 0;
};

// Decodes a WAV file, averages its channels and resamples to 16000 Hz. On
// failure logs "failed to open wav: <path>" and leaves `audio` untouched.
bool load_audio_16k_mono(const std::string& path, Audio& audio);

// Linear interpolation between neighbouring samples, no low-pass filter.
// Both rates must be positive; otherwise the result is empty.
std::vector<float> resample_linear(const std::vector<float>& in, int src_rate, int dst_rate);

}  // namespace zv
