"""Synthesise a pool of speakers, each with many spoken sentences, for compose.py to build recordings from.

Three synthesis engines give different kinds of voice: espeak-ng (formant synthesis, accents and
variants), flite (unit selection and diphones) and festival (diphones and HMM). A speaker is one engine
voice with its own pitch shift, speaking rate and timbre; every sentence it speaks is converted by sox
to 16 kHz mono with its leading and trailing silence cut, so its sample count is the exact length of
the speech. The held-out pool uses other seeds and adds whole voices of every engine that the training
pool never has.

    synth.py --out DIR --pool train --speakers 400 --per-speaker 50 --seed 1
    synth.py --out DIR --pool heldout --speakers 60 --per-speaker 30 --seed 1001

Writes DIR/pool/<pool>/<speaker>/<n>.wav and DIR/<pool>_pool.jsonl (one speaker per line), and the room
impulse responses DIR/rooms/*.wav (sox reverb of a click). The same seed, pool and counts give the same
speakers and sentences, whatever the number of worker processes.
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

ESPEAK_BASES = ["en-gb", "en-us", "en-gb-scotland", "en-gb-x-gbclan", "en-gb-x-rp", "en-gb-x-gbcwmd", "en-029"]
ESPEAK_FEMALE = ["f1", "f2", "f3", "f4", "Annie", "Andrea", "Alicia", "belinda", "linda", "steph", "aunty", "anika"]
ESPEAK_MALE = ["m1", "m2", "m3", "m4", "m5", "m6", "m7", "adam", "Alex", "Andy", "david", "edward", "john", "max",
               "paul"]
# voice -> gender, for the two engines with fixed voices
FLITE = {"awb": "M", "slt": "F", "kal16": "M"}
FESTIVAL = {"kal_diphone": "M", "cmu_us_slt_arctic_hts": "F"}
# Never in the training pool: a whole accent and two variants of espeak-ng, one voice of flite and festival.
UNSEEN_ESPEAK_BASES = ["en-us-nyc"]
UNSEEN_ESPEAK_FEMALE = ["f5"]
UNSEEN_ESPEAK_MALE = ["m8"]
UNSEEN_FLITE = {"rms": "M"}
UNSEEN_FESTIVAL = {"ked_diphone": "M"}

ROOMS = [(r, s) for r in (30, 60, 90) for s in (40, 80, 100)]  # sox reverb: reverberance %, room scale %


def make_speaker(rng, heldout):
    """Engine, voice, gender and the variation that makes the speaker one person among many."""
    unseen = heldout and rng.random() < 0.5
    engine = rng.choices(["espeak", "flite", "festival"], weights=[0.5, 0.25, 0.25])[0]
    spk = {"engine": engine, "unseen": unseen, "speed": round(rng.uniform(0.92, 1.08), 3),
           "stretch": round(rng.uniform(0.85, 1.2), 3), "pitch": rng.randint(-250, 250)}
    if engine == "espeak":
        gender = rng.choice("FM")
        bases, variants = ESPEAK_BASES, ESPEAK_FEMALE if gender == "F" else ESPEAK_MALE
        if unseen:
            bases, variants = (UNSEEN_ESPEAK_BASES, variants) if rng.random() < 0.5 else (
                bases, UNSEEN_ESPEAK_FEMALE if gender == "F" else UNSEEN_ESPEAK_MALE)
        spk.update(voice=f"{rng.choice(bases)}+{rng.choice(variants)}", gender=gender,
                   espeak_pitch=rng.randint(25, 75), wpm=rng.randint(140, 200), pitch=0)
    else:
        voices = {"flite": UNSEEN_FLITE if unseen else FLITE, "festival": UNSEEN_FESTIVAL if unseen else FESTIVAL}[engine]
        voice = rng.choice(sorted(voices))
        spk.update(voice=voice, gender=voices[voice])
    return spk


def run(cmd, stdin=None):
    return subprocess.run(cmd, input=stdin, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE).stdout


def raw_speech(spk, texts, tmp):
    """One WAV file (any rate) per text, as the speaker's engine speaks it."""
    paths = [os.path.join(tmp, f"raw{i}.wav") for i in range(len(texts))]
    if spk["engine"] == "espeak":
        for text, path in zip(texts, paths):
            run(["espeak-ng", "-v", spk["voice"], "-p", str(spk["espeak_pitch"]), "-s", str(spk["wpm"]),
                 "-w", path, text])
    elif spk["engine"] == "flite":
        for text, path in zip(texts, paths):
            run(["flite", "-voice", spk["voice"], "--setf", f"duration_stretch={spk['stretch']}", "-t", text,
                 "-o", path])
    else:  # one festival process for all of them: its start-up costs more than a sentence
        script = [f"(voice_{spk['voice']})", f"(Parameter.set 'Duration_Stretch {spk['stretch']})"]
        script += [f'(utt.save.wave (utt.synth (Utterance Text "{t}")) "{p}" \'riff)' for t, p in zip(texts, paths)]
        scm = os.path.join(tmp, "say.scm")
        with open(scm, "w") as f:
            f.write("\n".join(script) + "\n")
        run(["festival", "-b", scm])
    return paths


