#!/usr/bin/env bash
# Where the CPU of one report goes: the discarding collector (the server, parser, fleet and group
# commit, nothing stored) driven as fast as answered, as in the first run of ingest_load.sh,
# under `perf record -g` for SECONDS (default 10) after a warm-up. Prints the load's figures
# under the profiler, then the shared objects and the symbols that took the collector's CPU time
# (self time, from perf report --stdio), and the context switches of its threads per report over
# 3 s before the profile; at a RATE (below) with strace installed, 3 s under strace -c -f before
# the profile for the system calls per report. perf.data stays in BUILD_DIR/collector-profile for a closer look:
# perf report -i BUILD_DIR/collector-profile/perf.data
#   bash bench/ingest_profile.sh BUILD_DIR [SECONDS [RATE]]
# With RATE (2000: 10,000 agents at the default 5 s), the load is that many reports a second
# due on 10,000 connections, one per node, after a 10 s warm-up, instead of as fast as answered.
# Where perf cannot record (perf missing, or a kernel that refuses its events), or with
# NODE_AGENT_PROFILER=callgrind, the collector runs under valgrind --tool=callgrind instead, for
# a short fixed load (200 reports a second due over 16 connections for SECONDS, instrumented only
# while the load is counted): the functions with the most instructions, and the instructions
# per report. BUILD_DIR is configured with -DNODE_AGENT_BENCH=ON and has bench_ingest_load,
# bench_discarding_collector and node-collector built.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/failed_step.bash"
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?build folder}" && pwd)
seconds=${2:-10}
rate=${3:-}
nodes=10000
work="$build/collector-profile"
load="$build/bench/bench_ingest_load"
collector="$build/bench/bench_discarding_collector"
for program in "$load" "$collector" "$build/node-collector"; do
  [ -x "$program" ] || { echo "missing $program: build it first (see the top of $0)" >&2; exit 2; }
done
gen_threads=$(($(nproc) / 4))
((gen_threads >= 1)) || gen_threads=1
((gen_threads <= 4)) || gen_threads=4

source "$root/bench/ingest_servers.bash"
trap stop_server EXIT
rm -rf "$work"
mkdir -p "$work"

profiler=${NODE_AGENT_PROFILER:-perf}
if [ "$profiler" = perf ]; then
  if ! command -v perf >/dev/null; then
    echo "perf is not installed (bash scripts/setup.sh): callgrind instead"
    profiler=callgrind
  elif ! perf record -q -o "$work/probe.data" -- true >"$work/probe.log" 2>&1; then
    echo "perf cannot record here ($(tail -1 "$work/probe.log")): callgrind instead"
    profiler=callgrind
  fi
  rm -f "$work/probe.data" "$work/probe.log"
fi
command -v valgrind >/dev/null || [ "$profiler" = perf ] || {
  echo "valgrind is not installed (bash scripts/setup.sh)" >&2
  exit 2
}

# The discarding collector keeps its alerts in a database of its own, made by a real collector.
start_collector "$build/node-collector" "$work/discard.db"
stop_server

# say LINES: the generator's lines but its RESULT line, indented.
say() { sed '/^RESULT/d; s/^/  /' <<<"$1"; }

