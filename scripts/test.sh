#!/usr/bin/env bash
# Sets up the machine (what building and running need, and every test peer), then builds and runs
# every test twice: once as released, once under AddressSanitizer and UndefinedBehaviorSanitizer
# (any report fails the run); then the collector's and the store's tests a third time under
# ThreadSanitizer.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/failed_step.bash"
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# Everything for building and running, and the test peers. NODE_AGENT_LIST_PACKAGES=1 prints the
# Debian packages a fresh machine would get, one a line, and stops.
setup=(bash scripts/setup.sh --tests)
if [[ ${NODE_AGENT_LIST_PACKAGES:-} == 1 ]]; then
  exec "${setup[@]}" --list
fi
"${setup[@]}"

jobs=$(nproc)
# Let ccache share compiled objects between checkouts in other folders (CI clones afresh).
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
# run DIR [CMAKE_ARGS...]: configures, builds and tests one build; tests whose names match
# $skip (a ctest regular expression) are left out.
skip=""
run() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" ${skip:+-E "$skip"}
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
# The benchmarks are built (not run) here too, so that none stops compiling unnoticed.
run build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNODE_AGENT_BENCH=ON || status=1
run build-asan -DCMAKE_BUILD_TYPE=Debug -DNODE_AGENT_SANITIZE=ON || status=1
# A race ends the process that saw it, a test or a collector it started, so its test fails.
# Left out: a test that expects the evaluator's first log line after "Listening", which the
# slower start under ThreadSanitizer reverses (a race of the test's reading, not of the code).
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
skip='^AlertsOnPostgres\.TwoCollectorsDeliverEachTransitionOnce$'
run build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNODE_AGENT_SANITIZE_THREAD=ON || status=1
exit $status
