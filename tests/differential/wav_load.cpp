// zelvane's side of the WAV differential check (scripts/wav_differential.sh).
//   wav_load FILE
//       loads FILE with zv::load_audio_16k_mono; prints "OK <samples> <hash>",
//       or "ERR <the error line it logged>"
//   wav_load --expect DUMP CHANNELS RATE
//       what the loader must return for dr_wav's own decoding, the interleaved
//       floats that drwav_bare wrote to DUMP: "EXPECT <samples> <hash> <state>",
//       state "finite", "not-finite" (as decoded), "not-finite-resampled" or
//       "too-long" (more than MAX_AUDIO_SAMPLES at 16 kHz)
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "float_hash.h"
#include "zv/audio_input.h"
#include "zv/log.h"

namespace {

constexpr int TARGET_RATE = 16000;

void keep_errors(zv::zv_log_level level, const char* message, void* user_data) {
    if (level != zv::ZV_LOG_ERROR) return;
    std::string& lines = *static_cast<std::string*>(user_data);
    if (!lines.empty()) lines += " | ";
    lines += message;
}

int load(const std::string& path) {
    std::string errors;
    zv::set_log_callback(keep_errors, &errors);
    zv::Audio audio;
    const bool ok = zv::load_audio_16k_mono(path, audio);
    zv::set_log_callback(nullptr, nullptr);
    if (!ok) {
        std::printf("ERR %s\n", errors.empty() ? "(no line logged)" : errors.c_str());
        return 0;
    }
    std::printf("OK %zu %016llx\n", audio.samples.size(),
                static_cast<unsigned long long>(float_bytes_hash(audio.samples.data(), audio.samples.size())));
    return 0;
}

// Per frame, the channels summed in double in order, divided by their count.
std::vector<float> down_mix(const std::vector<float>& interleaved, unsigned channels) {
    const double div = channels >= 2 ? static_cast<double>(channels) : 1.0;
    std::vector<float> mono(interleaved.size() / channels);
    for (size_t i = 0; i < mono.size(); ++i) {
        double sum = 0.0;
        for (unsigned c = 0; c < channels; ++c) sum += static_cast<double>(interleaved[i * channels + c]);
        mono[i] = static_cast<float>(sum / div);
    }
    return mono;
}

bool all_finite(const std::vector<float>& v) {
    for (float x : v) {
        if (!std::isfinite(x)) return false;
    }
    return true;
}

int expect(const std::string& dump, unsigned channels, int rate) {
    std::string bytes;
    if (channels == 0 || rate <= 0 || !zv::read_file(dump, &bytes) || bytes.size() % (sizeof(float) * channels) != 0) {
        std::fprintf(stderr, "wav_load: bad dump %s for %u channels at %d Hz\n", dump.c_str(), channels, rate);
        return 2;
    }
    std::vector<float> interleaved(bytes.size() / sizeof(float));
    if (!bytes.empty()) std::memcpy(interleaved.data(), bytes.data(), bytes.size());
    const std::vector<float> mono = down_mix(interleaved, channels);
    if (zv::resampled_length(mono.size(), rate, TARGET_RATE) > zv::MAX_AUDIO_SAMPLES) {
        std::printf("EXPECT 0 0 too-long\n");
        return 0;
    }
    const std::vector<float> out = zv::resample_linear(mono, rate, TARGET_RATE);
    const char* state = !all_finite(mono) ? "not-finite" : !all_finite(out) ? "not-finite-resampled" : "finite";
    std::printf("EXPECT %zu %016llx %s\n", out.size(),
                static_cast<unsigned long long>(float_bytes_hash(out.data(), out.size())), state);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2) return load(argv[1]);
    if (argc == 5 && std::strcmp(argv[1], "--expect") == 0) {
        return expect(argv[2], static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)),
                      static_cast<int>(std::strtol(argv[4], nullptr, 10)));
    }
    std::fprintf(stderr, "usage: wav_load FILE | wav_load --expect DUMP CHANNELS RATE\n");
    return 2;
}
