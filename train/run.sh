#!/usr/bin/env bash
# The whole recipe in one command: packages, speech synthesis, training, GGUF export, evaluation.
#
#   train/run.sh --seed 1                  full run: ~20 min synthesis, 150 min training
#   train/run.sh --smoke                   a few hundred clips and two minutes: checks every stage
#   train/run.sh --seed 1 --update-model   also replace the committed demo model
#
# Options: --work DIR (default train/work, or train/work-smoke), --clips N, --heldout N,
# --minutes M (training time), --steps N (0: the learning-rate schedule spans --minutes instead of
# N steps), --noise-after M (minutes of clean speech before noise is mixed in), --batch N, --threads N, --jobs N (synthesis processes), --zelvane PATH (default
# build/zelvane). Every stage skips what an earlier run left complete; training resumes from its
# checkpoint (delete DIR/run to start over).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
PY=/usr/bin/python3  # Debian's interpreter, the one that sees python3-torch

seed=1 clips=60000 heldout=50 steps=0 minutes=150 noise_after=90 batch=24 threads=6 jobs=8
work="" smoke=0 update=0 zelvane="$root/build/zelvane"
model_out="$root/models/zelvane-demo-f16.gguf"
while (($#)); do
    case "$1" in
        --seed) seed=$2; shift ;;
        --work) work=$2; shift ;;
        --clips) clips=$2; shift ;;
        --heldout) heldout=$2; shift ;;
        --steps) steps=$2; shift ;;
        --minutes) minutes=$2; shift ;;
        --noise-after) noise_after=$2; shift ;;
        --batch) batch=$2; shift ;;
        --threads) threads=$2; shift ;;
        --jobs) jobs=$2; shift ;;
        --zelvane) zelvane=$2; shift ;;
        --smoke) smoke=1 ;;
        --update-model) update=1 ;;
        *) echo "run.sh: unknown option $1 (see the head of train/run.sh)" >&2; exit 2 ;;
    esac
    shift
done
if ((smoke)); then
    clips=300 heldout=12 steps=0 minutes=2 noise_after=1 batch=8 threads=2 jobs=4
    work=${work:-$here/work-smoke}
fi
work=${work:-$here/work}

export GOMP_SPINCOUNT=0 OPENBLAS_NUM_THREADS=1
"$here/setup.sh"
mkdir -p "$work"
data="$work/data" run="$work/run"

lines() { [[ -f "$1" ]] && wc -l < "$1" || echo 0; }
synth() {  # split count seed [noise]
    if [[ $(lines "$data/$1.jsonl") -ne $2 ]]; then
        "$PY" "$here/synth.py" --out "$data" --split "$1" --count "$2" --seed "$3" --jobs "$jobs" ${4:+--noise-snr $4}
    fi
}
echo "== synthesis"
synth train "$clips" "$seed"
synth heldout "$heldout" $((seed + 1000))
synth heldout_noisy "$heldout" $((seed + 2000)) 10

echo "== training"
"$PY" "$here/train.py" --data "$data" --run "$run" --seed "$seed" --steps "$steps" --minutes "$minutes" \
    --noise-after "$noise_after" --batch "$batch" --threads "$threads" --workers 2 | tee -a "$work/train.log"

echo "== export"
"$PY" "$here/export_gguf.py" --run "$run" --out "$work/model-f16.gguf" --force
"$PY" "$here/export_gguf.py" --run "$run" --out "$work/model-f32.gguf" --dtype f32 --force

echo "== evaluation (PyTorch, the exported weights' source)"
"$PY" "$here/evaluate.py" --data "$data" --split heldout --torch "$run" --bf16 --threads "$threads" \
    --out "$work/eval-torch.json"

if [[ -x "$zelvane" ]]; then
    echo "== zelvane"
    "$zelvane" info "$work/model-f16.gguf"
    for q in q8_0 q4_k; do
        "$zelvane" quantize "$work/model-f32.gguf" "$work/model-$q.gguf" "$q" >/dev/null
    done
    first=$(head -n 1 "$data/heldout.jsonl" | sed 's/.*"wav": "\([^"]*\)".*/\1/')
    if "$zelvane" transcribe "$work/model-f16.gguf" "$data/$first" --format json >/dev/null 2>&1; then
        for m in f16 q8_0 q4_k; do
            for split in heldout heldout_noisy; do
                echo "-- $m $split"
                "$PY" "$here/evaluate.py" --data "$data" --split "$split" --zelvane "$zelvane" \
                    --model "$work/model-$m.gguf" --threads "$threads" --out "$work/eval-$m-$split.json"
            done
        done
    else
        echo "run.sh: this zelvane cannot transcribe yet; scored with PyTorch only"
    fi
else
    echo "run.sh: no zelvane at $zelvane; skipped the program's checks"
fi

# The committed samples: a dialogue with a voice the training never heard that
# crosses a window boundary, a same-gender pair, and a noisy dialogue.
samples=(heldout:heldout_000010:dialogue heldout:heldout_000008:same-gender heldout_noisy:heldout_noisy_000001:noisy)
clip() {  # split id -> wav path and target markup of a held-out clip
    "$PY" -c 'import json, sys
for line in open(sys.argv[1]):
    d = json.loads(line)
    if d["id"] == sys.argv[2]:
        print(d["wav"] + "\t" + d["target"])' "$data/$1.jsonl" "$2"
}
IFS=: read -r split id _ <<< "${samples[0]}"
dialogue=$(clip "$split" "$id" | cut -f1)

echo "== parity (PyTorch F32 against zelvane on $dialogue)"
"$PY" "$here/parity.py" --gguf "$work/model-f16.gguf" --wav "$data/$dialogue" --out "$work/torch-reference.txt" \
    --threads "$threads"
if [[ -x "$zelvane" ]]; then
    ours=$("$zelvane" transcribe "$work/model-f16.gguf" "$data/$dialogue" 2>/dev/null || true)
    theirs=$(sed -n 's/^transcript: //p' "$work/torch-reference.txt")
    if [[ "$ours" == "$theirs" ]]; then
        echo "parity: same greedy transcript"
    else
        printf 'parity: transcripts differ\n  zelvane %s\n  torch   %s\n' "$ours" "$theirs"
    fi
fi

if ((update)); then
    mkdir -p "$(dirname "$model_out")" "$root/samples"
    cp "$work/model-f16.gguf" "$model_out"
    : > "$root/samples/references.txt"
    for s in "${samples[@]}"; do
        IFS=: read -r split id name <<< "$s"
        IFS=$'\t' read -r wav target <<< "$(clip "$split" "$id")"
        cp "$data/$wav" "$root/samples/$name.wav"
        printf '%s.wav\t%s\n' "$name" "$target" >> "$root/samples/references.txt"
    done
    cp "$work/torch-reference.txt" "$root/tests/data/torch_reference_dialogue.txt"
    echo "run.sh: demo model updated: $model_out (seed $seed), with samples/ and the PyTorch reference"
elif [[ ! -e "$model_out" ]]; then
    echo "run.sh: the demo model is in $work/model-f16.gguf (--update-model installs it as $model_out)"
else
    echo "run.sh: left $model_out as it is (--update-model replaces it)"
fi
