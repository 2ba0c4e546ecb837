"""Score transcripts of held-out clips: word error rate, speaker-tag accuracy, segment time error.

    evaluate.py --data DIR --split heldout --zelvane build/zelvane --model model.gguf [--format json]
    evaluate.py --data DIR --split heldout --torch RUNDIR

With --zelvane each clip is transcribed by the program (text, json or srt output); with --torch by the
PyTorch model of a checkpoint, greedily, the way the program runs it. Speaker accuracy is reported
separately for single-speaker clips and for same-gender and different-gender pairs. Times are scored
on the segments matched to the references (text and json output; srt cues are merged and split).
"""

import argparse
import json
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

SEGMENT = re.compile(r"\[(\d*\.?\d+|\d+\.)\]\s*\[(S\d{1,15})\](.*?)\[(\d*\.?\d+|\d+\.)\]", re.S)
SRT_TIME = re.compile(r"(\d+):(\d\d):(\d\d),(\d{3})")


def parse_markup(text):
    return [{"start": float(a), "end": float(b), "speaker": s, "text": t.strip()}
            for a, s, t, b in SEGMENT.findall(text)]


def parse_json(text):
    return [{"start": c["start"], "end": c["end"], "speaker": c["speaker"], "text": c["text"]}
            for c in json.loads(text or "[]")]


def parse_srt(text):
    segs = []
    for block in text.strip().split("\n\n"):
        lines = block.split("\n")
        if len(lines) < 3 or "-->" not in lines[1]:
            continue
        a, b = [int(h) * 3600 + int(m) * 60 + int(s) + int(ms) / 1000 for h, m, s, ms in SRT_TIME.findall(lines[1])]
        body = "\n".join(lines[2:])
        speaker, _, said = body.partition(": ") if re.match(r"S\d+: ", body) else ("", "", body)
        segs.append({"start": a, "end": b, "speaker": speaker, "text": said})
    return segs


def words(segments):
    return " ".join(s["text"] for s in segments).lower().split()


def edit_distance(a, b):
    prev = list(range(len(b) + 1))
    for i, x in enumerate(a, 1):
        cur = [i]
        for j, y in enumerate(b, 1):
            cur.append(min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (x != y)))
        prev = cur
    return prev[-1]


def match(ref, hyp):
    """For each reference segment the hypothesis segment that overlaps it most (or None)."""
    if len(ref) == len(hyp):
        return list(hyp)
    out = []
    for r in ref:
        best, score = None, 0.0
        for h in hyp:
            ov = min(r["end"], h["end"]) - max(r["start"], h["start"])
            if ov > score:
                best, score = h, ov
        out.append(best)
    return out


def score_clip(ref, hyp, raw=""):
    rw = words(ref)
    res = {"output": len(raw.strip()), "false_speaker": bool({h["speaker"] for h in hyp} - {r["speaker"] for r in ref}),
           "errors": edit_distance(rw, words(hyp)), "words": len(rw), "spk_right": 0, "spk_total": len(ref),
           "start_err": 0.0, "end_err": 0.0, "timed": 0, "same_count": len(ref) == len(hyp)}
    for r, h in zip(ref, match(ref, hyp)):
        if h is None:
            continue
        res["spk_right"] += r["speaker"] == h["speaker"]
        res["start_err"] += abs(r["start"] - h["start"])
        res["end_err"] += abs(r["end"] - h["end"])
        res["timed"] += 1
    return res


def summarise(rows):
    def agg(sel):
        sel = list(sel)
        if not sel:
            return None
        w = sum(r["words"] for r in sel)
        t = sum(r["timed"] for r in sel)
        n = sum(r["spk_total"] for r in sel)
        return {"clips": len(sel), "wer": sum(r["errors"] for r in sel) / max(w, 1),
                "speaker_acc": sum(r["spk_right"] for r in sel) / max(n, 1),
                "start_mae": sum(r["start_err"] for r in sel) / max(t, 1),
                "end_mae": sum(r["end_err"] for r in sel) / max(t, 1),
                "segment_count_right": sum(r["same_count"] for r in sel) / len(sel),
                "with_output": sum(r["output"] > 0 for r in sel),
                "false_speaker": sum(r["false_speaker"] for r in sel if r["words"])}

    out = {"all": agg(rows)}
    for key, pred in [("speechless", lambda r: r["words"] == 0),("clean", lambda r: r["noise"] == "none"), ("noisy", lambda r: r["noise"] != "none"),
                      ("single", lambda r: r["pair"] == "single"), ("same_gender", lambda r: r["pair"] == "same"),
                      ("diff_gender", lambda r: r["pair"] == "diff"), ("unseen_voice", lambda r: r["unseen"])]:
        s = agg(r for r in rows if pred(r))
        if s:
            out[key] = s
    return out


