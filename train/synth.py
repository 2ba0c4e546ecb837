"""Synthesise speech clips with exact transcripts for training and evaluation.

Each clip holds one or two speakers taking turns, separated by random pauses. Every turn is spoken by
espeak-ng, converted by sox to 16 kHz mono with its leading and trailing silence cut, and its exact
sample count measured, so segment start and end times are known to the sample. The target is the
transcript markup the model must write, for example
    [0.00][S1]turn the red light on[1.84][2.10][S2]okay[2.65]

    synth.py --out DIR --split train --count 80000 --seed 1
    synth.py --out DIR --split heldout --count 200 --seed 2 --noise-snr 10

The same seed, split and count give the same clips, whatever the number of worker processes.
"""

import argparse
import json
import multiprocessing as mp
import os
import random
import subprocess
import sys
import tempfile
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402
import grammar  # noqa: E402

SR = 16000

BASE_VOICES = ["en-gb", "en-us", "en-gb-scotland", "en-gb-x-gbclan", "en-gb-x-rp", "en-gb-x-gbcwmd", "en-029"]
FEMALE = ["f1", "f2", "f3", "f4", "Annie", "Andrea", "Alicia", "belinda", "linda", "steph", "aunty", "anika"]
MALE = ["m1", "m2", "m3", "m4", "m5", "m6", "m7", "adam", "Alex", "Andy", "david", "edward", "john", "max", "paul"]
# Never used for training: a whole accent and one variant of each gender.
UNSEEN_BASE = ["en-us-nyc"]
UNSEEN_FEMALE = ["f5"]
UNSEEN_MALE = ["m8"]


def make_speaker(rng, gender, unseen, avoid=None):
    """A speaker: accent, variant, pitch, speaking rate and a sox speed factor (timbre)."""
    for _ in range(100):
        if unseen:
            base = rng.choice(BASE_VOICES + UNSEEN_BASE)
            pool = (FEMALE + UNSEEN_FEMALE) if gender == "F" else (MALE + UNSEEN_MALE)
        else:
            base = rng.choice(BASE_VOICES)
            pool = FEMALE if gender == "F" else MALE
        spk = {
            "base": base,
            "variant": rng.choice(pool),
            "gender": gender,
            "pitch": rng.randint(25, 75),
            "wpm": rng.randint(140, 200),
            "speed": round(rng.uniform(0.92, 1.08), 3),
        }
        if avoid is None:
            return spk
        # Two speakers of one dialogue must sound clearly different.
        if spk["variant"] != avoid["variant"] and (
            gender != avoid["gender"] or (abs(spk["pitch"] - avoid["pitch"]) >= 20 and spk["base"] != avoid["base"])
        ):
            return spk
    return spk


def is_unseen(spk):
    return spk["base"] in UNSEEN_BASE or spk["variant"] in UNSEEN_FEMALE + UNSEEN_MALE


