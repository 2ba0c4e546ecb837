#!/usr/bin/env bash
# The whole recipe in one command: packages, speech synthesis, training, GGUF export, evaluation.
#
#   train/run.sh --seed 1                  full run from random weights
#   train/run.sh --seed 1 --init M.gguf    continue from an exported model (its weights and tokenizer)
#   train/run.sh --smoke                   a few speakers and two minutes: checks every stage
#   train/run.sh --seed 1 --update-model   also replace the committed demo model
#
# Options: --work DIR (default train/work, or train/work-smoke), --speakers N and --per-speaker N
# (training pool), --heldout-speakers N (held-out pool), --heldout N (clips per short held-out set),
# --minutes M (training time), --steps N (0: the learning-rate schedule spans --minutes instead of N
# steps), --noise-after M (minutes of clean speech before noise and rooms), --lr, --warmup,
# --speaker-weight W (loss weight of speaker tags), --voice-weight W (weight of the side loss naming
# each segment's training speaker; 0: none), --turn-weight W (weight of the side loss telling a
# speaker change at every audio position; 0: none), --threads N, --jobs N (synthesis processes),
# --zelvane PATH (default build/zelvane). Every stage skips what an earlier run left complete;
# training resumes from its checkpoint (delete DIR/run to start over).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
PY=/usr/bin/python3  # Debian's interpreter, the one that sees python3-torch

seed=1 speakers=320 per_speaker=40 heldout_speakers=60 heldout=40 steps=0 minutes=150 noise_after=60 threads=6 jobs=8
lr=1e-3 warmup=300 speaker_weight=1 voice_weight=0 turn_weight=0 init="" max_new=8192
work="" smoke=0 update=0 zelvane="$root/build/zelvane"
model_out="$root/models/zelvane-demo-f16.gguf"
while (($#)); do
    case "$1" in
        --seed) seed=$2; shift ;;
        --work) work=$2; shift ;;
        --speakers) speakers=$2; shift ;;
        --per-speaker) per_speaker=$2; shift ;;
        --heldout-speakers) heldout_speakers=$2; shift ;;
        --heldout) heldout=$2; shift ;;
        --steps) steps=$2; shift ;;
        --minutes) minutes=$2; shift ;;
        --noise-after) noise_after=$2; shift ;;
        --lr) lr=$2; shift ;;
        --warmup) warmup=$2; shift ;;
        --speaker-weight) speaker_weight=$2; shift ;;
        --voice-weight) voice_weight=$2; shift ;;
        --turn-weight) turn_weight=$2; shift ;;
        --init) init=$(realpath "$2"); shift ;;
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
    speakers=12 per_speaker=8 heldout_speakers=6 heldout=8 steps=0 minutes=2 noise_after=1 threads=2 jobs=4
    max_new=256  # two minutes of training give no end token: keep its runs short
    work=${work:-$here/work-smoke}
fi
work=${work:-$here/work}

export GOMP_SPINCOUNT=0 OPENBLAS_NUM_THREADS=1
"$here/setup.sh"
mkdir -p "$work"
data="$work/data" run="$work/run"

lines() { [[ -f "$1" ]] && wc -l < "$1" || echo 0; }
pool() {  # name speakers sentences seed
    if [[ $(lines "$data/$1_pool.jsonl") -ne $2 ]]; then
        "$PY" "$here/synth.py" --out "$data" --pool "$1" --speakers "$2" --per-speaker "$3" --seed "$4" --jobs "$jobs"
    fi
}
held() {  # split count seed, then compose.py options
    if [[ $(lines "$data/$1.jsonl") -ne $2 ]]; then
        "$PY" "$here/compose.py" --data "$data" --pool heldout --split "$1" --count "$2" --seed "$3" "${@:4}"
    fi
}
echo "== synthesis"
pool train "$speakers" "$per_speaker" "$seed"
pool heldout "$heldout_speakers" 30 $((seed + 1000))

