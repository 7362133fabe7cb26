#!/usr/bin/env bash
# A real Prometheus scrapes the built collector, which the built agent feeds with the height of a
# real local Ethereum node (anvil): a PromQL query returns that height, and follows it when the
# node mines more blocks. promtool, when installed, accepts the collector's /metrics.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/failed_step.bash"

agent=${NODE_AGENT_BINARY:?}
root=${NODE_AGENT_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
build=${NODE_AGENT_BUILD_DIR:-$(dirname "$agent")}
collector="$build/node-collector"
anvil="$root/.deps/node_modules/@foundry-rs/anvil-linux-amd64/bin/anvil"
prometheus=$(command -v prometheus || true)
[ -n "$prometheus" ] || { echo "prometheus is not installed (scripts/setup.sh installs it): skipped"; exit 77; }
[ -x "$anvil" ] || { echo "anvil is not installed (scripts/setup.sh installs it): skipped"; exit 77; }
[ -x "$agent" ] || { echo "no agent binary at $agent: skipped"; exit 77; }
[ -x "$collector" ] || { echo "no collector binary at $collector: skipped"; exit 77; }
for tool in curl jq python3; do
  command -v "$tool" >/dev/null 2>&1 || { echo "$tool is not installed: skipped"; exit 77; }
done

work=$(mktemp -d /tmp/e2e-prometheus-XXXXXX)
pids=()
cleanup() {
  set +e
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  for log in "$work"/*.log; do echo "--- $log"; tail -20 "$log"; done
  exit 1
}

source "${BASH_SOURCE%/*}/ports.bash"
rpc() {
  curl -sf -m 5 -H 'Content-Type: application/json' \
    --data "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"$1\",\"params\":$2}" "http://127.0.0.1:$node_port"
}
# The value of the PromQL QUERY's first sample, or nothing.
promql() {
  curl -sf -m 5 -G --data-urlencode "query=$1" "http://127.0.0.1:$prom_port/api/v1/query" |
    jq -r '.data.result[0].value[1] // empty'
}
# Waits up to 60 s for QUERY to return WANT.
expect_promql() {
  local query=$1 want=$2 got=
  for _ in $(seq 120); do
    got=$(promql "$query" || true)
    [ "$got" = "$want" ] && return 0
    sleep 0.5
  done
  fail "$query returned \"$got\", want \"$want\""
}

# The node, with no blocks of its own until told to mine.
node_port=$(free_port)
"$anvil" --host 127.0.0.1 --port "$node_port" > "$work/anvil.log" 2>&1 &
pids+=($!)
wait_port "$node_port" || fail "anvil did not start"
rpc anvil_mine '["0x2a"]' >/dev/null || fail "anvil_mine failed"
[ "$(rpc eth_blockNumber '[]' | jq -r .result)" = 0x2a ] || fail "anvil is not at height 42"

# The collector on a free port; its log names the port.
"$collector" -listen 127.0.0.1:0 -db "$work/collector.db" 2> "$work/collector.log" &
pids+=($!)
collector_port=
for _ in $(seq 100); do
  collector_port=$(sed -n 's/.*Listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/collector.log")
  [ -n "$collector_port" ] && break
  sleep 0.1
done
[ -n "$collector_port" ] || fail "the collector did not start"

# The agent, every second; its public address lookup goes to a closed port, not the Internet.
env -i PATH="$PATH" TZ=UTC PUBLIC_IP_URL="http://127.0.0.1:1/" \
  "$agent" -name-tag prom-node -interval 1s -server "http://127.0.0.1:$collector_port" \
  -local-rpc "http://127.0.0.1:$node_port" 2> "$work/agent.log" &
pids+=($!)
# The fleet is read whole before it is searched: grep -q stops at its match, and curl, still
# writing, would fail the pipeline.
reported() { [[ $(curl -sf -m 5 "http://127.0.0.1:$collector_port/api/nodes") == *'"prom-node"'* ]]; }
for _ in $(seq 100); do
  reported && break
  sleep 0.2
done
reported || fail "no report reached the collector"

# The exposition as Prometheus' own linter reads it.
if command -v promtool >/dev/null 2>&1; then
  curl -sf -m 5 "http://127.0.0.1:$collector_port/metrics" > "$work/metrics.txt"
  promtool check metrics < "$work/metrics.txt" > "$work/promtool.log" 2>&1 ||
    fail "promtool check metrics refused the collector's /metrics: $(cat "$work/promtool.log")"
  echo "promtool check metrics: accepted"
else
  echo "promtool is not installed: the lint of /metrics is left out"
fi

prom_port=$(free_port)
cat > "$work/prometheus.yml" <<YAML
global:
  scrape_interval: 1s
  evaluation_interval: 1s
scrape_configs:
  - job_name: collector
    static_configs:
      - targets: ['127.0.0.1:$collector_port']
YAML
"$prometheus" --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/tsdb" \
  --web.listen-address="127.0.0.1:$prom_port" > "$work/prometheus.log" 2>&1 &
pids+=($!)
for _ in $(seq 300); do
  curl -sf -m 2 "http://127.0.0.1:$prom_port/-/ready" >/dev/null 2>&1 && break
  sleep 0.2
done
curl -sf -m 2 "http://127.0.0.1:$prom_port/-/ready" >/dev/null || fail "Prometheus did not get ready"

expect_promql 'up{job="collector"}' 1
expect_promql 'nodeagent_node_height{node_id="prom-node"}' 42
expect_promql 'nodeagent_node_stale{node_id="prom-node"}' 0
# The node moves on; the next scrapes follow.
rpc anvil_mine '["0x8"]' >/dev/null || fail "anvil_mine failed"
expect_promql 'nodeagent_node_height{node_id="prom-node"}' 50
accepted=$(promql 'nodeagent_collector_reports_accepted_total' || true)
[ "${accepted:-0}" -ge 2 ] || fail "reports accepted: \"$accepted\""
echo "Prometheus scraped the collector: height 42, then 50; $accepted reports accepted"
