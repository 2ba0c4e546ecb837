"""Train the speech model on recordings composed from the synthesised speaker pool, on the CPU.

    train.py --data DIR --run RUNDIR --minutes 150 --seed 1

Learns the tokenizer from the pool's sentences (first run only; --init takes a model's weights and
tokenizer instead), then trains with bf16 autocast and F32 master weights, optional side losses on
the encoder frames (CTC over characters), on the audio rows (which training speaker says each
segment) and in the decoder (whether the speaker changed, at every audio position), and checkpoints
to RUNDIR/ckpt.pt (resumed automatically). Recordings of 2 s to several minutes are composed as
training goes: silence and noise alone, pauses, one or two speakers, noise and rooms after
--noise-after minutes of clean speech. Stops after --steps steps or --minutes minutes, whichever
comes first.
"""

import os

# Before torch loads: spinning OpenMP workers slow every step badly when anything else runs.
os.environ.setdefault("GOMP_SPINCOUNT", "0")
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse  # noqa: E402
import dataclasses  # noqa: E402
import json  # noqa: E402
import math  # noqa: E402
import random  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

common.require_torch()

import numpy as np  # noqa: E402
import torch  # noqa: E402
import torch.nn.functional as F  # noqa: E402

import compose  # noqa: E402
import model as M  # noqa: E402
import parity  # noqa: E402
from tokenizer import Tokenizer, train_bpe  # noqa: E402

CTC_CHARS = " abcdefghijklmnopqrstuvwxyz'"  # index + 1; 0 is the blank


# Recordings are drawn in four length classes, each batch from one class so that little is padding:
# (shortest s, longest s, share of the batches, clips per batch)
LENGTHS = [(2, 20, 0.35, 12), (20, 60, 0.25, 4), (60, 150, 0.25, 2), (150, 400, 0.15, 1)]


class Recordings(torch.utils.data.IterableDataset):
    """Endless batches of recordings composed from the training pool as they are needed.

    One item: every window's log-mel, tokens per window, prompt+target ids, where the target starts,
    CTC characters, each segment's span of audio rows with its speaker's index in the pool, and
    at every audio token whether its sentence has another speaker than the one before (1) or not (0;
    -100: no speech)."""

    def __init__(self, data, tok, hp, seed, step, noise_from):
        self.pool = compose.Pool(data, "train")
        self.voice_of = {s["id"]: i for i, s in enumerate(self.pool.speakers)}
        self.tok, self.hp, self.seed, self.step, self.noise_from = tok, hp, seed, step, noise_from
        self.mel = M.LogMel(hp)

    def item(self, samples, entry):
        wins, toks = M.windows_of(samples, self.hp)
        mels = np.stack([self.mel(w, exact=False) for w in wins])
        prompt = M.prompt_ids(self.tok, self.hp, sum(toks))
        target = self.tok.encode(entry["target"]) + [self.tok.id(M.EOS)]
        chars = " ".join(s["text"] for s in entry["segments"])
        ctc = [CTC_CHARS.index(c) + 1 for c in chars if c in CTC_CHARS]
        rate = compose.SR / self.hp.stride  # audio rows per second
        ids = [s["id"] for s in entry["speakers"]]
        voices = [(int(s["start"] * rate), int(s["end"] * rate), self.voice_of[ids[int(s["speaker"][1:]) - 1]])
                  for s in entry["segments"]]
        centre = (np.arange(sum(toks)) + 0.5) * self.hp.stride / compose.SR  # seconds
        turns = np.full(len(centre), -100)
        segs = entry["segments"]
        for prev, s in zip([None] + segs, segs):
            turns[(centre >= s["start"]) & (centre < s["end"])] = prev is not None and prev["speaker"] != s["speaker"]
        return mels, toks, prompt + target, len(prompt), ctc, voices, turns

    def batch(self, rng):
        lo, hi, _, n = LENGTHS[rng.choice(len(LENGTHS), p=[c[2] for c in LENGTHS])]
        clean = time.time() < self.noise_from  # speech is learnt before noise when training from scratch
        items = []
        for _ in range(n):
            x, entry = compose.recording(self.pool, rng, rng.uniform(lo, hi), noise="none" if clean else None,
                                         room=False if clean else None)
            items.append(self.item(x, entry))
        return collate(items)

    def __iter__(self):
        worker = torch.utils.data.get_worker_info()
        rng = np.random.default_rng([self.seed, self.step, worker.id if worker else 0])  # resumed: fresh draws
        while True:
            yield self.batch(rng)


