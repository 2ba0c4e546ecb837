/* dr_wav alone, the reference side of the WAV differential check.
     drwav_bare FILE [DUMP]
   Decodes FILE with drwav_open_file_and_read_pcm_frames_f32 and prints
   "OK <channels> <rate> <frames> <hash>" or "FAIL". With DUMP, an OK result's
   interleaved floats are written there too, for wav_load --expect. */
#include <stdio.h>

#define DR_WAV_IMPLEMENTATION
#include "dr_wav.h"
#include "float_hash.h"

static int write_floats(const char* path, const float* samples, size_t count) {
    FILE* f = fopen(path, "wb");
    if (!f) return 0;
    const size_t written = fwrite(samples, sizeof(float), count, f);
    return fclose(f) == 0 && written == count;
}

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: drwav_bare FILE [DUMP]\n");
        return 2;
    }
    unsigned channels = 0;
    unsigned rate = 0;
    drwav_uint64 frames = 0;
    float* samples = drwav_open_file_and_read_pcm_frames_f32(argv[1], &channels, &rate, &frames, NULL);
    if (!samples) {
        printf("FAIL\n");
        return 0;
    }
    const size_t count = (size_t)(frames * channels);
    if (argc == 3 && !write_floats(argv[2], samples, count)) {
        fprintf(stderr, "drwav_bare: cannot write %s\n", argv[2]);
        return 2;
    }
    printf("OK %u %u %llu %016llx\n", channels, rate, (unsigned long long)frames,
           (unsigned long long)float_bytes_hash(samples, count));
    drwav_free(samples, NULL);
    return 0;
}
