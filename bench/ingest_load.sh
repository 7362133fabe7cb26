#!/usr/bin/env bash
# The collector under load, in one run: the same server over a store that keeps nothing (the
# ceiling of its HTTP side on this machine), over SQLite (a folder under BUILD_DIR) and over a
# private PostgreSQL server with its default durability, each driven by bench_ingest_load on
# the same machine:
#   1. as fast as answers come, 256 connections carrying 10,000 nodes: reports per second;
#   2. on a fixed schedule at half that rate: acknowledgement times, p50 and p99, from sending
#      (as an agent sees them) and from when each report was due (counting a generator that
#      fell behind, or an answer that held up the next report of its connection);
#   3. 10,000 reports a second due on 10,000 connections (what 50,000 agents send at the default
#      interval, each connection seldom): the rate acknowledged;
#   4. 10,000 nodes on 10,000 kept-alive connections at the agent's default interval (5 s), with
#      GET /api/nodes once a second: the fleet view's time, the collector's memory over time and
#      its CPU per report at that steady 2,000 reports a second.
# Each of them also gives the collector's CPU time per report acknowledged (and on PostgreSQL
# that of its server beside it), from /proc over the counted part. On PostgreSQL, 1. and 3. run
# once more with two collectors on the one database, each on a port of its own, the generator's
# connections split between them.
# Beside them, the same figures of the same nodes in the InfluxDB line protocol, one report per
# request over the same connections, go (as in 1.) to two peers: VictoriaMetrics (flushes about
# once a second: what an HTTP side can take, against the discarding collector) and InfluxDB 1.6
# (syncs its write-ahead log before answering: a durable peer, against SQLite). Each is Debian's
# package, started here on loopback with its data under the work folder, and afterwards asked
# how many reports it holds. Then bench_fleet_documents gives the CPU time of writing the fleet
# documents, bench_fleet_query (when built) a page of GET /api/fleet at 10,000 and 100,000 nodes,
# and a simulated day of the store (bench_store --only-day) the bytes per node per day.
# Then the fleet at scale, each over a store of its own seeded by tests/web's web_seed_store:
# ten tabs of the fleet page for a minute (ten clients asking GET /api/fleet's first page as
# the page does, every 3 s) over 10,000 and over 100,000 nodes, their bytes and the collector's
# CPU time; the page itself over 100,000 nodes in headless Chromium (tests/web's
# fleet_large_test.py, its first rows and a sort and a filter end to end); and an idle
# collector of 50,000 nodes (bench/idle_collector.sh), whose nodes all go stale in one round:
# its CPU and the log lines of that round. FLEET_SCALE=0 leaves these out (about 6 minutes).
# Last, one table: every figure beside its target or its peer.
#   bash bench/ingest_load.sh BUILD_DIR [SECONDS [STEADY_SECONDS]]
# BUILD_DIR is configured with -DNODE_AGENT_BENCH=ON and has bench_ingest_load,
# bench_discarding_collector, node-collector, bench_store and bench_fleet_documents built (and
# web_seed_store for the seeded collectors: bench/fleet_documents.sh and the fleet at scale).
# With the defaults (10 s per rate run, 60 s steady) a run takes about sixteen minutes, ten
# without the fleet at scale.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/failed_step.bash"
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?build folder}" && pwd)
seconds=${2:-10}
steady=${3:-60}
nodes=10000
interval=5
work="$build/collector-load"
load="$build/bench/bench_ingest_load"
for program in "$load" "$build/bench/bench_discarding_collector" "$build/node-collector" \
    "$build/bench/bench_store" "$build/bench/bench_fleet_documents"; do
  [ -x "$program" ] || { echo "missing $program: build it first (see the top of $0)" >&2; exit 2; }
done
for tool in curl jq; do
  command -v "$tool" >/dev/null || { echo "missing $tool: bash scripts/setup.sh" >&2; exit 2; }
done
# The generator's threads in the runs as fast as answered, the same for every server: one thread
# writes about 90,000 reports a second, less than a peer takes on a large machine.
gen_threads=$(($(nproc) / 4))
((gen_threads >= 1)) || gen_threads=1
((gen_threads <= 4)) || gen_threads=4

