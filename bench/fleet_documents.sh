#!/usr/bin/env bash
# The fleet documents and the memory of a real collector over a large fleet: for each COUNT,
# COUNT nodes written into a fresh SQLite store (tests/web's seeder, one recent report each),
# the collector started on it and left until its start-up work (loading, the estimates' history)
# is done; then its resident memory, and GET /api/nodes and GET /metrics read whole READS times
# each by curl, one at a time: the time to the last byte (curl's time_total), and the CPU time
# the collector spent on them (every thread's, from /proc/PID/task/*/schedstat, in nanoseconds).
# Last, the memory per node beyond a base: the resident memory of the largest count less that of
# the smallest, over the nodes between them.
#
#   bench/fleet_documents.sh [BUILD_DIR] [COUNTS] [READS]
#
# Defaults: build, "1000 10000 100000", 10 reads. Targets: each document to its last byte within
# 1.5 x the CPU time of writing it, under 1.5 KiB per node beyond the base. ingest_load.sh runs it
# (FLEET_DOCUMENTS=0 leaves it out) and puts its figures in its table.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/failed_step.bash"

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
read -r -a counts <<<"${2:-1000 10000 100000}"
reads=${3:-10}
collector=$build/node-collector
seeder=$build/tests/web/web_seed_store
[[ -x $collector && -x $seeder ]] || {
  echo "fleet_documents: build node-collector and web_seed_store in $build" >&2
  exit 2
}
command -v curl >/dev/null || { echo "fleet_documents: missing curl (bash scripts/setup.sh)" >&2; exit 2; }

work=$(mktemp -d)
pid=
cleanup() {
  if [[ -n $pid ]]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Nanoseconds of CPU the collector's threads have run.
cpu_ns() { cat /proc/"$pid"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%.0f", s }'; }
status_kib() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$pid/status"; }

# read_document PATH: READS reads of PATH; prints "bytes p50_ms max_ms cpu_ms" (the CPU per read).
read_document() {
  local url="http://127.0.0.1:$port$1" times=() bytes=0 before after t
  curl -fsS -o /dev/null "$url"  # a first read: the pages of its buffers touched once
  before=$(cpu_ns)
  for _ in $(seq "$reads"); do
    read -r t bytes < <(curl -fsS -o /dev/null -w '%{time_total} %{size_download}\n' "$url")
    times+=("$t")
  done
  after=$(cpu_ns)
  printf '%s\n' "${times[@]}" | sort -g | awk -v b="$bytes" -v cpu=$((after - before)) -v n="$reads" '
    { t[NR] = $1 * 1000 }
    END { printf "%s %.2f %.2f %.2f\n", b, t[int((NR + 1) / 2)], t[NR], cpu / n / 1e6 }'
}

declare -A rss
echo "$(nproc) CPUs; the collector over SQLite, seeded, no traffic; $reads reads of each document"
printf '%-8s %10s %10s %10s %9s %9s %9s %7s\n' nodes document bytes CPU_ms p50_ms max_ms VmRSS_MiB "p50/CPU"
for count in "${counts[@]}"; do
  rm -rf "$work/store"
  mkdir -p "$work/store"
  "$seeder" "$work/store/collector.db" fleet "$count" >/dev/null
  # A free port below the ephemeral range.
  for _ in $(seq 50); do
    port=$((20000 + RANDOM % 12000))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || break
  done
  "$collector" -listen "127.0.0.1:$port" -db "$work/store/collector.db" -stale-after 3h 2>"$work/log" &
  pid=$!
  for _ in $(seq 600); do
    grep -q "Listening on" "$work/log" && break
    kill -0 "$pid" 2>/dev/null || { cat "$work/log" >&2; exit 1; }
    sleep 0.1
  done
  grep -q "Listening on" "$work/log" || { echo "fleet_documents: no start" >&2; cat "$work/log" >&2; exit 1; }
  # Start-up work done: under 20 ms of CPU in a second, twice in a row (at most two minutes).
  quiet=0
  last=$(cpu_ns)
  for _ in $(seq 120); do
    sleep 1
    now=$(cpu_ns)
    if ((now - last < 20000000)); then quiet=$((quiet + 1)); else quiet=0; fi
    last=$now
    ((quiet >= 2)) && break
  done
  rss[$count]=$(status_kib VmRSS)
  for doc in /api/nodes /metrics; do
    read -r bytes p50 max cpu <<<"$(read_document "$doc")"
    printf '%-8s %10s %10s %10s %9s %9s %9s %7s\n' "$count" "$doc" "$bytes" "$cpu" "$p50" "$max" \
      "$(awk -v k="${rss[$count]}" 'BEGIN { printf "%.1f", k / 1024 }')" \
      "$(awk -v t="$p50" -v c="$cpu" 'BEGIN { if (c > 0) printf "%.2f", t / c; else print "-" }')"
    echo "figure nodes=$count doc=$doc bytes=$bytes cpu_ms=$cpu p50_ms=$p50 max_ms=$max rss_kib=${rss[$count]}"
  done
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=
done
first=${counts[0]}
last=${counts[${#counts[@]} - 1]}
if ((last > first)); then
  per=$(awk -v a="${rss[$first]}" -v b="${rss[$last]}" -v n=$((last - first)) \
    'BEGIN { printf "%.2f", (b - a) / n }')
  echo "VmRSS per node beyond the base ($first nodes, $(awk -v k="${rss[$first]}" 'BEGIN { printf "%.1f", k / 1024 }') MiB), to $last nodes: $per KiB (target < 1.5)"
  echo "figure per_node_kib=$per base_nodes=$first base_kib=${rss[$first]}"
fi