def n_samples(path):
    with wave.open(path, "rb") as w:
        return w.getnframes()


def make_speaker_clips(task):
    """Synthesise one speaker's sentences; returns its pool entry."""
    seed, pool, index, out_dir, per_speaker = task
    rng = random.Random(f"{seed}:{pool}:{index}")
    spk = make_speaker(rng, pool != "train")
    texts = [grammar.utterance(rng, reply_ok=rng.random() < 0.5) for _ in range(per_speaker)]
    rel = os.path.join("pool", pool, f"{index:05d}")
    os.makedirs(os.path.join(out_dir, rel), exist_ok=True)
    utts = []
    with tempfile.TemporaryDirectory(prefix="synth") as tmp:
        for n, (text, raw) in enumerate(zip(texts, raw_speech(spk, texts, tmp))):
            wav = os.path.join(rel, f"{n:03d}.wav")
            effects = ["speed", str(spk["speed"]), "pitch", str(spk["pitch"]), "rate", "-h", str(SR),
                       "silence", "1", "0.01", "0.5%", "reverse", "silence", "1", "0.01", "0.5%", "reverse",
                       "gain", "-n", "-1"]
            run(["sox", "-D", raw, "-r", str(SR), "-c", "1", "-b", "16", os.path.join(out_dir, wav)] + effects)
            count = n_samples(os.path.join(out_dir, wav))
            if count > SR // 10:  # a sentence the engine could not say leaves a click at most
                utts.append({"wav": wav, "text": text, "n": count})
    return {"id": f"{pool}_{index:05d}", **spk, "utts": utts}


def make_rooms(out_dir):
    """Impulse responses of sox's reverb: a click, reverberated, kept with its tail."""
    rooms = os.path.join(out_dir, "rooms")
    os.makedirs(rooms, exist_ok=True)
    for reverberance, scale in ROOMS:
        path = os.path.join(rooms, f"r{reverberance}_s{scale}.wav")
        if not os.path.exists(path):
            run(["sox", "-n", "-r", str(SR), "-c", "1", "-b", "16", path, "synth", "0.001", "square", "pad", "0",
                 "1.2", "reverb", str(reverberance), "50", str(scale), "gain", "-n", "-3"])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", required=True, help="data directory")
    ap.add_argument("--pool", default="train", help="train, or a held-out pool name")
    ap.add_argument("--speakers", type=int, required=True)
    ap.add_argument("--per-speaker", type=int, default=50, help="sentences per speaker")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=os.cpu_count())
    args = ap.parse_args()
    common.require_tools(["espeak-ng", "sox", "flite", "festival"])

    make_rooms(args.out)
    tasks = [(args.seed, args.pool, i, args.out, args.per_speaker) for i in range(args.speakers)]
    manifest = os.path.join(args.out, f"{args.pool}_pool.jsonl")
    hours, n = 0.0, 0
    with mp.Pool(args.jobs) as pool, open(manifest + ".tmp", "w") as f:
        for spk in pool.imap(make_speaker_clips, tasks):
            f.write(json.dumps(spk) + "\n")
            n += 1
            hours += sum(u["n"] for u in spk["utts"]) / SR / 3600
            if n % 50 == 0:
                print(f"synth: {args.pool}: {n}/{args.speakers} speakers, {hours:.2f} h", flush=True)
    os.replace(manifest + ".tmp", manifest)
    print(f"synth: wrote {args.speakers} speakers ({hours:.2f} h of speech) to {manifest}")


if __name__ == "__main__":
    main()
