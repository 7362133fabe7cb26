#!/usr/bin/env bash
# A private PostgreSQL server for the store tests, on a free loopback port with its data folder
# under DIR (the build folder):
#   postgres_fixture.sh start DIR   writes DIR/url ("postgres://postgres@127.0.0.1:PORT/"), or
#                                   DIR/skip with the reason when PostgreSQL is not installed
#   postgres_fixture.sh stop DIR    stops the server and removes its data
# and, for the fault runs, what an operator's restart or a crash looks like to its clients, on
# the same port and data folder:
#   postgres_fixture.sh halt DIR    fast shutdown (clients' connections are ended), data kept
#   postgres_fixture.sh restart DIR the halted server again, waiting until it takes connections
#   postgres_fixture.sh pause DIR   SIGSTOP to the server and its processes: a silent database
#   postgres_fixture.sh resume DIR  SIGCONT to them
# The server refuses to run as root, so as root it runs as nobody. It trusts local connections,
# listens on 127.0.0.1 only, has no Unix socket, and skips disk flushes (a test server) unless
# NODE_AGENT_POSTGRES_DURABLE=1 (for the benchmark); NODE_AGENT_POSTGRES_SETTINGS adds server
# settings ("-c name=value ..."). With NODE_AGENT_POSTGRES_PASSWORD set at
# start, it trusts no one: every connection needs that password for the user postgres
# (scram-sha-256).
set -uo pipefail

action=${1:?start or stop}
dir=${2:?folder}
bin=${NODE_AGENT_POSTGRES_BIN:-/usr/lib/postgresql/15/bin}

as_server_user() {
  if [ "$(id -u)" = 0 ]; then
    setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"
  else
    "$@"
  fi
}

data_dir() {
  if [ -f "$dir/datadir" ]; then cat "$dir/datadir"; else echo "$dir/data"; fi
}

stop_server() {
  local data
  data=$(data_dir)
  if [ -f "$data/postmaster.pid" ]; then
    as_server_user "$bin/pg_ctl" -D "$data" -m immediate -w -t 30 stop >/dev/null 2>&1
  fi
  case "$data" in "$dir"/*) ;; *) rm -rf "$(dirname "$data")" ;; esac
  rm -rf "$dir"
}

free_port() {
  local port
  for _ in $(seq 50); do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

# The server's settings; PORT is its port.
settings() {
  local s="-p $1 -c listen_addresses=127.0.0.1 -c unix_socket_directories='' -c max_connections=300"
  if [ "${NODE_AGENT_POSTGRES_DURABLE:-0}" != 1 ]; then
    s="$s -c fsync=off -c full_page_writes=off"
  fi
  echo "$s ${NODE_AGENT_POSTGRES_SETTINGS:-}"
}

# The port of the server started in DIR.
url_port() {
  local url port
  url=$(cat "$dir/url") || { echo "no server in $dir" >&2; return 1; }
  port=${url##*:}
  echo "${port%%/*}"
}

case $action in
  stop)
    stop_server
    ;;
  halt)
    as_server_user "$bin/pg_ctl" -D "$(data_dir)" -m fast -w -t 30 stop >/dev/null
    ;;
  restart)
    port=$(url_port) || exit 1
    data=$(data_dir)
    as_server_user "$bin/pg_ctl" -D "$data" -l "$data/server.log" -w -t 60 \
      -o "$(settings "$port")" start >/dev/null
    ;;
  pause | resume)
    signal=STOP
    [ "$action" = resume ] && signal=CONT
    postmaster=$(head -1 "$(data_dir)/postmaster.pid") || exit 1
    # The server first, so that it starts no new process meanwhile; its children after it.
    kill -"$signal" "$postmaster"
    # (A child may have ended meanwhile.)
    for child in $(ps -o pid= --ppid "$postmaster"); do kill -"$signal" "$child" 2>/dev/null || true; done
    ;;
  start)
    stop_server  # a server left over from a killed run
    mkdir -p "$dir"
    if [ ! -x "$bin/initdb" ] || [ ! -x "$bin/pg_ctl" ]; then
      echo "PostgreSQL cases skipped: PostgreSQL 15 is not installed ($bin/initdb missing)" | tee "$dir/skip"
      exit 0
    fi
    data="$dir/data"
    if [ "$(id -u)" = 0 ]; then
      chown nobody:nogroup "$dir"
      # The build folder may be closed to nobody: then the data goes to a folder of its own.
      if ! as_server_user test -w "$dir"; then
        data=$(mktemp -d /tmp/node-agent-pg-XXXXXX)
        chown nobody:nogroup "$data"
        data="$data/data"
        echo "$data" > "$dir/datadir"
      fi
    fi
    auth=(--auth=trust)
    # Beside the data folder, where the server's user may read it.
    pwfile="$(dirname "$data")/pwfile"
    if [ -n "${NODE_AGENT_POSTGRES_PASSWORD:-}" ]; then
      (umask 077; printf '%s\n' "$NODE_AGENT_POSTGRES_PASSWORD" > "$pwfile")
      if [ "$(id -u)" = 0 ]; then chown nobody:nogroup "$pwfile"; fi
      auth=(--auth=scram-sha-256 --pwfile="$pwfile")
    fi
    if ! as_server_user "$bin/initdb" -D "$data" -U postgres "${auth[@]}" -E UTF8 --no-locale \
        --no-sync >"$dir/initdb.log" 2>&1; then
      echo "initdb failed:"
      cat "$dir/initdb.log"
      exit 1
    fi
    rm -f "$pwfile"
    for attempt in 1 2 3; do
      port=$(free_port) || { echo "no free port found"; exit 1; }
      if as_server_user "$bin/pg_ctl" -D "$data" -l "$data/server.log" -w -t 60 \
          -o "$(settings "$port")" \
          start >/dev/null 2>&1; then
        echo "postgres://postgres@127.0.0.1:$port/" > "$dir/url"
        echo "PostgreSQL for the store tests on 127.0.0.1:$port, data in $data"
        exit 0
      fi
      echo "attempt $attempt: the server did not start on port $port"
      tail -5 "$data/server.log" 2>/dev/null
    done
    exit 1
    ;;
  *)
    echo "usage: $0 start|stop|halt|restart|pause|resume DIR" >&2
    exit 2
    ;;
esac
