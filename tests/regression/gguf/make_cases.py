#!/usr/bin/env python3
"""Writes the small hostile model files of gguf.tsv, byte by byte, next to itself."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
U8, U32, I32, F32, BOOL, STR, ARR, U64 = 0, 4, 5, 6, 7, 8, 9, 10
F32_TENSOR = 0


def text(s):
    b = s.encode()
    return struct.pack("<Q", len(b)) + b


def kv(key, kind, value):
    packed = {U8: "<B", U32: "<I", I32: "<i", F32: "<f", BOOL: "<B", U64: "<Q"}
    body = text(value) if kind == STR else struct.pack(packed[kind], value)
    return text(key) + struct.pack("<i", kind) + body


def kv_array(key, element, values):
    return text(key) + struct.pack("<iiQ", ARR, element, len(values)) + b"".join(struct.pack("<I", v) for v in values)


def tensor(name, ne, offset):
    return text(name) + struct.pack("<I", len(ne)) + b"".join(struct.pack("<q", d) for d in ne) + struct.pack(
        "<iQ", F32_TENSOR, offset)


def model(kvs, tensors, data=b""):
    head = b"GGUF" + struct.pack("<Iqq", 3, len(tensors), len(kvs)) + b"".join(kvs) + b"".join(tensors)
    return head + b"\0" * (-len(head) % 32) + data + b"\0" * (-len(data) % 32)


def four_floats():
    return struct.pack("<4f", 1, 2, 3, 4)


def cases():
    w = [tensor("w", [4], 0)]
    yield "zero-dim", model([], [tensor("w", [1, 0], 0)])
    yield "empty-key", model([kv("", U32, 1)], w, four_floats())
    for name, kind, value in [("i32", I32, 32), ("u64", U64, 32), ("f32", F32, 32.0), ("bool", BOOL, 1),
                              ("str", STR, "32")]:
        yield "alignment-" + name, model([kv("general.alignment", kind, value)], w, four_floats())
    # ggml takes keys up to their first NUL byte
    yield "nul-key", model([kv("\0a", U32, 1)], w, four_floats())
    yield "alignment-before-nul", model([kv("general.alignment\0x", I32, 32)], w, four_floats())
    yield "alignment-u32-array", model([kv_array("general.alignment", U32, [32])], w, four_floats())
    # a 16-byte data section that claims 2^36 floats (256 GiB)
    yield "past-end", model([], [tensor("w", [1 << 36], 0)], four_floats())
    # sound tensors, then one whose 2^36 floats the file lacks
    yield "last-past-end", model([kv("general.architecture", STR, "zelvane")],
                                 [tensor("a", [4], 0), tensor("b", [4], 32), tensor("c", [1 << 36], 64)],
                                 four_floats() + b"\0" * 16 + four_floats() + b"\0" * 16 + four_floats())
    # an allowlisted matrix of 4 TiB, for quantize
    yield "four-tib", model([], [tensor("token_embd.weight", [65536, 1 << 24], 0)], four_floats())
    # files whose tensors hold no bytes at all, so ggml gives their weights no buffer:
    # a filter bank of zero bands, and a matrix of no elements for quantize
    yield "mel-filters-zero", model([kv("zvr.feat.feature_size", I32, 0)], [tensor("mel_filters", [0, 201], 0)])
    yield "quantize-zero-f32", model([], [tensor("w", [0, 64], 0)])


for name, data in cases():
    with open(os.path.join(HERE, name + ".gguf"), "wb") as f:
        f.write(data)
