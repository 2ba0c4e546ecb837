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

// MS-ADPCM as dr_wav decodes it: a block header holds per channel a predictor
// index, a delta and two samples; each nibble then scales the delta by
// ADAPT[nibble] / 256.
constexpr unsigned MS_HEADER_BYTES = 7;
constexpr unsigned MS_PREDICTORS = 7;
const int64_t MS_ADAPT[16] = {230, 230, 230, 230, 307, 409, 512, 614, 768, 614, 512, 409, 307, 230, 230, 230};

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

// How a container lays out its chunks, as dr_wav reads them.
enum class Kind { RIFF, RIFX, RF64, W64, AIFF };

struct Container {
    Kind kind;
    char magic[5];
    bool big_endian;
    unsigned id_bytes;  // W64 names its chunks by GUID
    unsigned size_bytes;
    unsigned pad;         // dr_wav skips size % pad bytes after a chunk
    unsigned fact_bytes;  // what dr_wav reads of a 'fact' chunk before it skips the rest
};

const Container CONTAINERS[] = {
    {Kind::RIFF, "RIFF", false, 4, 4, 2, 4}, {Kind::RIFX, "RIFX", true, 4, 4, 2, 4},
    {Kind::RF64, "RF64", false, 4, 4, 2, 0}, {Kind::W64, "riff", false, 16, 8, 8, 8},
    {Kind::AIFF, "FORM", true, 4, 4, 2, 0},
};

constexpr uint64_t FORMAT_EXTENSIBLE = 0xfffe;
// A W64 file starts with this GUID; its chunks' GUIDs are their RIFF names, then W64_GUID_TAIL.
const unsigned char W64_RIFF[16] = {'r',  'i',  'f',  'f',  0x2e, 0x91, 0xcf, 0x11,
                                    0xa5, 0xd6, 0x28, 0xdb, 0x04, 0xc1, 0x00, 0x00};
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

bool read_at(FILE* f, uint64_t pos, unsigned char* buf, size_t n) {
    return fseeko(f, static_cast<off_t>(pos), SEEK_SET) == 0 && std::fread(buf, 1, n, f) == n;
}

// True when dr_wav takes the file's first bytes for container `c`.
bool takes_head(FILE* f, const Container& c, bool& aifc) {
    unsigned char head[40];
    if (!read_at(f, 0, head, 2 * c.id_bytes + c.size_bytes)) return false;
    const uint64_t size = read_uint(head + c.id_bytes, c.size_bytes, c.big_endian);
    const unsigned char* form = head + c.id_bytes + c.size_bytes;
    aifc = std::memcmp(form, "AIFC", 4) == 0;
    switch (c.kind) {
        case Kind::W64: return std::memcmp(head, W64_RIFF, 16) == 0 && size >= 80 && is_chunk(form, c, "wave");
        case Kind::AIFF: return size >= 18 && (aifc || std::memcmp(form, "AIFF", 4) == 0);
        case Kind::RF64: return size == 0xffffffff && std::memcmp(form, "WAVE", 4) == 0;
        default: return std::memcmp(form, "WAVE", 4) == 0;
    }
}

// dr_wav seeks `skip` bytes forward from `at`; false when that is past the end
// of the file, where its next read fails (or, for a size that it underflowed
// to nearly 2^64, the seek itself).
bool advance(uint64_t at, uint64_t skip, uint64_t file_bytes, uint64_t& pos) {
    if (at > file_bytes || skip > file_bytes - at) return false;
    pos = at + skip;
    return true;
}

// What a chunk that dr_wav reads before the samples holds for it: nothing it
// mishandles (it reads on, or it stops there by itself), a fault it would
// mishandle (named in `fault`), or a format it refuses anyway once it has
// overflowed on it.
enum class Header { READ_ON, SAFE, FAULT, REFUSED };

// A format chunk: dr_wav reads 16 bytes and, when the chunk is longer, the
// extension's size, and then seeks past the rest by an int. Sets `end` where
// that leaves it.
Header format_chunk(FILE* f, const Container& c, uint64_t raw_size, uint64_t body, uint64_t& end, std::string& fault) {
    const uint64_t size = raw_size - (c.kind == Kind::W64 ? 24 : 0);  // unchecked, as dr_wav subtracts it
    unsigned char fmt[18];
    if (!read_at(f, body, fmt, size > 16 ? 18 : 16)) return Header::SAFE;
    end = body + 16;
    if (size <= 16) return Header::READ_ON;
    const uint64_t extra = read_uint(fmt + 16, 2, c.big_endian);
    if (read_uint(fmt, 2, c.big_endian) == FORMAT_EXTENSIBLE && extra != 0 && extra != 22) return Header::SAFE;
    if (size >= 18 + extra && size - 18 - extra > INT32_MAX) {
        // as an int the rest turns negative or short: dr_wav seeks back over chunks it has read, forever
        fault = raw_size < 24 ? "its chunk of " + std::to_string(raw_size) + " bytes is shorter than its own header"
                              : "its 'fmt ' chunk of " + std::to_string(size) +
                                    " bytes is longer than the 2 GB the decoder can skip";
        return Header::FAULT;
    }
    end = body + size;
    return Header::READ_ON;
}

