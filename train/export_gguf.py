"""Export a trained checkpoint to the GGUF model file zelvane loads.

    export_gguf.py --run RUNDIR --out model.gguf [--dtype f16|f32]

Weight matrices are written as F16 (or F32 with --dtype f32, the input `zelvane quantize` re-quantizes);
vectors, the convolution kernels, the positional table and the mel filter bank stay F32.
"""

import os

os.environ.setdefault("GOMP_SPINCOUNT", "0")

import argparse  # noqa: E402
import struct  # noqa: E402
import sys  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

common.require_torch()

import numpy as np  # noqa: E402
import torch  # noqa: E402

import model as M  # noqa: E402
from tokenizer import SPECIALS, TYPE_CONTROL, Tokenizer  # noqa: E402

# ---------------------------------------------------------------- GGUF v3 writer

GGUF_UINT32, GGUF_INT32, GGUF_FLOAT32, GGUF_BOOL, GGUF_STRING, GGUF_ARRAY = 4, 5, 6, 7, 8, 9
GGML_F32, GGML_F16 = 0, 1
ALIGNMENT = 32


class GgufWriter:
    """Collects key/value pairs and tensors, then writes one GGUF version 3 file."""

    def __init__(self):
        self.kv = []  # (key, type, value, element type for arrays)
        self.tensors = []  # (name, numpy array in ggml order reversed, ggml type)

    def add(self, key, gtype, value, elem=None):
        self.kv.append((key, gtype, value, elem))

    def u32(self, key, v):
        self.add(key, GGUF_UINT32, int(v))

    def f32(self, key, v):
        self.add(key, GGUF_FLOAT32, float(v))

    def bool(self, key, v):
        self.add(key, GGUF_BOOL, bool(v))

    def str(self, key, v):
        self.add(key, GGUF_STRING, v)

    def arr(self, key, elem, values):
        self.add(key, GGUF_ARRAY, list(values), elem)

    def tensor(self, name, array, f16):
        """array in row-major (numpy) order: its last axis becomes ggml's ne0."""
        array = np.ascontiguousarray(array, dtype=np.float16 if f16 else np.float32)
        self.tensors.append((name, array, GGML_F16 if f16 else GGML_F32))

    @staticmethod
    def _str(s):
        b = s.encode("utf-8")
        return struct.pack("<Q", len(b)) + b

    def _value(self, gtype, v, elem):
        if gtype == GGUF_UINT32:
            return struct.pack("<I", v)
        if gtype == GGUF_INT32:
            return struct.pack("<i", v)
        if gtype == GGUF_FLOAT32:
            return struct.pack("<f", v)
        if gtype == GGUF_BOOL:
            return struct.pack("<B", 1 if v else 0)
        if gtype == GGUF_STRING:
            return self._str(v)
        if gtype == GGUF_ARRAY:
            return struct.pack("<IQ", elem, len(v)) + b"".join(self._value(elem, x, None) for x in v)
        raise ValueError(gtype)

    def write(self, path):
        head = bytearray(b"GGUF" + struct.pack("<IQQ", 3, len(self.tensors), len(self.kv)))
        for key, gtype, v, elem in self.kv:
            head += self._str(key) + struct.pack("<I", gtype) + self._value(gtype, v, elem)
        offset = 0
        for name, a, gtype in self.tensors:
            dims = a.shape[::-1]  # ne0 first
            head += self._str(name) + struct.pack("<I", len(dims)) + b"".join(struct.pack("<Q", d) for d in dims)
            head += struct.pack("<IQ", gtype, offset)
            offset += -(-a.nbytes // ALIGNMENT) * ALIGNMENT
        head += b"\0" * (-len(head) % ALIGNMENT)
        tmp = path + ".tmp"
        with open(tmp, "wb") as f:
            f.write(head)
            for _, a, _ in self.tensors:
                f.write(a.tobytes())
                f.write(b"\0" * (-a.nbytes % ALIGNMENT))
        os.replace(tmp, path)


def read_gguf(path):
    """(metadata dict, {name: float32 array in numpy order}) of a GGUF file with F32 and F16 tensors."""
    with open(path, "rb") as f:
        b = f.read()
    at = 0

    def take(fmt):
        nonlocal at
        v = struct.unpack_from("<" + fmt, b, at)
        at += struct.calcsize("<" + fmt)
        return v if len(v) > 1 else v[0]

    def string():
        nonlocal at
        n = take("Q")
        at += n
        return b[at - n:at].decode("utf-8")

    scalars = {0: "B", 1: "b", 2: "H", 3: "h", 4: "I", 5: "i", 6: "f", 7: "?", 10: "Q", 11: "q", 12: "d"}

    def value(t):
        if t == GGUF_STRING:
            return string()
        if t == GGUF_ARRAY:
            elem, n = take("I"), take("Q")
            return [value(elem) for _ in range(n)]
        return take(scalars[t])

    if b[:4] != b"GGUF":
        raise ValueError(f"{path}: not a GGUF file")
    at = 4
    _, n_tensors, n_kv = take("I"), take("Q"), take("Q")
    kv = {}
    for _ in range(n_kv):
        key = string()
        kv[key] = value(take("I"))
    infos = []
    for _ in range(n_tensors):
        name = string()
        dims = [take("Q") for _ in range(take("I"))]
        infos.append((name, dims, take("I"), take("Q")))
    align = kv.get("general.alignment", ALIGNMENT)
    base = at + (-at % align)
    tensors = {}
    for name, dims, gtype, off in infos:
        if gtype not in (GGML_F32, GGML_F16):
            raise ValueError(f"{path}: tensor {name} has type {gtype}; only F32 and F16 are read")
        dt = np.float32 if gtype == GGML_F32 else np.float16
        n = int(np.prod(dims))
        tensors[name] = np.frombuffer(b, dt, n, base + off).astype(np.float32).reshape(dims[::-1])
    return kv, tensors


# ---------------------------------------------------------------- model to GGUF


ENC_NAMES = {"attn_ln.weight": "attn_ln.w", "attn_ln.bias": "attn_ln.b", "attn_q.weight": "attn_q.w",
             "attn_q.bias": "attn_q.b", "attn_k.weight": "attn_k.w", "attn_v.weight": "attn_v.w",
             "attn_v.bias": "attn_v.b", "attn_out.weight": "attn_out.w", "attn_out.bias": "attn_out.b",
             "ffn_ln.weight": "ffn_ln.w", "ffn_ln.bias": "ffn_ln.b", "ffn_1.weight": "ffn_1.w",
             "ffn_1.bias": "ffn_1.b", "ffn_2.weight": "ffn_2.w", "ffn_2.bias": "ffn_2.b"}
DEC_NAMES = ["attn_norm", "attn_q", "attn_k", "attn_v", "attn_o", "attn_q_norm", "attn_k_norm", "ffn_norm",
             "ffn_gate", "ffn_up", "ffn_down"]


def tensor_map(model, hp):
    """(file name, state-dict key) of every tensor the engine reads, named as the engine looks them up."""
    sd = model.state_dict()
    out = [("enc.conv1.w", "encoder.conv1.weight"), ("enc.conv1.b", "encoder.conv1.bias"),
           ("enc.conv2.w", "encoder.conv2.weight"), ("enc.conv2.b", "encoder.conv2.bias"),
           ("enc.pos_embd", "encoder.pos_embd")]
    for i in range(hp.audio_layers):
        out += [(f"enc.blk.{i}.{theirs}", f"encoder.blocks.{i}.{ours}") for ours, theirs in ENC_NAMES.items()]
    out += [("enc.ln_post.w", "encoder.ln_post.weight"), ("enc.ln_post.b", "encoder.ln_post.bias"),
            ("adaptor.fc1.w", "adaptor.fc1.weight"), ("adaptor.fc1.b", "adaptor.fc1.bias"),
            ("adaptor.fc2.w", "adaptor.fc2.weight"), ("adaptor.fc2.b", "adaptor.fc2.bias"),
            ("adaptor.ln.w", "adaptor.ln.weight"), ("adaptor.ln.b", "adaptor.ln.bias"),
            ("token_embd.weight", "decoder.token_embd.weight")]
    for i in range(hp.text_layers):
        for name in DEC_NAMES:
            key = f"decoder.blocks.{i}.{name}"
            out.append((f"qwen3.blk.{i}.{name}.weight", key if key in sd else key + ".weight"))
    out.append(("qwen3.output_norm.weight", "decoder.output_norm"))
    return out


def is_matrix(name, array):
    """Projection matrices and the embedding table; the convolution kernels and the positional
    table stay F32 (the engine's convolution and addition take them as F32)."""
    return array.ndim == 2 and name != "enc.pos_embd"


# Positions the decoder is meant for: a 10-minute recording takes about 7500 audio positions and
# 4600 of transcript.
MAX_POS = 16384


def settings(w, hp, tok, max_new, seed):
    digits = [tok.id(str(d)) for d in range(10)]
    w.str("general.architecture", "zvr")
    w.str("general.name", "zelvane demo speech model")
    w.u32("zvr.text.vocab_size", len(tok.tokens))
    w.u32("zvr.text.hidden", hp.hidden)
    w.u32("zvr.text.ffn", hp.text_ffn)
    w.u32("zvr.text.n_layers", hp.text_layers)
    w.u32("zvr.text.n_heads", hp.heads)
    w.u32("zvr.text.n_kv_heads", hp.kv_heads)
    w.u32("zvr.text.head_dim", hp.head_dim)
    w.f32("zvr.text.rms_eps", hp.rms_eps)
    w.f32("zvr.text.rope_theta", hp.rope_theta)
    w.u32("zvr.text.max_pos", MAX_POS)
    w.bool("zvr.text.tied", True)
    w.u32("zvr.audio.mel_bins", hp.n_mels)
    w.u32("zvr.audio.d_model", hp.audio_d)
    w.u32("zvr.audio.n_layers", hp.audio_layers)
    w.u32("zvr.audio.n_heads", hp.audio_heads)
    w.u32("zvr.audio.ffn", hp.audio_ffn)
    w.u32("zvr.audio.max_src_pos", hp.audio_pos)
    w.str("zvr.audio.act", "gelu")
    w.bool("zvr.audio.scale_embed", False)
    w.u32("zvr.audio_token_id", tok.id(M.AUDIO_PAD))
    w.u32("zvr.audio_merge_size", hp.merge)
    w.u32("zvr.adaptor_input_dim", hp.merge * hp.audio_d)
    w.f32("zvr.adaptor_norm_eps", hp.adaptor_eps)
    w.u32("zvr.feat.sr", 16000)
    w.u32("zvr.feat.n_fft", hp.n_fft)
    w.u32("zvr.feat.hop", hp.hop)
    w.u32("zvr.feat.feature_size", hp.n_mels)
    w.u32("zvr.feat.n_samples", hp.n_samples)
    w.u32("zvr.feat.nb_max_frames", hp.n_frames)
    w.f32("zvr.feat.dither", 0.0)
    w.f32("zvr.audio_tokens_per_second", hp.tokens_per_second)
    w.u32("zvr.time_marker_every_seconds", hp.marker_every)
    w.bool("zvr.enable_time_marker", hp.markers)
    w.u32("zvr.eos_token_id", tok.id(M.EOS))
    w.u32("zvr.pad_token_id", tok.id(M.PAD))
    w.u32("zvr.default_max_new_tokens", max_new)
    w.str("zvr.default_prompt", M.DEFAULT_PROMPT)
    w.arr("zvr.digit_token_ids", GGUF_INT32, digits)
    w.u32("zvr.train.seed", seed)

    specials = [(t, i) for i, t in enumerate(tok.tokens) if tok.types[i] == TYPE_CONTROL]
    w.arr("tokenizer.tokens", GGUF_STRING, tok.tokens)
    w.arr("tokenizer.token_type", GGUF_INT32, tok.types)
    w.arr("tokenizer.merges", GGUF_STRING, tok.merges)
    w.arr("tokenizer.special_tokens_ids", GGUF_INT32, [i for _, i in specials])
    w.arr("tokenizer.special_tokens_text", GGUF_STRING, [t for t, _ in specials])
    w.add("tokenizer.bos_id", GGUF_INT32, tok.id(SPECIALS[0]))
    w.add("tokenizer.eos_id", GGUF_INT32, tok.id(M.EOS))
    w.add("tokenizer.pad_id", GGUF_INT32, tok.id(M.PAD))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--run", required=True, help="run directory with ckpt.pt and tokenizer.json")
    ap.add_argument("--out", required=True)
    ap.add_argument("--dtype", choices=["f16", "f32"], default="f16", help="type of the weight matrices")
    ap.add_argument("--max-new", type=int, default=8192, help="the model's default generation limit")
    ap.add_argument("--force", action="store_true", help="overwrite an existing output file")
    args = ap.parse_args()
    if os.path.exists(args.out) and not args.force:
        sys.exit(f"export_gguf: {args.out} exists; pass --force to overwrite it")

    state = torch.load(os.path.join(args.run, "ckpt.pt"))
    hp = M.Hparams(**state["hparams"])
    tok = Tokenizer.load(os.path.join(args.run, "tokenizer.json"))
    model = M.SpeechModel(hp)
    model.load_state_dict(M.exported_weights(state["model"]))

    w = GgufWriter()
    settings(w, hp, tok, args.max_new, state.get("seed", 0))
    w.tensor("mel_filters", M.slaney_mel_filters(16000, hp.n_fft, hp.n_mels), f16=False)
    sd = model.state_dict()
    for name, key in tensor_map(model, hp):
        a = sd[key].detach().float().numpy()
        w.tensor(name, a, f16=is_matrix(name, a) and args.dtype == "f16")
    w.write(args.out)
    size = os.path.getsize(args.out)
    print(f"export_gguf: wrote {args.out}: {len(w.tensors)} tensors, {len(w.kv)} keys, {size / 1e6:.1f} MB")


if __name__ == "__main__":
    main()
