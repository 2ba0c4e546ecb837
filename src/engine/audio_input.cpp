#include "zv/audio_input.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "zv/log.h"
#include "zv/machine_memory.h"

#define DR_WAV_IMPLEMENTATION
#include "dr_wav.h"

namespace zv {

namespace {

constexpr int TARGET_RATE = 16000;
constexpr uint64_t READ_SAMPLES = 1 << 16;  // interleaved floats per decoder call

// MS-ADPCM: a block header holds per channel a predictor index, a delta and two
// samples; each nibble then scales the delta by ADAPT[nibble] / 256.
constexpr unsigned MS_HEADER_BYTES = 7;
constexpr unsigned MS_PREDICTORS = 7;
const int64_t MS_ADAPT[16] = {230, 230, 230, 230, 307, 409, 512, 614, 768, 614, 512, 409, 307, 230, 230, 230};
// The decoder grows the delta in 32-bit arithmetic by at most 768 / 256.
constexpr int64_t MS_MAX_DELTA = INT32_MAX / 768;
// IMA-ADPCM: a block header holds per channel a sample and a step index.
constexpr unsigned IMA_HEADER_BYTES = 4;
constexpr unsigned IMA_STEPS = 89;

// Owns an opened decoder.
struct WavFile {
    drwav wav;
    bool open = false;
    ~WavFile() {
        if (open) drwav_uninit(&wav);
    }
};

uint64_t file_bytes_after(const std::string& path, uint64_t pos) {
    const int64_t size = file_size(path);
    return size > 0 && static_cast<uint64_t>(size) > pos ? static_cast<uint64_t>(size) - pos : 0;
}

// How a container lays out its chunks and where its format chunk keeps the
// channel count and the sample size.
struct Container {
    const char* name;
    char magic[5];
    bool big_endian;
    unsigned head_bytes;  // before the first chunk
    unsigned id_bytes;
    unsigned size_bytes;
    bool size_has_header;  // W64 counts the chunk's own header in its size
    unsigned align;        // chunks start on multiples of this
    char format_id[5];
    char data_id[5];
    unsigned channels_at;
    unsigned bits_at;
};

const Container CONTAINERS[] = {
    {"RIFF", "RIFF", false, 12, 4, 4, false, 2, "fmt ", "data", 2, 14},
    {"RF64", "RF64", false, 12, 4, 4, false, 2, "fmt ", "data", 2, 14},
    {"RIFX", "RIFX", true, 12, 4, 4, false, 2, "fmt ", "data", 2, 14},
    {"W64", "riff", false, 40, 16, 8, true, 8, "fmt ", "data", 2, 14},
    {"AIFF", "FORM", true, 12, 4, 4, false, 2, "COMM", "SSND", 0, 6},
};

// The widest sample any container holds: double precision.
constexpr uint64_t MAX_SAMPLE_BITS = 64;

// W64 names its chunks by GUID: the four letters of the RIFF name, then this.
const unsigned char W64_GUID_TAIL[12] = {0xf3, 0xac, 0xd3, 0x11, 0x8c, 0xd1, 0x00, 0xc0, 0x4f, 0x8e, 0xdb, 0x8a};

// True when the chunk id at `id` names the chunk `four` as the decoder compares
// ids: all of a W64 GUID, only the four letters elsewhere.
bool is_chunk(const unsigned char* id, const Container& c, const char* four) {
    return std::memcmp(id, four, 4) == 0 && (c.id_bytes == 4 || std::memcmp(id + 4, W64_GUID_TAIL, 12) == 0);
}

uint64_t read_uint(const unsigned char* p, unsigned bytes, bool big_endian) {
    uint64_t v = 0;
    for (unsigned i = 0; i < bytes; ++i)
        v |= static_cast<uint64_t>(p[big_endian ? i : bytes - 1 - i]) << (8 * (bytes - 1 - i));
    return v;
}

// dr_wav multiplies a format chunk's channel count by its sample size in int
// before it checks either, and seeks by a chunk size past 2 GB as if it were
// negative (and so forever in a circle), so the chunks it reads before the
// samples are checked first.
// Empty when they are sound or the container is not one dr_wav knows.
std::string chunk_fault(FILE* f, const Container& c, uint64_t file_bytes) {
    unsigned char buf[24];
    const unsigned header = c.id_bytes + c.size_bytes;
    uint64_t pos = c.head_bytes;
    if (fseeko(f, static_cast<off_t>(pos), SEEK_SET) != 0) return "";
    while (std::fread(buf, 1, header, f) == header && !is_chunk(buf, c, c.data_id)) {
        pos += header;
        uint64_t size = read_uint(buf + c.id_bytes, c.size_bytes, c.big_endian);
        if (c.size_has_header) {
            // the decoder subtracts the header unchecked and would seek backwards forever
            if (size < header) return "its chunk of " + std::to_string(size) + " bytes is shorter than its own header";
            size -= header;
        }
        if (size > INT32_MAX && size > file_bytes - std::min(pos, file_bytes)) {
            return "its '" + std::string(reinterpret_cast<const char*>(buf), 4) + "' chunk of " + std::to_string(size) +
                   " bytes runs past the end of the file";
        }
        if (is_chunk(buf, c, c.format_id) && size >= 16 && std::fread(buf, 1, 16, f) == 16) {
            const uint64_t bits = read_uint(buf + c.bits_at, 2, c.big_endian);
            if (bits > MAX_SAMPLE_BITS) return std::string(c.name) + " samples of " + std::to_string(bits) + " bits";
        }
        pos += size + (c.align - size % c.align) % c.align;
        if (fseeko(f, static_cast<off_t>(pos), SEEK_SET) != 0) break;
    }
    return "";
}

std::string header_fault(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return "";
    char magic[4];
    std::string why;
    if (std::fread(magic, 1, 4, f) == 4) {
        for (const Container& c : CONTAINERS) {
            if (std::memcmp(magic, c.magic, 4) == 0) why = chunk_fault(f, c, static_cast<uint64_t>(file_size(path)));
        }
    }
    std::fclose(f);
    return why;
}

// Opens the file and checks that its header's frame count can come from the
// bytes it holds: every encoding dr_wav decodes spends at least 4 bits on a
// sample. Logs one line on failure.
bool open_wav(const std::string& path, WavFile& file, WavInfo& info) {
    const std::string fault = header_fault(path);
    if (!fault.empty()) {
        log(ZV_LOG_ERROR, "load_audio_16k_mono: %s: %s", path.c_str(), fault.c_str());
        return false;
    }
    // an empty name opens nothing; testing it here also tells the compiler the name is never null
    file.open = !path.empty() && drwav_init_file(&file.wav, path.c_str(), nullptr) == DRWAV_TRUE;
    const drwav& w = file.wav;
    const uint64_t bytes =
        file.open ? std::min<uint64_t>(w.dataChunkDataSize, file_bytes_after(path, w.dataChunkDataPos)) : 0;
    if (!file.open || w.channels == 0 || w.sampleRate == 0 || w.totalPCMFrameCount > bytes * 2 / w.channels + 2) {
        log(ZV_LOG_ERROR, "failed to open wav: %s", path.c_str());
        return false;
    }
    info.channels = w.channels;
    info.sample_rate = w.sampleRate;
    info.frames = w.totalPCMFrameCount;
    info.samples_16k = resampled_length(info.frames, static_cast<int>(info.sample_rate), TARGET_RATE);
    return true;
}

std::string ms_adpcm_block_fault(const std::vector<uint8_t>& block, unsigned channels) {
    int64_t delta[2] = {0, 0};
    for (unsigned c = 0; c < channels; ++c) {
        if (block[c] >= MS_PREDICTORS) {
            return "predictor " + std::to_string(block[c]) + " is not below " + std::to_string(MS_PREDICTORS);
        }
        const unsigned at = channels + 2 * c;
        delta[c] = static_cast<int16_t>(block[at] | (block[at + 1] << 8));
    }
    // Mono: both nibbles of a byte are channel 0; stereo: high nibble left, low right.
    for (size_t i = MS_HEADER_BYTES * channels; i < block.size(); ++i) {
        const int nibbles[2] = {block[i] >> 4, block[i] & 0x0f};
        for (int k = 0; k < 2; ++k) {
            int64_t& d = delta[channels == 2 ? k : 0];
            if (d > MS_MAX_DELTA) return "its step size grows past 32 bits";
            d = std::max<int64_t>(16, (MS_ADAPT[nibbles[k]] * d) / 256);
        }
    }
    return "";
}

std::string ima_adpcm_block_fault(const std::vector<uint8_t>& block, unsigned channels) {
    for (unsigned c = 0; c < channels; ++c) {
        const unsigned step = block[IMA_HEADER_BYTES * c + 2];
        if (step >= IMA_STEPS) return "step index " + std::to_string(step) + " is not below 89";
    }
    return "";
}

// Why dr_wav cannot decode the file's ADPCM blocks safely; empty when it can
// (or the encoding is not ADPCM). Blocks are read from the data chunk in turn.
std::string adpcm_fault(const std::string& path, const drwav& w) {
    const bool ms = w.translatedFormatTag == DR_WAVE_FORMAT_ADPCM;
    if (!ms && w.translatedFormatTag != DR_WAVE_FORMAT_DVI_ADPCM) return "";
    const char* name = ms ? "MS-ADPCM" : "IMA-ADPCM";
    const unsigned header = (ms ? MS_HEADER_BYTES : IMA_HEADER_BYTES) * w.channels;
    const unsigned align = w.fmt.blockAlign;
    if (w.channels > 2 || align < header) {
        return std::string(name) + " blocks of " + std::to_string(align) + " bytes for " + std::to_string(w.channels) +
               " channels";
    }
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f || fseeko(f, static_cast<off_t>(w.dataChunkDataPos), SEEK_SET) != 0) {
        if (f) std::fclose(f);
        return std::string("cannot read its ") + name + " blocks";
    }
    std::string why;
    uint64_t left = std::min<uint64_t>(w.dataChunkDataSize, file_bytes_after(path, w.dataChunkDataPos));
    std::vector<uint8_t> block;
    for (uint64_t index = 0; why.empty() && left >= header; ++index) {
        block.resize(static_cast<size_t>(std::min<uint64_t>(align, left)));
        if (std::fread(block.data(), 1, block.size(), f) != block.size()) break;
        left -= block.size();
        why = ms ? ms_adpcm_block_fault(block, w.channels) : ima_adpcm_block_fault(block, w.channels);
        if (!why.empty()) why = std::string(name) + " block " + std::to_string(index) + ": " + why;
    }
    std::fclose(f);
    return why;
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

// Decodes piece by piece, so only the mono samples are held whole.
bool read_mono(drwav& w, uint64_t frames, std::vector<float>& mono) {
    const uint64_t per_read = std::max<uint64_t>(1, READ_SAMPLES / w.channels);
    std::vector<float> buf(static_cast<size_t>(per_read * w.channels));
    mono.assign(static_cast<size_t>(frames), 0.0f);
    for (uint64_t done = 0; done < frames;) {
        const uint64_t n = std::min(per_read, frames - done);
        if (drwav_read_pcm_frames_f32(&w, n, buf.data()) != n) return false;
        down_mix(buf.data(), w.channels, n, mono.data() + done);
        done += n;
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
    const std::string fault = adpcm_fault(path, file.wav);
    if (!fault.empty()) {
        log(ZV_LOG_ERROR, "load_audio_16k_mono: %s: %s", path.c_str(), fault.c_str());
        return false;
    }
    std::vector<float> mono;
    if (!read_mono(file.wav, info.frames, mono)) {
        log(ZV_LOG_ERROR, "failed to open wav: %s", path.c_str());
        return false;
    }
    std::vector<float> samples = resample_linear(mono, static_cast<int>(info.sample_rate), TARGET_RATE);
    if (!all_finite(samples)) {
        log(ZV_LOG_ERROR, "load_audio_16k_mono: %s holds samples that are not finite (NaN or infinity)", path.c_str());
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