def zelvane_hyp(args, wav):
    # an untrained model can end its output inside a UTF-8 sequence: score what it said
    fmt = args.format
    proc = subprocess.run([args.zelvane, "transcribe", args.model, wav, "--format", fmt],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, errors="replace")
    if proc.returncode != 0 and proc.stderr.strip().splitlines()[-1:] != ["transcription failed"]:
        print(f"evaluate: zelvane failed on {wav}: {proc.stderr.strip().splitlines()[-1:]}", file=sys.stderr)
        return [], ""
    parse = {"text": parse_markup, "json": parse_json, "srt": parse_srt}[fmt]
    return parse(proc.stdout), proc.stdout


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--data", required=True)
    ap.add_argument("--split", default="heldout")
    ap.add_argument("--limit", type=int, default=0)
    ap.add_argument("--zelvane", help="path of the zelvane program")
    ap.add_argument("--model", help="GGUF model for --zelvane")
    ap.add_argument("--format", choices=["text", "json", "srt"], default="json")
    ap.add_argument("--torch", help="run directory of a checkpoint to decode with PyTorch")
    ap.add_argument("--bf16", action="store_true", help="PyTorch decoding under bf16 autocast (faster)")
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--last", type=float, default=0, help="also score the last this many seconds of each clip")
    ap.add_argument("--out", help="write the summary and every transcript here (JSON)")
    args = ap.parse_args()
    if bool(args.zelvane) == bool(args.torch):
        sys.exit("evaluate: give either --zelvane with --model, or --torch")

    with open(os.path.join(args.data, f"{args.split}.jsonl")) as f:
        clips = [json.loads(line) for line in f]
    clips = clips[: args.limit] if args.limit else clips

    if args.torch:
        os.environ.setdefault("GOMP_SPINCOUNT", "0")
        common.require_torch()
        import torch

        import model as M
        from tokenizer import Tokenizer

        torch.set_num_threads(args.threads)
        state = torch.load(os.path.join(args.torch, "ckpt.pt"))
        net = M.SpeechModel(M.Hparams(**state["hparams"]))
        net.load_state_dict(M.exported_weights(state["model"]))
        net.eval()
        tok = Tokenizer.load(os.path.join(args.torch, "tokenizer.json"))

        def hyp_of(wav):
            _, text, _ = M.transcribe(net, tok, common.read_wav(wav), bf16=args.bf16)
            return parse_markup(text), text
    else:
        os.environ.setdefault("ZVR_THREADS", str(args.threads))

        def hyp_of(wav):
            return zelvane_hyp(args, wav)

    rows, t0 = [], time.time()
    for clip in clips:
        hyp, raw = hyp_of(os.path.join(args.data, clip["wav"]))
        r = score_clip(clip["segments"], hyp, raw)
        if args.last:
            t = clip["duration"] - args.last
            tail = score_clip([s for s in clip["segments"] if s["start"] >= t], [s for s in hyp if s["start"] >= t])
            r["last"] = {k: tail[k] for k in ("errors", "words", "start_err", "end_err", "timed")}
        r.update(id=clip["id"], pair=clip["pair"], unseen=clip["unseen"], noise_snr=clip.get("noise_snr"), noise=clip.get("noise") or ("none" if clip.get("noise_snr") is None else "white"),
                 ref=clip["target"], hyp=raw)
        rows.append(r)
    summary = summarise(rows)
    for key, s in summary.items():
        print(f"{key:13s} clips {s['clips']:4d}  WER {100 * s['wer']:6.2f} %  speakers {100 * s['speaker_acc']:6.2f} %"
              f"  start {s['start_mae']:.3f} s  end {s['end_mae']:.3f} s  segments right "
              f"{100 * s['segment_count_right']:.0f} %  output {s['with_output']}  false speaker {s['false_speaker']}")
    if args.last:
        tail = {k: sum(r["last"][k] for r in rows) for k in rows[0]["last"]}
        print(f"last {args.last:.0f} s: WER {100 * tail['errors'] / max(tail['words'], 1):6.2f} %  start "
              f"{tail['start_err'] / max(tail['timed'], 1):.3f} s  end {tail['end_err'] / max(tail['timed'], 1):.3f} s")
    print(f"evaluate: {len(rows)} clips in {time.time() - t0:.0f} s")
    if args.out:
        with open(args.out, "w") as f:
            json.dump({"summary": summary, "clips": rows}, f, indent=1)


if __name__ == "__main__":
    main()