// dr_wav multiplies an AIFF file's channel count by its sample size in int
// before it checks either; only channel counts that it refuses anyway can
// overflow it. Sets `end` and `skip` as dr_wav reads and skips the chunk.
Header common_chunk(FILE* f, bool aifc, uint64_t size, uint64_t body, uint64_t& end, uint64_t& skip) {
    unsigned char comm[24];
    const uint64_t read = aifc ? 24 : 18;
    if ((aifc ? size < read : size != read) || !read_at(f, body, comm, read)) return Header::SAFE;
    if (read_uint(comm, 2, true) * read_uint(comm + 6, 2, true) > INT32_MAX) return Header::REFUSED;
    end = body + read;
    skip = size - read;  // and no padding
    return Header::READ_ON;
}

// Follows dr_wav over the chunks before the samples, reading and skipping
// each as it does, up to where it stops.
Header check_chunks(FILE* f, const Container& c, bool aifc, uint64_t file_bytes, std::string& fault) {
    const unsigned header = c.id_bytes + c.size_bytes;
    uint64_t pos = 2 * c.id_bytes + c.size_bytes;
    unsigned char buf[24];
    if (c.kind == Kind::RF64) {  // 'ds64' comes first: dr_wav reads 24 bytes of it and skips the rest
        if (!read_at(f, pos, buf, header) || !is_chunk(buf, c, "ds64")) return Header::SAFE;
        const uint64_t size = read_uint(buf + 4, 4, false);
        if (!advance(pos + header + 24, size + size % 2 - 24, file_bytes, pos)) return Header::SAFE;
    }
    while (read_at(f, pos, buf, header)) {
        const uint64_t body = pos + header;
        const uint64_t raw_size = read_uint(buf + c.id_bytes, c.size_bytes, c.big_endian);
        const uint64_t size = raw_size - (c.kind == Kind::W64 ? 24 : 0);
        const uint64_t pad = size % c.pad;
        if (is_chunk(buf, c, c.kind == Kind::AIFF ? "SSND" : "data")) return Header::SAFE;  // the samples
        uint64_t end = body;
        uint64_t skip = size + pad;
        Header h = Header::READ_ON;
        if (c.kind == Kind::AIFF) {
            if (is_chunk(buf, c, "COMM")) h = common_chunk(f, aifc, size, body, end, skip);
        } else if (is_chunk(buf, c, "fmt ")) {
            h = format_chunk(f, c, raw_size, body, end, fault);
            skip = pad;
        } else if (is_chunk(buf, c, "fact")) {
            end = body + c.fact_bytes;
            skip = size + pad - c.fact_bytes;
        }
        if (h != Header::READ_ON) return h;
        if (!advance(end, skip, file_bytes, pos)) return Header::SAFE;
    }
    return Header::SAFE;
}

// Checks the chunks that dr_wav reads before the samples, in a file of
// `file_bytes` bytes.
Header check_header(FILE* f, uint64_t file_bytes, std::string& fault) {
    unsigned char magic[4];
    if (!read_at(f, 0, magic, 4)) return Header::SAFE;
    for (const Container& c : CONTAINERS) {
        bool aifc = false;
        if (std::memcmp(magic, c.magic, 4) == 0 && takes_head(f, c, aifc)) {
            return check_chunks(f, c, aifc, file_bytes, fault);
        }
    }
    return Header::SAFE;
}

