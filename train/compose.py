"""Recordings built from a speaker pool: conversations of any length, pauses, noise and rooms.

A recording holds one or two speakers taking turns; a turn is one to three sentences of one speaker
with pauses between them (up to about four seconds, no new speaker). Every sentence is one segment of
the target markup, for example
    [0.00][S1]turn the red light on[1.84][2.10][S2]okay[2.65]
Some recordings hold no speech at all (digital silence, a quiet hiss, or noise alone): their target is
empty, the model's end token first. Noise is white, pink, brown or babble (other speakers of the pool,
several at once), mixed at a signal-to-noise ratio over the speech; some recordings are reverberated
by a room impulse response first.

train.py draws recordings from here as it trains; held-out sets are written to files:

    compose.py --data DIR --pool heldout --split heldout_pink10 --count 40 --seed 7 --noise pink --snr 10
"""

import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

common.require_numpy()
import numpy as np  # noqa: E402

SR = 16000
NOISES = ["white", "pink", "brown", "babble"]


class Pool:
    """Speakers and their sentences; the samples are read from disk when a recording uses them."""

    def __init__(self, data, name):
        self.data = data
        with open(os.path.join(data, f"{name}_pool.jsonl")) as f:
            self.speakers = [s for s in map(json.loads, f) if s["utts"]]
        rooms = os.path.join(data, "rooms")
        self.rooms = sorted(os.path.join(rooms, r) for r in os.listdir(rooms)) if os.path.isdir(rooms) else []

    def samples(self, utt):
        return common.read_wav(os.path.join(self.data, utt["wav"]))

    def pair(self, rng, kind):
        """Two clearly different speakers: same or different gender, never the same voice settings."""
        a = self.speakers[rng.integers(len(self.speakers))]
        for _ in range(200):
            b = self.speakers[rng.integers(len(self.speakers))]
            if b is a or (b["gender"] == a["gender"]) != (kind == "same"):
                continue
            if b["voice"] != a["voice"] or abs(b["pitch"] - a["pitch"]) >= 150:
                return [a, b]
        return [a, b]


def turn_plan(rng, n_speakers, seconds):
    """How a conversation lays out: (speaker, sentences in the turn) until about `seconds` is used."""
    plan, who, est = [], 0, 0.0
    while est < seconds:
        n = int(rng.choice([1, 1, 1, 2, 2, 3]))
        plan.append((who, n))
        est += n * 2.5
        who = (who + 1) % n_speakers
    return plan


def conversation(pool, rng, seconds, kind, pause=None):
    """Speech of `kind` (single, same, diff) lasting at most `seconds`: (samples, segments, speakers).
    pause: every pause inside a speaker's talk this long (seconds) instead of 0.3 to 4."""
    speakers = [pool.speakers[rng.integers(len(pool.speakers))]] if kind == "single" else pool.pair(rng, kind)
    gains = [10 ** (-rng.uniform(1, 8) / 20) for _ in speakers]
    order = [rng.permutation(len(s["utts"])) for s in speakers]  # no sentence twice before all are said
    said = [0] * len(speakers)
    limit = int(seconds * SR)
    pieces, segments = [], []
    at = int(rng.uniform(0.05, 1.0) * SR)
    pieces.append(np.zeros(at, np.float32))
    # each sentence with whether it ends its speaker's turn
    sentences = [(who, k == n - 1) for who, n in turn_plan(rng, len(speakers), seconds) for k in range(n)]
    for who, last in sentences:
        utts = speakers[who]["utts"]
        utt = utts[order[who][said[who] % len(utts)]]
        said[who] += 1
        if at + utt["n"] > limit and segments:
            break
        x = pool.samples(utt) * gains[who] * 10 ** (rng.uniform(-1, 1) / 20)
        segments.append({"start": at, "end": at + len(x), "speaker": f"S{who + 1}", "text": utt["text"]})
        pieces.append(x)
        at += len(x)
        # a speaker change after a short gap; inside one turn pauses of up to four seconds
        gap = rng.uniform(0.1, 1.5) if last and len(speakers) > 1 else pause or rng.uniform(0.3, 4.0)
        pieces.append(np.zeros(int(gap * SR), np.float32))
        at += int(gap * SR)
    x = np.concatenate(pieces)
    end = min(segments[-1]["end"] + int(rng.uniform(0.1, 1.0) * SR), max(limit, segments[-1]["end"]))
    x = x[:end] if len(x) >= end else np.pad(x, (0, end - len(x)))
    used = speakers[: 1 + max(int(s["speaker"][1:]) - 1 for s in segments)]
    return x, segments, used


def rms(x):
    return float(np.sqrt(np.mean(np.asarray(x, np.float64) ** 2)))


def coloured_noise(rng, n, colour):
    """Unit-power white, pink (1/f) or brown (1/f^2) noise."""
    white = rng.standard_normal(n)
    if colour == "white":
        return white.astype(np.float32)
    spectrum = np.fft.rfft(white)
    f = np.arange(len(spectrum), dtype=np.float64)
    f[0] = 1.0
    spectrum *= f ** (-0.5 if colour == "pink" else -1.0)
    spectrum[0] = 0.0
    out = np.fft.irfft(spectrum, n)
    return (out / (rms(out) + 1e-12)).astype(np.float32)


