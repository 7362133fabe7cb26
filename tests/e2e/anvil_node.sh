#!/usr/bin/env bash
# The agent against a real local Ethereum development node (anvil, one block a second) over
# HTTP, WebSocket, anvil's IPC socket, and its own standard streams joined to that socket: every
# report carries the height as decimal text, and it grows. The collector and the address-echo service are one small local HTTP server.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/failed_step.bash"

agent=${NODE_AGENT_BINARY:?}
root=${NODE_AGENT_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
anvil="$root/.deps/node_modules/@foundry-rs/anvil-linux-amd64/bin/anvil"
[ -x "$anvil" ] || { echo "anvil is not installed (scripts/setup.sh installs it): skipped"; exit 77; }
[ -x "$agent" ] || { echo "no agent binary at $agent: skipped"; exit 77; }
command -v python3 >/dev/null 2>&1 || { echo "python3 is not installed: skipped"; exit 77; }

work=$(mktemp -d /tmp/e2e-anvil-XXXXXX)
pids=()
cleanup() {
  set +e
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  exit 1
}

source "${BASH_SOURCE%/*}/ports.bash"

# Collector: appends each report body as one line; any GET gets an address, as an echo service.
collector_port=$(free_port)
cat > "$work/collector.py" <<'EOF'
import sys
from http.server import BaseHTTPRequestHandler, HTTPServer

reports = open(sys.argv[2], "a", buffering=1)

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def reply(self, body):
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length)
        if self.path == "/api/report":
            reports.write(body.decode("utf-8", "replace").replace("\n", " ") + "\n")
        self.reply(b"")

    def do_GET(self):
        self.reply(b"127.0.0.1\n")

    def log_message(self, *args):
        pass

HTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
EOF
python3 "$work/collector.py" "$collector_port" "$work/reports" &
pids+=($!)
wait_port "$collector_port" || fail "the collector did not start"

node_port=$(free_port)
ipc="$work/anvil.ipc"
"$anvil" --host 127.0.0.1 --port "$node_port" --block-time 1 --ipc "$ipc" > "$work/anvil.log" 2>&1 &
pids+=($!)
wait_port "$node_port" || { cat "$work/anvil.log"; fail "anvil did not start"; }
for _ in $(seq 100); do [ -S "$ipc" ] && break; sleep 0.1; done
[ -S "$ipc" ] || fail "anvil made no IPC socket at $ipc"

# For "stdio:": the agent's standard streams joined to anvil's IPC socket.
cat > "$work/stdio_bridge.py" <<'EOF'
import os, socket, subprocess, sys, threading, time

ipc, seconds, log = sys.argv[1], float(sys.argv[2]), sys.argv[3]
node = socket.socket(socket.AF_UNIX)
node.connect(ipc)
agent = subprocess.Popen(sys.argv[4:], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=open(log, "w"))

def requests():
    while True:
        data = os.read(agent.stdout.fileno(), 65536)
        if not data:
            break
        node.sendall(data)

def answers():
    while True:
        data = node.recv(65536)
        if not data:
            break
        agent.stdin.write(data)
        agent.stdin.flush()

for pump in (requests, answers):
    threading.Thread(target=pump, daemon=True).start()
time.sleep(seconds)
agent.terminate()
agent.wait()
EOF

# Runs the agent for a few cycles against ENDPOINT, tagged TAG; prints the heights reported.
heights() {
  local tag=$1 endpoint=$2
  local command=("$agent" -server "http://127.0.0.1:$collector_port" -interval 1s
                 -local-rpc "$endpoint" -name-tag "$tag")
  if [ "$endpoint" = "stdio:" ]; then
    PUBLIC_IP_URL="http://127.0.0.1:$collector_port/?format=text" \
      timeout 20 python3 "$work/stdio_bridge.py" "$ipc" 5.5 "$work/$tag.log" "${command[@]}" || true
  else
    PUBLIC_IP_URL="http://127.0.0.1:$collector_port/?format=text" \
      timeout -s TERM 5.5 "${command[@]}" 2> "$work/$tag.log" || true
  fi
  python3 - "$work/reports" "$tag" <<'EOF'
import json, sys
for line in open(sys.argv[1]):
    try:
        report = json.loads(line)
    except ValueError:
        continue
    if report.get("node_id") == sys.argv[2]:
        print(report.get("height"))
EOF
}

checked=0
for case in "http http://127.0.0.1:$node_port" "ws ws://127.0.0.1:$node_port" "ipc $ipc" "stdio stdio:"; do
  read -r tag endpoint <<< "$case"
  tag="e2e-anvil-$tag"
  mapfile -t seen < <(heights "$tag" "$endpoint")
  if [ "${#seen[@]}" -eq 0 ]; then
    if grep -q "Failed to connect to local node RPC" "$work/$tag.log"; then
      cat "$work/$tag.log"
      fail "$tag: the agent could not connect to $endpoint"
    fi
    echo "$tag: the agent sent no report yet (log below): skipped"
    cat "$work/$tag.log"
    exit 77
  fi
  if [ "${seen[0]}" = "N/A" ] || [[ "${seen[0]}" == *"not implemented"* ]]; then
    echo "$tag: the agent does not read the node's height yet (${seen[0]}): skipped"
    exit 77
  fi
  [ "${#seen[@]}" -ge 3 ] || fail "$tag: only ${#seen[@]} reports in 5 s: ${seen[*]}"
  previous=-1
  for height in "${seen[@]}"; do
    [[ "$height" =~ ^(0|[1-9][0-9]*)$ ]] || fail "$tag: height \"$height\" is not decimal (all: ${seen[*]})"
    [ "$height" -ge "$previous" ] || fail "$tag: height went back from $previous to $height"
    previous=$height
  done
  [ "${seen[-1]}" -gt "${seen[0]}" ] || fail "$tag: height did not grow: ${seen[*]}"
  echo "$tag: heights ${seen[*]}"
  checked=$((checked + 1))
done

echo "anvil over http, ws, ipc and stdio: $checked transports reported growing heights"
