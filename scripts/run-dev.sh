#!/usr/bin/env bash
# Builds the agent and runs it against the development collector on this machine; extra
# arguments go to the agent (later flags win: -interval 1s, -local-rpc ws://127.0.0.1:8546, ...).
# The collector's port is DEV_COLLECTOR_PORT, 8080 unless set; the build directory
# NODE_AGENT_BUILD_DIR, build unless set.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
port=${DEV_COLLECTOR_PORT:-8080}
build=${NODE_AGENT_BUILD_DIR:-build}

bash scripts/setup.sh
cmake -S . -B "$build" -G Ninja
cmake --build "$build" --target node-agent

python3 scripts/dev-collector.py "$port" &
collector=$!
trap 'kill "$collector" 2>/dev/null || true; wait "$collector" 2>/dev/null || true' EXIT

# The first report should find the collector listening.
for _ in $(seq 50); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  kill -0 "$collector" 2>/dev/null || { echo "dev-collector did not start" >&2; exit 1; }
  sleep 0.1
done

"$build/node-agent" -name-tag "dev-$(hostname)" -server "http://127.0.0.1:$port" "$@"