def babble(pool, rng, n):
    """Several speakers of the pool talking at once, each without pause, at unit power."""
    out = np.zeros(n, np.float32)
    for _ in range(int(rng.integers(3, 7))):
        spk = pool.speakers[rng.integers(len(pool.speakers))]
        at = -int(rng.uniform(0, 2) * SR)
        while at < n:
            x = pool.samples(spk["utts"][rng.integers(len(spk["utts"]))])
            lo = max(at, 0)
            hi = min(at + len(x), n)
            if hi > lo:
                out[lo:hi] += x[lo - at:hi - at]
            at += len(x) + int(rng.uniform(0.05, 0.3) * SR)
    return out / (rms(out) + 1e-12)


def noise_of(pool, rng, n, kind):
    return babble(pool, rng, n) if kind == "babble" else coloured_noise(rng, n, kind)


def reverberate(x, room):
    ir = common.read_wav(room)
    n = len(x) + len(ir) - 1
    size = 1 << (n - 1).bit_length()
    y = np.fft.irfft(np.fft.rfft(x, size) * np.fft.rfft(ir, size), size)[: len(x)]
    return (y * (rms(x) / (rms(y) + 1e-12))).astype(np.float32)


def speech_power(x, segments):
    return rms(np.concatenate([x[s["start"]:s["end"]] for s in segments])) ** 2


def recording(pool, rng, seconds, kind=None, noise=None, snr=None, room=None, pause=None):
    """One recording as a manifest entry without its file: (samples, entry). kind, noise, snr and
    room are drawn when not given (noise "none" for clean speech, room False for a dry one)."""
    if kind is None:
        kind = rng.choice(["empty", "single", "same", "diff"], p=[0.05, 0.25, 0.35, 0.35])
    if kind == "empty":  # digital silence, a quiet hiss, or noise alone
        n = int(seconds * SR)
        noise = noise or rng.choice(["none"] + NOISES, p=[0.2, 0.2, 0.2, 0.15, 0.25])
        x = np.zeros(n, np.float32) if noise == "none" else noise_of(pool, rng, n, noise) * 10 ** (
            rng.uniform(-60, -15) / 20)
        return x, {"duration": n / SR, "target": "", "segments": [], "pair": "empty", "speakers": [],
                   "unseen": False, "noise": noise, "noise_snr": None}
    x, segments, speakers = conversation(pool, rng, seconds, kind, pause)
    if room is None:
        room = pool.rooms and rng.random() < 0.2
    if room:
        x = reverberate(x, pool.rooms[rng.integers(len(pool.rooms))])
    if noise is None:
        noise = rng.choice(["none"] + NOISES, p=[0.4, 0.15, 0.15, 0.1, 0.2])
    if noise != "none":
        snr = rng.uniform(0, 25) if snr is None else snr
        x = x + noise_of(pool, rng, len(x), noise) * np.sqrt(speech_power(x, segments) / 10 ** (snr / 10))
    peak = float(np.max(np.abs(x)))
    if peak > 0.99:
        x = x * (0.99 / peak)
    target = "".join(f"[{s['start'] / SR:.2f}][{s['speaker']}]{s['text']}[{s['end'] / SR:.2f}]" for s in segments)
    for s in segments:
        s["start"], s["end"] = s["start"] / SR, s["end"] / SR
    return x, {"duration": len(x) / SR, "target": target, "segments": segments,
               "pair": kind if len(speakers) == 2 else "single",
               "speakers": [{k: s[k] for k in ("id", "engine", "voice", "gender")} for s in speakers],
               "unseen": any(s["unseen"] for s in speakers), "noise": noise,
               "noise_snr": None if noise == "none" else round(float(snr), 1), "room": bool(room)}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--data", required=True, help="data directory with <pool>_pool.jsonl")
    ap.add_argument("--pool", default="heldout")
    ap.add_argument("--split", required=True, help="name of the set: wav/<split>_*.wav and <split>.jsonl")
    ap.add_argument("--count", type=int, required=True)
    ap.add_argument("--seed", type=int, required=True)
    ap.add_argument("--seconds", type=float, nargs=2, default=[4, 20], help="length range of each recording")
    ap.add_argument("--kind", choices=["empty", "single", "same", "diff", "pairs"], help="pairs: same or diff")
    ap.add_argument("--noise", choices=["none", "any"] + NOISES, default="none", help="any: white, pink, brown and babble in turn")
    ap.add_argument("--snr", type=float)
    ap.add_argument("--room", action="store_true")
    ap.add_argument("--pause", type=float, help="every pause inside a speaker's talk this long (seconds)")
    args = ap.parse_args()

    pool = Pool(args.data, args.pool)
    os.makedirs(os.path.join(args.data, "wav"), exist_ok=True)
    manifest = os.path.join(args.data, f"{args.split}.jsonl")
    with open(manifest + ".tmp", "w") as f:
        for i in range(args.count):
            rng = np.random.default_rng([args.seed, i])
            kind = args.kind
            if kind == "pairs":
                kind = rng.choice(["same", "diff"])
            elif kind is None:
                kind = rng.choice(["single", "same", "diff"], p=[0.2, 0.4, 0.4])
            noise = NOISES[i % len(NOISES)] if args.noise == "any" else args.noise
            x, entry = recording(pool, rng, rng.uniform(*args.seconds), kind, noise, args.snr, args.room, args.pause)
            entry = {"id": f"{args.split}_{i:06d}", "wav": os.path.join("wav", f"{args.split}_{i:06d}.wav"), **entry}
            common.write_wav(os.path.join(args.data, entry["wav"]), x)
            f.write(json.dumps(entry) + "\n")
    os.replace(manifest + ".tmp", manifest)
    print(f"compose: wrote {args.count} recordings to {manifest}")


if __name__ == "__main__":
    main()