def run(cmd, stdin=None):
    subprocess.run(cmd, input=stdin, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def n_samples(path):
    with wave.open(path, "rb") as w:
        return w.getnframes()


def speak(spk, text, gain_db, lead, gap, path):
    """Speak text into path as 16 kHz mono 16-bit, silence trimmed, then padded by lead and gap samples.

    Returns the number of speech samples between the two pads."""
    wav = subprocess.run(
        ["espeak-ng", "-v", f"{spk['base']}+{spk['variant']}", "-p", str(spk["pitch"]), "-s", str(spk["wpm"]),
         "--stdout", text],
        check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE).stdout
    effects = ["speed", str(spk["speed"]), "rate", "-h", str(SR),
               "silence", "1", "0.01", "0.5%", "reverse", "silence", "1", "0.01", "0.5%", "reverse",
               "gain", "-n", str(gain_db), "pad", f"{lead}s", f"{gap}s"]
    run(["sox", "-D", "-t", "wav", "-", "-r", str(SR), "-c", "1", "-b", "16", path] + effects, stdin=wav)
    return n_samples(path) - lead - gap


def fmt_time(samples):
    return f"{samples / SR:.2f}"


def make_clip(task):
    seed, split, index, out_dir, max_seconds, noise_snr = task
    rng = random.Random(f"{seed}:{split}:{index}")
    unseen_ok = split != "train"
    kind = rng.choices(["single", "same", "diff"], weights=[0.2, 0.4, 0.4])[0]
    g1 = rng.choice("FM")
    s1 = make_speaker(rng, g1, unseen_ok and rng.random() < 0.5)
    speakers = [s1]
    if kind != "single":
        g2 = g1 if kind == "same" else ("M" if g1 == "F" else "F")
        speakers.append(make_speaker(rng, g2, unseen_ok and rng.random() < 0.5, avoid=s1))

    n_turns = rng.randint(1, 2) if kind == "single" else rng.randint(2, 5)
    limit = int(max_seconds * SR)
    wav_path = os.path.join(out_dir, "wav", f"{split}_{index:06d}.wav")
    segments, parts, offset = [], [], 0
    with tempfile.TemporaryDirectory(prefix="synth") as tmp:
        for t in range(n_turns):
            who = t % len(speakers)
            text = grammar.utterance(rng, reply_ok=t > 0)
            lead = int(rng.uniform(0.05, 0.6) * SR) if t == 0 else 0
            gap = int(rng.uniform(0.25, 1.2) * SR)
            part = os.path.join(tmp, f"t{t}.wav")
            speech = speak(speakers[who], text, -rng.uniform(1, 8), lead, gap, part)
            start = offset + lead
            if start + speech > limit and segments:
                break
            segments.append({"start": start, "end": start + speech, "speaker": f"S{who + 1}", "text": text})
            parts.append(part)
            offset = start + speech + gap
        if len(parts) == 1:
            os.replace(parts[0], wav_path)
        else:
            run(["sox", "-D"] + parts + [wav_path])
    if noise_snr is not None:
        common.add_noise(wav_path, noise_snr, rng.randrange(1 << 30))

    target = "".join(f"[{fmt_time(s['start'])}][{s['speaker']}]{s['text']}[{fmt_time(s['end'])}]" for s in segments)
    for s in segments:
        s["start"], s["end"] = s["start"] / SR, s["end"] / SR
    used = speakers[: 1 + max(int(s["speaker"][1:]) - 1 for s in segments)]
    return {
        "id": f"{split}_{index:06d}",
        "wav": os.path.relpath(wav_path, out_dir),
        "duration": n_samples(wav_path) / SR,
        "target": target,
        "segments": segments,
        "pair": kind if len(used) == 2 else "single",
        "speakers": used,
        "unseen": any(is_unseen(s) for s in used),
        "noise_snr": noise_snr,
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", required=True, help="output directory (wav/ and <split>.jsonl)")
    ap.add_argument("--split", default="train")
    ap.add_argument("--count", type=int, required=True)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--max-seconds", type=float, default=19.5, help="longest clip (two 10 s windows)")
    ap.add_argument("--noise-snr", type=float, default=None, help="add white noise at this SNR in dB")
    ap.add_argument("--jobs", type=int, default=os.cpu_count())
    args = ap.parse_args()
    common.require_tools(["espeak-ng", "sox"])
    if args.noise_snr is not None:
        common.require_numpy()

    os.makedirs(os.path.join(args.out, "wav"), exist_ok=True)
    tasks = [(args.seed, args.split, i, args.out, args.max_seconds, args.noise_snr) for i in range(args.count)]
    manifest = os.path.join(args.out, f"{args.split}.jsonl")
    hours = 0.0
    with mp.Pool(args.jobs) as pool, open(manifest + ".tmp", "w") as f:
        for n, clip in enumerate(pool.imap(make_clip, tasks, chunksize=16), 1):
            f.write(json.dumps(clip) + "\n")
            hours += clip["duration"] / 3600
            if n % 1000 == 0:
                print(f"synth: {n}/{args.count} clips, {hours:.2f} h", flush=True)
    os.replace(manifest + ".tmp", manifest)
    print(f"synth: wrote {args.count} clips ({hours:.2f} h of audio) to {manifest}")


if __name__ == "__main__":
    main()
