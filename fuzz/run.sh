#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan) and runs each for a while,
# at most JOBS at a time. Each target starts from the seeds it writes itself
# (VOX_FUZZ_SEEDS) and keeps its corpus under OUT/corpus/<target> (OUT is
# build-fuzz/runs unless given); crashes land in OUT/artifacts/<target>/, the
# log in OUT/<target>.log, and the last libFuzzer status line of each target
# in OUT/summary.txt.
#
#   fuzz/run.sh [-t SECONDS] [-j JOBS] [-o OUT] [target ...]
#
# Runs continue past a crash (fork mode), so one known fault does not hide
# the others. Replay a crash file with the target binary and the file name.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=600 jobs=2 out=build-fuzz/runs
while getopts "t:j:o:" opt; do
  case $opt in
    t) seconds=$OPTARG ;;
    j) jobs=$OPTARG ;;
    o) out=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))

build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVOX_FUZZ=ON -DVOX_BENCH=OFF > /dev/null
cmake --build "$build" --target vox_fuzz_all -j"$(nproc)"

targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  for d in fuzz/*/CMakeLists.txt; do targets+=("$(basename "$(dirname "$d")")"); done
fi

mkdir -p "$out"
out=$(cd "$out" && pwd)
: > "$out/summary.txt"
run_one() {
  local t=$1 bin="$build/fuzz/$1/vox_$1_fuzz"
  mkdir -p "$out/corpus/$t" "$out/artifacts/$t"
  VOX_FUZZ_SEEDS="$out/corpus/$t" "$bin" "$out/corpus/$t" \
    -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
    -max_total_time="$seconds" -artifact_prefix="$out/artifacts/$t/" \
    > "$out/$t.log" 2>&1 || true
  local last
  last=$(grep -E '^#[0-9]+: cov:' "$out/$t.log" | tail -1 || true)
  echo "$t: ${last:-no status line} crashes: $(ls "$out/artifacts/$t" | wc -l)" >> "$out/summary.txt"
}

running=0
for t in "${targets[@]}"; do
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait
cat "$out/summary.txt"
