"""The speech model in PyTorch, computing what zelvane computes, stage by stage.

log-mel front end -> Whisper-style encoder (per 10 s window) -> adaptor (4 frames per audio token)
-> chat prompt with audio placeholders and time markers -> Qwen3-style decoder with tied embeddings.

Numerics follow the engine: exact erf GELU, LayerNorm eps 1e-5 in the encoder and the adaptor's own
eps, RMS norms in F32, NEOX rotary embedding, grouped-query attention, SiLU-gated feed-forward.
"""

import dataclasses
import math

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

HEAD = ("<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n"
        "<|audio_start|><|audio_pad|><|audio_end|>\n")
TAIL = "<|im_end|>\n<|im_start|>assistant\n"
AUDIO_PAD = "<|audio_pad|>"
EOS = "<|im_end|>"
PAD = "<|endoftext|>"
DEFAULT_PROMPT = "Transcribe the audio with speakers and times."


@dataclasses.dataclass
class Hparams:
    # features
    n_fft: int = 400
    hop: int = 160
    n_mels: int = 80
    n_samples: int = 160000  # one encoder window: 10 s
    n_frames: int = 1000
    # audio encoder
    audio_d: int = 256
    audio_layers: int = 4
    audio_heads: int = 4
    audio_ffn: int = 1024
    audio_pos: int = 500  # = n_frames / 2
    # adaptor
    merge: int = 4
    adaptor_ffn: int = 1024
    adaptor_eps: float = 1e-6
    # text decoder
    hidden: int = 256
    text_layers: int = 4
    heads: int = 4
    kv_heads: int = 2
    head_dim: int = 64
    text_ffn: int = 768
    rms_eps: float = 1e-6
    rope_theta: float = 10000.0
    vocab: int = 0
    # prompt
    tokens_per_second: float = 12.5
    marker_every: int = 5
    markers: bool = True

    @property
    def stride(self):
        """Input samples per audio token."""
        return self.hop * self.merge * 2


def gelu(x):
    # The erf form: Debian's torch 1.13 F.gelu backward gave garbage gradients at random.
    return x * 0.5 * (1.0 + torch.erf(x * (1.0 / math.sqrt(2.0))))


def layer_norm(x, w, b, eps):
    with torch.autocast("cpu", enabled=False):
        return F.layer_norm(x.float(), (x.shape[-1],), w.float(), b.float(), eps)


def rms_norm(x, w, eps):
    with torch.autocast("cpu", enabled=False):
        x = x.float()
        return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps) * w.float()


# ---------------------------------------------------------------- log-mel front end


def slaney_mel_filters(sr, n_fft, n_mels):
    """Triangular mel filters on the Slaney scale, area-normalised: [n_mels, n_fft/2+1]."""

    def hz_to_mel(f):
        f = np.asanyarray(f, dtype=np.float64)
        lin = f / (200.0 / 3)
        log = 15.0 + np.log(np.maximum(f, 1e-10) / 1000.0) / (np.log(6.4) / 27.0)
        return np.where(f >= 1000.0, log, lin)

    def mel_to_hz(m):
        lin = m * (200.0 / 3)
        log = 1000.0 * np.exp((np.log(6.4) / 27.0) * (m - 15.0))
        return np.where(m >= 15.0, log, lin)

    n_freq = n_fft // 2 + 1
    freqs = np.linspace(0, sr / 2, n_freq)
    edges = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(sr / 2), n_mels + 2))
    fdiff = np.diff(edges)
    ramps = edges[:, None] - freqs[None, :]
    weights = np.zeros((n_mels, n_freq))
    for i in range(n_mels):
        lower = -ramps[i] / fdiff[i]
        upper = ramps[i + 2] / fdiff[i + 1]
        weights[i] = np.maximum(0, np.minimum(lower, upper))
    weights *= (2.0 / (edges[2:n_mels + 2] - edges[:n_mels]))[:, None]
    return weights.astype(np.float32)


