#!/usr/bin/env bash
# The WAV differential check: zelvane's WAV loader and its guard against dr_wav
# alone, both under ASan and UBSan, over generated and mutated files.
#   scripts/wav_differential.sh [--seed N] [--flips N] [--jobs N] [--timeout S] [FILE...]
# Builds drwav_bare and wav_load in build-diff/, writes the files to
# build-diff/diff-files/ (make_wavs.py; --seed and --flips, the number of files
# with random byte changes, choose them), runs both sides on each and prints a
# table of outcomes and every difference (run_differential.py). The report and
# the files behind each difference land in build-diff/diff-out/. The WAV files
# of tests/regression/wav/ and tests/fuzz/seeds/fuzz_wav/ are checked too, and
# any FILE given. Exit status 1 when a difference that must not be is found.
# Not part of `make test`: a run takes minutes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-diff"
seed=1 flips=3000 jobs=4 timeout=3
shopt -s nullglob
files=("$root"/tests/regression/wav/*.{wav,w64,aiff,aifc} "$root"/tests/fuzz/seeds/fuzz_wav/*)
while (($#)); do
    case "$1" in
        --seed) seed=$2; shift ;;
        --flips) flips=$2; shift ;;
        --jobs) jobs=$2; shift ;;
        --timeout) timeout=$2; shift ;;
        -*) echo "usage: $0 [--seed N] [--flips N] [--jobs N] [--timeout S] [FILE...]" >&2; exit 2 ;;
        *) files+=("$(realpath "$1")") ;;
    esac
    shift
done

mkdir -p "$build"
echo "wav_differential: building drwav_bare and wav_load in $build" >&2
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZV_SANITIZE=ON -DZV_BUILD_TESTS=OFF \
    -DZV_BUILD_BENCH=OFF -DZV_DIFFERENTIAL=ON >"$build/cmake.log" 2>&1 || { cat "$build/cmake.log" >&2; exit 1; }
cmake --build "$build" -j "$jobs" --target drwav_bare wav_load >"$build/build.log" 2>&1 ||
    { tail -40 "$build/build.log" >&2; exit 1; }

python3 "$root/tests/differential/make_wavs.py" "$build/diff-files" --seed "$seed" --flips "$flips" \
    --extra "${files[@]}" >&2
python3 "$root/tests/differential/run_differential.py" --bare "$build/tests/differential/drwav_bare" \
    --load "$build/tests/differential/wav_load" --files "$build/diff-files" --out "$build/diff-out" \
    --jobs "$jobs" --timeout "$timeout"
