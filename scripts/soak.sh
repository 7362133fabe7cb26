#!/usr/bin/env bash
# Soak run: the agent at a one-second interval for CYCLES report cycles (default 600, about ten
# minutes) against local peers that misbehave now and then (collector 500s, slow answers and
# resets; a slow or garbled echo service; a node that sends invalid JSON and restarts). Prints the
# agent's memory, threads, open descriptors and CPU time at the start of the steady state and at
# the end, and fails when the agent died, logged anything but report lines, or grew.
#
#   scripts/soak.sh [CYCLES]
#
# SOAK_NODE: anvil (default when installed: a real node over WebSocket, restarted every 97
# cycles), ws, unix, http or none (fake nodes). SOAK_BUILD_DIR: build directory (build).
# Everything listens on 127.0.0.1 only.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/failed_step.bash"
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

cycles=${1:-600}
build=${SOAK_BUILD_DIR:-build}
anvil=$root/.deps/node_modules/@foundry-rs/anvil-linux-amd64/bin/anvil
node_kind=${SOAK_NODE:-$([ -x "$anvil" ] && echo anvil || echo ws)}
# The steady state starts once start-up allocations and the first pooled connections are done.
warmup=$((cycles >= 300 ? 100 : cycles / 3))
((cycles > warmup)) || { echo "soak: CYCLES must be larger than $warmup" >&2; exit 2; }

if [ ! -d "$build" ]; then cmake -S . -B "$build" -G Ninja >/dev/null; fi
cmake --build "$build" --target node-agent fault_soak_peers >/dev/null

