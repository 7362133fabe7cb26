#!/usr/bin/env bash
# The whole system on this machine: sets up, builds the two programs, then starts the collector
# (SQLite), a local Ethereum development node (anvil, a block every 3 s) and an agent that
# watches that node and reports to the collector, all on 127.0.0.1. Ctrl-C stops all three.
#
#   bash scripts/run-dev.sh [AGENT FLAGS...]      # e.g. -interval 1s
#
# Environment: DEV_COLLECTOR_PORT (8080), DEV_NODE_PORT (8545), NODE_AGENT_BUILD_DIR (build-dev,
# a Ninja build of its own, so an earlier `cmake -S . -B build` with another generator is left
# alone), NODE_AGENT_DEV_DIR (BUILD_DIR/dev: database and logs), NODE_AGENT_SKIP_SETUP=1 and
# NODE_AGENT_SKIP_BUILD=1 (use what is installed and built), NODE_AGENT_LIST_PACKAGES=1 (print
# the Debian packages this command installs on a fresh machine, one a line, and stop).
#
# It installs what building and running need (scripts/setup.sh without --tests: compiler,
# CMake, Ninja, the libraries, npm for anvil and uPlot), never the test peers.
#
# Exit status: 0 after Ctrl-C (or SIGTERM) stopped everything cleanly; 1 when a port is taken or
# a program fails to start or stops by itself.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/failed_step.bash"
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
collector_port=${DEV_COLLECTOR_PORT:-8080}
node_port=${DEV_NODE_PORT:-8545}
build=${NODE_AGENT_BUILD_DIR:-build-dev}
dev=${NODE_AGENT_DEV_DIR:-$build/dev}
anvil=$root/.deps/node_modules/@foundry-rs/anvil-linux-amd64/bin/anvil
setup=(bash scripts/setup.sh)
if [[ ${NODE_AGENT_LIST_PACKAGES:-} == 1 ]]; then
  exec "${setup[@]}" --list
fi

say() { echo "run-dev: $*"; }
die() { echo "run-dev: $*" >&2; exit 1; }

# A port something already listens on, checked before minutes of setup and build. What binds
# it without listening is caught when the program itself fails to bind (see start_failed).
port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
check_port() {  # PORT WHAT VARIABLE
  if port_in_use "$1"; then
    die "port $1 on 127.0.0.1 ($2) is already in use: stop what listens there or set $3"
  fi
}
check_ports() {
  check_port "$collector_port" collector DEV_COLLECTOR_PORT
  check_port "$node_port" "Ethereum node" DEV_NODE_PORT
}
check_ports

if [[ ${NODE_AGENT_SKIP_SETUP:-} != 1 ]]; then
  say "setting up (Debian packages for building and running, anvil, uPlot)"
  "${setup[@]}"
fi
if [[ ${NODE_AGENT_SKIP_BUILD:-} != 1 ]]; then
  say "building node-agent and node-collector in $build"
  export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
  # A new build folder is Ninja without tests; one made earlier keeps its generator and
  # settings (its build step configures again when needed).
  if [[ ! -f $build/CMakeCache.txt ]]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNODE_AGENT_TESTS=OFF \
      >/dev/null
  fi
  cmake --build "$build" --target node-agent node-collector
fi
for program in "$build/node-agent" "$build/node-collector" "$anvil"; do
  [[ -x $program ]] || die "$program is missing (run without NODE_AGENT_SKIP_SETUP/NODE_AGENT_SKIP_BUILD)"
done
check_ports

mkdir -p "$dev"
dev=$(cd "$dev" && pwd)
db=$dev/node-collector.db
tag="dev-$(uname -n)"

# Started with &, a program may ignore the terminal's SIGINT (the agent does, having no handler),
# so on Ctrl-C this script stops them itself, in order: the agent, the node, then the collector,
# which finishes what it holds.
names=() pids=()
follower=""
stopping=0
stop_one() {  # PID: SIGTERM, then SIGKILL if it is still there after 40 s (the collector's
              # 30 s grace for requests in progress, and the store's last commit)
  local pid=$1
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 400); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
stop_all() {
  local i
  # A second Ctrl-C must not leave the programs behind half stopped.
  trap '' INT TERM
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do stop_one "${pids[i]}"; done
  pids=()
  if [[ -n $follower ]]; then stop_one "$follower"; follower=""; fi
}
trap stop_all EXIT
trap 'stopping=1' INT TERM

