# The servers of the collector's benchmarks, sourced by ingest_load.sh and
# ingest_profile.sh: the collector (or the discarding one) and its peers, VictoriaMetrics and
# InfluxDB 1.6, each on a free loopback port with its data under the caller's $work folder (the
# collector's: $nodes agents). Each start sets $server_pid and $port; stop_server ends the one
# running, and the caller's EXIT trap calls it too. A second collector on the same database
# (start_second_collector) sets $second_pid and $second_port; collector_ports and collector_pids
# list the one or two running, for the load generator, and stop_server ends both. Every wait
# here is bounded.

# shellcheck disable=SC2154  # work and nodes are the caller's
server_pid=
port=
second_pid=
second_port=

# Below the ephemeral range, where the generator's 10,000 closed connections linger.
free_port() {
  local p
  for _ in $(seq 50); do
    p=$((20000 + RANDOM % 12000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

# wait_started NAME LOG CHECK...: until CHECK succeeds (every 0.1 s, at most 60 s) or the server
# ends; on either failure its log goes to stderr and the server is stopped (false).
wait_started() {
  local name=$1 log=$2
  shift 2
  for _ in $(seq 600); do
    "$@" && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "$name did not start:" >&2
  cat "$log" >&2
  stop_server
  return 1
}

# start_collector PROGRAM DB [FLAG...]: the collector with its defaults but for the address, the
# store, room for one more connection than the agents (the reader of the fleet view) and FLAGs.
start_collector() {
  port=$(free_port)
  "$1" -listen "127.0.0.1:$port" -db "$2" -max-connections $((nodes + 16)) \
    -max-connections-per-address $((nodes + 16)) "${@:3}" \
    >"$work/collector.log" 2>&1 &
  server_pid=$!
  wait_started "the collector" "$work/collector.log" grep -q "Listening on" "$work/collector.log" ||
    exit 1
}

# start_second_collector PROGRAM DB: another collector as start_collector starts one, beside the
# first (on a PostgreSQL database both share), its log in collector2.log.
start_second_collector() {
  second_port=$(free_port)
  "$1" -listen "127.0.0.1:$second_port" -db "$2" -max-connections $((nodes + 16)) \
    -max-connections-per-address $((nodes + 16)) \
    >"$work/collector2.log" 2>&1 &
  second_pid=$!
  local i
  for i in $(seq 600); do
    grep -q "Listening on" "$work/collector2.log" && return 0
    kill -0 "$second_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "the second collector did not start:" >&2
  cat "$work/collector2.log" >&2
  stop_server
  exit 1
}

# The ports and process ids of the collectors running, comma-separated.
collector_ports() { echo "$port${second_pid:+,$second_port}"; }
collector_pids() { echo "$server_pid${second_pid:+,$second_pid}"; }

# Asks a peer's HTTP API on $port, with a time limit.
peer_get() { curl -sf --max-time 10 "$@"; }

# Each peer's start is false, with its log on stderr, when it does not start.

# start_victoria_metrics DIR: Debian's victoria-metrics with its data in DIR; its queries see
# points a second old (not the default 30 s), so that the points of a run can be counted.
start_victoria_metrics() {
  mkdir -p "$1"
  port=$(free_port)
  victoria-metrics -storageDataPath "$1/data" -httpListenAddr "127.0.0.1:$port" \
    -search.latencyOffset 1s -loggerLevel WARN >"$1/log" 2>&1 &
  server_pid=$!
  wait_started VictoriaMetrics "$1/log" peer_get -o /dev/null "http://127.0.0.1:$port/health"
}

# start_influxdb DIR: Debian's influxd with a configuration of its own in DIR (its data, WAL and
# meta folders there, loopback only, no usage reports, no internal statistics, every write's WAL
# entry synced before the answer as by default) and a database "load".
start_influxdb() {
  mkdir -p "$1"
  port=$(free_port)
  local rpc_port
  rpc_port=$(free_port)
  cat >"$1/influxdb.conf" <<EOF
reporting-disabled = true
bind-address = "127.0.0.1:$rpc_port"
[meta]
  dir = "$1/meta"
[data]
  dir = "$1/data"
  wal-dir = "$1/wal"
  wal-fsync-delay = "0s"
  query-log-enabled = false
[monitor]
  store-enabled = false
[http]
  bind-address = "127.0.0.1:$port"
  log-enabled = false
[ifql]
  enabled = false
[continuous_queries]
  enabled = false
[logging]
  level = "warn"
EOF
  influxd run -config "$1/influxdb.conf" >"$1/log" 2>&1 &
  server_pid=$!
  wait_started InfluxDB "$1/log" peer_get -o /dev/null "http://127.0.0.1:$port/ping" || return 1
  peer_get -o /dev/null -X POST "http://127.0.0.1:$port/query" \
    --data-urlencode "q=CREATE DATABASE load" || {
    echo "InfluxDB did not create its database" >&2
    stop_server
    return 1
  }
}

# The reports a peer holds: the points of the node measurement (one per report).
victoria_metrics_reports() {
  peer_get -o /dev/null "http://127.0.0.1:$port/internal/force_flush"
  peer_get -G "http://127.0.0.1:$port/api/v1/query" \
    --data-urlencode 'query=sum(count_over_time(node_cpu_usage[1d]))' |
    jq -r '.data.result[0].value[1] // 0'
}
influxdb_reports() {
  peer_get -G "http://127.0.0.1:$port/query" --data-urlencode db=load \
    --data-urlencode 'q=SELECT count(cpu_usage) FROM node' |
    jq -r '.results[0].series[0].values[0][1] // 0'
}

stop_server() {
  local pid
  for pid in $server_pid $second_pid; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in $server_pid $second_pid; do
    for _ in $(seq 600); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  server_pid=
  second_pid=
}
