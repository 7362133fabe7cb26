#!/usr/bin/env bash
# The README's quickstart, run as it is written there: its PostgreSQL commands (the role, the
# database, the collector on the -db URL) against a private PostgreSQL server that asks for
# passwords as Debian's does over TCP, with the README's alert rules file; then the agent's
# package installed (dpkg --root into a scratch root, as tests/e2e/package_install.sh does) with
# the README's lines in its packaged defaults file, started as its unit starts it, next to a
# local node; the collector's fleet must then show the node, current and with the node's height,
# and its reports must be in that database.
#
# The commands are taken from the README's fenced blocks marked "<!-- quickstart: NAME -->", so
# the text an operator reads is the text that runs. What one machine cannot have is stood in for
# and said so: `sudo -u postgres` runs the command as the server's superuser over TCP (the
# private server has no Unix socket), `node-collector` is the built one listening on a free port
# (given last, so that it wins over the README's -listen), and the README's host names
# (collector.example.net:8080, the node on 127.0.0.1:8545) become the test's ports.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/failed_step.bash"
build=${NODE_AGENT_BUILD_DIR:?NODE_AGENT_BUILD_DIR must name the build directory}
source_dir=${NODE_AGENT_SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
pg_bin=${NODE_AGENT_POSTGRES_BIN:-/usr/lib/postgresql/15/bin}
anvil=$source_dir/.deps/node_modules/@foundry-rs/anvil-linux-amd64/bin/anvil
for tool in cpack dpkg dpkg-deb dpkg-query curl python3 psql createdb "$pg_bin/initdb" "$anvil"; do
  command -v "$tool" >/dev/null 2>&1 || { echo "$tool not found: skipped"; exit 77; }
done
((EUID == 0)) || { echo "installing into a scratch root needs root: skipped"; exit 77; }

tmp=$(mktemp -d /tmp/e2e-quickstart-XXXXXX)
pids=()
cleanup() {
  set +e
  [[ -f $tmp/collector.pid ]] && kill -KILL "$(cat "$tmp/collector.pid")" 2>/dev/null
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  bash "$source_dir/tests/store/postgres_fixture.sh" stop "$tmp/pg" >/dev/null 2>&1
  rm -rf "$tmp"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
fatal() { echo "FAIL: $*" >&2; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/deb_packages.bash"
source "$(dirname "${BASH_SOURCE[0]}")/ports.bash"

# readme_block NAME: the lines of the fenced block that follows "<!-- quickstart: NAME -->".
readme_block() {
  local text
  text=$(awk -v mark="<!-- quickstart: $1 -->" '
    $0 == mark { found = 1; next }
    found == 1 && /^```/ { found = 2; next }
    found == 2 && /^```/ { exit }
    found == 2 { print }' "$source_dir/README.md")
  [[ -n $text ]] || fatal "the README has no quickstart block \"$1\""
  printf '%s\n' "$text"
}

# --- The collector with PostgreSQL ------------------------------------------------------------
# The superuser needs a password like everyone else: the role's password from the README is
# then checked for real (scram-sha-256), as on Debian's server over TCP.
superuser_password=quickstart-super
NODE_AGENT_POSTGRES_PASSWORD=$superuser_password \
  bash "$source_dir/tests/store/postgres_fixture.sh" start "$tmp/pg" >"$tmp/pg.log" 2>&1 ||
  { cat "$tmp/pg.log" >&2; fatal "the private PostgreSQL server did not start"; }
[[ -f $tmp/pg/url ]] || { cat "$tmp/pg.log"; echo "skipped"; exit 77; }
pg_url=$(cat "$tmp/pg/url")
pg_port=${pg_url##*:}
pg_port=${pg_port%%/*}
port=$(free_port)

mkdir "$tmp/bin"
cat >"$tmp/bin/sudo" <<EOF
#!/usr/bin/env bash
[[ \$1 == -u && \$2 == postgres ]] || { echo "sudo: only -u postgres stands in here: \$*" >&2; exit 1; }
shift 2
PGUSER=postgres PGPASSWORD=$superuser_password exec "\$@"
EOF
readme_block "alert rules" >"$tmp/alert-rules"
cat >"$tmp/bin/node-collector" <<EOF
#!/usr/bin/env bash
echo \$\$ >"$tmp/collector.pid"
exec "$build/node-collector" "\$@" -alert-rules "$tmp/alert-rules" -listen 127.0.0.1:$port
EOF
chmod +x "$tmp/bin/sudo" "$tmp/bin/node-collector"
readme_block postgres >"$tmp/postgres.sh"
grep -q -- '-db postgres://' "$tmp/postgres.sh" || fatal "the README's PostgreSQL block gives no -db URL"
role_password=$(sed -n "s/.*LOGIN PASSWORD '\([^']*\)'.*/\1/p" "$tmp/postgres.sh")
[[ -n $role_password ]] || fatal "the README's PostgreSQL block makes no role with a password"
# The server listens on 127.0.0.1 only; the README's URL names localhost and no port (Debian's
# 5432), so libpq takes this server's port from PGPORT.
(cd "$tmp" && PATH=$tmp/bin:$PATH PGHOST=127.0.0.1 PGPORT=$pg_port exec bash -eu "$tmp/postgres.sh") \
  >"$tmp/collector.log" 2>&1 &
collector_pid=$!
pids+=("$collector_pid")
for _ in $(seq 300); do
  grep -q 'Listening on' "$tmp/collector.log" && break
  kill -0 "$collector_pid" 2>/dev/null || break
  sleep 0.1
done
grep -q 'Listening on' "$tmp/collector.log" ||
  { cat "$tmp/collector.log" >&2; fatal "the README's PostgreSQL commands did not start a collector"; }
grep -q 'Warning: the -db URL carries a password' "$tmp/collector.log" &&
  fail "the README's -db URL carries a password (ps shows it to every user)"

# --- An agent on another host: the package, its defaults file, its unit's command -------------
make_debs "$build" "$tmp/out"
root=$tmp/root
scratch_root "$root"
# The maintainer scripts leave this machine's systemd alone under DPKG_ROOT; a stand-in makes sure.
mkdir "$tmp/fakebin"
printf '#!/bin/sh\nexit 0\n' >"$tmp/fakebin/systemctl"
chmod +x "$tmp/fakebin/systemctl"
PATH=$tmp/fakebin:$PATH dpkg --root="$root" --force-script-chrootless --log="$tmp/dpkg.log" \
  -i "$deb" </dev/null >"$tmp/dpkg.out" 2>&1 || { cat "$tmp/dpkg.out" >&2; fatal "dpkg -i $deb"; }

node_port=$(free_port)
"$anvil" --host 127.0.0.1 --port "$node_port" --block-time 1 >"$tmp/anvil.log" 2>&1 &
pids+=($!)
wait_port "$node_port" 200 || fatal "anvil did not listen"

# Each line of the README's block replaces the packaged line of its variable, as an operator's
# edit does; a variable the packaged file does not have is a README that drifted from it.
defaults=$root/etc/default/node-agent
while IFS= read -r line; do
  [[ -z $line || $line == '#'* ]] && continue
  name=${line%%=*}
  grep -q "^$name=" "$defaults" || fatal "the packaged $defaults has no $name= line to set"
  line=${line//collector.example.net:8080/127.0.0.1:$port}
  line=${line//127.0.0.1:8545/127.0.0.1:$node_port}
  NAME=$name LINE=$line python3 -c '
import os, sys
path, name, line = sys.argv[1], os.environ["NAME"], os.environ["LINE"]
lines = open(path).read().split("\n")
open(path, "w").write("\n".join(line if l.startswith(name + "=") else l for l in lines))' "$defaults"
done < <(readme_block "agent defaults")
# No test reaches the Internet: a local address that refuses, so the public address is "unknown".
echo 'PUBLIC_IP_URL=http://127.0.0.1:1/' >>"$defaults"
node_id=$(sed -n 's/^NODE_AGENT_NAME_TAG=//p' "$defaults")
[[ -n $node_id ]] || fatal "the README's agent lines set no name tag"
(unset HTTP_PROXY HTTPS_PROXY http_proxy https_proxy NO_PROXY no_proxy ALL_PROXY all_proxy
 set -a; . "$defaults"; set +a
 unit_command "$root/usr/lib/systemd/system/node-agent.service" "$root/usr/bin/node-agent"
 exec "${unit_argv[@]}") 2>"$tmp/agent.log" &
agent_pid=$!
pids+=("$agent_pid")

# The fleet (what the fleet page draws) shows the node, current, with the node's height.
shown=""
for _ in $(seq 300); do
  shown=$(curl -sf -m 5 "http://127.0.0.1:$port/api/nodes" | python3 -c '
import json, sys
for n in json.load(sys.stdin)["nodes"]:
    if n["node_id"] == sys.argv[1] and n.get("state") == "current" and n.get("height_number") is not None:
        print(n["height_number"])' "$node_id" || true)
  [[ -n $shown ]] && break
  kill -0 "$agent_pid" 2>/dev/null || break
  sleep 0.1
done
[[ -n $shown ]] || {
  cat "$tmp/agent.log" "$tmp/collector.log" >&2
  fatal "the collector's fleet does not show $node_id, current with a height"
}
grep -q ' Successfully reported status$' "$tmp/agent.log" || fail "the agent did not log its report"
[[ $(curl -s -o /dev/null -w '%{http_code}' -m 5 "http://127.0.0.1:$port/node?id=$node_id") == 200 ]] ||
  fail "the node page of $node_id does not answer 200"
# The reports are in the README's database, written by its role with its password.
stored=$(PGPASSWORD=$role_password psql -h 127.0.0.1 -p "$pg_port" -U collector -d nodeagent -tA \
  -c "SELECT count(*) FROM nodes WHERE node_id = convert_to('$node_id', 'UTF8')" \
  -c "SELECT count(*) > 0 FROM reports" 2>&1 || true)
[[ $stored == $'1\nt' ]] || fail "no report of $node_id in the database nodeagent: $stored"

kill -TERM "$agent_pid"
wait "$agent_pid" 2>/dev/null || true
kill -TERM "$(cat "$tmp/collector.pid")"
status=0
wait "$collector_pid" || status=$?
[[ $status == 0 ]] || fail "the collector ended with $status on SIGTERM"
((failures == 0)) || exit 1
echo "quickstart: PostgreSQL walk-through and the agent's package, as the README writes them"
