#!/usr/bin/env bash
# Stops and starts again a private PostgreSQL server made by tests/store/postgres_fixture.sh in
# DIR, on the same port and data folder, the way an operator's restart or a crash looks to its
# clients:
#   postgres_control.sh stop DIR    fast shutdown (clients' connections are ended)
#   postgres_control.sh start DIR   the same server again, waiting until it takes connections
#   postgres_control.sh pause DIR   SIGSTOP to the server and its processes: a silent database
#   postgres_control.sh resume DIR  SIGCONT to them
set -uo pipefail

action=${1:?stop or start}
dir=${2:?folder}
bin=${NODE_AGENT_POSTGRES_BIN:-/usr/lib/postgresql/15/bin}

as_server_user() {
  if [ "$(id -u)" = 0 ]; then
    setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"
  else
    "$@"
  fi
}

if [ -f "$dir/datadir" ]; then data=$(cat "$dir/datadir"); else data="$dir/data"; fi
url=$(cat "$dir/url") || { echo "no server in $dir"; exit 1; }
port=${url##*:}
port=${port%%/*}

case $action in
  stop)
    as_server_user "$bin/pg_ctl" -D "$data" -m fast -w -t 30 stop >/dev/null
    ;;
  start)
    as_server_user "$bin/pg_ctl" -D "$data" -l "$data/server.log" -w -t 60 \
      -o "-p $port -c listen_addresses=127.0.0.1 -c unix_socket_directories='' -c max_connections=300 -c fsync=off -c full_page_writes=off" \
      start >/dev/null
    ;;
  pause | resume)
    signal=STOP
    [ "$action" = resume ] && signal=CONT
    postmaster=$(head -1 "$data/postmaster.pid") || exit 1
    # The server first, so that it starts no new process meanwhile; its children after it.
    kill -"$signal" "$postmaster"
    # (A child may have ended meanwhile.)
    for child in $(ps -o pid= --ppid "$postmaster"); do kill -"$signal" "$child" 2>/dev/null || true; done
    ;;
  *)
    echo "usage: $0 stop|start|pause|resume DIR" >&2
    exit 2
    ;;
esac
