#!/usr/bin/env bash
# The collector under load, in one run: the same server over a store that keeps nothing (the
# ceiling of its HTTP side on this machine), over SQLite (a folder under BUILD_DIR) and over a
# private PostgreSQL server with its default durability, each driven by bench_collector_load on
# the same machine:
#   1. as fast as answers come, 256 connections carrying 10,000 nodes: reports per second;
#   2. on a fixed schedule at half that rate: acknowledgement times, p50 and p99, from sending
#      (as an agent sees them) and from when each report was due (counting a generator that
#      fell behind, or an answer that held up the next report of its connection);
#   3. 10,000 reports a second due on 10,000 connections (what 50,000 agents send at the default
#      interval, each connection seldom): the rate acknowledged;
#   4. 10,000 nodes on 10,000 kept-alive connections at the agent's default interval (5 s), with
#      GET /api/nodes once a second: the fleet view's time and the collector's memory over time.
# Then a simulated day of the store (bench_store --only-day) gives the bytes per node per day.
#   bash bench/collector_load.sh BUILD_DIR [SECONDS [STEADY_SECONDS]]
# BUILD_DIR is configured with -DNODE_AGENT_BENCH=ON and has bench_collector_load,
# bench_discarding_collector, node-collector and bench_store built.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/failed_step.bash"
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?build folder}" && pwd)
seconds=${2:-10}
steady=${3:-60}
nodes=10000
interval=5
work="$build/collector-load"
load="$build/bench/bench_collector_load"
for program in "$load" "$build/bench/bench_discarding_collector" "$build/node-collector" \
    "$build/bench/bench_store"; do
  [ -x "$program" ] || { echo "missing $program: build it first (see the top of $0)" >&2; exit 2; }
done