source "$root/bench/ingest_servers.bash"
cleanup() {
  stop_server
  bash "$root/tests/store/postgres_fixture.sh" stop "$work/postgres" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
rm -rf "$work"
mkdir -p "$work/sqlite" "$work/day"

# value LINE KEY: KEY's value in a "RESULT key=value ..." line.
value() { sed -n "s/.* $2=\([^ ]*\).*/\1/p" <<<"$1"; }

# drive NAME ARGS...: one run of the generator; its lines go to the terminal, the RESULT line
# to the caller.
drive() {
  local name=$1
  shift
  local out
  out=$("$load" --port "$(collector_ports)" --nodes "$nodes" "$@" 2>&1) || true
  sed "/^RESULT/d; s/^/  $name: /" <<<"$out" >&2
  grep '^RESULT' <<<"$out" | tail -1
}

declare -A fig
# full_rate LABEL ARGS...: the run as fast as answered against the server on $port, with the
# server's CPU per report; the generator's CPU per report and how busy its threads were are
# over its whole run (warm-up included).
full_rate() {
  local label=$1 out max
  shift
  out=$(drive max --connections 256 --seconds "$seconds" --warmup 2 --threads "$gen_threads" \
    --pid "$(collector_pids)" "$@")
  max=$(value "$out" rate)
  fig[$label.max]=$max
  fig[$label.us]=$(value "$out" cpu_us)
  fig[$label.store_us]=$(value "$out" store_cpu_us)
  fig[$label.accepted]=$(value "$out" accepted_all)
  fig[$label.gen_us]=$(awk -v g="$(value "$out" generator_cpu_s)" -v n="$(value "$out" accepted_all)" \
    'BEGIN { if (n > 0) printf "%.1f", g / n * 1e6 }')
  fig[$label.gen_busy]=$(awk -v g="$(value "$out" generator_cpu_s)" -v t="$gen_threads" -v s="$seconds" \
    'BEGIN { printf "%.0f", 100 * g / (t * (s + 2)) }')
}

# The PostgreSQL server's CPU (its postmaster with the backends and workers, its children) is
# counted beside the collector's.
store_pid=()
# run_store LABEL PROGRAM DB
run_store() {
  local label=$1 out half
  start_collector "$2" "$3"
  echo "$label: $(grep '^.* Store:' "$work/collector.log" | sed 's/^.*Store: //')"
  full_rate "$label" "${store_pid[@]}"
  half=$(awk -v m="${fig[$label.max]}" 'BEGIN { printf "%d", m / 2 }')
  fig[$label.half]=$half
  out=$(drive half-rate --connections 256 --rate "$half" --seconds "$seconds" --warmup 1 \
    --pid "$(collector_pids)" "${store_pid[@]}")
  fig[$label.half_us]=$(value "$out" cpu_us)
  fig[$label.p99]=$(value "$out" p99_ms)
  fig[$label.sent_p50]=$(value "$out" sent_p50_ms)
  fig[$label.sent_p99]=$(value "$out" sent_p99_ms)
  # 50,000 agents at the default interval send 10,000 reports a second, each connection seldom:
  # here every one of 10,000 connections sends once a second.
  out=$(drive target-rate --connections "$nodes" --rate 10000 --seconds "$seconds" --warmup 2 \
    --pid "$(collector_pids)" "${store_pid[@]}")
  fig[$label.target_us]=$(value "$out" cpu_us)
  fig[$label.target_rate]=$(value "$out" rate)
  fig[$label.target_p99]=$(value "$out" sent_p99_ms)
  out=$(drive steady --connections "$nodes" --rate $((nodes / interval)) --seconds "$steady" \
    --warmup $((2 * interval)) --fleet-every-ms 1000 --pid "$(collector_pids)" "${store_pid[@]}")
  for key in fleet_p50_ms fleet_max_ms fleet_head_p50_ms fleet_head_max_ms fleet_nodes fleet_bytes rss_first_kib rss_mid_kib \
      rss_last_kib hwm_kib cpu_pct p99_ms sent_p99_ms; do
    fig[$label.$key]=$(value "$out" "$key")
  done
  fig[$label.steady_us]=$(value "$out" cpu_us)
  fig[$label.steady_store_us]=$(value "$out" store_cpu_us)
  stop_server
  grep -v "Listening on\|Store:\|Stopping on\|Stopped:" "$work/collector.log" | sed "s/^/  $label log: /" || true
}

# run_two LABEL DB: two collectors on one PostgreSQL database, each on a port of its own, the
# generator's connections split between them: the rate as fast as answered and the
# acknowledgement times at 10,000 reports a second due, with both collectors' CPU and the
# database server's.
run_two() {
  local label=$1 out
  start_collector "$build/node-collector" "$2"
  start_second_collector "$build/node-collector" "$2"
  echo "$label: two collectors on 127.0.0.1:$port and :$second_port, one database"
  full_rate "$label" "${store_pid[@]}"
  out=$(drive target-rate --connections "$nodes" --rate 10000 --seconds "$seconds" --warmup 2 \
    --pid "$(collector_pids)" "${store_pid[@]}")
  fig[$label.target_us]=$(value "$out" cpu_us)
  fig[$label.target_rate]=$(value "$out" rate)
  fig[$label.target_p99]=$(value "$out" sent_p99_ms)
  stop_server
  cat "$work/collector.log" "$work/collector2.log" |
    grep -v "Listening on\|Store:\|Stopping on\|Stopped:" | sed "s/^/  $label log: /" || true
}

# run_peer LABEL NAME START COUNT PATH: a peer started by START in a folder of its own, driven
# as fast as answered with the line protocol to PATH; then COUNT says how many reports it holds,
# which must be at least as many as it accepted (a peer flushing once a second gets 10 s).
run_peer() {
  local label=$1 name=$2 start=$3 count=$4 path=$5 held=0
  if [ -n "${skip_peer[$label]:-}" ]; then
    echo "$name skipped: ${skip_peer[$label]}"
    return 0
  fi
  if ! "$start" "$work/$label"; then
    echo "$name skipped: it did not start"
    return 0
  fi
  echo "$label: $name on 127.0.0.1:$port, data in $work/$label"
  full_rate "$label" --body line --path "$path"
  for _ in $(seq 20); do
    held=$("$count" || echo 0)
    ((held >= ${fig[$label.accepted]:-0})) && break
    sleep 0.5
  done
  fig[$label.held]=$held
  local verdict="all of them"
  ((held >= ${fig[$label.accepted]:-0})) || verdict="MISSING $((fig[$label.accepted] - held))"
  echo "  $label holds $held reports; it accepted ${fig[$label.accepted]:-0}: $verdict"
  stop_server
  grep -v '^\s*$' "$work/$label/log" | sed -n '1,5p' | sed "s/^/  $label log: /" || true
}
declare -A skip_peer
command -v victoria-metrics >/dev/null ||
  skip_peer[vm]="victoria-metrics is not installed (bash scripts/setup.sh)"
command -v influxd >/dev/null || skip_peer[influxdb]="influxd is not installed (bash scripts/setup.sh)"

pressure() { sed -n 's/^some avg10=\([0-9.]*\) avg60=\([0-9.]*\).*/\2/p' /proc/pressure/cpu 2>/dev/null; }
echo "$(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg), CPU pressure $(pressure) %" \
  "(time runnable threads waited, last minute); $nodes nodes, $seconds s per rate run, $steady s" \
  "at the default interval; $gen_threads generator threads as fast as answered"
# The discarding collector keeps its alerts in a database of its own, made by a real collector.
start_collector "$build/node-collector" "$work/discard.db"
stop_server
# Each peer right after the collector it is set against, so that the machine's load drifts less
# between the two.
# STORES: the servers to run (default all of them); the others' cells say "-".
wanted() { [[ " ${STORES:-discard vm sqlite influxdb postgresql} " == *" $1 "* ]]; }
if wanted discard; then run_store discard "$build/bench/bench_discarding_collector" "$work/discard.db"; fi
if wanted vm; then run_peer vm VictoriaMetrics start_victoria_metrics victoria_metrics_reports /write; fi
if wanted sqlite; then run_store sqlite "$build/node-collector" "$work/sqlite/collector.db"; fi
if wanted influxdb; then run_peer influxdb "InfluxDB 1.6" start_influxdb influxdb_reports "/write?db=load"; fi
# The server settings docs/deployment.md gives for a fleet's rates (checkpoints seldom and their
# full-page images compressed; durability as by default); POSTGRES_SETTINGS= for the defaults.
postgres_settings=${POSTGRES_SETTINGS-"-c max_wal_size=4GB -c wal_compression=on -c checkpoint_timeout=15min"}
postgres_url=
if ! wanted postgresql; then
  echo "PostgreSQL skipped: not in STORES"
elif NODE_AGENT_POSTGRES_DURABLE=1 NODE_AGENT_POSTGRES_SETTINGS="$postgres_settings" \
    bash "$root/tests/store/postgres_fixture.sh" start "$work/postgres" >/dev/null &&
    [ -f "$work/postgres/url" ]; then
  echo "PostgreSQL: every commit flushed; ${postgres_settings:-the server defaults}"
  postgres_url="$(cat "$work/postgres/url")postgres"
  postgres_data="$work/postgres/data"
  [ -f "$work/postgres/datadir" ] && postgres_data=$(cat "$work/postgres/datadir")
  store_pid=(--store-pid "$(head -1 "$postgres_data/postmaster.pid")")
  run_store postgresql "$build/node-collector" "$postgres_url"
  run_two postgresql2 "$postgres_url"
  store_pid=()
else
  echo "PostgreSQL skipped: $(cat "$work/postgres/skip" 2>/dev/null || echo "its server did not start")"
fi

# The CPU time of writing each fleet document once over 10,000 nodes, and its bytes.
fleet_bench=
if [ "${FLEET_DOCUMENTS:-1}" != 0 ]; then
  fleet_bench=$("$build/bench/bench_fleet_documents" --benchmark_format=json 2>/dev/null || true)
fi
fleet_doc() { jq -r --arg n "$1" \
  '.benchmarks[]? | select(.name | contains($n)) | "\(.cpu_time) \(.bytes)"' <<<"$fleet_bench" | sed -n '1,1p'; }
read -r "fig[nodes_write_ms]" "fig[nodes_write_bytes]" <<<"$(fleet_doc nodes_json)" || true
read -r "fig[metrics_write_ms]" "fig[metrics_write_bytes]" <<<"$(fleet_doc prometheus)" || true

# The documents of a real collector seeded with 1,000, 10,000 and 100,000 nodes (no traffic): to
# the last byte and the collector's CPU per read, and its resident memory per node beyond the
# base (bench/fleet_documents.sh; FLEET_DOCUMENTS=0 leaves it out).
declare -A doc
if [ "${FLEET_DOCUMENTS:-1}" != 0 ] && [ -x "$build/tests/web/web_seed_store" ]; then
  documents=$(bash "$root/bench/fleet_documents.sh" "$build" "1000 10000 100000" 6 2>&1 || true)
  sed '/^figure /d; s/^/  documents: /' <<<"$documents"
  while read -r line; do
    n=$(value " $line" nodes)
    d=$(value " $line" doc)
    for key in p50_ms cpu_ms bytes; do doc[$n$d.$key]=$(value " $line" "$key"); done
    per=$(value " $line" per_node_kib)
    [ -n "$per" ] && doc[per_node_kib]=$per
  done < <(sed -n 's/^figure //p' <<<"$documents")
fi

# GET /api/fleet over 10,000 and 100,000 nodes: a refresh from a kept order (CPU, bytes), and a
# sort change that takes a new order (bench_fleet_query, when built).
fleet_query=$("$build/bench/bench_fleet_query" 2>/dev/null || true)
# fleet_query_fig NODES WHAT FIGURE: FIGURE (median: its CPU ms; bytes) of the line WHAT.
fleet_query_fig() { awk -v n="$1" -v what="$2" -v fig="$3" '$1 == n && index($0, what) {
  for (i = 2; i <= NF; i++) if ($i == fig) { print ($(i - 1) == "ms" ? $(i - 2) : $(i - 1)); exit } }' <<<"$fleet_query"; }

# The bytes a node costs at the defaults, from a simulated day of 10 nodes.
day_args=(--dir "$work/day" --only-day 1)
[ -n "$postgres_url" ] && day_args+=(--postgres "$postgres_url")
day=$("$build/bench/bench_store" "${day_args[@]}")

# The fleet at scale (FLEET_SCALE=0: left out).
fleet_scale=${FLEET_SCALE:-1}
seeder="$build/tests/web/web_seed_store"
if [ "$fleet_scale" != 0 ] && [ ! -x "$seeder" ]; then
  fleet_scale=0
  fleet_scale_skip="no $seeder: build it"
fi
[ "$fleet_scale" != 0 ] || fleet_scale_skip=${fleet_scale_skip:-"left out (FLEET_SCALE=0)"}
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# tabs NODES: NODES seeded nodes, one collector, ten clients each asking the fleet page's first
# page (worst first, as a tab opens) every 3 s for a minute, a tenth of the period apart: the
# bytes answered and the collector's CPU time over that minute.
tabs() {
  local n=$1 dir="$work/tabs$1" before after hz total
  mkdir -p "$dir"
  "$seeder" "$dir/collector.db" fleet "$n" >/dev/null
  # No node goes stale within the run (staleness counts from the start): the minute is the
  # tabs' alone, not an alert round's over every node.
  start_collector "$build/node-collector" "$dir/collector.db" -stale-after 30m
  for _ in $(seq 1200); do
    [ "$(curl -s "http://127.0.0.1:$port/api/fleet?limit=1" | jq -r '.totals.nodes' 2>/dev/null)" = "$n" ] &&
      break
    sleep 0.1
  done
  hz=$(getconf CLK_TCK)
  before=$(ticks "$server_pid")
  local t tabs=()
  for t in $(seq 10); do
    (
      sleep "0.$((t - 1))"
      for _ in $(seq 20); do
        curl -s -o /dev/null -w '%{size_download}\n' \
          "http://127.0.0.1:$port/api/fleet?sort=worst&order=asc&offset=0&limit=100" || echo 0
        sleep 3
      done
    ) >"$dir/tab$t" &
    tabs+=($!)
  done
  wait "${tabs[@]}"
  after=$(ticks "$server_pid")
  stop_server
  total=$(cat "$dir"/tab* | awk '{ b += $1; n++ } END { printf "%d %d", b, n }')
  fig[tabs$n.bytes]=${total% *}
  fig[tabs$n.answers]=${total#* }
  fig[tabs$n.cpu_s]=$(awk -v t=$((after - before)) -v hz="$hz" 'BEGIN { printf "%.2f", t / hz }')
  echo "10 tabs for a minute over $n nodes: ${fig[tabs$n.answers]} answers, ${fig[tabs$n.bytes]}" \
    "bytes, collector CPU ${fig[tabs$n.cpu_s]} s"
}
browser_out=
if [ "$fleet_scale" != 0 ]; then
  tabs 10000
  tabs 100000
  # The page in headless Chromium: the browser test's own run (by the system's Python, which
  # has Debian's Selenium, as ctest runs it), its figures line.
  python=/usr/bin/python3
  [ -x "$python" ] || python=python3
  if command -v chromium >/dev/null; then
    browser_out=$(NODE_COLLECTOR_BINARY="$build/node-collector" NODE_AGENT_BINARY="$build/node-agent" \
      WEB_SEED_STORE="$seeder" NODE_AGENT_SOURCE_DIR="$root" WEB_ARTEFACTS="$work/web" \
      timeout 300 "$python" "$root/tests/web/fleet_large_test.py" 100000 2>&1) || true
    grep -E "first rows drawn|FAIL|SKIPPED" <<<"$browser_out" | sed 's/^/  browser: /' || true
    line=$(grep "first rows drawn" <<<"$browser_out" || true)
    skipped=$(sed -n 's/^SKIPPED: \(.*\)/skipped (\1)/p; T; q' <<<"$browser_out")
    fig[browser.first_ms]=$(sed -n 's/.*first rows drawn \([0-9.]*\) ms.*/\1/p' <<<"$line")
    fig[browser.sort_ms]=$(sed -n 's/.*sort by CPU \([0-9.]*\) ms.*/\1/p' <<<"$line")
    fig[browser.filter_ms]=$(sed -n 's/.*filter \([0-9.]*\) ms,.*/\1/p' <<<"$line")
    [ -n "$line" ] || browser_skip=${skipped:-"no figures (the browser test did not pass)"}
  else
    browser_skip="skipped (no chromium)"
  fi
  # 50,000 idle nodes, all going stale in one round.
  idle_out=$(bash "$root/bench/idle_collector.sh" "$build" 50000 60 2>&1) || true
  sed 's/^/  idle: /' <<<"$idle_out"
  fig[idle.share]=$(sed -n 's/.* = \([0-9.]*\) % of one core.*/\1/p' <<<"$idle_out")
  fig[idle.alert_lines]=$(sed -n 's/.*alert log lines of the round: \([0-9]*\).*/\1/p' <<<"$idle_out")
  fig[idle.alerts]=$(sed -n 's/.*alert log lines of the round: [0-9]* for \([0-9]*\) alerts.*/\1/p' <<<"$idle_out")
fi

# The table: every server's figure beside the others, the target (for whom) and whether it is
# met; "-" where a server has no such figure or was skipped, "?" where a figure is missing.
servers=(discard sqlite postgresql vm influxdb)
get() { echo "${fig[$2.$1]:-}"; }
num() { awk -v v="$1" -v f="$2" 'BEGIN { if (v == "") print "-"; else printf f, v }'; }
fmt0() { num "$(get "$1" "$2")" "%.0f"; }
fmt1() { num "$(get "$1" "$2")" "%.1f"; }
fmt2() { num "$(get "$1" "$2")" "%.2f"; }
mib() { awk -v k="$1" -v f="${2:-%.1f}" 'BEGIN { if (k == "") print "-"; else printf f, k / 1024 }'; }
# percent A B: A as a share of B.
percent() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b + 0 <= 0) print ""; else printf "%.0f", 100 * a / b }'; }
verdict() { awk -v v="$1" -v op="$2" -v t="$3" 'BEGIN {
  if (v == "" || t == "") { print "?"; exit }
  ok = (op == ">=") ? v + 0 >= t + 0 : (op == ">") ? v + 0 > t + 0 : (op == "<=") ? v + 0 <= t + 0 : v + 0 < t + 0
  print ok ? "met" : "MISSED" }'; }
# row LABEL CELL... TARGET VERDICT: a cell per server.
row() {
  printf '%-50s' "$1"
  shift
  for _ in "${servers[@]}"; do printf ' %11s' "$1"; shift; done
  printf '  %-34s %s\n' "$1" "$2"
}
# wide LABEL CELL TARGET VERDICT: a row of one figure across the servers' columns.
wide() { printf '%-50s %59s  %-34s %s\n' "$1" "$2" "$3" "$4"; }
# cells FUNCTION KEY: FUNCTION KEY SERVER for every server, for row.
cells() { for s in "${servers[@]}"; do printf '%s\n' "$("$1" "$2" "$s")"; done; }
# only SERVER TEXT: a row's cells with TEXT under SERVER alone.
only() { for s in "${servers[@]}"; do if [ "$s" = "$1" ]; then echo "$2"; else echo "-"; fi; done; }
ceiling=${fig[discard.max]:-}
ofceiling() { num "$(percent "$(get max "$2")" "$ceiling")" "%s"; }
rss3() { printf '%s/%s/%s' "$(mib "$(get rss_first_kib "$2")" %.0f)" \
  "$(mib "$(get rss_mid_kib "$2")" %.0f)" "$(mib "$(get rss_last_kib "$2")" %.0f)"; }
hwm() { mib "$(get hwm_kib "$2")"; }
# The fleet view's time to its last byte over the CPU time of writing it (the figure of
# bench_fleet_documents scaled to the bytes of this run's document).
write_ms() { awk -v ms="${fig[nodes_write_ms]:-}" -v b="${fig[nodes_write_bytes]:-}" -v n="$(get fleet_bytes "$1")" \
  'BEGIN { if (ms == "" || b + 0 <= 0 || n + 0 <= 0) print ""; else printf "%.1f", ms * n / b }'; }
over_write() { awk -v t="$(get fleet_p50_ms "$2")" -v w="$(write_ms "$2")" \
  'BEGIN { if (t == "" || w + 0 <= 0) print "-"; else printf "%.1f", t / w }'; }
sqlite_share=$(percent "${fig[sqlite.max]:-}" "$ceiling")
postgres_share=$(percent "${fig[postgresql.max]:-}" "$ceiling")
postgres_of_sqlite=$(percent "${fig[postgresql.max]:-}" "${fig[sqlite.max]:-}")
sqlite_of_influx=$(percent "${fig[sqlite.max]:-}" "${fig[influxdb.max]:-}")
discard_of_vm=$(percent "${fig[discard.max]:-}" "${fig[vm.max]:-}")

echo
echo "$(nproc) CPUs. Every figure of this run; targets name the server they are for."
row "figure" discard SQLite PostgreSQL VictoriaM. InfluxDB "target (server)" "verdict"
mapfile -t c < <(cells fmt0 max)
row "reports/s, as fast as answered (256 connections)" "${c[@]}" ">= 10000 (SQLite)" \
  "$(verdict "${fig[sqlite.max]:-}" ">=" 10000)"
mapfile -t c < <(only discard "$(num "$discard_of_vm" "%s")")
row "  % of VictoriaMetrics' rate (the HTTP side)" "${c[@]}" ">= 100 % (discard)" "$(verdict "$discard_of_vm" ">=" 100)"
mapfile -t c < <(only sqlite "$(num "$sqlite_of_influx" "%s")")
row "  % of InfluxDB's rate (the durable peer)" "${c[@]}" ">= 100 % (SQLite)" "$(verdict "$sqlite_of_influx" ">=" 100)"
mapfile -t c < <(cells ofceiling max)
row "  % of the discarding ceiling" "${c[@]}" ">= 60 % (SQLite)" "$(verdict "$sqlite_share" ">=" 60)"
mapfile -t c < <(only postgresql "$(num "$postgres_share" "%s")")
row "  PostgreSQL's share of the ceiling" "${c[@]}" ">= SQLite's, ${sqlite_share:-?} % (PostgreSQL)" \
  "$(verdict "$postgres_share" ">=" "$sqlite_share")"
mapfile -t c < <(only postgresql "$(num "$postgres_of_sqlite" "%s")")
row "  % of SQLite's rate" "${c[@]}" ">= 60 % (PostgreSQL)" "$(verdict "$postgres_of_sqlite" ">=" 60)"
mapfile -t c < <(only postgresql "$(fmt0 max postgresql2)")
row "  PostgreSQL, two collectors on one database" "${c[@]}" \
  "> one's, $(fmt0 max postgresql) (PostgreSQL)" \
  "$(verdict "${fig[postgresql2.max]:-}" ">" "${fig[postgresql.max]:-}")"
mapfile -t c < <(only postgresql "$(fmt1 us postgresql2)")
row "    both collectors' CPU per report, us" "${c[@]}" "" ""
mapfile -t c < <(only postgresql "$(fmt1 store_us postgresql2)")
row "    PostgreSQL's own server beside them, us" "${c[@]}" "" ""
mapfile -t c < <(cells fmt1 us)
row "server CPU per report at that rate, us" "${c[@]}" "<= 20 us (discard)" "$(verdict "${fig[discard.us]:-}" "<=" 20)"
mapfile -t c < <(only postgresql "$(fmt1 store_us postgresql)")
row "  PostgreSQL's own server beside it, us" "${c[@]}" "" ""
mapfile -t c < <(cells fmt1 gen_us)
row "  generator CPU per report, us" "${c[@]}" "" ""
mapfile -t c < <(cells fmt0 gen_busy)
busiest=$(printf '%s\n' "${c[@]}" | { grep -v '^-$' || true; } | sort -n | tail -1)
row "  generator busy, % of its $gen_threads threads" "${c[@]}" "< 90, not the limit (all)" \
  "$(verdict "$busiest" "<" 90)"
mapfile -t c < <(cells fmt0 half)
row "half that rate, reports/s" "${c[@]}" "" ""
mapfile -t c < <(cells fmt2 sent_p50)
row "  acknowledgement p50, ms" "${c[@]}" "" ""
mapfile -t c < <(cells fmt2 sent_p99)
row "  acknowledgement p99, ms" "${c[@]}" "< 50 ms (SQLite)" "$(verdict "${fig[sqlite.sent_p99]:-}" "<" 50)"
mapfile -t c < <(cells fmt2 p99)
row "  p99 from when due (generator late too)" "${c[@]}" "" ""
mapfile -t c < <(cells fmt1 half_us)
row "  collector CPU per report, us" "${c[@]}" "" ""
mapfile -t c < <(cells fmt0 target_rate)
# 1 % slack: reports due in the last moments of the run may be answered after it.
row "10,000/s due on 10,000 connections: acked/s" "${c[@]}" ">= 10000 (SQLite)" \
  "$(verdict "${fig[sqlite.target_rate]:-}" ">=" 9900)"
mapfile -t c < <(cells fmt2 target_p99)
row "  acknowledgement p99, ms" "${c[@]}" "< 50 ms (PostgreSQL)" \
  "$(verdict "${fig[postgresql.target_p99]:-}" "<" 50)"
mapfile -t c < <(only postgresql "$(fmt2 target_p99 postgresql2)")
row "  the same, two collectors on PostgreSQL" "${c[@]}" "< 50 ms (PostgreSQL)" \
  "$(verdict "${fig[postgresql2.target_p99]:-}" "<" 50)"
mapfile -t c < <(cells fmt1 target_us)
row "  collector CPU per report, us" "${c[@]}" "" ""
mapfile -t c < <(cells fmt2 sent_p99_ms)
row "10,000 nodes every ${interval} s: ack p99, ms" "${c[@]}" "" ""
mapfile -t c < <(cells fmt2 p99_ms)
row "  p99 from when due" "${c[@]}" "" ""
mapfile -t c < <(cells fmt1 steady_us)
row "  collector CPU per report at 2,000/s, us" "${c[@]}" "<= 20 us (discard)" \
  "$(verdict "${fig[discard.steady_us]:-}" "<=" 20)"
mapfile -t c < <(only postgresql "$(fmt1 steady_store_us postgresql)")
row "  PostgreSQL's own server beside it, us" "${c[@]}" "" ""
mapfile -t c < <(cells fmt0 cpu_pct)
row "  collector CPU, % of one core" "${c[@]}" "a few % (discard)" ""
mapfile -t c < <(cells fmt1 fleet_p50_ms)
row "  GET /api/nodes p50, ms (10,000 nodes)" "${c[@]}" "" ""
mapfile -t c < <(cells fmt1 fleet_max_ms)
row "  GET /api/nodes max, ms" "${c[@]}" "< 50 ms (SQLite)" "$(verdict "${fig[sqlite.fleet_max_ms]:-}" "<" 50)"
mapfile -t c < <(cells over_write x)
row "  p50 over the CPU of writing it (x)" "${c[@]}" \
  "<= 1.5 (SQLite; $(num "$(write_ms sqlite)" "%s") ms to write)" \
  "$(verdict "$(over_write x sqlite | sed 's/^-$//')" "<=" 1.5)"
mapfile -t c < <(cells fmt1 fleet_head_p50_ms)
row "  its header (first bytes) p50, ms" "${c[@]}" "" ""
mapfile -t c < <(cells fmt1 fleet_head_max_ms)
row "  its header max, ms" "${c[@]}" "" ""
mapfile -t c < <(cells rss3 x)
row "  VmRSS MiB at start/middle/end" "${c[@]}" "< 100, flat (SQLite)" \
  "$(verdict "${fig[sqlite.rss_last_kib]:-}" "<" $((100 * 1024)))"
mapfile -t c < <(cells hwm x)
row "  VmHWM MiB over this run" "${c[@]}" "< 100 (SQLite)" "$(verdict "${fig[sqlite.hwm_kib]:-}" "<" $((100 * 1024)))"
# doc_row NODES PATH: the seeded collector's PATH over NODES nodes, to the last byte over its CPU.
doc_row() {
  local key=$1$2 ratio
  ratio=$(awk -v t="${doc[$key.p50_ms]:-}" -v c="${doc[$key.cpu_ms]:-}" \
    'BEGIN { if (t == "" || c + 0 <= 0) print ""; else printf "%.2f", t / c }')
  wide "$2, $(sed ':a;s/\B[0-9]\{3\}\>/,&/;ta' <<<"$1") nodes, to the last byte (idle)" \
    "$(num "${doc[$key.bytes]:-}" "%s" | awk '{ if ($1 == "-") print; else printf "%.1f MB", $1 / 1e6 }'), p50 $(num "${doc[$key.p50_ms]:-}" "%s") ms, CPU $(num "${doc[$key.cpu_ms]:-}" "%s") ms: $(num "$ratio" "%s") x" \
    "<= 1.5 x its CPU" "$(verdict "$ratio" "<=" 1.5)"
}
for n in 10000 100000; do
  doc_row "$n" /api/nodes
  doc_row "$n" /metrics
done
# fleet_row NODES: bench_fleet_query's figures for a fleet of NODES.
fleet_row() {
  local ms bytes sort_ms
  ms=$(fleet_query_fig "$1" "refresh, order shared" median)
  bytes=$(fleet_query_fig "$1" "refresh, order shared" bytes)
  # The keeper has most orders ready before they are asked for: the slowest sort change is the
  # query that takes its order itself.
  sort_ms=$(fleet_query_fig "$1" "sort change" max)
  wide "GET /api/fleet, $1 nodes: KB, CPU; slowest sort" \
    "$(num "$bytes" "%s" | awk '{ if ($1 == "-") print; else printf "%.0f KB", $1 / 1024 }'), $(num "$ms" "%s") ms; $(num "$sort_ms" "%s") ms" \
    "< 150 KB, < 5 ms CPU" \
    "$(awk -v b="$bytes" -v m="$ms" 'BEGIN { if (b == "" || m == "") print "?"; else print (b < 153600 && m < 5) ? "met" : "MISSED" }')"
}
fleet_row 10000
fleet_row 100000
# scaled LABEL CELL TARGET VERDICT: a row of the fleet at scale, or why it is missing.
scaled() {
  if [ "$fleet_scale" = 0 ]; then wide "$1" "$fleet_scale_skip" "$3" ""; else wide "$1" "$2" "$3" "$4"; fi
}
browser_row() {
  local label=$1 value=$2 target=$3
  if [ "$fleet_scale" = 0 ]; then
    wide "$label" "$fleet_scale_skip" "$target" ""
  elif [ -n "${browser_skip:-}" ]; then
    wide "$label" "$browser_skip" "$target" ""
  else
    wide "$label" "$value ms" "$target" "$(verdict "$value" "<" "${target//[^0-9]/}")"
  fi
}
browser_row "fleet page, 100,000 nodes: first rows drawn" "${fig[browser.first_ms]:-}" "< 300 ms"
browser_row "  sort change, end to end" "${fig[browser.sort_ms]:-}" "< 100 ms"
browser_row "  filter change, end to end" "${fig[browser.filter_ms]:-}" "< 100 ms"
# A refresh within 150 KB and 5 ms of CPU: 200 refreshes in the minute within 30 MB and 1 s.
for n in 10000 100000; do
  b=${fig[tabs$n.bytes]:-}
  c=${fig[tabs$n.cpu_s]:-}
  scaled "10 tabs for a minute, $n nodes: bytes, CPU" \
    "$(awk -v b="$b" 'BEGIN { if (b == "") print "-"; else printf "%.1f MB", b / 1e6 }'), $(num "$c" "%s") CPU-s" \
    "< 30 MB, < 1 CPU-s (200 answers)" \
    "$(awk -v b="$b" -v c="$c" 'BEGIN { if (b == "" || c == "") print "?"; else print (b < 30e6 && c < 1) ? "met" : "MISSED" }')"
done
wide "100,000 nodes: VmRSS per node beyond the base" \
  "$(num "${doc[per_node_kib]:-}" "%s KiB") (seeded, idle; base: 1,000 nodes)" "< 1.5 KiB" \
  "$(verdict "${doc[per_node_kib]:-}" "<" 1.5)"
scaled "50,000 nodes, no traffic, alerts settled: CPU" "$(num "${fig[idle.share]:-}" "%s") % of one core" \
  "< 1 % of one core" "$(verdict "${fig[idle.share]:-}" "<" 1)"
scaled "  log lines of a round of $(num "${fig[idle.alerts]:-}" "%s") alerts firing" \
  "$(num "${fig[idle.alert_lines]:-}" "%s")" "1 (one summary line a round)" \
  "$(verdict "${fig[idle.alert_lines]:-}" "<=" 1)"
echo "At the end: load average $(cut -d' ' -f1-3 /proc/loadavg), CPU pressure $(pressure) %"
echo
echo "Bytes per node per day at the defaults (bench_store --only-day, 10 nodes, a simulated day):"
grep -E "per node per day|bytes per raw report" <<<"$day" | sed 's/^/  /'
