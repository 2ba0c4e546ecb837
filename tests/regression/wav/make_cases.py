#!/usr/bin/env python3
"""Writes the WAV files that wav.tsv replays: headers and blocks that once made
the loader crash, read out of bounds, hang or ask for more memory than a machine has.
Run from this folder; the files are committed, this only documents them.
The fuzzer's finds (aiff-sample-bits.aiff, fmt-chunk-size.wav, w64-guid-chunk.w64,
w64-chunk-size-zero.w64) and the files found by comparing the loader with bare dr_wav
(*-rate-extended-2e63.*, *-fmt-size-*, *-data-size-*, *-datasize-*) are kept as found."""
import struct


def chunks(fmt_tag, channels, rate, block_align, bits, data, extra=b""):
    fmt = struct.pack("<HHIIHH", fmt_tag, channels, rate, rate * block_align, block_align, bits)
    if extra:
        fmt += struct.pack("<H", len(extra)) + extra
    return b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data


def riff(fmt_tag, channels, rate, block_align, bits, data, extra=b"", before=b""):
    body = b"WAVE" + before + chunks(fmt_tag, channels, rate, block_align, bits, data, extra)
    return b"RIFF" + struct.pack("<I", len(body)) + body


def ms_adpcm(channels, blocks, samples_per_block):
    # the standard seven coefficient pairs follow the samples-per-block count
    coeffs = [(256, 0), (512, -256), (0, 0), (192, 64), (240, 0), (460, -208), (392, -232)]
    extra = struct.pack("<HH", samples_per_block, len(coeffs))
    extra += b"".join(struct.pack("<hh", a, b) for a, b in coeffs)
    data = b"".join(blocks)
    return riff(2, channels, 8000, len(blocks[0]), 4, data, extra)


def ms_block(predictor, delta, nibble_bytes):
    return struct.pack("<Bhhh", predictor, delta, 0, 0) + nibble_bytes


def write(name, data):
    with open(name, "wb") as f:
        f.write(data)


# 1 Hz for 38.9 hours: 2.24 billion samples at 16 kHz.
write("one-hz-long.wav", riff(1, 1, 1, 1, 8, b"\x80" * 140000))
# A predictor index past the decoder's seven-entry tables, in the second block.
write("ms-adpcm-predictor.wav", ms_adpcm(1, [ms_block(0, 16, b"\x00" * 25), ms_block(9, 16, b"\x00" * 25)], 52))
# Nibbles 8 triple the step size each time until it overflows 32 bits.
write("ms-adpcm-delta.wav", ms_adpcm(1, [ms_block(0, 32767, b"\x88" * 25)], 52))
# Float samples holding a NaN and an infinity.
write("not-finite.wav", riff(3, 1, 16000, 4, 32, struct.pack("<4f", 0.5, float("nan"), float("inf"), 0.0)))
# Sizes that the decoder underflows to nearly 2^64 and then seeks towards in
# 2 GB steps: a 'fact' chunk of 0 bytes (it reads 4 of them first) and an RF64
# 'ds64' chunk of 0 bytes (it reads 24). Where a stream can seek that far
# (tmpfs), that took hours.
write("fact-size-zero.wav", riff(1, 1, 16000, 2, 16, b"\0" * 8, before=b"fact" + struct.pack("<I", 0)))
write("ds64-size-zero.wav", b"RF64" + struct.pack("<I", 0xFFFFFFFF) + b"WAVE" + b"ds64" + struct.pack("<I", 0)
      + chunks(1, 1, 16000, 2, 16, b"\0" * 8))
