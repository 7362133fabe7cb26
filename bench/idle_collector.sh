#!/usr/bin/env bash
# What an idle collector of a large fleet costs: COUNT nodes written into a fresh SQLite store
# (tests/web's seeder, one recent report each), the collector started on it with no traffic at
# all, every node let go stale and its alert fire, then the collector's CPU time over SECONDS
# read from /proc (utime+stime of every thread, clock ticks of 10 ms).
#
#   bench/idle_collector.sh [BUILD_DIR] [COUNT] [SECONDS]
#
# Defaults: build, 50000 nodes, 60 s. Target: under 1 % of one core, and one summary line for
# the round in which every node's alert fires. With PERF=1 the measured
# window is also recorded with `perf record -g` and its top entries printed.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/failed_step.bash"

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
count=${2:-50000}
seconds=${3:-60}
collector=$build/node-collector
seeder=$build/tests/web/web_seed_store
[[ -x $collector && -x $seeder ]] || { echo "idle_collector: build node-collector and web_seed_store in $build" >&2; exit 2; }

work=$(mktemp -d)
pid=
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

"$seeder" "$work/collector.db" fleet "$count" >/dev/null
# Alerts settle fast: stale ones fire at once; the rest are the defaults.
printf 'stale for = 0s\n' >"$work/rules"
"$collector" -listen 127.0.0.1:0 -db "$work/collector.db" -stale-after 5s \
  -alert-rules "$work/rules" 2>"$work/log" &
pid=$!

# Every node stale and its alert firing; then one more minute for the last transitions.
for _ in $(seq 600); do
  grep -qE "Alerts: [0-9,]+ firing|Alert firing" "$work/log" && break
  sleep 0.2
done
grep -qE "Alerts: [0-9,]+ firing|Alert firing" "$work/log" || { echo "idle_collector: no alert fired" >&2; cat "$work/log" >&2; exit 1; }
sleep 15

ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)
before=$(ticks)
if [[ ${PERF:-0} == 1 ]]; then
  perf record -q -g -p "$pid" -o "$work/perf.data" -- sleep "$seconds" 2>/dev/null
else
  sleep "$seconds"
fi
after=$(ticks)
lines=$(wc -l <"$work/log")
# Every node went stale in the same round (staleness counts from the start): the log lines of
# alert transitions, one summary of counts a round or one line per alert, and how many fired.
alert_lines=$(grep -cE "Alert (firing|resolved):|Alerts: [0-9,]+ (firing|resolved)" "$work/log" || true)
fired=$(sed -n 's/.*Alerts: \([0-9,]*\) firing.*/\1/p' "$work/log" | tr -d , |
  awk '{ n += $1 } END { print n + 0 }')
fired=$((fired + $(grep -c "Alert firing:" "$work/log" || true)))

cpu_s=$(awk -v t=$((after - before)) -v hz="$hz" 'BEGIN {printf "%.2f", t / hz}')
share=$(awk -v t=$((after - before)) -v hz="$hz" -v s="$seconds" 'BEGIN {printf "%.2f", 100 * t / hz / s}')
echo "idle collector, $count nodes (SQLite, no traffic, alerts settled), $(nproc) cores:"
echo "  CPU ${cpu_s} s over ${seconds} s = ${share} % of one core (target < 1 %)"
echo "  log lines since start: $lines; alert log lines of the round: $alert_lines for $fired alerts firing"
if [[ ${PERF:-0} == 1 ]]; then
  perf report -i "$work/perf.data" --children --stdio -g none --percent-limit 4 2>/dev/null |
    grep -E '^ +[0-9]' | sed -n '1,25p' || true
fi
