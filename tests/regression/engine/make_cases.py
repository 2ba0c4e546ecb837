#!/usr/bin/env python3
"""Writes the engine's regression models from tiny.gguf, each with one setting
or one tensor type changed, or every tensor emptied. tiny.gguf and
tiny-wide-cache.gguf are the scripted tiny model of tests/support/tiny_model.h
(front end n_fft 64, hop 16, 8 bands, windows of 1024 samples; one encoder
block of width 16; decoder width 16, two layers, 4/2 heads of 8, or of 96 with
zvr.text.max_pos 4096 for the wide cache).

    python3 make_cases.py   (in this folder)

The fuzzer's find mel-filter-bank.gguf (a front end of 134 million bands) is kept
as found.
"""
import struct

F32, I8, I16, I64, F64 = 0, 24, 25, 27, 28
SCALAR = {0: '<B', 1: '<b', 2: '<H', 3: '<h', 4: '<I', 5: '<i', 6: '<f', 7: '<?', 10: '<Q', 11: '<q', 12: '<d'}
TYPE_BYTES = {0: 4, 1: 2, 24: 1, 25: 2, 27: 8, 28: 8}  # per value, for the types stored here
GGUF_F32, GGUF_I32, GGUF_STRING, GGUF_ARRAY = 6, 5, 8, 9
ALIGN = 32

CASES = {
    'embd-i8.gguf': {'type': ('token_embd.weight', I8)},
    'embd-i16.gguf': {'type': ('token_embd.weight', I16)},
    'embd-i64.gguf': {'type': ('token_embd.weight', I64)},
    'embd-f64.gguf': {'type': ('token_embd.weight', F64)},
    'rms-eps-nan.gguf': {'f32': ('zvr.text.rms_eps', float('nan'))},
    'rms-eps-negative.gguf': {'f32': ('zvr.text.rms_eps', -1.0)},
    'rms-eps-inf.gguf': {'f32': ('zvr.text.rms_eps', float('inf'))},
    'adaptor-eps-nan.gguf': {'f32': ('zvr.adaptor_norm_eps', float('nan'))},
    'adaptor-eps-negative.gguf': {'f32': ('zvr.adaptor_norm_eps', -0.5)},
    # 16000 encoder frames per window over a table of 32 rows (which divides them)
    'window-beyond-table.gguf': {'i32': [('zvr.feat.nb_max_frames', 32000), ('zvr.feat.n_samples', 512000)]},
    # every tensor of no elements along its first extent: the file holds no tensor bytes at all
    'tiny-empty.gguf': {'empty': True},
}


class Reader:
    def __init__(self, data):
        self.d, self.p = data, 0

    def take(self, fmt):
        v = struct.unpack_from(fmt, self.d, self.p)[0]
        self.p += struct.calcsize(fmt)
        return v

    def string(self):
        n = self.take('<Q')
        self.p += n
        return self.d[self.p - n:self.p]

    def value(self, t):
        if t == GGUF_STRING:
            return self.string()
        if t == GGUF_ARRAY:
            et, n = self.take('<I'), self.take('<Q')
            return et, [self.value(et) for _ in range(n)]
        return self.take(SCALAR[t])


def count(ne):
    n = 1
    for x in ne:
        n *= x
    return n


def read(path):
    r = Reader(open(path, 'rb').read())
    r.p = 8
    n_tensors, n_kv = r.take('<Q'), r.take('<Q')
    kv = []
    for _ in range(n_kv):
        key = r.string()
        t = r.take('<I')
        kv.append([key, t, r.value(t)])
    infos = []
    for _ in range(n_tensors):
        name = r.string()
        ne = [r.take('<q') for _ in range(r.take('<I'))]
        infos.append((name, ne, r.take('<I'), r.take('<Q')))
    start = (r.p + ALIGN - 1) // ALIGN * ALIGN
    tensors = [[name, ne, t, r.d[start + off:start + off + count(ne) * TYPE_BYTES[t]]] for name, ne, t, off in infos]
    return kv, tensors


def pack_string(b):
    return struct.pack('<Q', len(b)) + b


def pack_value(t, v):
    if t == GGUF_STRING:
        return pack_string(v)
    if t == GGUF_ARRAY:
        return struct.pack('<IQ', v[0], len(v[1])) + b''.join(pack_value(v[0], x) for x in v[1])
    return struct.pack(SCALAR[t], v)


def write(path, kv, tensors):
    head = b'GGUF' + struct.pack('<IQQ', 3, len(tensors), len(kv))
    for key, t, v in kv:
        head += pack_string(key) + struct.pack('<I', t) + pack_value(t, v)
    data = b''
    for name, ne, t, raw in tensors:
        size = count(ne) * TYPE_BYTES[t]
        raw = (raw + bytes(size))[:size]  # a new type keeps the old bytes, cut or padded with zeros
        head += pack_string(name) + struct.pack('<I', len(ne)) + b''.join(struct.pack('<q', x) for x in ne)
        head += struct.pack('<IQ', t, len(data))
        data += raw + bytes(-len(raw) % ALIGN)
    open(path, 'wb').write(head + bytes(-len(head) % ALIGN) + data)


def set_key(kv, key, t, v):
    for entry in kv:
        if entry[0] == key.encode():
            entry[1], entry[2] = t, v
            return
    kv.append([key.encode(), t, v])


def main():
    for out, change in CASES.items():
        kv, tensors = read('tiny.gguf')
        if 'type' in change:
            name, t = change['type']
            next(e for e in tensors if e[0] == name.encode())[2] = t
        if 'f32' in change:
            set_key(kv, change['f32'][0], GGUF_F32, change['f32'][1])
        if change.get('empty'):
            for e in tensors:
                e[1][0] = 0
        for key, v in change.get('i32', []):
            set_key(kv, key, GGUF_I32, v)
        write(out, kv, tensors)


if __name__ == '__main__':
    main()