// Opens the file and checks that its header's frame count can come from the
// bytes it holds: every encoding dr_wav decodes spends at least 4 bits on a
// sample. Logs one line on failure.
bool open_wav(const std::string& path, WavFile& file, WavInfo& info) {
    file.file = std::fopen(path.c_str(), "rb");
    file.bytes = static_cast<uint64_t>(std::max<int64_t>(file_size(path), 0));
    std::string fault;
    const Header header = file.file ? check_header(file.file, file.bytes, fault) : Header::REFUSED;
    if (header == Header::FAULT) {
        log(ZV_LOG_ERROR, "load_audio_16k_mono: %s: %s", path.c_str(), fault.c_str());
        return false;
    }
    file.open = header == Header::SAFE && std::fseek(file.file, 0, SEEK_SET) == 0 &&
                drwav_init(&file.wav, on_read, on_seek, &file, nullptr) == DRWAV_TRUE;
    const drwav& w = file.wav;
    const uint64_t bytes = file.open && file.bytes > w.dataChunkDataPos
                               ? std::min<uint64_t>(w.dataChunkDataSize, file.bytes - w.dataChunkDataPos)
                               : 0;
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

// Grows an MS-ADPCM delta by one nibble as dr_wav does; false where its 32-bit
// product would overflow. The samples are clamped to 16 bits after every
// nibble and the delta stays below 2^23, so nothing else it computes can.
bool ms_adapt(int64_t& delta, unsigned nibble) {
    const int64_t product = MS_ADAPT[nibble] * delta;
    if (product > INT32_MAX) return false;
    delta = std::max<int64_t>(product >> 8, 16);
    return true;
}

// The first fault in the next `bytes` nibble bytes of an MS-ADPCM block as
// dr_wav decodes them (mono, both nibbles are channel 0; stereo, high left and
// low right), with the block header's predictors and deltas; empty when there
// is none or the file ends first.
std::string ms_nibbles_fault(FILE* f, unsigned channels, uint64_t bytes, const unsigned* predictor, int64_t* delta) {
    unsigned char buf[4096];
    while (bytes > 0) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(bytes, sizeof(buf)));
        const size_t got = std::fread(buf, 1, want, f);
        for (unsigned c = 0; c < channels && got > 0; ++c) {
            if (predictor[c] >= MS_PREDICTORS) {
                return "predictor " + std::to_string(predictor[c]) + " is not below " + std::to_string(MS_PREDICTORS);
            }
        }
        for (size_t i = 0; i < got; ++i) {
            const unsigned nibbles[2] = {static_cast<unsigned>(buf[i] >> 4), static_cast<unsigned>(buf[i] & 0x0f)};
            for (unsigned k = 0; k < 2; ++k) {
                if (!ms_adapt(delta[channels == 2 ? k : 0], nibbles[k])) return "its step size grows past 32 bits";
            }
        }
        if (got < want) return "";
        bytes -= got;
    }
    return "";
}

// Why dr_wav's MS-ADPCM decoder would read out of its tables or overflow on the
// file; empty when it would not. It follows the decoder over exactly what it
// decodes: from the start of the data chunk (reading on past its end, as dr_wav
// does), block by block, the header and then nibble bytes while frames of the
// header's count remain.
std::string ms_adpcm_fault(FILE* f, const drwav& w) {
    const unsigned channels = w.channels;  // 1 or 2: dr_wav refuses more
    const uint32_t block_bytes =
        static_cast<uint32_t>(w.fmt.blockAlign - MS_HEADER_BYTES * channels);  // wraps as dr_wav's does
    const uint64_t frames_per_byte = 2 / channels;
    uint64_t left = w.totalPCMFrameCount;
    for (uint64_t block = 0; left > 0; ++block) {
        unsigned char header[2 * MS_HEADER_BYTES];
        if (std::fread(header, 1, MS_HEADER_BYTES * channels, f) != MS_HEADER_BYTES * channels) return "";
        unsigned predictor[2];
        int64_t delta[2];
        for (unsigned c = 0; c < channels; ++c) {
            predictor[c] = header[c];
            delta[c] = static_cast<int16_t>(header[channels + 2 * c] | (header[channels + 2 * c + 1] << 8));
        }
        left -= std::min<uint64_t>(left, 2);  // the header's two samples
        const uint64_t bytes = std::min<uint64_t>(block_bytes, (left + frames_per_byte - 1) / frames_per_byte);
        left -= std::min(left, bytes * frames_per_byte);
        const std::string why = ms_nibbles_fault(f, channels, bytes, predictor, delta);
        if (!why.empty()) return "MS-ADPCM block " + std::to_string(block) + ": " + why;
    }
    return "";
}

// Why dr_wav cannot decode the file's samples safely; empty when it can.
std::string sample_fault(WavFile& file) {
    const drwav& w = file.wav;
    if (w.translatedFormatTag != DR_WAVE_FORMAT_ADPCM) return "";
    if (fseeko(file.file, static_cast<off_t>(w.dataChunkDataPos), SEEK_SET) != 0) return "";
    const std::string why = ms_adpcm_fault(file.file, w);
    fseeko(file.file, static_cast<off_t>(w.dataChunkDataPos), SEEK_SET);  // where dr_wav left it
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
    const std::string fault = sample_fault(file);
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
