/* The differential check's fingerprint of decoded audio: FNV-1a over the bytes
   of a float array, shared by drwav_bare.c and wav_load.cpp. */
#pragma once

#include <stddef.h>
#include <stdint.h>

static inline uint64_t float_bytes_hash(const float* values, size_t count) {
    const unsigned char* bytes = (const unsigned char*)values;
    uint64_t hash = 14695981039346656037ull;
    for (size_t i = 0; i < count * sizeof(float); ++i) {
        hash = (hash ^ bytes[i]) * 1099511628211ull;
    }
    return hash;
}