echo "== held-out recordings"
s=$((seed * 100 - 100))
held heldout $((heldout * 3 / 2)) $((s + 11)) --seconds 4 20
held heldout_white10 "$heldout" $((s + 12)) --seconds 4 20 --noise white --snr 10
held heldout_pink10 "$heldout" $((s + 13)) --seconds 4 20 --noise pink --snr 10
held heldout_babble15 "$heldout" $((s + 14)) --seconds 4 20 --noise babble --snr 15
held heldout_pauses 12 $((s + 15)) --seconds 7 12 --kind single --pause 3
held heldout_minute 4 $((s + 20)) --seconds 60 60 --kind pairs
held heldout_silence 1 $((s + 18)) --seconds 30 30 --kind empty
held heldout_noise 4 $((s + 19)) --seconds 10 10 --kind empty --noise any
splits=(heldout heldout_white10 heldout_pink10 heldout_babble15 heldout_pauses heldout_minute heldout_silence heldout_noise)
if ((!smoke)); then  # minutes of garbage from the smoke run's model would take longer than the rest
    held heldout_2min 2 $((s + 16)) --seconds 120 120 --kind pairs
    held heldout_10min 1 $((s + 17)) --seconds 600 600 --kind pairs
    splits+=(heldout_2min heldout_10min)
fi

echo "== training"
"$PY" "$here/train.py" --data "$data" --run "$run" --seed "$seed" --steps "$steps" --minutes "$minutes" \
    --noise-after "$noise_after" --lr "$lr" --warmup "$warmup" --speaker-weight "$speaker_weight" \
    --voice-weight "$voice_weight" --turn-weight "$turn_weight" --threads "$threads" --workers 2 \
    ${init:+--init "$init" --ctc-weight 0} | tee -a "$work/train.log"

echo "== export"
"$PY" "$here/export_gguf.py" --run "$run" --out "$work/model-f16.gguf" --max-new "$max_new" --force
"$PY" "$here/export_gguf.py" --run "$run" --out "$work/model-f32.gguf" --max-new "$max_new" --dtype f32 --force

echo "== evaluation (PyTorch, the exported weights' source)"
"$PY" "$here/evaluate.py" --data "$data" --split heldout --torch "$run" --bf16 --threads "$threads" \
    --out "$work/eval-torch.json"

if [[ -x "$zelvane" ]]; then
    echo "== zelvane"
    "$zelvane" info "$work/model-f16.gguf"
    for q in q8_0 q4_k; do
        "$zelvane" quantize "$work/model-f32.gguf" "$work/model-$q.gguf" "$q" >/dev/null
    done
    for m in f16 q8_0 q4_k; do
        for split in "${splits[@]}"; do
            echo "-- $m $split"
            "$PY" "$here/evaluate.py" --data "$data" --split "$split" --zelvane "$zelvane" --format text \
                --model "$work/model-$m.gguf" --threads "$threads" --last 60 --out "$work/eval-$m-$split.json"
        done
    done
else
    echo "run.sh: no zelvane at $zelvane; skipped the program's checks"
fi

# The committed samples: a dialogue of two voices the training never heard that crosses a window
# boundary, a same-gender pair, a dialogue in white noise, and a minute of conversation with a pause
# of four seconds inside one speaker's turn; and four seconds of digital silence.
samples=(heldout:heldout_000009:dialogue heldout:heldout_000021:same-gender heldout_white10:heldout_white10_000011:noisy
         heldout_minute:heldout_minute_000000:minute)
clip() {  # split id -> wav path and target markup of a held-out clip
    "$PY" -c 'import json, sys
for line in open(sys.argv[1]):
    d = json.loads(line)
    if d["id"] == sys.argv[2]:
        print(d["wav"] + "\t" + d["target"])' "$data/$1.jsonl" "$2"
}
IFS=: read -r split id _ <<< "${samples[0]}"
dialogue=$(clip "$split" "$id" | cut -f1)
[[ -n "$dialogue" ]] || { echo "run.sh: $split has no clip $id for the parity check" >&2; exit 1; }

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
    sox -n -r 16000 -c 1 -b 16 "$root/samples/silence.wav" trim 0 4
    cp "$work/torch-reference.txt" "$root/tests/data/torch_reference_dialogue.txt"
    echo "run.sh: demo model updated: $model_out (seed $seed), with samples/ and the PyTorch reference"
elif [[ ! -e "$model_out" ]]; then
    echo "run.sh: the demo model is in $work/model-f16.gguf (--update-model installs it as $model_out)"
else
    echo "run.sh: left $model_out as it is (--update-model replaces it)"
fi