def collate(items):
    return {
        "mels": torch.from_numpy(np.concatenate([it[0] for it in items])),
        "toks": [t for it in items for t in it[1]],
        "wins": [len(it[1]) for it in items],
        "ids": [torch.tensor(it[2]) for it in items],
        "starts": [it[3] for it in items],
        "ctc": [it[4] for it in items],
        "voices": [it[5] for it in items],
        "turns": torch.from_numpy(np.concatenate([it[6] for it in items])),
    }


def text_loss(logits, labels, speaker_id, speaker_weight):
    """Mean cross-entropy over the targets (-100: none), a speaker digit (the target after speaker_id)
    counting speaker_weight times: it is one token in a segment's twenty, yet names who speaks."""
    prev = F.pad(labels[:, :-1], (1, 0), value=-100)
    w = torch.where(prev == speaker_id, speaker_weight, 1.0) * (labels != -100)
    per = F.cross_entropy(logits.flatten(0, 1), labels.flatten(), ignore_index=-100, reduction="none")
    return (per * w.flatten()).sum() / w.sum()


def voice_loss(head, rows, voices):
    """Cross-entropy of each segment's training speaker from the mean of its audio rows."""
    pairs = [(r[a:b].float().mean(0), v)
             for r, clip in zip(rows, voices) for a, b, v in clip if a < min(b, len(r))]
    if not pairs:
        return torch.zeros(())
    means, labels = zip(*pairs)
    return F.cross_entropy(head(torch.stack(means)).float(), torch.tensor(labels))


def turn_loss(head, hidden, ids, audio_id, turns):
    """Cross-entropy of the speaker change at every audio position, from hidden states [B, L, n]."""
    rows = torch.cat([h[: len(i)][i == audio_id] for h, i in zip(hidden, ids)])
    if not (turns >= 0).any():
        return torch.zeros(())
    return F.cross_entropy(head(rows).float(), turns, ignore_index=-100)


