// The walk made before dr_wav sees a WAV file: it follows the decoder over the
// file as it would read it and refuses exactly what dr_wav mishandles
// (overflows, reads out of its tables, seeks round in a circle), leaving
// everything dr_wav refuses cleanly to its own failure.
#include "zv/wav_check.h"

#include <sys/types.h>

#include <algorithm>
#include <cstring>

namespace zv {

namespace {

// MS-ADPCM as dr_wav decodes it: a block header holds per channel a predictor
// index, a delta and two samples; each nibble then scales the delta by
// ADAPT[nibble] / 256.
constexpr unsigned MS_HEADER_BYTES = 7;
constexpr unsigned MS_PREDICTORS = 7;
const int64_t MS_ADAPT[16] = {230, 230, 230, 230, 307, 409, 512, 614, 768, 614, 512, 409, 307, 230, 230, 230};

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
constexpr uint64_t EXTENSIBLE_BYTES = 22;
// A W64 file starts with this GUID; its chunks' GUIDs are their RIFF names, then W64_GUID_TAIL.
const unsigned char W64_RIFF[16] = {'r',  'i',  'f',  'f',  0x2e, 0x91, 0xcf, 0x11,
                                    0xa5, 0xd6, 0x28, 0xdb, 0x04, 0xc1, 0x00, 0x00};
const unsigned char W64_GUID_TAIL[12] = {0xf3, 0xac, 0xd3, 0x11, 0x8c, 0xd1, 0x00, 0xc0, 0x4f, 0x8e, 0xdb, 0x8a};

// What a chunk that dr_wav reads before the samples holds for it: nothing it
// mishandles (it reads on, or it stops there by itself), a fault it would
// mishandle (named in `fault`), or a format it refuses anyway once it has
// overflowed on it.
enum class Header { READ_ON, SAFE, FAULT, REFUSED };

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

// A format chunk: dr_wav reads 16 bytes and, when the chunk is longer, the
// extension's size; it reads WAVE_FORMAT_EXTENSIBLE's extension and seeks
// over any other. Then it seeks over the rest by an int, from where it stands:
// a chunk shorter than what it read takes it a little back, to the chunk's
// end, but a rest past 2 GB truncates, possibly to a seek back over chunks it
// has read. Sets `end` where it lands.
Header format_chunk(FILE* f, const Container& c, uint64_t size, uint64_t body, int64_t& end) {
    unsigned char fmt[18];
    if (!read_at(f, body, fmt, size > 16 ? 18 : 16)) return Header::SAFE;
    end = static_cast<int64_t>(body) + 16;
    if (size <= 16) return Header::READ_ON;
    const uint64_t extra = read_uint(fmt + 16, 2, c.big_endian);
    if (read_uint(fmt, 2, c.big_endian) == FORMAT_EXTENSIBLE && extra > 0) {
        unsigned char ext[EXTENSIBLE_BYTES];
        if (extra != EXTENSIBLE_BYTES || !read_at(f, body + 18, ext, EXTENSIBLE_BYTES)) return Header::SAFE;
    }
    const uint64_t read = 18 + extra;
    end = static_cast<int64_t>(body + read) + static_cast<int32_t>(static_cast<uint32_t>(size - read));
    return end >= 0 ? Header::READ_ON : Header::SAFE;  // before the file's start its seek fails
}

// dr_wav turns the sample rate, an 80-bit extended float, into a 64-bit
// integer that it negates when the sign is set: -2^63 is the one value whose
// negation overflows.
bool rate_overflows(const unsigned char* extended) {
    const uint64_t sign_and_exponent = 0x8000 | (16383 + 63);
    const uint64_t significand = uint64_t{1} << 63;
    return read_uint(extended, 2, true) == sign_and_exponent && read_uint(extended + 2, 8, true) == significand;
}

// The common chunk: dr_wav converts the sample rate, then multiplies the
// channel count by the sample size in int before it checks either; only
// channel counts that it refuses anyway can overflow that product. Sets `end`
// and `skip` as dr_wav reads and skips the chunk.
Header common_chunk(FILE* f, bool aifc, uint64_t size, uint64_t body, uint64_t& end, uint64_t& skip,
                    std::string& fault) {
    unsigned char comm[24];
    const uint64_t read = aifc ? 24 : 18;
    if ((aifc ? size < read : size != read) || !read_at(f, body, comm, read)) return Header::SAFE;
    if (rate_overflows(comm + 8)) {
        fault =
            "its sample rate of -9223372036854775808 Hz (an 80-bit float of -2^63) overflows the decoder's "
            "conversion to a 64-bit integer";
        return Header::FAULT;
    }
    if (read_uint(comm, 2, true) * read_uint(comm + 6, 2, true) > INT32_MAX) return Header::REFUSED;
    end = body + read;
    skip = size - read;  // and no padding
    return Header::READ_ON;
}

// Why a format chunk of `size` bytes (its size field read as `raw_size`) sends
// dr_wav back, when it comes round to it again and again.
std::string circle_fault(const Container& c, uint64_t raw_size, uint64_t size) {
    if (raw_size < c.id_bytes + c.size_bytes) {
        return "its 'fmt ' chunk of " + std::to_string(raw_size) +
               " bytes is shorter than its own header: the decoder seeks back round a circle for ever";
    }
    return "its 'fmt ' chunk of " + std::to_string(size) +
           " bytes is longer than the 2 GB the decoder can skip: it seeks back round a circle for ever";
}

// Follows dr_wav over the chunks before the samples, reading and skipping
// each as it does, up to where it stops. The chunks' positions grow but where
// a format chunk seeks back; from there dr_wav may come round to a chunk it
// has read and go on in that circle for ever. Brent's cycle check finds such a
// circle with one remembered position: the walk returns to `mark`.
Header check_chunks(FILE* f, const Container& c, bool aifc, uint64_t file_bytes, std::string& fault) {
    const unsigned header = c.id_bytes + c.size_bytes;
    uint64_t pos = 2 * c.id_bytes + c.size_bytes;
    unsigned char buf[24];
    if (c.kind == Kind::RF64) {  // 'ds64' comes first: dr_wav reads 24 bytes of it and skips the rest
        if (!read_at(f, pos, buf, header) || !is_chunk(buf, c, "ds64")) return Header::SAFE;
        const uint64_t size = read_uint(buf + 4, 4, false);
        if (!advance(pos + header + 24, size + size % 2 - 24, file_bytes, pos)) return Header::SAFE;
    }
    uint64_t mark = pos;
    uint64_t steps = 0;
    uint64_t lap = 1;
    std::string back;  // why the last format chunk that seeked back did so
    while (read_at(f, pos, buf, header)) {
        const uint64_t body = pos + header;
        const uint64_t raw_size = read_uint(buf + c.id_bytes, c.size_bytes, c.big_endian);
        const uint64_t size = raw_size - (c.kind == Kind::W64 ? 24 : 0);  // unchecked, as dr_wav subtracts it
        const uint64_t pad = size % c.pad;
        if (is_chunk(buf, c, c.kind == Kind::AIFF ? "SSND" : "data")) return Header::SAFE;  // the samples
        uint64_t end = body;
        uint64_t skip = size + pad;
        Header h = Header::READ_ON;
        if (c.kind == Kind::AIFF) {
            if (is_chunk(buf, c, "COMM")) h = common_chunk(f, aifc, size, body, end, skip, fault);
        } else if (is_chunk(buf, c, "fmt ")) {
            int64_t landing = 0;
            h = format_chunk(f, c, size, body, landing);
            end = static_cast<uint64_t>(landing);
            skip = pad;
            if (h == Header::READ_ON && end <= pos) back = circle_fault(c, raw_size, size);
        } else if (is_chunk(buf, c, "fact")) {
            end = body + c.fact_bytes;
            skip = size + pad - c.fact_bytes;
        }
        if (h != Header::READ_ON) return h;
        if (!advance(end, skip, file_bytes, pos)) return Header::SAFE;
        if (pos == mark) {
            fault = back;
            return Header::FAULT;
        }
        if (++steps == lap) {
            mark = pos;
            lap *= 2;
            steps = 0;
        }
    }
    return Header::SAFE;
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

// Follows the MS-ADPCM decoder over exactly what it decodes: from the start of
// the samples (reading on past the data chunk's end, as dr_wav does), block by
// block, the header and then nibble bytes while frames of the header's count
// remain.
std::string ms_adpcm_fault(FILE* f, const WavData& data) {
    const unsigned channels = data.channels;                                     // 1 or 2: dr_wav refuses more
    const uint32_t block_bytes = data.block_align - MS_HEADER_BYTES * channels;  // wraps as dr_wav's does
    const uint64_t frames_per_byte = 2 / channels;
    uint64_t left = data.frames;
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

}  // namespace

WavChunks check_wav_chunks(FILE* f, uint64_t file_bytes, std::string& fault) {
    unsigned char magic[4];
    if (!read_at(f, 0, magic, 4)) return WavChunks::DECODER;
    for (const Container& c : CONTAINERS) {
        bool aifc = false;
        if (std::memcmp(magic, c.magic, 4) == 0 && takes_head(f, c, aifc)) {
            switch (check_chunks(f, c, aifc, file_bytes, fault)) {
                case Header::FAULT: return WavChunks::FAULT;
                case Header::REFUSED: return WavChunks::REFUSED;
                default: return WavChunks::DECODER;
            }
        }
    }
    return WavChunks::DECODER;
}

bool is_wav_adpcm(unsigned format) { return format == WAV_MS_ADPCM || format == WAV_IMA_ADPCM; }

bool wav_frames_fit(const WavData& data, uint64_t file_bytes) {
    // A W64 'fact' or an RF64 'ds64' count can reach past the data chunk's
    // end, where the ADPCM decoders read on; the other readers stop at its size.
    const uint64_t to_end = file_bytes > data.pos ? file_bytes - data.pos : 0;
    const uint64_t bytes = is_wav_adpcm(data.format) ? to_end : std::min(data.chunk_size, to_end);
    return data.channels > 0 && data.frames <= bytes * 2 / data.channels + 2;
}

std::string wav_samples_fault(FILE* f, const WavData& data) {
    if (data.format != WAV_MS_ADPCM) return "";
    if (fseeko(f, static_cast<off_t>(data.pos), SEEK_SET) != 0) return "";
    const std::string why = ms_adpcm_fault(f, data);
    fseeko(f, static_cast<off_t>(data.pos), SEEK_SET);  // where dr_wav left it
    return why;
}

}  // namespace zv