work=$(mktemp -d /tmp/node-agent-soak-XXXXXX)
agent_pid='' peers_pid='' anvil_pid=''
cleanup() {
  for pid in $agent_pid $anvil_pid; do kill "$pid" 2>/dev/null || true; done
  exec 4>&-  # ends the peers
  for pid in $agent_pid $anvil_pid $peers_pid; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The peers serve until their standard input (our descriptor 4) closes.
peers_arg=$node_kind
[ "$node_kind" = unix ] && peers_arg=unix:$work/node.ipc
[ "$node_kind" = anvil ] && peers_arg=none
mkfifo "$work/peers.in"
"$build/tests/fault/fault_soak_peers" --node "$peers_arg" <"$work/peers.in" >"$work/peers.out" &
peers_pid=$!
exec 4>"$work/peers.in"
for _ in $(seq 100); do grep -q '^node=' "$work/peers.out" 2>/dev/null && break; sleep 0.1; done
collector=$(sed -n 's/^collector=//p' "$work/peers.out")
echo_url=$(sed -n 's/^echo=//p' "$work/peers.out")/?format=text
node=$(sed -n 's/^node=//p' "$work/peers.out")
[ -n "$collector" ] || { echo "soak: the peers did not start" >&2; exit 1; }

anvil_port=''
start_anvil() {
  "$anvil" --host 127.0.0.1 --port "$anvil_port" --silent >/dev/null 2>&1 4>&- &
  anvil_pid=$!
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$anvil_port") 2>/dev/null && return; sleep 0.1; done
  echo "soak: anvil did not start" >&2
  exit 1
}
if [ "$node_kind" = anvil ]; then
  anvil_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  start_anvil
  node=ws://127.0.0.1:$anvil_port
fi
rpc_args=()
[ "$node" != none ] && rpc_args=(-local-rpc "$node")

env -i TZ=UTC PUBLIC_IP_URL="$echo_url" PATH=/usr/bin:/bin \
  "$build/node-agent" -name-tag soak -interval 1s -server "$collector" "${rpc_args[@]}" \
  2>"$work/agent.log" 4>&- &
agent_pid=$!

reports() { grep -c -E '^[0-9/]{10} [0-9:]{8} (Successfully reported status|Failed to report to server: )' "$work/agent.log" || true; }
# Fields of /proc/PID/status in kB, threads, open descriptors, CPU ticks (utime+stime).
sample() {
  local status
  status=$(cat "/proc/$agent_pid/status")
  local field
  for field in VmRSS VmHWM RssAnon Threads; do
    awk -v f="$field:" '$1 == f {printf "%s ", $2}' <<<"$status"
  done
  ls "/proc/$agent_pid/fd" | wc -l | tr '\n' ' '
  awk '{sub(/^.*\) /, ""); print $12 + $13}' "/proc/$agent_pid/stat"
}
show() { printf '%-24s VmRSS %6s kB  VmHWM %6s kB  RssAnon %6s kB  threads %3s  fds %3s  cpu %6s ticks\n' "$@"; }

ticks=$(getconf CLK_TCK)
start=''
last_restart=0
next_report=$warmup
started_at=$(date +%s)
while :; do
  if ! kill -0 "$agent_pid" 2>/dev/null; then
    wait "$agent_pid" && status=0 || status=$?
    echo "soak: the agent ended (wait status $status) after $(reports) cycles" >&2
    tail -5 "$work/agent.log" >&2
    exit 1
  fi
  done_cycles=$(reports)
  if [ -z "$start" ] && ((done_cycles >= warmup)); then
    start=$(sample)
    start_cycles=$done_cycles
    show "after cycle $done_cycles:" $start
  elif ((done_cycles >= next_report + 100)) && ((done_cycles < cycles)); then
    next_report=$((next_report + 100))
    show "after cycle $done_cycles:" $(sample)
  fi
  if ((done_cycles >= cycles)); then break; fi
  if [ "$node_kind" = anvil ] && ((done_cycles - last_restart >= 97)); then
    last_restart=$done_cycles
    kill "$anvil_pid"; wait "$anvil_pid" 2>/dev/null || true
    sleep 1.5
    start_anvil
  fi
  if (($(date +%s) - started_at > cycles * 4 + 120)); then
    echo "soak: only $done_cycles of $cycles cycles in $(($(date +%s) - started_at)) s" >&2
    exit 1
  fi
  sleep 0.2
done
end=$(sample)
end_cycles=$(reports)
show "after cycle $end_cycles:" $end

read -r rss0 hwm0 anon0 thr0 fd0 cpu0 <<<"$start"
read -r rss1 hwm1 anon1 thr1 fd1 cpu1 <<<"$end"
span=$((end_cycles - start_cycles))
successes=$(grep -c 'Successfully reported status' "$work/agent.log" || true)
others=$(grep -v -c -E '^[0-9/]{10} [0-9:]{8} (Starting agent|Reporting to server|Successfully reported status|Failed to report to server: )' "$work/agent.log" || true)
echo "node: $node_kind; cycles: $end_cycles ($successes reported, $((end_cycles - successes)) failed by design)"
awk -v c="$((cpu1 - cpu0))" -v n="$span" -v t="$ticks" -v a="$start_cycles" -v b="$end_cycles" \
  'BEGIN {printf "CPU time per cycle (cycles %d to %d): %.2f ms\n", a, b, c * 1000 / t / n}'
echo "growth over $span cycles: VmRSS $((rss1 - rss0)) kB, RssAnon $((anon1 - anon0)) kB, VmHWM $((hwm1 - hwm0)) kB, threads $((thr1 - thr0)), fds $((fd1 - fd0))"
kill "$agent_pid"; wait "$agent_pid" 2>/dev/null || true
agent_pid=''
exec 4>&-
wait "$peers_pid" 2>/dev/null || true
peers_pid=''
grep '^requests' "$work/peers.out" || true

failed=0
if ((others > 0)); then
  echo "soak: $others log lines are neither start nor report lines:" >&2
  grep -v -E '^[0-9/]{10} [0-9:]{8} (Starting agent|Reporting to server|Successfully reported status|Failed to report to server: )' "$work/agent.log" | sed -n 1,5p >&2
  failed=1
fi
# Threads must come back to where they were; descriptors may differ by the pooled connections
# open at the moment of sampling; memory may move by allocator noise.
if ((thr1 > thr0)); then echo "soak: threads grew" >&2; failed=1; fi
if ((fd1 > fd0 + 2)); then echo "soak: open descriptors grew" >&2; failed=1; fi
if ((anon1 - anon0 > 1024)); then echo "soak: anonymous memory grew by more than 1 MiB" >&2; failed=1; fi
exit $failed
