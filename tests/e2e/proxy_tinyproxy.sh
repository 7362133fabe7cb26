#!/usr/bin/env bash
# The agent reaches a collector through tinyproxy on 127.0.0.1, chosen by HTTP_PROXY from the
# environment. The collector's name (collector.invalid) resolves nowhere: tinyproxy hands every
# request to a local upstream that answers for any name, so nothing leaves the machine. Then: a
# CGI environment refuses the proxy and sends nothing, and NO_PROXY sends the report direct.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/failed_step.bash"

agent=${NODE_AGENT_BINARY:?}
command -v tinyproxy >/dev/null 2>&1 || { echo "tinyproxy is not installed: skipped"; exit 77; }
command -v python3 >/dev/null 2>&1 || { echo "python3 is not installed: skipped"; exit 77; }

work=$(mktemp -d /tmp/net-tinyproxy-XXXXXX)
pids=()
cleanup() {
  set +e
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

source "${BASH_SOURCE%/*}/ports.bash"

# The upstream: answers a report with 200 and no body, anything else with an address.
upstream_port=$(free_port)
cat > "$work/upstream.py" <<'EOF'
import sys
from http.server import BaseHTTPRequestHandler, HTTPServer

log = open(sys.argv[2], "a", buffering=1)

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self, body):
        length = int(self.headers.get("Content-Length") or 0)
        data = self.rfile.read(length)
        log.write("%s %s %d\n" % (self.command, self.path, len(data)))
        self.send_response(200)
        # tinyproxy closes each client connection after one request, while this upstream's
        # keep-alive answer lets the agent keep it: the agent could reuse one just as it closes
        # and see an empty reply. Closing here keeps this test on the proxy choice it checks.
        self.send_header("Connection", "close")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        self.answer(b"")

    def do_GET(self):
        self.answer(b"203.0.113.7\n")

    def log_message(self, *args):
        pass

HTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
EOF
python3 "$work/upstream.py" "$upstream_port" "$work/upstream.log" &
pids+=($!)

proxy_port=$(free_port)
cat > "$work/tinyproxy.conf" <<EOF
Port $proxy_port
Listen 127.0.0.1
Timeout 30
MaxClients 20
LogFile "$work/tinyproxy.log"
LogLevel Connect
PidFile "$work/tinyproxy.pid"
Allow 127.0.0.1
Upstream http 127.0.0.1:$upstream_port
EOF
tinyproxy -d -c "$work/tinyproxy.conf" &
pids+=($!)
wait_port "$upstream_port" 50
wait_port "$proxy_port" 50

fail() {
  echo "FAIL: $*"
  for f in agent.log tinyproxy.log upstream.log; do
    echo "--- $f"; cat "$work/$f" 2>/dev/null || true
  done
  exit 1
}

run_agent() {
  timeout -s TERM 2.5 "$agent" -server http://collector.invalid:8080 -name-tag e2e-proxy \
    -interval 1s 2> "$work/agent.log" || true
}

# 1. Through the proxy. The value has no scheme and the lower-case variable names a dead proxy:
#    upper case wins, and host:port reads as http.
(
  unset NO_PROXY no_proxy REQUEST_METHOD
  export HTTP_PROXY="127.0.0.1:$proxy_port" http_proxy="http://127.0.0.1:1"
  export PUBLIC_IP_URL="http://echo.invalid/?format=text"
  run_agent
)
grep -q "Successfully reported status" "$work/agent.log" || fail "no report went through the proxy"
grep -q "Failed" "$work/agent.log" && fail "a report failed through the proxy"
grep -q "POST http://collector.invalid:8080/api/report" "$work/upstream.log" ||
  fail "the upstream did not get the absolute-form report"
grep -qE "GET http://echo.invalid(:80)?/\\?format=text" "$work/upstream.log" ||
  fail "the public-address probe did not go through the proxy"
grep -qi "collector.invalid" "$work/tinyproxy.log" || fail "tinyproxy did not log the report"
grep -qE 'POST http://collector.invalid:8080/api/report [1-9][0-9]*$' "$work/upstream.log" ||
  fail "the report arrived without its body"

# 2. A CGI environment refuses the HTTP proxy, even for a name NO_PROXY would send direct.
: > "$work/upstream.log"
(
  unset no_proxy http_proxy
  export HTTP_PROXY="127.0.0.1:$proxy_port" REQUEST_METHOD=GET NO_PROXY=collector.invalid
  export PUBLIC_IP_URL="http://127.0.0.1:1/"
  run_agent
)
grep -q 'Failed to report to server: failed to post to server: Post "http://collector.invalid:8080/api/report": refusing to use HTTP_PROXY value in CGI environment' \
  "$work/agent.log" || fail "no CGI refusal"
[ ! -s "$work/upstream.log" ] || fail "a request went out in a CGI environment"

# 3. NO_PROXY sends the report direct: the name resolves nowhere and the proxy sees nothing.
(
  unset no_proxy http_proxy REQUEST_METHOD
  export HTTP_PROXY="127.0.0.1:$proxy_port" NO_PROXY=".invalid" PUBLIC_IP_URL="http://127.0.0.1:1/"
  run_agent
)
grep -q 'Failed to report to server: failed to post to server: Post "http://collector.invalid:8080/api/report": ' \
  "$work/agent.log" || fail "the direct report did not fail as expected"
[ ! -s "$work/upstream.log" ] || fail "NO_PROXY did not keep the report away from the proxy"

echo "proxy_tinyproxy: passed"