class LogMel:
    """One window of samples -> [n_mels, n_frames] normalised log-mel (direct DFT, double sums)."""

    def __init__(self, hp: Hparams, filters=None):
        self.hp = hp
        n = hp.n_fft
        i = np.arange(n, dtype=np.float64)
        self.window = ((1.0 - np.cos(i * 6.283185307179586 / n)) * 0.5).astype(np.float32)  # periodic Hann
        k = np.arange(n // 2 + 1, dtype=np.float64)
        angle = i[None, :] * (k[:, None] * 6.283185307179586) / n
        self.cos = np.cos(angle).astype(np.float32).astype(np.float64)
        self.sin = np.sin(angle).astype(np.float32).astype(np.float64)
        self.filters = slaney_mel_filters(16000, n, hp.n_mels) if filters is None else filters
        self.filters64 = self.filters.astype(np.float64)

    def __call__(self, samples, exact=True):
        """exact: the direct transform against the F32 tables, as the engine sums it; otherwise a
        double-precision FFT, equal to it within about 1e-6 after the log, and twenty times faster."""
        hp = self.hp
        pad = hp.n_fft // 2
        x = np.pad(np.asarray(samples, dtype=np.float32), pad, mode="reflect")  # edges not repeated
        idx = np.arange(hp.n_frames)[:, None] * hp.hop + np.arange(hp.n_fft)[None, :]
        frames = (x[idx] * self.window).astype(np.float64)  # frame t centred on sample t*hop
        if exact:
            re = frames @ self.cos.T
            im = -(frames @ self.sin.T)
            power = re * re + im * im
        else:
            stft = np.fft.rfft(frames, axis=1)
            power = stft.real ** 2 + stft.imag ** 2
        mel = np.log10(np.maximum(self.filters64 @ power.T, 1e-10)).astype(np.float32)
        floor = mel.max() + np.float32(-8.0)
        return ((np.maximum(mel, floor) + np.float32(4.0)) * np.float32(0.25)).astype(np.float32)


def windows_of(samples, hp: Hparams):
    """Cut a clip into zero-padded windows; returns (windows [W, n_samples], tokens per window)."""
    n = len(samples)
    wins, toks = [], []
    for s in range(0, max(n, 1), hp.n_samples):
        real = samples[s:s + hp.n_samples]
        w = np.zeros(hp.n_samples, dtype=np.float32)
        w[:len(real)] = real
        wins.append(w)
        toks.append((len(real) - 1) // hp.stride + 1)
    return wins, toks


def audio_span(hp: Hparams, n_audio, pad_id, digit_ids):
    """Placeholders with a decimal time marker after every marker_every seconds of audio tokens."""
    if not hp.markers or n_audio <= 0 or hp.marker_every <= 0:
        return [pad_id] * max(n_audio, 0)
    tpi = int(hp.marker_every * float(np.float32(hp.tokens_per_second)))
    if tpi <= 0:
        return [pad_id] * n_audio
    secs = int(n_audio / float(np.float32(hp.tokens_per_second)))
    out, placed, g = [], 0, hp.marker_every
    while g <= secs:
        target = tpi * (g // hp.marker_every)
        if target > placed:
            out += [pad_id] * (target - placed)
            placed = target
        out += [digit_ids[int(c)] for c in str(g)]
        g += hp.marker_every
    out += [pad_id] * max(n_audio - placed, 0)
    return out


def prompt_ids(tok, hp: Hparams, n_audio, prompt=DEFAULT_PROMPT):
    """The chat prompt as the engine builds it; the audio span replaces the placeholder text."""
    text = HEAD + prompt + TAIL
    at = text.index(AUDIO_PAD)
    digits = [tok.id(str(d)) for d in range(10)]
    span = audio_span(hp, n_audio, tok.id(AUDIO_PAD), digits)
    return tok.encode(text[:at]) + span + tok.encode(text[at + len(AUDIO_PAD):])


# ---------------------------------------------------------------- audio encoder and adaptor


class EncoderBlock(nn.Module):
    def __init__(self, d, heads, ffn):
        super().__init__()
        self.heads = heads
        self.attn_ln = nn.LayerNorm(d)
        self.attn_q = nn.Linear(d, d)
        self.attn_k = nn.Linear(d, d, bias=False)
        self.attn_v = nn.Linear(d, d)
        self.attn_out = nn.Linear(d, d)
        self.ffn_ln = nn.LayerNorm(d)
        self.ffn_1 = nn.Linear(d, ffn)
        self.ffn_2 = nn.Linear(ffn, d)

    def forward(self, x):  # [B, T, d]
        B, T, d = x.shape
        hd = d // self.heads
        a = layer_norm(x, self.attn_ln.weight, self.attn_ln.bias, 1e-5)
        q = self.attn_q(a).view(B, T, self.heads, hd).transpose(1, 2)
        k = self.attn_k(a).view(B, T, self.heads, hd).transpose(1, 2)
        v = self.attn_v(a).view(B, T, self.heads, hd).transpose(1, 2)
        q = q * (1.0 / math.sqrt(hd))  # scaling the queries is cheaper than scaling T*T scores
        scores = (q @ k.transpose(-1, -2)).float()
        ctx = (scores.softmax(-1).to(v.dtype) @ v).transpose(1, 2).reshape(B, T, d)
        x = x + self.attn_out(ctx)
        f = layer_norm(x, self.ffn_ln.weight, self.ffn_ln.bias, 1e-5)
        return x + self.ffn_2(gelu(self.ffn_1(f)))


class AudioEncoder(nn.Module):
    def __init__(self, hp: Hparams):
        super().__init__()
        d = hp.audio_d
        self.conv1 = nn.Conv1d(hp.n_mels, d, 3, padding=1)
        self.conv2 = nn.Conv1d(d, d, 3, stride=2, padding=1)
        self.pos_embd = nn.Parameter(torch.randn(hp.audio_pos, d) * 0.02)
        self.blocks = nn.ModuleList(EncoderBlock(d, hp.audio_heads, hp.audio_ffn) for _ in range(hp.audio_layers))
        self.ln_post = nn.LayerNorm(d)

    def forward(self, mel):  # [W, n_mels, n_frames] -> [W, T, d]
        with torch.autocast("cpu", enabled=False):  # F32 convolution stem
            h = gelu(self.conv1(mel.float()))
            h = gelu(self.conv2(h))
        x = h.transpose(1, 2) + self.pos_embd
        for blk in self.blocks:
            x = blk(x)
        return layer_norm(x, self.ln_post.weight, self.ln_post.bias, 1e-5)


class Adaptor(nn.Module):
    def __init__(self, hp: Hparams):
        super().__init__()
        self.merge, self.eps = hp.merge, hp.adaptor_eps
        self.fc1 = nn.Linear(hp.merge * hp.audio_d, hp.adaptor_ffn)
        self.fc2 = nn.Linear(hp.adaptor_ffn, hp.hidden)
        self.ln = nn.LayerNorm(hp.hidden)

    def forward(self, rows):  # [N, merge*d]: each row holds merge consecutive frames
        y = self.fc2(F.silu(self.fc1(rows)))
        return layer_norm(y, self.ln.weight, self.ln.bias, self.eps)


# ---------------------------------------------------------------- text decoder


def rope(x, pos, theta):
    """NEOX rotation: element i of a head turns with element i + D/2.  x: [B, H, L, D], pos: [L]."""
    D = x.shape[-1]
    inv = theta ** (-torch.arange(0, D // 2, dtype=torch.float32) * 2.0 / D)
    ang = pos.float()[:, None] * inv[None, :]
    cos, sin = ang.cos(), ang.sin()
    x1, x2 = x[..., :D // 2].float(), x[..., D // 2:].float()
    return torch.cat([x1 * cos - x2 * sin, x2 * cos + x1 * sin], -1)


class DecoderBlock(nn.Module):
    def __init__(self, hp: Hparams):
        super().__init__()
        self.hp = hp
        n, D = hp.hidden, hp.head_dim
        self.attn_norm = nn.Parameter(torch.ones(n))
        self.attn_q = nn.Linear(n, hp.heads * D, bias=False)
        self.attn_k = nn.Linear(n, hp.kv_heads * D, bias=False)
        self.attn_v = nn.Linear(n, hp.kv_heads * D, bias=False)
        self.attn_o = nn.Linear(hp.heads * D, n, bias=False)
        self.attn_q_norm = nn.Parameter(torch.ones(D))
        self.attn_k_norm = nn.Parameter(torch.ones(D))
        self.ffn_norm = nn.Parameter(torch.ones(n))
        self.ffn_gate = nn.Linear(n, hp.text_ffn, bias=False)
        self.ffn_up = nn.Linear(n, hp.text_ffn, bias=False)
        self.ffn_down = nn.Linear(hp.text_ffn, n, bias=False)

    def forward(self, x, pos, mask, cache=None):  # x [B, L, n]; mask [L, past+L] additive
        hp = self.hp
        B, L, _ = x.shape
        D, Hq, Hk = hp.head_dim, hp.heads, hp.kv_heads
        xn = rms_norm(x, self.attn_norm, hp.rms_eps)
        q = rms_norm(self.attn_q(xn).view(B, L, Hq, D), self.attn_q_norm, hp.rms_eps).transpose(1, 2)
        k = rms_norm(self.attn_k(xn).view(B, L, Hk, D), self.attn_k_norm, hp.rms_eps).transpose(1, 2)
        v = self.attn_v(xn).view(B, L, Hk, D).transpose(1, 2).float()
        q, k = rope(q, pos, hp.rope_theta), rope(k, pos, hp.rope_theta)
        if cache is not None:  # keys and values of earlier positions come first
            if cache:
                k, v = torch.cat([cache[0], k], 2), torch.cat([cache[1], v], 2)
            cache[:] = [k, v]
        # query head j reads key/value head j // (Hq / Hk)
        k = k.repeat_interleave(Hq // Hk, dim=1)
        v = v.repeat_interleave(Hq // Hk, dim=1)
        scores = (q * (1.0 / math.sqrt(D))) @ k.transpose(-1, -2) + mask
        ctx = (scores.float().softmax(-1) @ v).transpose(1, 2).reshape(B, L, Hq * D)
        h = x + self.attn_o(ctx)
        hn = rms_norm(h, self.ffn_norm, hp.rms_eps)
        return h + self.ffn_down(F.silu(self.ffn_gate(hn)) * self.ffn_up(hn))


class Decoder(nn.Module):
    def __init__(self, hp: Hparams):
        super().__init__()
        self.hp = hp
        self.token_embd = nn.Embedding(hp.vocab, hp.hidden)
        nn.init.normal_(self.token_embd.weight, std=0.02)
        self.blocks = nn.ModuleList(DecoderBlock(hp) for _ in range(hp.text_layers))
        self.output_norm = nn.Parameter(torch.ones(hp.hidden))

    def forward(self, x, caches=None, keep=None):
        """[B, L, n] embeddings -> final-normalised hidden states.  caches: one list per block (KV cache);
        keep: a list that receives every block's output (for the training-only side heads)."""
        L = x.shape[1]
        past = caches[0][0].shape[2] if caches and caches[0] else 0
        pos = torch.arange(past, past + L)
        mask = torch.full((L, past + L), float("-inf")).triu(past + 1)
        for i, blk in enumerate(self.blocks):
            x = blk(x, pos, mask, None if caches is None else caches[i])
            if keep is not None:
                keep.append(x)
        return rms_norm(x, self.output_norm, self.hp.rms_eps)

    def logits(self, h):  # the output head is the embedding table
        return h @ self.token_embd.weight.t()


SIDE_HEADS = ("ctc.", "voice.", "turn.")


def exported_weights(state):
    """A training state dict without the training-only side heads."""
    return {k: v for k, v in state.items() if not k.startswith(SIDE_HEADS)}


class SpeechModel(nn.Module):
    def __init__(self, hp: Hparams, n_ctc=0, n_voices=0, turns=False):
        super().__init__()
        self.hp = hp
        self.encoder = AudioEncoder(hp)
        self.adaptor = Adaptor(hp)
        self.decoder = Decoder(hp)
        # Training-only side heads, not exported. On the encoder frames: CTC over characters. On the
        # audio rows: which training speaker says a segment (the encoder frames carry the voice, but
        # the adaptor, trained for the words alone, drops most of it before the decoder). In the middle
        # of the decoder, at every audio position: whether the speaker changed since the sentence
        # before (so that the audio rows, seen after the earlier ones, say it where the later blocks
        # can read it).
        self.ctc = nn.Linear(hp.audio_d, n_ctc) if n_ctc else None
        self.voice = nn.Linear(hp.hidden, n_voices) if n_voices else None
        self.turn = nn.Linear(hp.hidden, 2) if turns else None

    def audio_embeddings(self, mels, tokens_per_window, windows_per_clip):
        """mels [W, n_mels, n_frames] of every window of every clip -> per clip [N_c, hidden], frames."""
        enc = self.encoder(mels)
        m = self.hp.merge
        rows, frames = [], []
        for w, n_tok in enumerate(tokens_per_window):
            kept = enc[w, :n_tok * m]  # frames that cover real samples
            frames.append(kept)
            rows.append(kept.reshape(n_tok, m * kept.shape[-1]))
        emb = self.adaptor(torch.cat(rows))
        out, clip_frames, at, w = [], [], 0, 0
        for n_win in windows_per_clip:
            n = sum(tokens_per_window[w:w + n_win])
            out.append(emb[at:at + n])
            clip_frames.append(torch.cat(frames[w:w + n_win]))
            at += n
            w += n_win
        return out, clip_frames

    def fuse(self, ids, audio, audio_id):
        """Token embeddings of ids with the audio rows written over the placeholder positions, in order."""
        x = self.decoder.token_embd(ids)
        where = (ids == audio_id).nonzero(as_tuple=True)[0]
        x = x.clone()
        x[where] = audio.to(x.dtype)
        return x


@torch.no_grad()
def transcribe(model, tok, samples, max_new=400, exact_mel=True, bf16=False, mel=None, prompt=DEFAULT_PROMPT):
    """Greedy transcript of one clip, the way the engine runs it: returns (ids, text, first-step logits)."""
    hp = model.hp
    mel = mel or LogMel(hp)
    wins, toks = windows_of(samples, hp)
    mels = torch.from_numpy(np.stack([mel(w, exact=exact_mel) for w in wins]))
    with torch.autocast("cpu", dtype=torch.bfloat16, enabled=bf16):
        audio, _ = model.audio_embeddings(mels, toks, [len(wins)])
        ids = torch.tensor(prompt_ids(tok, hp, sum(toks), prompt))
        x = model.fuse(ids, audio[0], tok.id(AUDIO_PAD))[None]
        caches = [[] for _ in model.decoder.blocks]
        eos = tok.id(EOS)
        out, first = [], None
        h = model.decoder(x, caches)
        for _ in range(max_new):
            logits = model.decoder.logits(h[0, -1].float())
            if first is None:
                first = logits.float().clone()
            nxt = int(logits.argmax())
            out.append(nxt)
            if nxt == eos:
                break
            h = model.decoder(model.decoder.token_embd(torch.tensor([[nxt]])), caches)
    return out, tok.decode(out).strip("".join(map(chr, range(33)))), first
