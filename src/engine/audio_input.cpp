#include "zv/audio_input.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "zv/log.h"
#include "zv/machine_memory.h"
#include "zv/wav_check.h"

#define DR_WAV_IMPLEMENTATION
#include "dr_wav.h"

namespace zv {

namespace {

constexpr int TARGET_RATE = 16000;
constexpr uint64_t READ_SAMPLES = 1 << 16;     // interleaved floats per decoder call
constexpr uint64_t ADPCM_STEP_SAMPLES = 2048;  // dr_wav's own step for ADPCM, in 16-bit samples

// dr_wav skips chunks in seeks of at most 2 GB. Past the end of the file they
// succeed as stdio's do, as far as a 32-bit size reaches; beyond this they
// fail. A size near 2^64 (from W64, or one that dr_wav underflows) would
// otherwise take it 2^32 seeks where a stream can go that far (tmpfs).
constexpr uint64_t SEEK_SLACK = uint64_t{1} << 33;

// The open file and the decoder reading it through on_read and on_seek.
struct WavFile {
    FILE* file = nullptr;
    uint64_t bytes = 0;
    drwav wav;
    bool open = false;
    ~WavFile() {
        if (open) drwav_uninit(&wav);
        if (file) std::fclose(file);
    }
};

size_t on_read(void* user, void* out, size_t bytes) {
    return std::fread(out, 1, bytes, static_cast<WavFile*>(user)->file);
}

drwav_bool32 on_seek(void* user, int offset, drwav_seek_origin origin) {
    const WavFile& w = *static_cast<WavFile*>(user);
    const int64_t to = (origin == drwav_seek_origin_current ? static_cast<int64_t>(ftello(w.file)) : 0) + offset;
    if (to < 0) return DRWAV_FALSE;
    if (static_cast<uint64_t>(to) > w.bytes + SEEK_SLACK) {
        std::fseek(w.file, 0, SEEK_END);  // later reads fail here as they would there
        return DRWAV_FALSE;
    }
    return fseeko(w.file, static_cast<off_t>(to), SEEK_SET) == 0 ? DRWAV_TRUE : DRWAV_FALSE;
}

// What dr_wav's header reading settled, as its samples depend on it.
WavData wav_data(const drwav& w) {
    WavData d;
    d.format = w.translatedFormatTag;
    d.channels = w.channels;
    d.block_align = w.fmt.blockAlign;
    d.frames = w.totalPCMFrameCount;
    d.pos = w.dataChunkDataPos;
    d.chunk_size = w.dataChunkDataSize;
    return d;
}

// Opens the file and checks that its header's frame count can come from the
// bytes it holds. Logs one line on failure.
bool open_wav(const std::string& path, WavFile& file, WavInfo& info) {
    file.file = std::fopen(path.c_str(), "rb");
    file.bytes = static_cast<uint64_t>(std::max<int64_t>(file_size(path), 0));
    std::string fault;
    const WavChunks chunks = file.file ? check_wav_chunks(file.file, file.bytes, fault) : WavChunks::REFUSED;
    if (chunks == WavChunks::FAULT) {
        log(ZV_LOG_ERROR, "load_audio_16k_mono: %s: %s", path.c_str(), fault.c_str());
        return false;
    }
    file.open = chunks == WavChunks::DECODER && std::fseek(file.file, 0, SEEK_SET) == 0 &&
                drwav_init(&file.wav, on_read, on_seek, &file, nullptr) == DRWAV_TRUE;
    const drwav& w = file.wav;
    if (!file.open || w.channels == 0 || w.sampleRate == 0 || !wav_frames_fit(wav_data(w), file.bytes)) {
        log(ZV_LOG_ERROR, "failed to open wav: %s", path.c_str());
        return false;
    }
    info.channels = w.channels;
    info.sample_rate = w.sampleRate;
    info.frames = w.totalPCMFrameCount;
    info.samples_16k = resampled_length(info.frames, static_cast<int>(info.sample_rate), TARGET_RATE);
    return true;
}

std::string describe(const std::string& path, const WavInfo& info) {
    return path + " lasts " + format_duration(wav_seconds(info)) + " (" + std::to_string(info.frames) + " frames at " +
           std::to_string(info.sample_rate) + " Hz)";
}

// The mono samples at both rates must fit the machine's memory.
bool check_load_memory(const std::string& path, const WavInfo& info) {
    const uint64_t have = machine_memory_bytes();
    const double need = wav_load_bytes(info);
    if (have > 0 && need > static_cast<double>(have)) {
        log(ZV_LOG_ERROR, "load_audio_16k_mono: %s and needs %s to load, more than the machine's %s of memory",
            describe(path, info).c_str(), format_bytes(need).c_str(), format_bytes(static_cast<double>(have)).c_str());
        return false;
    }
    return true;
}

// Average of each frame's channels, summed in double in channel order.
void down_mix(const float* interleaved, unsigned channels, uint64_t frames, float* mono) {
    const double div = channels >= 2 ? static_cast<double>(channels) : 1.0;
    for (uint64_t i = 0; i < frames; ++i) {
        const float* frame = interleaved + i * channels;
        double sum = 0.0;
        for (unsigned c = 0; c < channels; ++c) sum += static_cast<double>(frame[c]);
        mono[i] = static_cast<float>(sum / div);
    }
}

// Decodes piece by piece, so only the mono samples are held whole, and goes on
// as dr_wav's whole-file read does: past a short piece, up to an empty one.
// Its IMA decoder skips a block it cannot decode, and the read ends there only
// when the block starts one of dr_wav's own steps, of 2048 samples decoded to
// 16 bits; ADPCM is read in exactly those steps.
bool read_mono(drwav& w, uint64_t frames, std::vector<float>& mono) {
    const bool adpcm = is_wav_adpcm(w.translatedFormatTag);
    const uint64_t step = std::max<uint64_t>(1, (adpcm ? ADPCM_STEP_SAMPLES : READ_SAMPLES) / w.channels);
    std::vector<float> buf(static_cast<size_t>(step * w.channels));
    std::vector<drwav_int16> s16(adpcm ? buf.size() : 0);
    mono.assign(static_cast<size_t>(frames), 0.0f);
    for (uint64_t done = 0; done < frames;) {
        const uint64_t n = std::min(step, frames - done);
        uint64_t got = 0;
        if (adpcm) {
            got = drwav_read_pcm_frames_s16(&w, n, s16.data());
            drwav_s16_to_f32(buf.data(), s16.data(), static_cast<size_t>(got * w.channels));
        } else {
            got = drwav_read_pcm_frames_f32(&w, n, buf.data());
        }
        if (got == 0) return false;
        down_mix(buf.data(), w.channels, got, mono.data() + done);
        done += got;
    }
    return true;
}

bool all_finite(const std::vector<float>& v) {
    return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

}  // namespace

bool probe_wav(const std::string& path, WavInfo& info) {
    WavFile file;
    return open_wav(path, file, info);
}

bool check_wav_length(const std::string& path, const WavInfo& info) {
    if (info.samples_16k <= MAX_AUDIO_SAMPLES) return true;
    log(ZV_LOG_ERROR, "check_wav_length: %s, longer than the %s one run can hold", describe(path, info).c_str(),
        format_duration(static_cast<double>(MAX_AUDIO_SAMPLES) / TARGET_RATE).c_str());
    return false;
}

double wav_seconds(const WavInfo& info) {
    return info.sample_rate > 0 ? static_cast<double>(info.frames) / info.sample_rate : 0.0;
}

double wav_load_bytes(const WavInfo& info) {
    return (static_cast<double>(info.frames) + static_cast<double>(info.samples_16k)) * sizeof(float) +
           static_cast<double>(READ_SAMPLES) * sizeof(float);
}

std::string format_duration(double seconds) {
    if (!(seconds >= 0.0)) seconds = 0.0;
    const double hours = std::floor(seconds / 3600.0);
    const double rest = std::min(seconds - hours * 3600.0, 3599.9);
    const int minutes = static_cast<int>(rest / 60.0);
    const double secs = rest - minutes * 60.0;
    char buf[512];
    if (hours > 0.0) {
        std::snprintf(buf, sizeof(buf), "%.0f:%02d:%04.1f", hours, minutes, secs);
    } else {
        std::snprintf(buf, sizeof(buf), "%d:%04.1f", minutes, secs);
    }
    return buf;
}

bool load_audio_16k_mono(const std::string& path, Audio& audio) {
    WavFile file;
    WavInfo info;
    if (!open_wav(path, file, info)) return false;
    if (!check_wav_length(path, info) || !check_load_memory(path, info)) return false;
    const std::string fault = wav_samples_fault(file.file, wav_data(file.wav));
    if (!fault.empty()) {
        log(ZV_LOG_ERROR, "load_audio_16k_mono: %s: %s", path.c_str(), fault.c_str());
        return false;
    }
    std::vector<float> mono;
    if (!read_mono(file.wav, info.frames, mono)) {
        log(ZV_LOG_ERROR, "failed to open wav: %s", path.c_str());
        return false;
    }
    if (!all_finite(mono)) {
        log(ZV_LOG_ERROR,
            "load_audio_16k_mono: %s holds samples that are not finite as 32-bit floats (NaN or infinity)",
            path.c_str());
        return false;
    }
    // Finite samples can still come out of the resampler as NaN or infinity:
    // the difference of neighbours beyond half the float range overflows.
    std::vector<float> samples = resample_linear(mono, static_cast<int>(info.sample_rate), TARGET_RATE);
    if (!all_finite(samples)) {
        log(ZV_LOG_ERROR, "load_audio_16k_mono: %s: its samples are not finite after resampling to %d Hz", path.c_str(),
            TARGET_RATE);
        return false;
    }
    audio.samples = std::move(samples);
    audio.sample_rate = TARGET_RATE;
    return true;
}

uint64_t resampled_length(uint64_t n_in, int src_rate, int dst_rate) {
    if (src_rate == dst_rate) return n_in;
    if (n_in == 0 || src_rate <= 0 || dst_rate <= 0) return 0;
    const double ratio = static_cast<double>(dst_rate) / static_cast<double>(src_rate);
    const double n_out = std::floor(static_cast<double>(n_in) * ratio);
    return n_out < 0x1p63 ? static_cast<uint64_t>(n_out) : UINT64_MAX;
}

std::vector<float> resample_linear(const std::vector<float>& in, int src_rate, int dst_rate) {
    if (src_rate == dst_rate) return in;
    const uint64_t n_out = resampled_length(in.size(), src_rate, dst_rate);
    if (n_out == 0) return {};

    const double ratio = static_cast<double>(dst_rate) / static_cast<double>(src_rate);
    const size_t n_in = in.size();
    std::vector<float> out(static_cast<size_t>(n_out));
    for (size_t i = 0; i < out.size(); ++i) {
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
