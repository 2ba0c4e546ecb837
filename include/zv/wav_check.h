#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace zv {

// What dr_wav would make of the chunks before a file's samples.
enum class WavChunks {
    DECODER,  // nothing it mishandles: it reads them, or refuses them cleanly by itself
    FAULT,    // it would overflow, or seek round in a circle for ever; the fault says why
    REFUSED,  // it would overflow on a format that it refuses right after
};

// Follows dr_wav over the chunks of `f`, a file of `file_bytes` bytes, reading
// and seeking as it does, up to its samples.
WavChunks check_wav_chunks(FILE* f, uint64_t file_bytes, std::string& fault);

// WAVE format tags as dr_wav translates them.
constexpr unsigned WAV_MS_ADPCM = 0x2;
constexpr unsigned WAV_IMA_ADPCM = 0x11;

// MS or IMA ADPCM: dr_wav decodes those block by block to 16 bits, reading on
// to the frame count rather than to the data chunk's end.
bool is_wav_adpcm(unsigned format);

// dr_wav's reading of a header, as far as decoding the samples depends on it.
struct WavData {
    unsigned format = 0;  // translated format tag
    unsigned channels = 0;
    unsigned block_align = 0;
    uint64_t frames = 0;      // what it will decode, per channel
    uint64_t pos = 0;         // where the samples start in the file
    uint64_t chunk_size = 0;  // the data chunk's size
};

// True when the samples can come from the bytes that dr_wav reads them from:
// every encoding it decodes spends at least 4 bits on a sample.
bool wav_frames_fit(const WavData& data, uint64_t file_bytes);

// Why dr_wav's MS-ADPCM decoder would read out of its tables or overflow on
// the samples of `f`; empty when it would not, or they are in another format.
// Leaves `f` at data.pos.
std::string wav_samples_fault(FILE* f, const WavData& data);

}  // namespace zv
