#!/usr/bin/env bash
# Fuzzes every target in fuzz/ with libFuzzer for SECONDS each (default 60): configures and builds
# build-fuzz with clang++-14 (sanitizers on), then runs the targets, as many at once as there are
# cores. Each run starts from a scratch corpus in build-fuzz seeded with fuzz/corpus/<target>/
# (the checked-in corpus is never written). Any finding (crash, sanitizer report, leak, an input
# running over 5 s, memory over 2 GiB) fails the run; its input is left in
# build-fuzz/findings/<target>/. Exit 77 when clang++-14 is not installed.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/failed_step.bash"
seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${NODE_AGENT_FUZZ_BUILD_DIR:-$root/build-fuzz}
jobs=${NODE_AGENT_FUZZ_JOBS:-$(nproc)}

if ! command -v clang++-14 >/dev/null 2>&1; then
  echo "clang++-14 is not installed: fuzzing skipped"
  exit 77
fi

targets=()
for source in "$root"/fuzz/*_fuzzer.cpp; do
  name=$(basename "$source" .cpp)
  targets+=("${name%_fuzzer}")
done

# Line tables are all a sanitizer report needs, and full debug information triples the time the
# Beast code takes to build. The ccache settings let another checkout of the same sources (CI's
# fresh clone) reuse what this one compiled.
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" \
  -DNODE_AGENT_FUZZ=ON -DNODE_AGENT_TESTS=OFF -DNODE_AGENT_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]/%/_fuzzer}"

# The same sanitizer settings as the test run, whoever calls this.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

run_one() {
  local name=$1
  local corpus=$build/corpus/$name findings=$build/findings/$name/ log=$build/logs/$name.log
  mkdir -p "$corpus" "$findings" "$build/logs"
  if [ -d "$root/fuzz/corpus/$name" ]; then
    cp -n "$root/fuzz/corpus/$name"/* "$corpus"/ 2>/dev/null || true
  fi
  if "$build/fuzz/${name}_fuzzer" -max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 \
       -max_len=8192 -print_final_stats=1 -artifact_prefix="$findings" "$corpus" >"$log" 2>&1; then
    local runs
    runs=$(grep -m1 -o 'number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
    echo "$name: clean ($runs runs)"
  else
    echo "$name: FINDING, input kept in $findings; log $log"
    tail -n 60 "$log"
    return 1
  fi
}

status=0
running=0
for name in "${targets[@]}"; do
  if ((running >= jobs)); then
    wait -n || status=1
    running=$((running - 1))
  fi
  run_one "$name" &
  running=$((running + 1))
done
while ((running > 0)); do
  wait -n || status=1
  running=$((running - 1))
done
exit $status
