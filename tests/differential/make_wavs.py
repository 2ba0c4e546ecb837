#!/usr/bin/env python3
"""Writes the files for the WAV differential check (scripts/wav_differential.sh).

    make_wavs.py OUT_DIR [--seed N] [--flips N] [--extra FILE ...]

First valid files in every container dr_wav reads (RIFF, RIFX, RF64, W64, AIFF,
AIFC) and every encoding it decodes; then, on some of them, edits of every
header field and chunk size, extra, duplicate, missing and reordered chunks,
truncations around every chunk boundary, ADPCM block contents, the COMM
chunk's 80-bit sample rate, and N files with seeded random byte changes.
OUT_DIR/manifest.tsv names each file and what was done to it. The same seed
writes the same files."""
import argparse
import math
import os
import random
import shutil
import struct

LE, BE = "<", ">"

# ---------------------------------------------------------------- samples


def clamp(v, lo, hi):
    return max(lo, min(hi, v))


def signal(frames, channels, rng):
    """Interleaved samples in [-0.95, 0.95]: a tone per channel and some noise."""
    out = []
    for i in range(frames):
        for c in range(channels):
            v = 0.55 * math.sin(0.013 * (c + 1) * i + 0.3 * c) + rng.uniform(-0.2, 0.2)
            out.append(clamp(v, -0.95, 0.95))
    return out


def pcm_bytes(samples, bits, width, endian, unsigned8):
    """`bits` significant bits, left-justified in `width` bytes."""
    out = bytearray()
    order = "little" if endian == LE else "big"
    for s in samples:
        v = int(round(s * (2 ** (bits - 1) - 1))) << (8 * width - bits)
        if width == 1 and unsigned8:
            out.append((v + 128) & 0xFF)
        else:
            out += v.to_bytes(width, order, signed=True)
    return bytes(out)


def float_bytes(samples, width, endian):
    return struct.pack(endian + ("f" if width == 4 else "d") * len(samples), *samples)


def mulaw_byte(s):
    x = int(s * 32767)
    sign = 0x80 if x < 0 else 0
    x = min(abs(x), 32635) + 0x84
    exponent = max(0, x.bit_length() - 8)
    mantissa = (x >> (exponent + 3)) & 0x0F
    return ~(sign | (exponent << 4) | mantissa) & 0xFF


def alaw_byte(s):
    x = int(s * 32767) >> 3
    mask = 0xD5 if x >= 0 else 0x55
    x = x if x >= 0 else -x - 1
    seg = max(0, x.bit_length() - 5)
    if seg >= 8:
        return 0x7F ^ mask
    mantissa = (x >> 1) & 0x0F if seg < 2 else (x >> seg) & 0x0F
    return ((seg << 4) | mantissa) ^ mask


# IMA ADPCM as dr_wav decodes it: a block starts per channel with a sample and
# a step index; then, per channel in turn, 4 bytes of 8 nibbles, low first.
IMA_STEPS = [
    7, 8, 9, 10, 11, 12, 13, 14, 16, 17, 19, 21, 23, 25, 28, 31, 34, 37, 41, 45, 50, 55, 60, 66, 73, 80, 88, 97,
    107, 118, 130, 143, 157, 173, 190, 209, 230, 253, 279, 307, 337, 371, 408, 449, 494, 544, 598, 658, 724, 796,
    876, 963, 1060, 1166, 1282, 1411, 1552, 1707, 1878, 2066, 2272, 2499, 2749, 3024, 3327, 3660, 4026, 4428, 4871,
    5358, 5894, 6484, 7132, 7845, 8630, 9493, 10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623,
    27086, 29794, 32767]
IMA_INDEX_STEP = [-1, -1, -1, -1, 2, 4, 6, 8]


def ima_decode_nibble(state, nibble):
    predictor, index = state
    step = IMA_STEPS[index]
    diff = step >> 3
    if nibble & 1:
        diff += step >> 2
    if nibble & 2:
        diff += step >> 1
    if nibble & 4:
        diff += step
    if nibble & 8:
        diff = -diff
    return clamp(predictor + diff, -32768, 32767), clamp(index + IMA_INDEX_STEP[nibble & 7], 0, 88)


def ima_encode_sample(state, x):
    best = min(range(16), key=lambda n: abs(ima_decode_nibble(state, n)[0] - x))
    return best, ima_decode_nibble(state, best)