collector_pid=
cleanup() {
  if [ -n "$collector_pid" ]; then kill "$collector_pid" 2>/dev/null || true; fi
  bash "$root/tests/store/postgres_fixture.sh" stop "$work/postgres" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
rm -rf "$work"
mkdir -p "$work/sqlite" "$work/day"

# Below the ephemeral range, where the generator's 10,000 closed connections linger.
free_port() {
  local port
  for _ in $(seq 50); do
    port=$((20000 + RANDOM % 12000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

# start_collector PROGRAM DB: the collector with its defaults but for the address, the store and
# room for one more connection than the 10,000 agents (the reader of the fleet view).
start_collector() {
  port=$(free_port)
  "$1" -listen "127.0.0.1:$port" -db "$2" -max-connections $((nodes + 16)) \
    >"$work/collector.log" 2>&1 &
  collector_pid=$!
  for _ in $(seq 300); do
    grep -q "Listening on" "$work/collector.log" && return 0
    kill -0 "$collector_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "the collector did not start:" >&2
  cat "$work/collector.log" >&2
  exit 1
}

stop_collector() {
  kill -TERM "$collector_pid"
  for _ in $(seq 600); do
    kill -0 "$collector_pid" 2>/dev/null || break
    sleep 0.1
  done
  wait "$collector_pid" 2>/dev/null || true
  collector_pid=
}

# value LINE KEY: KEY's value in a "RESULT key=value ..." line.
value() { sed -n "s/.* $2=\([^ ]*\).*/\1/p" <<<"$1"; }

# drive NAME ARGS...: one run of the generator; its lines go to the terminal, the RESULT line
# to the caller.
drive() {
  local name=$1
  shift
  local out
  out=$("$load" --port "$port" --nodes "$nodes" "$@" 2>&1) || true
  sed "/^RESULT/d; s/^/  $name: /" <<<"$out" >&2
  grep '^RESULT' <<<"$out" | tail -1
}

declare -A fig
# run_store LABEL PROGRAM DB
run_store() {
  local label=$1 out max half
  start_collector "$2" "$3"
  echo "$label: $(grep '^.* Store:' "$work/collector.log" | sed 's/^.*Store: //')"
  out=$(drive max --connections 256 --seconds "$seconds" --warmup 2 --pid "$collector_pid")
  max=$(value "$out" rate)
  fig[$label.max]=$max
  # CPU per report at full speed: the collector's over the counted part, the generator's over
  # its whole run (warm-up included).
  fig[$label.us]=$(awk -v c="$(value "$out" cpu_pct)" -v r="$max" \
    'BEGIN { if (r > 0) printf "%.0f", c / 100 / r * 1e6 }')
  fig[$label.gen_us]=$(awk -v g="$(value "$out" generator_cpu_s)" -v r="$max" -v s="$seconds" \
    'BEGIN { if (r > 0) printf "%.0f", g / (r * (s + 2)) * 1e6 }')
  half=$(awk -v m="$max" 'BEGIN { printf "%d", m / 2 }')
  fig[$label.half]=$half
  out=$(drive half-rate --connections 256 --rate "$half" --seconds "$seconds" --warmup 1)
  fig[$label.p99]=$(value "$out" p99_ms)
  fig[$label.sent_p50]=$(value "$out" sent_p50_ms)
  fig[$label.sent_p99]=$(value "$out" sent_p99_ms)
  # 50,000 agents at the default interval send 10,000 reports a second, each connection seldom:
  # here every one of 10,000 connections sends once a second.
  out=$(drive target-rate --connections "$nodes" --rate 10000 --seconds "$seconds" --warmup 2)
  fig[$label.target_rate]=$(value "$out" rate)
  fig[$label.target_p99]=$(value "$out" sent_p99_ms)
  out=$(drive steady --connections "$nodes" --rate $((nodes / interval)) --seconds "$steady" \
    --warmup $((2 * interval)) --fleet-every-ms 1000 --pid "$collector_pid")
  for key in fleet_p50_ms fleet_max_ms fleet_head_p50_ms fleet_head_max_ms fleet_nodes fleet_bytes rss_first_kib rss_mid_kib \
      rss_last_kib hwm_kib cpu_pct p99_ms sent_p99_ms; do
    fig[$label.$key]=$(value "$out" "$key")
  done
  stop_collector
  grep -v "Listening on\|Store:\|Stopping on\|Stopped:" "$work/collector.log" | sed "s/^/  $label log: /" || true
}

pressure() { sed -n 's/^some avg10=\([0-9.]*\) avg60=\([0-9.]*\).*/\2/p' /proc/pressure/cpu 2>/dev/null; }
echo "$(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg), CPU pressure $(pressure) %" \
  "(time runnable threads waited, last minute); $nodes nodes, $seconds s per rate run, $steady s" \
  "at the default interval"
stores=(discard sqlite)
# The discarding collector keeps its alerts in a database of its own, made by a real collector.
start_collector "$build/node-collector" "$work/discard.db"
stop_collector
run_store discard "$build/bench/bench_discarding_collector" "$work/discard.db"
run_store sqlite "$build/node-collector" "$work/sqlite/collector.db"
postgres_url=
if NODE_AGENT_POSTGRES_DURABLE=1 bash "$root/tests/store/postgres_fixture.sh" start "$work/postgres" \
    >/dev/null && [ -f "$work/postgres/url" ]; then
  postgres_url="$(cat "$work/postgres/url")postgres"
  run_store postgresql "$build/node-collector" "$postgres_url"
  stores+=(postgresql)
else
  echo "PostgreSQL skipped: $(cat "$work/postgres/skip" 2>/dev/null || echo "its server did not start")"
fi

# The bytes a node costs at the defaults, from a simulated day of 10 nodes.
day_args=(--dir "$work/day" --only-day 1)
[ -n "$postgres_url" ] && day_args+=(--postgres "$postgres_url")
day=$("$build/bench/bench_store" "${day_args[@]}")

# The table: each store's figure, the target and whether SQLite meets it.
mib() { awk -v k="$1" 'BEGIN { if (k == "") print "-"; else printf "%.1f", k / 1024 }'; }
verdict() { awk -v v="$1" -v op="$2" -v t="$3" 'BEGIN {
  if (v == "") { print "?"; exit }
  ok = (op == ">=") ? v + 0 >= t + 0 : v + 0 < t + 0; print ok ? "met" : "MISSED" }'; }
row() { printf '%-44s' "$1"; shift; for s in "${stores[@]}"; do printf ' %14s' "$1"; shift; done
  printf '  %-16s %s\n' "$1" "$2"; }
ceiling=${fig[discard.max]}
pct() { awk -v r="$1" -v c="$ceiling" 'BEGIN { printf "%.0f", (c > 0 ? 100 * r / c : 0) }'; }
cells() { local out=(); for s in "${stores[@]}"; do out+=("$("$@" "$s")"); done; printf '%s\n' "${out[@]}"; }
get() { echo "${fig[$2.$1]:-}"; }
fmt0() { awk -v v="$(get "$1" "$2")" 'BEGIN { printf "%.0f", v }'; }
fmt1() { awk -v v="$(get "$1" "$2")" 'BEGIN { printf "%.1f", v }'; }
fmt2() { awk -v v="$(get "$1" "$2")" 'BEGIN { printf "%.2f", v }'; }
ofceiling() { pct "$(get max "$1")"; }
rss3() { printf '%s/%s/%s' "$(mib "$(get rss_first_kib "$1")")" "$(mib "$(get rss_mid_kib "$1")")" \
  "$(mib "$(get rss_last_kib "$1")")"; }
steadyhwm() { mib "$(get hwm_kib "$1")"; }

mapfile -t c < <(cells fmt0 max)
echo
row "figure (targets: SQLite)" "${stores[@]}" "target" "SQLite"
row "reports/s, as fast as answered" "${c[@]}" ">= 10000" "$(verdict "${fig[sqlite.max]}" ">=" 10000)"
mapfile -t c < <(cells get us)
row "  collector CPU per report, us" "${c[@]}" "" ""
mapfile -t c < <(cells get gen_us)
row "  generator CPU per report, us" "${c[@]}" "" ""
mapfile -t c < <(cells ofceiling)
row "  % of the discarding ceiling" "${c[@]}" ">= 60 %" "$(verdict "$(pct "${fig[sqlite.max]}")" ">=" 60)"
mapfile -t c < <(cells fmt0 half)
row "half that rate, reports/s" "${c[@]}" "" ""
mapfile -t c < <(cells fmt2 sent_p50)
row "  acknowledgement p50, ms" "${c[@]}" "" ""
mapfile -t c < <(cells fmt2 sent_p99)
row "  acknowledgement p99, ms" "${c[@]}" "< 50 ms" "$(verdict "${fig[sqlite.sent_p99]}" "<" 50)"
mapfile -t c < <(cells fmt2 p99)
row "  p99 from when due (generator late too)" "${c[@]}" "" ""
mapfile -t c < <(cells fmt0 target_rate)
# 1 % slack: reports due in the last moments of the run may be answered after it.
row "10,000/s due on 10,000 connections: acked/s" "${c[@]}" ">= 10000" \
  "$(verdict "${fig[sqlite.target_rate]}" ">=" 9900)"
mapfile -t c < <(cells fmt2 target_p99)
row "  acknowledgement p99, ms" "${c[@]}" "" ""
mapfile -t c < <(cells fmt2 sent_p99_ms)
row "10,000 nodes every ${interval} s: ack p99, ms" "${c[@]}" "" ""
mapfile -t c < <(cells fmt2 p99_ms)
row "  p99 from when due" "${c[@]}" "" ""
mapfile -t c < <(cells fmt1 fleet_p50_ms)
row "  GET /api/nodes p50, ms (10,000 nodes)" "${c[@]}" "" ""
mapfile -t c < <(cells fmt1 fleet_max_ms)
row "  GET /api/nodes max, ms" "${c[@]}" "< 50 ms" "$(verdict "${fig[sqlite.fleet_max_ms]}" "<" 50)"
mapfile -t c < <(cells fmt1 fleet_head_p50_ms)
row "  its header (first bytes) p50, ms" "${c[@]}" "" ""
mapfile -t c < <(cells fmt1 fleet_head_max_ms)
row "  its header max, ms" "${c[@]}" "" ""
mapfile -t c < <(cells rss3)
row "  VmRSS MiB at start/middle/end" "${c[@]}" "< 100, flat" \
  "$(verdict "${fig[sqlite.rss_last_kib]}" "<" $((100 * 1024)))"
mapfile -t c < <(cells steadyhwm)
row "  VmHWM MiB over this run" "${c[@]}" "< 100" "$(verdict "${fig[sqlite.hwm_kib]}" "<" $((100 * 1024)))"
mapfile -t c < <(cells fmt0 cpu_pct)
row "  collector CPU, % of one core" "${c[@]}" "" ""
echo "At the end: load average $(cut -d' ' -f1-3 /proc/loadavg), CPU pressure $(pressure) %"
echo
echo "Bytes per node per day at the defaults (bench_store --only-day, 10 nodes, a simulated day):"
grep -E "per node per day|bytes per raw report" <<<"$day" | sed 's/^/  /'