echo "$(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg); $nodes nodes"
# The context switches of the collector's threads so far, voluntary and not.
context_switches() {
  cat /proc/"$server_pid"/task/*/status 2>/dev/null |
    awk '/^(non)?voluntary_ctxt_switches/ { n += $2 } END { print n + 0 }'
}

if [ "$profiler" = perf ]; then
  start_collector "$collector" "$work/discard.db"
  # The strace phase follows the profile within the same load.
  # At a fixed rate only: strace slows the collector, and as fast as answered its rate with it.
  traced=0
  [ -n "$rate" ] && command -v strace >/dev/null && traced=3
  if [ -n "$rate" ]; then
    warmup=10
    echo "perf record -g on the discarding collector for $seconds s at $rate reports/s due over" \
      "$nodes connections, after a $warmup s warm-up:"
    load_args=(--connections "$nodes" --rate "$rate")
  else
    warmup=2
    echo "perf record -g on the discarding collector for $seconds s at full rate (256 connections," \
      "$gen_threads generator threads), after a 2 s warm-up:"
    load_args=(--connections 256 --threads "$gen_threads")
  fi
  # Counted: 3 s of context switches with no tool attached, the system calls, the profile, and
  # 2 s more, so that the connections' end falls outside all of them.
  "$load" --port "$port" --nodes "$nodes" "${load_args[@]}" \
    --seconds $((3 + seconds + traced + 2)) --warmup "$warmup" --pid "$server_pid" \
    >"$work/load.out" 2>&1 &
  load_pid=$!
  sleep "$warmup"
  switches=$(context_switches)
  sleep 3
  switches=$(($(context_switches) - switches))
  if ((traced > 0)); then
    timeout -s INT "$traced" strace -c -f -p "$server_pid" -o "$work/strace.txt" >/dev/null 2>&1 || true
  fi
  # Software clock samples: a virtual machine often has no hardware counters.
  perf record -q -g -e cpu-clock -F 999 -p "$server_pid" -o "$work/perf.data" -- sleep "$seconds" \
    >"$work/perf.log" 2>&1 || { echo "perf record failed:"; cat "$work/perf.log"; exit 1; }
  wait "$load_pid" || true
  out=$(cat "$work/load.out")
  say "$out"
  stop_server
  per_second=$(sed -n 's/^RESULT rate=\([0-9.]*\).*/\1/p' <<<"$out")
  awk -v n="$switches" -v r="$per_second" 'BEGIN { if (r > 0) printf \
    "Context switches of its threads per report (3 s before the profile): %.2f\n", n / (r * 3) }'
  if ((traced > 0)) && [ -s "$work/strace.txt" ]; then
    echo "System calls per report over $traced s under strace -c -f (which slows each call):"
    awk -v r="$per_second" -v s="$traced" '$1 ~ /^[0-9.]+$/ && $NF != "total" {
        all += $4; if ($4 / (r * s) >= 0.05) printf "  %-16s %.2f\n", $NF, $4 / (r * s) }
      END { printf "  %-16s %.2f\n", "all of them", all / (r * s) }' "$work/strace.txt"
  fi
  # Lines of perf report without its comments, blanks and padding; names cut at 150 columns.
  report() { perf report -i "$work/perf.data" --stdio -g none "$@" 2>/dev/null |
    grep -v '^#' | grep -v '^$' | sed 's/ *$//' | cut -c1-150; }
  echo "Where its CPU time went, by shared object (self time):"
  report --no-children --sort dso --percent-limit 1 | sed -n '1,12p'
  echo "Its time in the kernel by system call (with what the kernel does for it):"
  report --children --sort sym | grep -E '\[k\] (__se_sys_|__x64_sys_|__do_sys_)' | sed -n '1,12p'
  echo "The symbols with the most self time (30 at most):"
  report --no-children --sort dso,sym -F overhead,dso,sym --percent-limit 0.5 | sort -rn | sed -n '1,30p'
  echo "More: perf report -i $work/perf.data (the collector's own callers need a build with" \
    "-DCMAKE_CXX_FLAGS=-fno-omit-frame-pointer)"
else
  port=$(free_port)
  valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$work/callgrind.out" \
    "$collector" -listen "127.0.0.1:$port" -db "$work/discard.db" >"$work/collector.log" 2>&1 &
  server_pid=$!
  wait_started "the collector under callgrind" "$work/collector.log" \
    grep -q "Listening on" "$work/collector.log" || exit 1
  echo "valgrind --tool=callgrind on the discarding collector: 200 reports/s due over 16" \
    "connections for $seconds s, instrumented from the end of a 2 s warm-up:"
  "$load" --port "$port" --nodes "$nodes" --connections 16 --rate 200 --seconds "$seconds" \
    --warmup 2 >"$work/load.out" 2>&1 &
  load_pid=$!
  sleep 2
  timeout 30 callgrind_control -i on "$server_pid" >/dev/null 2>&1
  wait "$load_pid" || true
  timeout 30 callgrind_control -i off "$server_pid" >/dev/null 2>&1
  out=$(cat "$work/load.out")
  say "$out"
  stop_server
  # The reports of the counted part, which the instrumented part spans.
  reports=$(sed -n 's/^RESULT rate=\([0-9.]*\).*/\1/p' <<<"$out")
  annotate=$(callgrind_annotate --inclusive=no "$work/callgrind.out" 2>/dev/null)
  total=$(sed -n 's/^ *\([0-9,]*\) .*PROGRAM TOTALS.*/\1/p' <<<"$annotate" | tr -d ,)
  awk -v t="$total" -v r="$reports" -v s="$seconds" 'BEGIN { if (r > 0 && t > 0) printf \
    "Instructions per report: %.0f\n", t / (r * s) }'
  echo "The functions with the most instructions (callgrind_annotate, self, 30 at most):"
  grep -E '^ *[0-9,]+ +\(' <<<"$annotate" | grep -v 'PROGRAM TOTALS' | cut -c1-150 | sed -n '1,30p' || true
  echo "More: callgrind_annotate $work/callgrind.out"
fi