def ima_frames_per_block(block_align, channels):
    return 1 + 8 * ((block_align - 4 * channels) // (4 * channels))


def ima_block(ints, channels, start, count, index):
    """One block from frame `start` on, its last group padded with the last frame: (bytes, frames, index)."""
    frames = len(ints) // channels
    data = bytearray()
    states = []
    for c in range(channels):
        first = ints[start * channels + c]
        data += struct.pack("<hBB", first, index[c], 0)
        states.append((first, index[c]))
    groups = -(-(count - 1) // 8)
    for g in range(groups):
        for c in range(channels):
            nibbles = []
            for k in range(8):
                i = min(start + 1 + 8 * g + k, frames - 1)
                n, states[c] = ima_encode_sample(states[c], ints[i * channels + c])
                nibbles.append(n)
            data += bytes(nibbles[2 * j] | (nibbles[2 * j + 1] << 4) for j in range(4))
    return bytes(data), 1 + 8 * groups, [s[1] for s in states]


def encode_blocks(samples, channels, per_block, encode_block, carry):
    """Cuts the samples into blocks of `per_block` frames. encode_block(ints, channels, start, count, carry)
    returns the block's bytes, the frames it holds and what the next block starts from."""
    ints = [int(s * 32767) for s in samples]
    frames = len(ints) // channels
    data = bytearray()
    done = 0
    while done < frames:
        raw, count, carry = encode_block(ints, channels, done, min(per_block, frames - done), carry)
        data += raw
        done += count
    return bytes(data), done


# MS-ADPCM as dr_wav decodes it: a block header holds per channel a predictor
# index, a delta and two samples (the later one first); then nibbles, high first.
MS_ADAPT = [230, 230, 230, 230, 307, 409, 512, 614, 768, 614, 512, 409, 307, 230, 230, 230]
MS_COEF1 = [256, 512, 0, 192, 240, 460, 392]
MS_COEF2 = [0, -256, 0, 64, 0, -208, -232]


def ms_step(state, predictor, nibble):
    """state: (the later sample, the earlier one, delta), as it is after one more nibble."""
    later, earlier, delta = state
    signed = nibble - 16 if nibble & 8 else nibble
    sample = (later * MS_COEF1[predictor] + earlier * MS_COEF2[predictor]) >> 8
    sample = clamp(sample + signed * delta, -32768, 32767)
    return sample, later, max((MS_ADAPT[nibble] * delta) >> 8, 16)


def ms_encode_sample(state, predictor, x):
    best = min(range(16), key=lambda n: abs(ms_step(state, predictor, n)[0] - x))
    return best, ms_step(state, predictor, best)


def ms_frames_per_block(block_align, channels):
    return 2 + (block_align - 7 * channels) * 2 // channels


def ms_block(ints, channels, start, count, carry):
    """One block from frame `start` on; block b uses predictor b % 7, so every pair of coefficients is
    used. `carry` is (block number, delta per channel)."""
    block, delta = carry
    predictor = block % 7
    frames = len(ints) // channels
    first = [ints[start * channels + c] for c in range(channels)]
    second = [ints[min(start + 1, frames - 1) * channels + c] for c in range(channels)]
    data = bytearray([predictor] * channels)
    data += struct.pack("<" + "h" * channels * 3, *delta, *second, *first)
    states = [(second[c], first[c], delta[c]) for c in range(channels)]
    nibbles = []
    for i in range(start + 2, start + max(count, 2)):
        for c in range(channels):
            n, states[c] = ms_encode_sample(states[c], predictor, ints[i * channels + c])
            nibbles.append(n)
    if len(nibbles) % 2:
        nibbles.append(0)
    data += bytes((nibbles[j] << 4) | nibbles[j + 1] for j in range(0, len(nibbles), 2))
    return bytes(data), count, (block + 1, [s[2] for s in states])


# ---------------------------------------------------------------- encodings

# name: (WAVE format tag, bits per sample, bytes per sample, kind)
WAV_ENCODINGS = {
    "pcm8": (1, 8, 1, "pcm"), "pcm12": (1, 12, 2, "pcm"), "pcm16": (1, 16, 2, "pcm"), "pcm20": (1, 20, 3, "pcm"),
    "pcm24": (1, 24, 3, "pcm"), "pcm32": (1, 32, 4, "pcm"), "pcm40": (1, 40, 5, "pcm"), "pcm48": (1, 48, 6, "pcm"),
    "pcm64": (1, 64, 8, "pcm"), "float32": (3, 32, 4, "float"), "float64": (3, 64, 8, "float"),
    "alaw": (6, 8, 1, "alaw"), "mulaw": (7, 8, 1, "mulaw"), "ima": (0x11, 4, 0, "ima"), "msadpcm": (2, 4, 0, "ms"),
}
EXTENSIBLE = 0xFFFE
# a subformat GUID is the format tag and then these 14 bytes
GUID_TAIL = bytes([0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71])
MS_COEF_TABLE = b"".join(struct.pack("<hh", a, b) for a, b in zip(MS_COEF1, MS_COEF2))


def encode_samples(kind, samples, channels, bits, width, endian):
    """Returns (data, frames, block_align)."""
    frames = len(samples) // channels
    if kind == "pcm":
        return pcm_bytes(samples, bits, width, endian, unsigned8=True), frames, width * channels
    if kind == "float":
        return float_bytes(samples, width, endian), frames, width * channels
    if kind == "alaw":
        return bytes(alaw_byte(s) for s in samples), frames, channels
    if kind == "mulaw":
        return bytes(mulaw_byte(s) for s in samples), frames, channels
    if kind == "ima":
        block_align = 36 * channels
        per_block = ima_frames_per_block(block_align, channels)
        data, frames = encode_blocks(samples, channels, per_block, ima_block, [0] * channels)
        return data, frames, block_align
    block_align = 64 * channels
    per_block = ms_frames_per_block(block_align, channels)
    data, frames = encode_blocks(samples, channels, per_block, ms_block, (0, [16] * channels))
    return data, frames, block_align


def fmt_extension(kind, tag, bits, block_align, channels, extensible, endian):
    """The bytes after the 16 that every format chunk holds, cbSize first."""
    if extensible:
        mask = (1 << channels) - 1 if channels < 32 else 0
        return struct.pack(endian + "HHIH", 22, bits, mask, tag) + GUID_TAIL
    if kind == "ima":
        return struct.pack(endian + "HH", 2, ima_frames_per_block(block_align, channels))
    if kind == "ms":
        payload = struct.pack(endian + "HH", ms_frames_per_block(block_align, channels), 7) + MS_COEF_TABLE
        return struct.pack(endian + "H", len(payload)) + payload
    if kind == "float":
        return struct.pack(endian + "H", 0)
    return b""


# ---------------------------------------------------------------- containers

W64_TAIL = bytes([0xF3, 0xAC, 0xD3, 0x11, 0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A])
W64_RIFF = b"riff" + bytes([0x2E, 0x91, 0xCF, 0x11, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00])

# kind: (first four bytes, byte order, form type, file extension)
CONTAINERS = {
    "riff": (b"RIFF", LE, b"WAVE", "wav"), "rifx": (b"RIFX", BE, b"WAVE", "wav"),
    "rf64": (b"RF64", LE, b"WAVE", "wav"), "w64": (W64_RIFF, LE, b"wave" + W64_TAIL, "w64"),
    "aiff": (b"FORM", BE, b"AIFF", "aiff"), "aifc": (b"FORM", BE, b"AIFC", "aifc"),
}


class Chunk:
    def __init__(self, cid, body, size=None):
        self.id = cid  # four letters; W64 makes its GUID of them unless all 16 bytes are given
        self.body = bytes(body)
        self.size = size  # the size field as written; None for the body's own size


class Layout:
    """A file as chunks, so edits can change one field and keep the rest consistent."""

    def __init__(self, kind, chunks, info):
        self.kind = kind
        self.chunks = chunks
        self.form_size = None  # the outer size field; None for the true one
        self.info = info  # channels, frames, block_align, endian, encoding

    def copy(self):
        other = Layout(self.kind, [Chunk(c.id, c.body, c.size) for c in self.chunks], dict(self.info))
        other.form_size = self.form_size
        return other

    def index(self, cid):
        for i, c in enumerate(self.chunks):
            if c.id == cid:
                return i
        return -1

    def endian(self):
        return CONTAINERS[self.kind][1]

    def ext(self):
        return CONTAINERS[self.kind][3]


def chunk_bytes(kind, chunk):
    if kind == "w64":
        cid = chunk.id if len(chunk.id) == 16 else chunk.id + W64_TAIL
        size = len(chunk.body) + 24 if chunk.size is None else chunk.size
        return cid + struct.pack("<Q", size) + chunk.body + b"\0" * (-len(chunk.body) % 8)
    size = len(chunk.body) if chunk.size is None else chunk.size
    return chunk.id + struct.pack(CONTAINERS[kind][1] + "I", size) + chunk.body + b"\0" * (len(chunk.body) % 2)


def build(layout):
    """Returns the file's bytes and, per chunk, (header offset, body offset, end offset)."""
    magic, endian, form, _ = CONTAINERS[layout.kind]
    head = 40 if layout.kind == "w64" else 12
    body = bytearray()
    marks = []
    for c in layout.chunks:
        raw = chunk_bytes(layout.kind, c)
        start = head + len(body)
        marks.append((start, start + (24 if layout.kind == "w64" else 8), start + len(raw)))
        body += raw
    if layout.kind == "w64":
        size = head + len(body) if layout.form_size is None else layout.form_size
        return W64_RIFF + struct.pack("<Q", size) + form + bytes(body), marks
    if layout.form_size is not None:
        size = layout.form_size
    else:
        size = 0xFFFFFFFF if layout.kind == "rf64" else 4 + len(body)
    return magic + struct.pack(endian + "I", size) + form + bytes(body), marks


def wav_layout(kind, name, channels, rate, frames, rng):
    tag, bits, width, enc_kind = WAV_ENCODINGS[name.replace("ext-", "")]
    extensible = name.startswith("ext-")
    endian = CONTAINERS[kind][1]
    samples = signal(frames, channels, rng)
    data, frames, block_align = encode_samples(enc_kind, samples, channels, bits, width, endian)
    ext = fmt_extension(enc_kind, tag, bits, block_align, channels, extensible, endian)
    fmt = struct.pack(endian + "HHIIHH", EXTENSIBLE if extensible else tag, channels, rate, rate * block_align,
                      block_align, bits) + ext
    if kind == "w64":
        fmt += b"\0" * (-len(fmt) % 4)  # dr_wav pads a W64 chunk by size % 8: right only at 0 or 4 mod 8
    chunks = [Chunk(b"fmt ", fmt)]
    compressed = enc_kind in ("ima", "ms")
    if kind == "w64" and (compressed or enc_kind == "float"):
        chunks.append(Chunk(b"fact", struct.pack("<Q", frames)))
    elif kind in ("riff", "rifx") and (compressed or enc_kind == "float"):
        chunks.append(Chunk(b"fact", struct.pack(endian + "I", frames)))
    chunks.append(Chunk(b"data", data, 0xFFFFFFFF if kind == "rf64" else None))
    if kind == "rf64":
        chunks.insert(0, Chunk(b"ds64", struct.pack("<QQQI", 0, len(data), frames, 0)))
    info = dict(channels=channels, frames=frames, block_align=block_align, encoding=name, rate=rate)
    layout = Layout(kind, chunks, info)
    if kind == "rf64":
        riff_size = len(build(layout)[0]) - 8
        layout.chunks[0].body = struct.pack("<QQQI", riff_size, len(data), frames, 0)
    return layout


def extended(rate):
    """An integer sample rate as the 80-bit float of a COMM chunk."""
    if rate == 0:
        return b"\0" * 10
    e = rate.bit_length() - 1
    return struct.pack(">HQ", 16383 + e, rate << (63 - e))


def pascal(text):
    raw = bytes([len(text)]) + text
    return raw + b"\0" * (len(raw) % 2)


# AIFC compression type: (bits, byte order of the samples, sample kind)
AIFC_TYPES = {
    b"NONE": (None, BE, "pcm"), b"sowt": (None, LE, "pcm"), b"raw ": (None, BE, "raw"), b"fl32": (32, BE, "float"),
    b"FL32": (32, BE, "float"), b"fl64": (64, BE, "float"), b"FL64": (64, BE, "float"), b"alaw": (8, BE, "alaw"),
    b"ALAW": (8, BE, "alaw"), b"ulaw": (8, BE, "mulaw"), b"ULAW": (8, BE, "mulaw"), b"ima4": (4, BE, "ima4"),
}


def aiff_samples(kind, samples, bits, endian):
    width = (bits + 7) // 8
    if kind == "pcm":
        return pcm_bytes(samples, bits, width, endian, unsigned8=False)
    if kind == "raw":
        return pcm_bytes(samples, bits, width, endian, unsigned8=True)
    if kind == "float":
        return float_bytes(samples, width, endian)
    if kind == "alaw":
        return bytes(alaw_byte(s) for s in samples)
    if kind == "mulaw":
        return bytes(mulaw_byte(s) for s in samples)
    return bytes(34 * ((len(samples) + 63) // 64))  # ima4: 34-byte packets, which dr_wav refuses


def aiff_layout(kind, ctype, bits, channels, rate, frames, rng):
    """AIFF when ctype is None, else AIFC with that compression type."""
    fixed_bits, endian, sample_kind = AIFC_TYPES[ctype] if ctype else (None, BE, "pcm")
    bits = fixed_bits or bits
    samples = signal(frames, channels, rng)
    data = aiff_samples(sample_kind, samples, bits, endian)
    comm = struct.pack(">HIH", channels, frames, bits) + extended(rate)
    chunks = []
    if ctype:
        comm += ctype + pascal(b"not compressed")
        chunks.append(Chunk(b"FVER", struct.pack(">I", 0xA2805140)))
    chunks += [Chunk(b"COMM", comm), Chunk(b"SSND", struct.pack(">II", 0, 0) + data)]
    info = dict(channels=channels, frames=frames, bits=bits, encoding=(ctype or b"pcm").decode().strip(), rate=rate)
    return Layout(kind, chunks, info)


# ---------------------------------------------------------------- the valid files

RATES = [8000, 11025, 16000, 22050, 32000, 44100, 48000, 96000, 384000, 12345, 7, 1]
FRAMES = [1, 2, 5, 64, 300, 777, 1500, 130]
WAV_KINDS = ["riff", "rifx", "rf64", "w64"]
ADPCM_FRAMES = 397  # a few blocks and part of one


def pick_rate_frames(i, aiff=False):
    rate = RATES[i % len(RATES)]
    if aiff and rate == 1:
        rate = 2  # dr_wav reads an 80-bit 1.0 as 0 Hz
    frames = FRAMES[(i // 3) % len(FRAMES)]
    if rate < 100:
        frames = min(frames, 20)  # 16 kHz of 1 Hz audio grows 16000-fold
    return rate, frames


def bases(rng):
    """Every container with every encoding: (name, layout)."""
    out = []
    i = 0
    for kind in WAV_KINDS:
        for name in list(WAV_ENCODINGS) + ["ext-" + n for n in WAV_ENCODINGS]:
            compressed = WAV_ENCODINGS[name.replace("ext-", "")][3] in ("ima", "ms")
            for channels in ([1, 2] if compressed else [1, 2, 3, 6] if name in ("pcm16", "ext-pcm24") else [1, 2]):
                rate, frames = pick_rate_frames(i)
                if compressed:
                    frames = ADPCM_FRAMES
                out.append((f"{kind}-{name}-{channels}ch", wav_layout(kind, name, channels, rate, frames, rng)))
                i += 1
    for bits in [8, 12, 16, 20, 24, 32]:
        for channels in [1, 2, 3]:
            rate, frames = pick_rate_frames(i, aiff=True)
            out.append((f"aiff-pcm{bits}-{channels}ch", aiff_layout("aiff", None, bits, channels, rate, frames, rng)))
            i += 1
    for ctype in AIFC_TYPES:
        for bits in ([8, 16, 24, 32] if AIFC_TYPES[ctype][0] is None else [None]):
            for channels in [1, 2]:
                rate, frames = pick_rate_frames(i, aiff=True)
                label = ctype.decode().strip() + (str(bits) if bits else "")
                out.append((f"aifc-{label}-{channels}ch",
                            aiff_layout("aifc", ctype, bits or 8, channels, rate, frames, rng)))
                i += 1
    return out


def long_bases(rng):
    """Longer than the loader's 65536-sample reads, so it decodes them in pieces."""
    return [
        ("riff-pcm16-1ch-long", wav_layout("riff", "pcm16", 1, 16000, 70000, rng)),
        ("w64-float32-6ch-long", wav_layout("w64", "float32", 6, 48000, 12000, rng)),
        ("riff-msadpcm-2ch-long", wav_layout("riff", "msadpcm", 2, 22050, 40000, rng)),
        ("rf64-ima-1ch-long", wav_layout("rf64", "ima", 1, 8000, 70000, rng)),
        ("aifc-sowt16-2ch-long", aiff_layout("aifc", b"sowt", 16, 2, 44100, 34000, rng)),
    ]


# ---------------------------------------------------------------- edits

SIZES32 = [0, 1, 2, 3, 4, 7, 8, 12, 14, 15, 16, 17, 18, 19, 20, 22, 23, 24, 25, 26, 39, 40, 41,
           0x7FFFFFFE, 0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFEE, 0xFFFFFFF0, 0xFFFFFFF8, 0xFFFFFFFE, 0xFFFFFFFF]
SIZES64 = [0, 1, 8, 16, 23, 24, 25, 26, 32, 40, 41, 42, 48, 0x7FFFFFFF, 0x80000000, 0x80000018, 0xFFFFFFFF,
           0x100000000, 0x100000018, 0x100000050, 0x200000000, 1 << 40, 1 << 62, (1 << 63) - 1, 1 << 63,
           (1 << 64) - 24, (1 << 64) - 23, (1 << 64) - 16, (1 << 64) - 8, (1 << 64) - 1]
RELATIVE = [-8, -2, -1, 1, 2, 16]

# format chunk fields: (name, offset, struct code, values)
FMT_FIELDS = [
    ("tag", 0, "H", [0, 1, 2, 3, 6, 7, 0x11, 0x50, 0x55, 0x0100, 0x0300, EXTENSIBLE, 0xFFFF]),
    ("channels", 2, "H", [0, 1, 2, 3, 6, 8, 255, 256, 257, 0x7FFF, 0x8000, 0xFFFF]),
    ("rate", 4, "I", [0, 1, 7, 8000, 16000, 44100, 383999, 384000, 384001, 0x7FFFFFFF, 0xFFFFFFFF]),
    ("avgbytes", 8, "I", [0, 0xFFFFFFFF]),
    ("blockalign", 12, "H", [0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 13, 14, 15, 16, 36, 72, 255, 256, 1024, 0x7FFF, 0xFFFF]),
    ("bits", 14, "H", [0, 1, 4, 7, 8, 9, 12, 15, 16, 17, 20, 24, 31, 32, 33, 40, 48, 56, 63, 64, 65, 128, 0xFFFF]),
    ("cbsize", 16, "H", [0, 1, 2, 3, 4, 20, 21, 22, 23, 24, 30, 32, 34, 100, 0x7FFF, 0xFFFF]),
    ("validbits", 18, "H", [0, 8, 16, 24, 33, 0xFFFF]),
    ("channelmask", 20, "I", [0, 0xFFFFFFFF]),
    ("subformat", 24, "H", [0, 1, 2, 3, 6, 7, 0x11, 0x55, EXTENSIBLE, 0xFFFF]),
    ("guidtail", 26, "H", [0, 0xFFFF]),
    ("coefcount", 20, "H", [0, 1, 6, 7, 8, 0xFFFF]),
]

DS64_FIELDS = [("riffsize", 0, "Q"), ("datasize", 8, "Q"), ("samplecount", 16, "Q"), ("tablelength", 24, "I")]
BIG_COUNTS = [0, 1, 0x7FFFFFFF, 0xFFFFFFFF, 0x100000000, 1 << 62, (1 << 63) - 1, 1 << 63, (1 << 64) - 1]


def with_bytes(layout, cid, offset, raw):
    """A copy of `layout` with `raw` written into the body of chunk `cid` at `offset`; None when it does not
    fit (or `layout` is None, so edits chain)."""
    i = layout.index(cid) if layout else -1
    if i < 0 or offset + len(raw) > len(layout.chunks[i].body):
        return None
    edited = layout.copy()
    body = bytearray(edited.chunks[i].body)
    body[offset:offset + len(raw)] = raw
    edited.chunks[i].body = bytes(body)
    return edited


def with_field(layout, cid, offset, code, value):
    """with_bytes for one number in the chunk's byte order (ds64's is always little-endian)."""
    if not 0 <= value < 1 << (8 * struct.calcsize(code)):
        return None
    endian = LE if cid == b"ds64" else layout.endian()
    return with_bytes(layout, cid, offset, struct.pack(endian + code, value))


def size_values(layout, chunk):
    true = len(chunk.body) + (24 if layout.kind == "w64" else 0)
    base = SIZES64 if layout.kind == "w64" else SIZES32
    limit = 1 << (64 if layout.kind == "w64" else 32)
    values = base + [true + d for d in RELATIVE] + [true + (1 << 32)]
    return sorted({v for v in values if 0 <= v < limit and v != true})


def chunk_size_edits(layout):
    for i, c in enumerate(layout.chunks):
        for v in size_values(layout, c):
            edited = layout.copy()
            edited.chunks[i].size = v
            yield f"{chunk_label(c.id)}-size-{v:x}", edited


def form_size_edits(layout):
    values = SIZES64 if layout.kind == "w64" else [0, 1, 17, 18, 35, 36, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE,
                                                   0xFFFFFFFF]
    for v in values:
        edited = layout.copy()
        edited.form_size = v
        yield f"form-size-{v:x}", edited


EXTENSIBLE_FIELDS = ("validbits", "channelmask", "subformat", "guidtail")


def fmt_field_edits(layout):
    extensible = layout.info["encoding"].startswith("ext-")
    for name, offset, code, values in FMT_FIELDS:
        if name in EXTENSIBLE_FIELDS and not extensible or name == "coefcount" and layout.info["encoding"] != "msadpcm":
            continue
        for v in values:
            yield f"fmt-{name}-{v:x}", with_field(layout, b"fmt ", offset, code, v)


def adpcm_align_edits(layout):
    """Block sizes around a block header's own length."""
    channels = layout.info["channels"]
    header = 7 * channels if layout.info["encoding"].endswith("msadpcm") else 4 * channels
    for v in sorted({header - 1, header, header + 1, header + 2, header + 4, header + 8}):
        yield f"fmt-blockalign-{v}-near-header", with_field(layout, b"fmt ", 12, "H", v)


def fact_edits(layout):
    if layout.index(b"fact") < 0:
        return
    frames = layout.info["frames"]
    code = "Q" if layout.kind == "w64" else "I"
    for v in sorted({0, 1, frames - 1, frames + 1, frames + 2, 2 * frames, 0x7FFFFFFF, 0xFFFFFFFF} | set(BIG_COUNTS)):
        yield f"fact-count-{v:x}", with_field(layout, b"fact", 0, code, v)


def ds64_edits(layout):
    if layout.index(b"ds64") < 0:
        return
    frames = layout.info["frames"]
    data = len(layout.chunks[layout.index(b"data")].body)
    near = {"datasize": [data - 1, data + 1, data - 24, 0, 1, data + (1 << 32)],
            "samplecount": [frames - 1, frames + 1, frames + 2, 2 * frames],
            "riffsize": [], "tablelength": [1, 2]}
    for name, offset, code in DS64_FIELDS:
        for v in sorted(set(BIG_COUNTS + near[name])):
            yield f"ds64-{name}-{v:x}", with_field(layout, b"ds64", offset, code, v)


def short_fmt_edits(layout):
    """Format chunks shorter than what dr_wav reads of them: it seeks back and reads on."""
    i = layout.index(b"fmt ")
    endian = layout.endian()
    body = layout.chunks[i].body
    cases = [("14", body[:14]), ("16", body[:16]), ("17", body[:16] + b"\0"), ("18-cb0", body[:16] + b"\0\0")]
    for cb in [1, 2, 4, 22, 30]:
        cases.append((f"18-cb{cb}", body[:16] + struct.pack(endian + "H", cb)))
        cases.append((f"19-cb{cb}", body[:16] + struct.pack(endian + "H", cb) + b"\0"))
    if len(body) > 20:
        cases.append(("20-cb-kept", body[:20]))
        cases.append(("cb-past-chunk", body[:16] + struct.pack(endian + "H", len(body) - 18 + 6) + body[18:]))
    for label, new in cases:
        edited = layout.copy()
        edited.chunks[i].body = new
        yield f"fmt-short-{label}", edited


EXTRA_CHUNKS = [
    (b"JUNK", b"\0" * 28), (b"junk", b"\1" * 7), (b"LIST", b"INFOISFT\x05\0\0\0zvdx\0\0"), (b"zero", b""),
    (b"odd ", b"\x42" * 3), (b"DATA", b"\0" * 8), (b"fmt\0", b"\0" * 16), (b"bext", b"\0" * 602),
]
AIFF_EXTRA_CHUNKS = [
    (b"NAME", b"zvdx"), (b"ANNO", b"odd"), (b"MARK", b"\0\0"), (b"APPL", b"zvdxdata"), (b"zero", b""),
    (b"ID3 ", b"ID3\x04\0\0\0\0\0\0"), (b"comm", b"\0" * 18), (b"SSND", b""),
]


def chunk_label(cid):
    text = cid[:4].decode("latin-1").strip()
    return text if text.isalnum() else "x" + cid[:4].hex()


def structure_edits(layout):
    """Extra, duplicate, missing and reordered chunks."""
    aiff = layout.kind in ("aiff", "aifc")
    first = 1 if layout.kind == "rf64" else 0  # ds64 stays first
    n = len(layout.chunks)
    for cid, body in AIFF_EXTRA_CHUNKS if aiff else EXTRA_CHUNKS:
        for pos in range(first, n + 1):
            edited = layout.copy()
            edited.chunks.insert(pos, Chunk(cid, body))
            yield f"extra-{chunk_label(cid)}-at-{pos}", edited
    for i in range(n):
        name = chunk_label(layout.chunks[i].id)
        for pos in (i + 1, n):
            edited = layout.copy()
            edited.chunks.insert(pos, Chunk(layout.chunks[i].id, layout.chunks[i].body, layout.chunks[i].size))
            yield f"dup-{name}-at-{pos}", edited
        edited = layout.copy()
        del edited.chunks[i]
        yield f"no-{name}", edited
    for i in range(n - 1):
        edited = layout.copy()
        edited.chunks[i], edited.chunks[i + 1] = edited.chunks[i + 1], edited.chunks[i]
        yield f"swap-{i}-{i + 1}", edited
    edited = layout.copy()
    edited.chunks.reverse()
    yield "reversed", edited
    yield from second_format_edits(layout)


def second_format_edits(layout):
    """A second format chunk that says something else, before and after the samples."""
    aiff = layout.kind in ("aiff", "aifc")
    cid = b"COMM" if aiff else b"fmt "
    i = layout.index(cid)
    changes = [("channels", 0, "H", 3), ("bits", 6, "H", 8)] if aiff else [("channels", 2, "H", 3), ("tag", 0, "H", 3)]
    for label, offset, code, v in changes:
        other = with_field(layout, cid, offset, code, v)
        if other is None:
            continue
        for pos in (i + 1, len(layout.chunks)):
            edited = layout.copy()
            edited.chunks.insert(pos, other.chunks[i])
            yield f"second-{chunk_label(cid)}-{label}-at-{pos}", edited


def data_contents_edits(layout):
    """Sample contents that are legal but extreme."""
    if layout.info["encoding"] in ("float32", "ext-float32", "float64", "ext-float64", "fl32", "FL32", "fl64"):
        width = 8 if "64" in layout.info["encoding"] else 4
        endian = BE if layout.kind in ("rifx", "aiff", "aifc") else LE
        code = endian + ("d" if width == 8 else "f")
        values = [("nan", float("nan")), ("inf", float("inf")), ("big", 3.0e38), ("tiny", 1e-45), ("ten", 10.0)]
        if width == 8:
            values += [("huge", 1e300), ("subnormal", 5e-324)]
        for label, v in values:
            i = layout.index(b"data") if layout.index(b"data") >= 0 else layout.index(b"SSND")
            body = bytearray(layout.chunks[i].body)
            skip = 8 if layout.chunks[i].id == b"SSND" else 0
            for k in range(skip, min(len(body), skip + 8 * width), width * 2):
                body[k:k + width] = struct.pack(code, v if k % (4 * width) == 0 else -v)
            edited = layout.copy()
            edited.chunks[i].body = bytes(body)
            yield f"samples-{label}", edited


# COMM chunk fields: (name, offset, struct code, values)
COMM_FIELDS = [
    ("channels", 0, "H", [0, 1, 2, 3, 255, 256, 257, 0x7FFF, 0x8000, 0xFFFF]),
    ("frames", 2, "I", [0, 1, 2, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF]),
    ("bits", 6, "H", [0, 1, 2, 3, 4, 7, 8, 9, 12, 15, 16, 17, 24, 25, 31, 32, 33, 48, 56, 63, 64, 65, 0x7FFF, 0xFFFF]),
]
# dr_wav multiplies these two as ints: past 2^31 - 1 that overflows
COMM_OVERFLOW_PAIRS = [(0x7FFF, 0xFFFF), (0x8000, 0xFFFF), (0x8001, 0xFFFF), (0xFFFF, 0x8000), (0xFFFF, 0x8001),
                       (0xFFFF, 0xFFFF), (0x8000, 0x8000), (0x0101, 0xFFFF)]
AIFC_TYPE_EDITS = [b"NONE", b"none", b"sowt", b"raw ", b"fl32", b"fl64", b"FL32", b"FL64", b"alaw", b"ALAW",
                   b"ulaw", b"ULAW", b"ima4", b"MAC3", b"GSM ", b"\0\0\0\0"]


def comm_edits(layout):
    frames = layout.info["frames"]
    for name, offset, code, values in COMM_FIELDS:
        extra = [frames - 1, frames + 1, 2 * frames] if name == "frames" else []
        for v in sorted(set(values + extra)):
            yield f"comm-{name}-{v:x}", with_field(layout, b"COMM", offset, code, v)
    for channels, bits in COMM_OVERFLOW_PAIRS:
        edited = with_field(layout, b"COMM", 0, "H", channels)
        yield f"comm-channels-{channels:x}-bits-{bits:x}", with_field(edited, b"COMM", 6, "H", bits)
    for rate in [0, 1, 7, 8000, 44100, 383999, 384000, 384001, 1 << 31, (1 << 32) - 1, 1 << 32]:
        yield f"comm-rate-{rate}", with_bytes(layout, b"COMM", 8, extended(rate))
    if layout.kind == "aifc":
        for ctype in AIFC_TYPE_EDITS:
            yield f"comm-type-{ctype.hex()}", with_bytes(layout, b"COMM", 18, ctype)
        for label, tail in [("no-name", b""), ("name-odd", b"\x03abc"), ("name-long", pascal(b"x" * 200))]:
            edited = layout.copy()
            i = edited.index(b"COMM")
            edited.chunks[i].body = edited.chunks[i].body[:22] + tail
            yield f"comm-{label}", edited
    for length in [17, 19, 23, 24, 25, 30]:
        edited = layout.copy()
        i = edited.index(b"COMM")
        body = edited.chunks[i].body
        edited.chunks[i].body = body[:length] + b"\0" * max(0, length - len(body))
        yield f"comm-body-{length}", edited


def ssnd_edits(layout):
    for name, offset, values in [("offset", 0, [1, 2, 7, 8, 100, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF]),
                                 ("blocksize", 4, [1, 8, 0xFFFFFFFF])]:
        for v in values:
            yield f"ssnd-{name}-{v:x}", with_field(layout, b"SSND", offset, "I", v)


def edits(layout, heavy):
    """What is done to one valid file: the structure of the chunks too when `heavy`."""
    yield from chunk_size_edits(layout)
    if layout.kind in ("aiff", "aifc"):
        yield from comm_edits(layout)
        yield from ssnd_edits(layout)
    else:
        yield from fmt_field_edits(layout)
        yield from fact_edits(layout)
        yield from ds64_edits(layout)
        yield from short_fmt_edits(layout)
    yield from data_contents_edits(layout)
    if heavy:
        yield from form_size_edits(layout)
        yield from structure_edits(layout)
    if layout.info["encoding"].endswith(("ima", "msadpcm")):
        yield from adpcm_align_edits(layout)


# ---------------------------------------------------------------- the 80-bit sample rate

EXPONENTS = [0, 1, 0x3FFE, 0x3FFF, 0x4000, 0x3FFF + 12, 0x3FFF + 13, 0x3FFF + 31, 0x3FFF + 32, 0x3FFF + 33,
             0x3FFF + 62, 0x3FFF + 63, 0x3FFF + 64, 0x3FFF + 1000, 0x7FFE, 0x7FFF]
SIGNIFICANDS = [0, 1, 1 << 62, 1 << 63, (1 << 63) + 1, (1 << 64) - 1, 0xFA00000000000000, 0xBB80000000000000]


def rate_edits(layout):
    """Every sign, special exponent and significand pattern of the COMM chunk's rate."""
    for sign in (0, 1):
        for exponent in EXPONENTS:
            for significand in SIGNIFICANDS:
                raw = struct.pack(">HQ", (sign << 15) | exponent, significand)
                yield f"rate-s{sign}-e{exponent:04x}-m{significand:016x}", with_bytes(layout, b"COMM", 8, raw)


# ---------------------------------------------------------------- ADPCM blocks


def block_edit(layout, block, offset, raw, data_size=None):
    """with_bytes at `offset` in one block of the data chunk; `data_size` sets that chunk's size field."""
    edited = layout and with_bytes(layout, b"data", block * layout.info["block_align"] + offset, raw)
    if edited and data_size is not None and layout.kind != "rf64":
        edited.chunks[edited.index(b"data")].size = data_size + (24 if layout.kind == "w64" else 0)
    return edited


def with_count(layout, frames):
    """A copy with the frame count that dr_wav reads from 'fact' (W64) or 'ds64' (RF64); None elsewhere."""
    if layout.kind == "w64":
        return with_field(layout, b"fact", 0, "Q", frames)
    if layout.kind == "rf64":
        return with_field(layout, b"ds64", 16, "Q", frames)
    return None


# block header fields: (name, where channel c's copy is as (a, b, k): a * channels + b * c + k,
# struct code, values)
MS_HEADER_FIELDS = [("predictor", (0, 1, 0), "B", [3, 6, 7, 8, 9, 100, 255]),
                    ("delta", (1, 2, 0), "H", [0, 1, 15, 16, 0x4000, 0x7FFF, 0x8000, 0xFFFF]),
                    ("sample", (3, 2, 0), "H", [0x7FFF, 0x8000])]
IMA_HEADER_FIELDS = [("step", (0, 4, 2), "B", [0, 88, 89, 90, 127, 255]), ("sample", (0, 4, 0), "H", [0x7FFF, 0x8000])]


def block_header_edits(layout, tag, per_block, fields):
    """Each field of the block header, for each channel, in the first, second and last block."""
    channels = layout.info["channels"]
    last = -(-layout.info["frames"] // per_block) - 1
    for block in sorted({0, 1, last}):
        for c in range(channels):
            for name, (a, b, k), code, values in fields:
                offset = a * channels + b * c + k
                for v in values:
                    raw = struct.pack("<" + code, v)
                    yield f"{tag}-block{block}-ch{c}-{name}-{v:x}", block_edit(layout, block, offset, raw)


def ms_block_edits(layout):
    channels = layout.info["channels"]
    per_block = ms_frames_per_block(layout.info["block_align"], channels)
    yield from block_header_edits(layout, "ms", per_block, MS_HEADER_FIELDS)
    header = 7 * channels
    delta_at = channels
    for start_delta in [16, 0x7FFF]:
        for pattern in [b"\x88", b"\x77", b"\x80", b"\x08"]:
            for n in [1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 32]:
                edited = block_edit(layout, 0, delta_at, struct.pack("<h", start_delta) * channels)
                edited = block_edit(edited, 0, header, pattern * n)
                yield f"ms-delta-{start_delta:x}-run-{pattern.hex()}x{n}", edited
    yield from ms_fault_limit_edits(layout)


def ms_fault_limits(layout):
    """Block 1 made to fault (a predictor past the tables, or a delta that overflows): (label, file)."""
    channels = layout.info["channels"]
    bad_predictor = block_edit(layout, 1, 0, bytes([9] * channels))
    overflow = block_edit(layout, 1, channels, struct.pack("<h", 0x7FFF) * channels)
    overflow = block_edit(overflow, 1, 7 * channels, b"\x88" * 8)
    return [("predictor", bad_predictor), ("overflow", overflow)]


def ms_fault_limit_edits(layout):
    """dr_wav decodes only the frames its count says: the fault in block 1 lies before, at or after the last."""
    channels = layout.info["channels"]
    align = layout.info["block_align"]
    per_block = ms_frames_per_block(align, channels)
    for label, edited in ms_fault_limits(layout):
        if edited is None:
            continue
        for extra in range(-1, 13):
            frames = per_block + 2 + extra
            yield f"ms-{label}-block1-count-{frames}", with_count(edited, frames)
        if layout.kind in ("riff", "rifx"):  # their frame count comes from the data chunk's size
            for nibble_bytes in range(0, 9):
                size = align + 7 * channels + nibble_bytes
                yield f"ms-{label}-block1-data-{size}", block_edit(edited, 0, 0, b"", data_size=size)


def ima_block_edits(layout):
    channels = layout.info["channels"]
    align = layout.info["block_align"]
    yield from block_header_edits(layout, "ima", ima_frames_per_block(align, channels), IMA_HEADER_FIELDS)
    for pattern in [b"\x77", b"\xff", b"\x88", b"\x00"]:
        edited = block_edit(layout, 0, 4 * channels, pattern * (align - 4 * channels))
        yield f"ima-block0-nibbles-{pattern.hex()}", block_edit(edited, 0, 2, bytes([88]))
    # a block with a bad step index: dr_wav skips it and reads on past the data chunk
    for trailing in [0, align, 2 * align]:
        edited = block_edit(layout, 1, 2, bytes([100]))
        if edited is None:
            continue
        data = edited.chunks[edited.index(b"data")].body
        # the chunk's size stays that of the data; the bytes after it are a copy of its first blocks
        edited = block_edit(edited, 0, 0, b"", data_size=len(data))
        edited.chunks[edited.index(b"data")].body = data + data[:trailing]
        yield f"ima-bad-block1-trailing-{trailing}", edited


# bad blocks per channel count: dr_wav alone reads all frames in one call, in steps of 2048 samples,
# the loader in calls of 65536 samples; after a skipped block their steps no longer line up
IMA_BAD_BLOCKS = {
    1: [[5], [2048], [5, 2054], [65536], [65537], [5, 65537], [5, 65536], [65537, 65538]],
    2: [[5], [32768], [32769], [5, 32769], [5, 32768]],
}


def ima_piece_files(rng):
    """IMA with blocks of just a header (a frame each) and bad step indices at chosen blocks. dr_wav
    skips such a block and reads on past the data chunk, unless the block is the first that a call
    of its reader meets: then the call ends short."""
    for channels, bad_sets in IMA_BAD_BLOCKS.items():
        frames = 65536 // channels + 4
        align = 4 * channels
        for bad in bad_sets:
            blocks = bytearray()
            for b in range(frames + len(bad) + 2):
                for _ in range(channels):
                    blocks += struct.pack("<hBB", rng.randint(-3000, 3000), 100 if b in bad else 10, 0)
            fmt = struct.pack("<HHIIHHHH", 0x11, channels, 16000, 16000 * align, align, 4, 2, 1)
            layout = Layout("riff", [Chunk(b"fmt ", fmt), Chunk(b"data", bytes(blocks[:align * frames]))],
                            dict(channels=channels, frames=frames, block_align=align, encoding="ima", rate=16000))
            raw, _ = build(layout)
            name = f"riff-ima-{channels}ch-align{align}-bad-" + "-".join(map(str, bad))
            yield name, raw + bytes(blocks[align * frames:]), "wav"


# ---------------------------------------------------------------- truncations and flips


def truncation_points(raw, marks):
    points = {1, 4, 8, 11, 12, 16, 24, 39, 40, len(raw) - 2, len(raw) - 1}
    for header, body, end in marks:
        points.update(header + d for d in (-2, -1, 0, 1, 2, 4, 8, 16, 20))
        points.update(body + d for d in (-1, 1, 2, 8, 16, 18, 20, 22, 24))
        points.update(end + d for d in (-2, -1, 1))
    return sorted(p for p in points if 0 < p < len(raw))


INTERESTING32 = [0, 1, 0x7F, 0x80, 0xFF, 0xFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFF0, 0xFFFFFFFF]


def flip(raw, rng):
    """One to four random changes, most of them in the first 128 bytes."""
    data = bytearray(raw)
    changes = []
    for _ in range(rng.randint(1, 4)):
        pos = rng.randrange(min(len(data), 128)) if rng.random() < 0.7 else rng.randrange(len(data))
        how = rng.randrange(4)
        if how == 0:
            data[pos] = rng.randrange(256)
        elif how == 1:
            data[pos] ^= 1 << rng.randrange(8)
        elif how == 2:
            data[pos] = rng.choice([0, 0x7F, 0x80, 0xFF])
        else:
            value = struct.pack(rng.choice("<>") + "I", rng.choice(INTERESTING32))
            data[pos:pos + 4] = value[:len(data) - pos]
        changes.append(f"{pos}:{how}")
    return bytes(data), ",".join(changes)


# ---------------------------------------------------------------- output


class Writer:
    def __init__(self, root):
        self.root = root
        self.rows = []
        self.seen = set()

    def write(self, folder, name, raw, note):
        safe = "".join(ch if ch.isalnum() or ch in "-_." else "_" for ch in name)
        path = os.path.join(folder, safe)
        if path in self.seen:
            return
        self.seen.add(path)
        os.makedirs(os.path.join(self.root, folder), exist_ok=True)
        with open(os.path.join(self.root, path), "wb") as f:
            f.write(raw)
        self.rows.append(f"{path}\t{note}")

    def layout(self, folder, base_name, label, layout):
        if layout is None:
            return
        raw, _ = build(layout)
        self.write(folder, f"{base_name}.{label}.{layout.ext()}", raw, f"{base_name}: {label}")

    def finish(self):
        with open(os.path.join(self.root, "manifest.tsv"), "w") as f:
            f.write("\n".join(self.rows) + "\n")
        return len(self.rows)


HEAVY = {"riff-pcm16-1ch", "riff-msadpcm-2ch", "riff-ima-1ch", "riff-ext-float32-2ch", "rifx-pcm16-2ch",
         "rifx-msadpcm-1ch", "rf64-pcm16-1ch", "rf64-msadpcm-1ch", "rf64-ima-2ch", "w64-pcm16-1ch",
         "w64-ima-1ch", "w64-msadpcm-2ch", "w64-ext-float32-2ch", "aiff-pcm16-1ch", "aifc-sowt16-2ch",
         "aifc-fl32-1ch", "aifc-ulaw-1ch"}
LIGHT = {"riff-pcm8-2ch", "riff-pcm16-6ch", "riff-alaw-1ch", "riff-mulaw-2ch", "riff-float64-1ch",
         "riff-ext-pcm24-3ch", "riff-ext-msadpcm-1ch", "riff-ext-ima-2ch", "riff-pcm12-1ch", "riff-pcm48-2ch",
         "rifx-float32-1ch", "rifx-ima-2ch", "rifx-ext-pcm16-1ch", "rf64-float32-2ch", "rf64-ext-pcm16-2ch",
         "w64-pcm24-2ch", "w64-alaw-2ch", "aiff-pcm8-2ch", "aiff-pcm24-3ch", "aifc-NONE16-1ch", "aifc-raw8-1ch",
         "aifc-alaw-1ch", "aifc-fl64-2ch"}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("out")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--flips", type=int, default=3000, help="files with random byte changes")
    ap.add_argument("--extra", nargs="*", default=[], help="files to include as they are")
    args = ap.parse_args()
    rng = random.Random(args.seed)
    if os.path.isdir(args.out):
        shutil.rmtree(args.out)
    out = Writer(args.out)

    all_bases = bases(rng) + long_bases(rng)
    by_name = dict(all_bases)
    for name, layout in all_bases:
        out.layout("base", name, "valid", layout)

    for name in sorted(HEAVY | LIGHT):
        layout = by_name[name]
        for label, edited in edits(layout, name in HEAVY):
            out.layout("edit", name, label, edited)
        raw, marks = build(layout)
        for p in truncation_points(raw, marks):
            out.write("trunc", f"{name}.cut-{p}.{layout.ext()}", raw[:p], f"{name}: first {p} bytes")

    for name in ["aiff-pcm16-1ch", "aifc-alaw-1ch"]:
        for label, edited in rate_edits(by_name[name]):
            out.layout("rate", name, label, edited)

    for name, layout in all_bases:
        if name.endswith("long"):
            continue
        if layout.info["encoding"] == "msadpcm":
            for label, edited in ms_block_edits(layout):
                out.layout("adpcm", name, label, edited)
        if layout.info["encoding"] == "ima":
            for label, edited in ima_block_edits(layout):
                out.layout("adpcm", name, label, edited)
    for name, raw, ext in ima_piece_files(rng):
        out.write("adpcm", f"{name}.{ext}", raw, name)

    small = [(n, build(l)[0], l.ext()) for n, l in all_bases if not n.endswith("long")]
    for k in range(args.flips):
        name, raw, ext = small[rng.randrange(len(small))]
        mutated, changes = flip(raw, rng)
        out.write("flip", f"{name}.flip{k}.{ext}", mutated, f"{name}: random changes at {changes}")

    for path in args.extra:
        folder = os.path.basename(os.path.dirname(os.path.abspath(path)))
        with open(path, "rb") as f:
            out.write("known", f"{folder}-{os.path.basename(path)}", f.read(), f"as given: {path}")

    print(f"make_wavs: {out.finish()} files in {args.out}")


if __name__ == "__main__":
    main()
