#!/usr/bin/env bash
# Runs every fuzz target (or those named) for a while each, in parallel.
#   scripts/fuzz.sh [--seconds N] [target...]
# Corpora grow in build-fuzz/corpus/TARGET, seeded from tests/fuzz/seeds/TARGET;
# findings land in build-fuzz/findings/TARGET. An input that crashes or hangs
# becomes a case under tests/regression/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
seconds=1800
targets=()
while (($#)); do
    case "$1" in
        --seconds) seconds=$2; shift ;;
        *) targets+=("$1") ;;
    esac
    shift
done
if ((${#targets[@]} == 0)); then
    mapfile -t targets < <(cd "$root/tests/fuzz" && ls fuzz_*.cpp | sed 's/\.cpp$//')
fi

pids=()
for t in "${targets[@]}"; do
    corpus="$build/corpus/$t" findings="$build/findings/$t"
    mkdir -p "$corpus" "$findings"
    seeds=()
    [[ -d "$root/tests/fuzz/seeds/$t" ]] && seeds=("$root/tests/fuzz/seeds/$t")
    # one process per target; ggml's own threads stay at one
    ZVR_THREADS=1 "$build/tests/fuzz/$t" "$corpus" "${seeds[@]}" -max_total_time="$seconds" -timeout=10 \
        -rss_limit_mb=2048 -malloc_limit_mb=1024 -artifact_prefix="$findings/" -print_final_stats=1 \
        >"$build/$t.log" 2>&1 &
    pids+=($!)
done
status=0
for i in "${!pids[@]}"; do
    if wait "${pids[$i]}"; then
        echo "fuzz: ${targets[$i]}: $(grep -E '^stat::number_of_executed_units' "$build/${targets[$i]}.log" | awk '{print $2}') runs, no finding"
    else
        echo "fuzz: ${targets[$i]}: finding, see $build/${targets[$i]}.log and $build/findings/${targets[$i]}" >&2
        status=1
    fi
done
exit $status
