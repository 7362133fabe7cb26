#!/usr/bin/env bash
# scripts/run-dev.sh as a developer meets it: the collector, anvil and an agent come up on ports
# of their own and the collector's /api/nodes shows the node's height; Ctrl-C (SIGINT to the
# whole process group, as a terminal sends it) stops every process and the script exits 0. A
# port already taken, listened on or only bound, ends the script with one line and status 1,
# leaving nothing running.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/failed_step.bash"

build=${NODE_AGENT_BUILD_DIR:?NODE_AGENT_BUILD_DIR must name the build directory}
root=${NODE_AGENT_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
anvil="$root/.deps/node_modules/@foundry-rs/anvil-linux-amd64/bin/anvil"
[ -x "$anvil" ] || { echo "anvil is not installed (scripts/setup.sh installs it): skipped"; exit 77; }
for program in node-agent node-collector; do
  [ -x "$build/$program" ] || { echo "no $program in $build: skipped"; exit 77; }
done
command -v python3 >/dev/null 2>&1 || { echo "python3 is not installed: skipped"; exit 77; }

work=$(mktemp -d /tmp/e2e-run-dev-XXXXXX)
holder=""
group=""
cleanup() {
  set +e
  [ -n "$holder" ] && kill "$holder" 2>/dev/null && wait "$holder" 2>/dev/null
  [ -n "$group" ] && kill -KILL -- "-$group" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

source "${BASH_SOURCE%/*}/ports.bash"
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# Processes still in process group $1, one "pid command" a line.
members() {
  local stat pid rest
  for stat in /proc/[0-9]*/stat; do
    pid=${stat#/proc/}; pid=${pid%/stat}
    rest=$(cat "$stat" 2>/dev/null) || continue
    rest=${rest##*) }
    read -r _ _ pgrp _ <<<"$rest"
    [ "$pgrp" = "$1" ] && echo "$pid $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
  done
  return 0
}

# Starts run-dev.sh in a process group of its own, as a shell with job control runs a command
# (SIGINT not ignored); sets $group to its pid.
run_dev() {  # OUTPUT COLLECTOR_PORT NODE_PORT AGENT_ARGS...
  local output=$1 collector_port=$2 node_port=$3
  shift 3
  set -m
  NODE_AGENT_SKIP_SETUP=1 NODE_AGENT_SKIP_BUILD=1 NODE_AGENT_BUILD_DIR="$build" \
    NODE_AGENT_DEV_DIR="$work/dev" DEV_COLLECTOR_PORT="$collector_port" DEV_NODE_PORT="$node_port" \
    bash "$root/scripts/run-dev.sh" "$@" >"$output" 2>&1 &
  group=$!
  set +m
}
# Waits up to $1 seconds for run-dev.sh to end; sets $status to its exit status, or "running".
finish() {  # SECONDS
  status=0
  for _ in $(seq $(($1 * 10))); do
    kill -0 "$group" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$group" 2>/dev/null; then status=running; return; fi
  wait "$group" || status=$?
}

# --- The whole system, stopped with Ctrl-C ---------------------------------------------------
collector_port=$(free_port)
node_port=$(free_port)
run_dev "$work/out" "$collector_port" "$node_port" -interval 1s
height=""
for _ in $(seq 600); do
  kill -0 "$group" 2>/dev/null || break
  height=$(python3 - "$collector_port" <<'EOF' 2>/dev/null || true
import json, sys, urllib.request
nodes = json.load(urllib.request.urlopen(f"http://127.0.0.1:{sys.argv[1]}/api/nodes", timeout=2))["nodes"]
for node in nodes:
    if isinstance(node.get("height_number"), int) and node["height"] == str(node["height_number"]):
        print(node["node_id"], node["height_number"])
EOF
)
  [ -n "$height" ] && break
  sleep 0.1
done
if [ -z "$height" ]; then
  cat "$work/out" "$work"/dev/*.log >&2 2>/dev/null || true
  echo "FAIL: no node with a numeric height in /api/nodes within 60 s" >&2
  exit 1
fi
read -r node_id _ <<<"$height"
[ "$node_id" = "dev-$(uname -n)" ] || fail "the agent reports as \"$node_id\", expected dev-$(uname -n)"
# The three pages first: the fleet, this agent's node, the alerts.
pages=("http://127.0.0.1:$collector_port/" "http://127.0.0.1:$collector_port/node?id=$node_id"
       "http://127.0.0.1:$collector_port/alerts")
words=$(tr -s ' ' '\n' <"$work/out")
for shown in "${pages[@]}" "http://127.0.0.1:$collector_port/api/nodes" \
             "http://127.0.0.1:$collector_port/metrics" \
             "http://127.0.0.1:$node_port" "$work/dev/node-collector.db" "$work/dev/collector.log" \
             "$work/dev/anvil.log" "$work/dev/agent.log"; do
  grep -qxF -- "$shown" <<<"$words" || fail "run-dev.sh does not say where to look: $shown"
done
# The node page it prints is the page of its agent's node, which the collector serves.
node_page=$(grep -o 'http://[^ ]*/node?id=[^ ]*' "$work/out" || true)
python3 - "$node_page" "$node_id" <<'EOF' || fail "the printed node page $node_page does not serve $node_id"
import sys, urllib.parse, urllib.request
url, node_id = sys.argv[1], sys.argv[2]
assert urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)["id"] == [node_id], url
with urllib.request.urlopen(url, timeout=5) as r:
    assert r.status == 200 and r.headers["Content-Type"].startswith("text/html")
EOF
[ -s "$work/dev/node-collector.db" ] || fail "no database at $work/dev/node-collector.db"

kill -INT -- "-$group"
finish 60
[ "$status" = 0 ] || { cat "$work/out" >&2; fail "after Ctrl-C run-dev.sh exited with status $status, expected 0"; }
left=$(members "$group")
[ -z "$left" ] || fail "still running after Ctrl-C: $left"
group=""
for port in "$collector_port" "$node_port"; do
  listening "$port" && fail "port $port still listened on after Ctrl-C"
done
# The collector stopped by its own orderly path: queue drained, store closed.
grep -Eq 'Stopped: [1-9][0-9]* reports stored' "$work/dev/collector.log" ||
  { cat "$work/dev/collector.log" >&2; fail "the collector did not stop cleanly"; }

# --- A port already taken ---------------------------------------------------------------------
# CASE: which port is held, and whether its holder listens (found before anything starts) or
# only binds it (found when the program fails to bind, after the collector may have started).
for case in "collector listen DEV_COLLECTOR_PORT" "node listen DEV_NODE_PORT" \
            "collector bind DEV_COLLECTOR_PORT" "node bind DEV_NODE_PORT"; do
  read -r which how variable <<<"$case"
  # The holder picks its own free port, so no other program can take it in between.
  python3 -c '
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
if sys.argv[1] == "listen":
    s.listen()
print(s.getsockname()[1], flush=True)
time.sleep(600)' "$how" >"$work/holder.out" &
  holder=$!
  taken=""
  for _ in $(seq 100); do
    taken=$(head -n 1 "$work/holder.out" 2>/dev/null)
    [ -n "$taken" ] && break
    sleep 0.05
  done
  [ -n "$taken" ] || { fail "$case: the port holder did not start"; continue; }
  collector_port=$(free_port)
  node_port=$(free_port)
  if [ "$which" = node ]; then node_port=$taken; else collector_port=$taken; fi
  rm -rf "$work/dev"
  run_dev "$work/taken.out" "$collector_port" "$node_port"
  finish 30
  lines=$(wc -l <"$work/taken.out")
  if [ "$status" != 1 ] || [ "$lines" != 1 ] || ! grep -q "port $taken .*already in use.*$variable" "$work/taken.out"; then
    cat "$work/taken.out" >&2
    fail "$case: status $status and $lines lines, expected status 1 and one line naming port $taken and $variable"
  fi
  if [ "$status" != running ]; then
    left=$(members "$group")
    [ -z "$left" ] || fail "$case: still running after the port message: $left"
  fi
  kill -KILL -- "-$group" 2>/dev/null || true
  group=""
  kill "$holder" 2>/dev/null; wait "$holder" 2>/dev/null || true
  holder=""
done

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "run-dev.sh: whole system up, node $node_id at a numeric height, stopped cleanly by Ctrl-C; taken ports refused in one line"