def batch_loss(model, batch, audio_id, ctc_weight, speaker_id, speaker_weight):
    """(text cross-entropy, CTC loss, voice loss, turn loss); a side loss is zero when its head is absent."""
    audio, frames = model.audio_embeddings(batch["mels"], batch["toks"], batch["wins"])
    xs = [model.fuse(ids, a, audio_id) for ids, a in zip(batch["ids"], audio)]
    L = max(len(ids) for ids in batch["ids"])
    x = torch.stack([F.pad(e, (0, 0, 0, L - len(e))) for e in xs])
    labels = torch.full((len(xs), L), -100, dtype=torch.long)
    for b, (ids, start) in enumerate(zip(batch["ids"], batch["starts"])):
        labels[b, start - 1:len(ids) - 1] = ids[start:]  # position i predicts id i+1
    kept = []
    h = model.decoder(x, keep=kept)
    loss = text_loss(model.decoder.logits(h).float(), labels, speaker_id, speaker_weight)
    ctc = torch.zeros(())
    if model.ctc is not None and ctc_weight > 0:
        lens = torch.tensor([len(f) for f in frames])
        lp = torch.nn.utils.rnn.pad_sequence([model.ctc(f).float().log_softmax(-1) for f in frames])
        tl = torch.tensor([len(c) for c in batch["ctc"]])
        tg = torch.tensor([c for cs in batch["ctc"] for c in cs])
        ctc = F.ctc_loss(lp, tg, lens, tl, zero_infinity=True)
    voice = voice_loss(model.voice, audio, batch["voices"]) if model.voice is not None else torch.zeros(())
    turn = torch.zeros(())
    if model.turn is not None:
        turn = turn_loss(model.turn, kept[len(kept) // 2 - 1], batch["ids"], audio_id, batch["turns"])
    return loss, ctc, voice, turn


def build_tokenizer(run_dir, data, n_merges):
    """The tokenizer of an earlier run, or one learnt from the training pool's sentences in markup."""
    path = os.path.join(run_dir, "tokenizer.json")
    if os.path.exists(path):
        return Tokenizer.load(path)
    rng = random.Random(0)
    texts = [f"[{rng.uniform(0, 400):.2f}][S{rng.randint(1, 2)}]{u['text']}[{rng.uniform(0, 400):.2f}]"
             for s in compose.Pool(data, "train").speakers for u in s["utts"]]
    tok = train_bpe(texts + [M.HEAD + M.DEFAULT_PROMPT + M.TAIL], n_merges)
    tok.save(path)
    print(f"train: tokenizer with {len(tok.tokens)} tokens ({len(tok.merges)} merges)", flush=True)
    return tok


def warm_start(run_dir, gguf):
    """Weights and tokenizer of an exported model, to train on from there."""
    net, tok, _, _ = parity.load_model(gguf)
    tok.save(os.path.join(run_dir, "tokenizer.json"))
    print(f"train: starting from {gguf}", flush=True)
    return net.hp, net.state_dict()


def lr_at(step, elapsed, args):
    """Linear warm-up, then a cosine down to a tenth: over --steps steps, or over --minutes when
    --steps is 0 (the run then fits the time budget whatever the machine's speed)."""
    if step < args.warmup:
        return args.lr * (step + 1) / args.warmup
    if args.steps:
        t = (step - args.warmup) / max(1, args.steps - args.warmup)
    else:
        t = elapsed / (args.minutes * 60)
    return args.lr * (0.1 + 0.9 * 0.5 * (1 + math.cos(math.pi * min(1.0, t))))


def hparams_from_args(args, vocab):
    return M.Hparams(audio_d=args.audio_d, audio_layers=args.audio_layers, audio_heads=args.audio_heads,
                     audio_ffn=4 * args.audio_d, adaptor_ffn=args.adaptor_ffn or 4 * args.hidden,
                     hidden=args.hidden, text_layers=args.text_layers, heads=args.heads, kv_heads=args.kv_heads,
                     head_dim=args.head_dim, text_ffn=args.text_ffn, vocab=vocab)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--data", required=True, help="directory with train_pool.jsonl and pool/")
    ap.add_argument("--run", required=True, help="run directory: tokenizer, checkpoints, log")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--init", help="a GGUF model to start from (weights and tokenizer) instead of random weights")
    ap.add_argument("--steps", type=int, default=0, help="steps to train (0: as many as --minutes allows)")
    ap.add_argument("--minutes", type=float, default=0, help="stop after this long (0: no limit)")
    ap.add_argument("--batch", type=int, default=24)
    ap.add_argument("--lr", type=float, default=1e-3)
    ap.add_argument("--warmup", type=int, default=300)
    ap.add_argument("--ctc-weight", type=float, default=0.3)
    ap.add_argument("--speaker-weight", type=float, default=1.0, help="loss weight of the speaker digit after each S")
    ap.add_argument("--voice-weight", type=float, default=0.0,
                    help="weight of the side loss naming each segment's training speaker (0: no such head)")
    ap.add_argument("--turn-weight", type=float, default=0.0,
                    help="weight of the side loss telling a speaker change at every audio position (0: no such head)")
    ap.add_argument("--merges", type=int, default=600)
    ap.add_argument("--threads", type=int, default=6)
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--ckpt-minutes", type=float, default=10)
    ap.add_argument("--noise-after", type=float, default=90, help="minutes of clean speech before noise is mixed in")
    ap.add_argument("--log-every", type=int, default=20)
    ap.add_argument("--audio-d", type=int, default=256)
    ap.add_argument("--audio-layers", type=int, default=4)
    ap.add_argument("--audio-heads", type=int, default=4)
    ap.add_argument("--adaptor-ffn", type=int, default=0)
    ap.add_argument("--hidden", type=int, default=256)
    ap.add_argument("--text-layers", type=int, default=4)
    ap.add_argument("--heads", type=int, default=4)
    ap.add_argument("--kv-heads", type=int, default=2)
    ap.add_argument("--head-dim", type=int, default=64)
    ap.add_argument("--text-ffn", type=int, default=768)
    args = ap.parse_args()
    if not args.steps and not args.minutes:
        sys.exit("train: give --steps, --minutes or both")

    torch.set_num_threads(args.threads)
    random.seed(args.seed)
    np.random.seed(args.seed)
    torch.manual_seed(args.seed)
    os.makedirs(args.run, exist_ok=True)
    ckpt_path = os.path.join(args.run, "ckpt.pt")
    state = torch.load(ckpt_path) if os.path.exists(ckpt_path) else None
    init = warm_start(args.run, args.init) if args.init and not state else None
    tok = build_tokenizer(args.run, args.data, args.merges)
    if state:
        hp = M.Hparams(**state["hparams"])
    else:
        hp = init[0] if init else hparams_from_args(args, len(tok.tokens))
    n_speakers = len(compose.Pool(args.data, "train").speakers)
    n_voices = n_speakers if args.voice_weight > 0 else 0
    model = M.SpeechModel(hp, n_ctc=len(CTC_CHARS) + 1, n_voices=n_voices, turns=args.turn_weight > 0)
    opt = torch.optim.AdamW(model.parameters(), lr=args.lr, betas=(0.9, 0.98), weight_decay=0.01)
    step = 0
    if state:
        model.load_state_dict(state["model"])
        opt.load_state_dict(state["opt"])
        step = state["step"]
        print(f"train: resumed at step {step}", flush=True)
    elif init:
        model.load_state_dict(init[1], strict=False)  # the side heads start fresh
    n_params = sum(p.numel() for p in M.exported_weights(dict(model.named_parameters())).values())
    print(f"train: {n_speakers} speakers, {n_params / 1e6:.2f} M exported parameters, {dataclasses.asdict(hp)}",
          flush=True)

    t0 = time.time() - (state["elapsed"] if state else 0)  # --minutes counts the whole run
    data = Recordings(args.data, tok, hp, args.seed, step, t0 + args.noise_after * 60)
    loader = torch.utils.data.DataLoader(data, batch_size=None, num_workers=args.workers,
                                         worker_init_fn=lambda _: torch.set_num_threads(1))

    audio_id = tok.id(M.AUDIO_PAD)
    speaker_id = tok.id("S")

    def save():
        tmp = ckpt_path + ".tmp"
        torch.save({"model": model.state_dict(), "opt": opt.state_dict(), "step": step,
                    "hparams": dataclasses.asdict(hp), "seed": args.seed, "elapsed": time.time() - t0}, tmp)
        os.replace(tmp, ckpt_path)

    last_ckpt = t_log = time.time()
    avg = None
    model.train()

    def done():
        return (args.steps and step >= args.steps) or (args.minutes and time.time() - t0 > args.minutes * 60)

    for batch in loader:
        if done():
            break
        lr = lr_at(step, time.time() - t0, args)
        for g in opt.param_groups:
            g["lr"] = lr
        with torch.autocast("cpu", dtype=torch.bfloat16):
            ce, ctc, voice, turn = batch_loss(model, batch, audio_id, args.ctc_weight, speaker_id,
                                              args.speaker_weight)
        loss = ce + args.ctc_weight * ctc + args.voice_weight * voice + args.turn_weight * turn
        opt.zero_grad(set_to_none=True)
        loss.backward()
        gnorm = torch.nn.utils.clip_grad_norm_(model.parameters(), 1.0)
        if torch.isfinite(gnorm):
            opt.step()
        step += 1
        cur = (ce.item(), ctc.item(), voice.item(), turn.item())
        avg = cur if avg is None else tuple(0.95 * a + 0.05 * c for a, c in zip(avg, cur))
        if step % args.log_every == 0 or step == 1:
            dt = (time.time() - t_log) / (args.log_every if step > 1 else 1)
            t_log = time.time()
            print(f"step {step} ce {avg[0]:.4f} ctc {avg[1]:.4f} voice {avg[2]:.4f} turn {avg[3]:.4f} "
                  f"gnorm {float(gnorm):.2f} lr {lr:.2e} {dt:.2f} s/step {(time.time() - t0) / 60:.1f} min", flush=True)
        if time.time() - last_ckpt > args.ckpt_minutes * 60:
            save()
            last_ckpt = time.time()
    save()
    print(f"train: stopped at step {step} after {(time.time() - t0) / 60:.1f} min; checkpoint {ckpt_path}")


if __name__ == "__main__":
    main()