start() {  # NAME LOG COMMAND...
  names+=("$1")
  local log=$2
  shift 2
  "$@" >"$log" 2>&1 &
  pids+=($!)
}
# The first line the program wrote about failing: "address already in use" reads as the one-line
# port message; anything else is shown as the program wrote it.
start_failed() {  # NAME LOG PORT VARIABLE
  if grep -qi 'address already in use' "$2"; then
    die "port $3 on 127.0.0.1 ($1) is already in use: stop what holds it or set $4"
  fi
  die "$1 did not start: $(grep -v '^\s*$' "$2" | tail -n 1) (log: $2)"
}
alive() { kill -0 "${pids[-1]}" 2>/dev/null; }

: >"$dev/collector.log"
start collector "$dev/collector.log" "$build/node-collector" -listen "127.0.0.1:$collector_port" -db "$db"
for _ in $(seq 300); do
  grep -q 'Listening on' "$dev/collector.log" && break
  alive || start_failed collector "$dev/collector.log" "$collector_port" DEV_COLLECTOR_PORT
  ((stopping)) && exit 0
  sleep 0.1
done
grep -q 'Listening on' "$dev/collector.log" || die "the collector did not start within 30 s (log: $dev/collector.log)"

start node "$dev/anvil.log" "$anvil" --host 127.0.0.1 --port "$node_port" --block-time 3
until port_in_use "$node_port"; do
  alive || start_failed "Ethereum node" "$dev/anvil.log" "$node_port" DEV_NODE_PORT
  ((stopping)) && exit 0
  sleep 0.1
done

# The agent's log is shown here as it grows; extra arguments are the agent's and win.
: >"$dev/agent.log"
start agent "$dev/agent.log" "$build/node-agent" -name-tag "$tag" \
  -server "http://127.0.0.1:$collector_port" -local-rpc "http://127.0.0.1:$node_port" "$@"

# A query value as a URL carries it: every byte but letters, digits and -._~ as %XX.
percent_encoded() {
  local LC_ALL=C text=$1 out="" c i
  for ((i = 0; i < ${#text}; i++)); do
    c=${text:i:1}
    case $c in
      [A-Za-z0-9._~-]) out+=$c ;;
      *) printf -v c '%%%02X' "'$c"; out+=$c ;;
    esac
  done
  echo "$out"
}

url="http://127.0.0.1:$collector_port"
cat <<EOF
run-dev: running; Ctrl-C stops all three.
  collector  $url/  (the fleet page; node-collector, SQLite)
    node     $url/node?id=$(percent_encoded "$tag")  (this agent's node page)
    alerts   $url/alerts  (the alerts page)
    fleet    $url/api/nodes
    history  $url/api/nodes/$tag/reports
    metrics  $url/metrics
  node       http://127.0.0.1:$node_port  (anvil, a block every 3 s)
  agent      $tag, reporting the node's height to the collector
  data       $db
  logs       $dev/collector.log
             $dev/anvil.log
             $dev/agent.log  (follows below)
EOF
tail -n +1 -f "$dev/agent.log" &
follower=$!

status=0
while ((!stopping)); do
  ended=""
  code=0
  wait -n -p ended "${pids[@]}" || code=$?
  ((stopping)) && break
  [[ -n $ended ]] || continue
  # Ctrl-C reaches a program that handles it (anvil) as soon as this script: let the trap run.
  sleep 0.3
  ((stopping)) && break
  for i in "${!pids[@]}"; do
    if [[ ${pids[i]} == "$ended" ]]; then
      echo "run-dev: the ${names[i]} stopped by itself (status $code); stopping the rest" >&2
      unset 'pids[i]' 'names[i]'
      pids=("${pids[@]}") names=("${names[@]}")
    fi
  done
  status=1
  break
done
say "stopping"
stop_all
if ((status == 0)); then
  stored=$(sed -n 's/.*Stopped: \([0-9]*\) reports stored.*/\1/p' "$dev/collector.log" | tail -n 1)
  say "stopped; the collector stored ${stored:-an unknown number of} reports in this run"
fi
exit "$status"
