// Bytes written to a file and read as a WAV: the header probe, then the loader.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "zv/audio_input.h"
#include "zv/log.h"

namespace {

void quiet(zv::zv_log_level, const char*, void*) {}

// On tmpfs where there is one: a stream there seeks as far as 2^63, so a
// decoder stepping towards a chunk size near 2^64 shows as a hang.
const std::string& input_path() {
    static const std::string path = (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + std::string("/fuzz_wav.") +
                                    std::to_string(getpid()) + ".wav";
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zv::set_log_callback(quiet, nullptr);
    FILE* f = std::fopen(input_path().c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    zv::WavInfo info;
    if (zv::probe_wav(input_path(), info)) zv::check_wav_length(input_path(), info);
    zv::Audio audio;
    zv::load_audio_16k_mono(input_path(), audio);
    return 0;
}
