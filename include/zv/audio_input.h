#pragma once

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

namespace zv {

// Mono samples in dr_wav's float scale (full scale +-1.0) and their rate.
struct Audio {
    std::vector<float> samples;
    int sample_rate = 0;
};

// What a WAV header announces, read without decoding a sample.
struct WavInfo {
    unsigned channels = 0;
    unsigned sample_rate = 0;
    uint64_t frames = 0;       // per channel, at the file's rate
    uint64_t samples_16k = 0;  // mono samples after resampling to 16000 Hz
};

// Counts downstream are ints: about 37 hours at 16 kHz.
constexpr uint64_t MAX_AUDIO_SAMPLES = INT_MAX;

// Reads the header of a WAV file. On failure (dr_wav cannot open it, or it
// announces more frames than the file can hold) logs "failed to open wav:
// <path>", or a line naming what in the chunks dr_wav would mishandle (a
// sample rate that overflows it, a chunk it would seek round a circle over),
// and returns false.
bool probe_wav(const std::string& path, WavInfo& info);

// False, with a line naming the duration, when `info` announces more than
// MAX_AUDIO_SAMPLES at 16 kHz.
bool check_wav_length(const std::string& path, const WavInfo& info);

// Seconds of audio that `info` announces.
double wav_seconds(const WavInfo& info);

// Bytes that loading `info` holds at its peak: the mono samples at the file's
// rate and at 16 kHz.
double wav_load_bytes(const WavInfo& info);

// "1:02:03.5" for 3723.5 seconds; "0:07.0" below a minute.
std::string format_duration(double seconds);

// Decodes a WAV file, averages its channels and resamples to 16000 Hz. On
// failure logs one line ("failed to open wav: <path>" when dr_wav cannot
// decode it) and leaves `audio` untouched. Refuses audio longer than
// MAX_AUDIO_SAMPLES at 16 kHz or bigger than the machine's memory, MS-ADPCM
// blocks that dr_wav would decode out of its tables' range or past 32 bits,
// and samples that are not finite, as read or after resampling.
bool load_audio_16k_mono(const std::string& path, Audio& audio);

// Number of samples resample_linear returns for `n_in` input samples;
// UINT64_MAX when it does not fit 63 bits.
uint64_t resampled_length(uint64_t n_in, int src_rate, int dst_rate);

// Linear interpolation between neighbouring samples, no low-pass filter.
// Both rates must be positive; otherwise the result is empty.
std::vector<float> resample_linear(const std::vector<float>& in, int src_rate, int dst_rate);

}  // namespace zv
