#!/usr/bin/env bash
# The two packages as an operator meets them, installed with dpkg into a scratch root (dpkg
# --root; the maintainer scripts run outside a chroot with DPKG_ROOT set, so nothing of this
# machine changes): installed with their dependencies checked, each binary started as its unit
# starts it from the packaged defaults (the agent, once given its name tag, reports to the
# installed collector), upgraded to a newer version (settings and enabled units kept; the newer
# collector migrates an older database, the older one refuses a newer one), removed (only the
# settings stay) and purged (nothing stays but the collector's database).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/failed_step.bash"
build=${NODE_AGENT_BUILD_DIR:?NODE_AGENT_BUILD_DIR must name the build directory}
for tool in cpack dpkg dpkg-deb dpkg-query curl python3; do
  command -v "$tool" >/dev/null 2>&1 || { echo "$tool not found: skipped"; exit 77; }
done
((EUID == 0)) || { echo "installing into a scratch root needs root: skipped"; exit 77; }

tmp=$(mktemp -d /tmp/e2e-package-install-XXXXXX)
pids=()
cleanup() {
  set +e
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  rm -rf "$tmp"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
fatal() { echo "FAIL: $*" >&2; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/deb_packages.bash"
source "$(dirname "${BASH_SOURCE[0]}")/ports.bash"
make_debs "$build" "$tmp/out"
version=$(dpkg-deb -f "$collector_deb" Version)

# The scratch root. Its dpkg database knows the packages this machine has, so the packages'
# dependencies are checked for real, but holds none of their files.
root=$tmp/root
admin=$root/var/lib/dpkg
scratch_root "$root"
# A stand-in systemctl records any call: under DPKG_ROOT the scripts must leave this machine's
# systemd alone.
mkdir "$tmp/fakebin"
printf '#!/bin/sh\necho "$*" >>"%s"\n' "$tmp/systemctl.calls" >"$tmp/fakebin/systemctl"
chmod +x "$tmp/fakebin/systemctl"
dpkg_in_root() {  # DPKG ARGUMENTS...
  PATH=$tmp/fakebin:$PATH dpkg --root="$root" --force-script-chrootless --log="$tmp/dpkg.log" \
    "$@" </dev/null >"$tmp/dpkg.out" 2>&1 || { cat "$tmp/dpkg.out" >&2; fatal "dpkg $*"; }
}
status_of() {  # PACKAGE: "ii 0.1.0", "rc 0.1.0", or nothing once purged
  dpkg-query --admindir="$admin" -W -f='${db:Status-Abbrev}${Version}' "$1" 2>/dev/null |
    sed 's/ *\([0-9]\)/ \1/' || true
}
wants=$root/etc/systemd/system/multi-user.target.wants
# What is left in the root outside dpkg's own database, one path a line.
left() {
  (cd "$root" && find . -path ./var/lib/dpkg -prune -o \( -type f -o -type l \) -print | sort)
}

# --- Installation --------------------------------------------------------------------------
dpkg_in_root -i "$deb" "$collector_deb"
for package in node-agent node-collector; do
  [[ $(status_of $package) == "ii $version" ]] ||
    fail "$package is \"$(status_of $package)\" after dpkg -i, expected \"ii $version\""
done
# Every file is in place as packed (dpkg compares each with the package's checksums).
dpkg --root="$root" --verify node-agent node-collector >"$tmp/verify" 2>&1 ||
  { cat "$tmp/verify" >&2; fail "dpkg --verify found installed files unlike the packages'"; }
[[ ! -s $tmp/verify ]] || { cat "$tmp/verify" >&2; fail "dpkg --verify: installed files differ"; }
# The collector works as shipped, so it is enabled; the agent waits for its name tag.
[[ -L $wants/node-collector.service ]] || fail "installing did not enable node-collector.service"
[[ ! -e $wants/node-agent.service && ! -L $wants/node-agent.service ]] ||
  fail "installing enabled node-agent.service, which has no name tag yet"

# --- The installed programs, started as their units start them -----------------------------
# Under the scratch root stand the paths the collector's unit gives it (its state directory,
# where the shipped database lives); the port is a free one, given last so that it wins, as
# localhost:8080 may be taken on a test machine.
port=$(free_port)
state=$root/var/lib/node-collector
mkdir -p "$state"
start_collector() {  # LOG: sets collector_pid
  (cd "$state"
   set -a; . "$root/etc/default/node-collector"; set +a
   NODE_COLLECTOR_DB=$root$NODE_COLLECTOR_DB
   unit_command "$root/usr/lib/systemd/system/node-collector.service" "$root/usr/bin/node-collector"
   exec "${unit_argv[@]}" -listen "127.0.0.1:$port") 2>"$1" &
  collector_pid=$!
  pids+=("$collector_pid")
}
# Waits for the collector to listen; false if it ended first or took over 20 s.
listening() {  # LOG
  for _ in $(seq 200); do
    grep -q 'Listening on' "$1" && return 0
    kill -0 "$collector_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
stop() {  # PID: SIGTERM as the unit's stop, then its exit status must be 0
  local status=0
  kill -TERM "$1"
  wait "$1" || status=$?
  [[ $status == 0 ]] || fail "process $1 ended with $status on SIGTERM"
}

start_collector "$tmp/collector.log"
listening "$tmp/collector.log" ||
  { cat "$tmp/collector.log" >&2; fatal "the installed collector did not start with its packaged defaults"; }
[[ -s $state/node-collector.db ]] || fail "the installed collector made no database in its state directory"

# What the operator sets in the agent's defaults: its name tag and where the collector is (and
# a local echo service: no test reaches the Internet).
defaults=$root/etc/default/node-agent
sed -i -e 's/^NODE_AGENT_NAME_TAG=$/NODE_AGENT_NAME_TAG=pkg-host-1/' \
  -e "s|-server http://127.0.0.1:8080 |-server http://127.0.0.1:$port |" \
  -e 's|^#PUBLIC_IP_URL=.*|PUBLIC_IP_URL=http://127.0.0.1:1/|' "$defaults"
for edited in '^NODE_AGENT_NAME_TAG=pkg-host-1$' "-server http://127.0.0.1:$port " '^PUBLIC_IP_URL='; do
  grep -q -- "$edited" "$defaults" || fatal "the shipped $defaults has no line for: $edited"
done
(unset HTTP_PROXY HTTPS_PROXY http_proxy https_proxy NO_PROXY no_proxy ALL_PROXY all_proxy
 set -a; . "$defaults"; set +a
 unit_command "$root/usr/lib/systemd/system/node-agent.service" "$root/usr/bin/node-agent"
 exec "${unit_argv[@]}") 2>"$tmp/agent.log" &
agent_pid=$!
pids+=("$agent_pid")
reported=""
for _ in $(seq 200); do
  reported=$(curl -sf -m 5 "http://127.0.0.1:$port/api/nodes/pkg-host-1/latest" || true)
  [[ -n $reported ]] && break
  kill -0 "$agent_pid" 2>/dev/null || break
  sleep 0.1
done
[[ $reported == '{"node_id":"pkg-host-1",'* ]] ||
  { cat "$tmp/agent.log" >&2; fail "no report of the installed agent reached the installed collector"; }
grep -q ' Successfully reported status$' "$tmp/agent.log" || fail "the agent did not log its report"
kill -TERM "$agent_pid"  # the agent handles no signal: SIGTERM ends it, as systemd stops it
wait "$agent_pid" 2>/dev/null || true
stop "$collector_pid"

# --- Upgrade ---------------------------------------------------------------------------------
# The same packages with a higher version stand for the next release. The operator has edited
# the agent's settings and enabled it (the link `systemctl enable node-agent` makes).
newer=$version+1
repack() {  # DEB OUT
  rm -rf "$tmp/repack"
  dpkg-deb -R "$1" "$tmp/repack"
  sed -i "s/^Version: .*/Version: $newer/" "$tmp/repack/DEBIAN/control"
  dpkg-deb --root-owner-group -b "$tmp/repack" "$2" >/dev/null
}
repack "$deb" "$tmp/node-agent-newer.deb"
repack "$collector_deb" "$tmp/node-collector-newer.deb"
mkdir -p "$wants"
ln -s /usr/lib/systemd/system/node-agent.service "$wants/node-agent.service"
dpkg_in_root -i "$tmp/node-agent-newer.deb" "$tmp/node-collector-newer.deb"
for package in node-agent node-collector; do
  [[ $(status_of $package) == "ii $newer" ]] ||
    fail "$package is \"$(status_of $package)\" after the upgrade, expected \"ii $newer\""
done
grep -q '^NODE_AGENT_NAME_TAG=pkg-host-1$' "$defaults" || fail "the upgrade lost the agent's edited settings"
for unit in node-agent node-collector; do
  [[ -L $wants/$unit.service ]] || fail "the upgrade disabled $unit.service"
done

# The newer collector migrates the database an older release left (schema version 1, before
# the alerts) at its start and keeps its reports; an older collector refuses a database a newer
# one left, says so in one line and exits 1, leaving the database as it was.
db=$state/node-collector.db
# The newest schema this collector writes, as its source declares it.
source_dir=${NODE_AGENT_SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
newest=$(sed -n 's/^inline constexpr std::int64_t kSchemaVersion = \([0-9]*\);$/\1/p' \
  "$source_dir/src/store/report_store.hpp")
[[ $newest =~ ^[0-9]+$ ]] || fatal "no kSchemaVersion in src/store/report_store.hpp"
if command -v sqlite3 >/dev/null 2>&1; then
  # What schema version 1 had: no alerts, and none of what came after them.
  sqlite3 "$db" 'DROP TABLE alerts; DROP TABLE IF EXISTS alert_notices;
                 DROP TABLE IF EXISTS silences; DROP INDEX IF EXISTS nodes_forgotten;
                 ALTER TABLE nodes DROP COLUMN forgotten_at;
                 UPDATE schema_version SET version = 1;'
  start_collector "$tmp/migrated.log"
  if listening "$tmp/migrated.log"; then
    [[ $(curl -sf -m 5 "http://127.0.0.1:$port/api/nodes/pkg-host-1/latest") == "$reported" ]] ||
      fail "after the migration the collector lost the report stored before it"
    stop "$collector_pid"
    [[ $(sqlite3 "$db" "SELECT version FROM schema_version;
                        SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'alerts';" |
         tr '\n' ' ') == "$newest 1 " ]] ||
      fail "the database was not migrated to schema version $newest"
  else
    cat "$tmp/migrated.log" >&2
    fail "the collector did not start on a schema version 1 database"
  fi

  sqlite3 "$db" "UPDATE schema_version SET version = $((newest + 1));"
  reports=$(sqlite3 "$db" 'SELECT count(*) FROM reports')
  start_collector "$tmp/refused.log"
  status=0
  # Bounded: a collector that takes the newer schema would otherwise serve on for ever.
  for _ in $(seq 200); do
    kill -0 "$collector_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$collector_pid" 2>/dev/null; then
    stop "$collector_pid"
    fail "the collector did not end within 20 s on a schema newer than its own"
  fi
  wait "$collector_pid" || status=$?
  refusal="Cannot open the store $db: cannot open SQLite database \"$db\": schema version $((newest + 1)) is newer than this collector knows ($newest): run a newer collector, or use another database"
  if [[ $status != 1 ]] || [[ $(sed -n '$s/^[0-9\/]* [0-9:]* //p' "$tmp/refused.log") != "$refusal" ]]; then
    cat "$tmp/refused.log" >&2
    fail "on a newer schema the collector ended with $status, expected 1 and: $refusal"
  fi
  [[ $(sqlite3 "$db" 'SELECT version FROM schema_version; SELECT count(*) FROM reports;' |
       tr '\n' ' ') == "$((newest + 1)) $reports " ]] || fail "the refusing collector changed the database"
else
  echo "NOTE: sqlite3 not found (scripts/setup.sh --tests installs it): schema versions not tried"
fi

# --- Removal and purge -----------------------------------------------------------------------
# Removing leaves the settings (conffiles) and what deb-systemd-helper keeps until the purge;
# the units are disabled. The database is the operator's, kept even by the purge.
dpkg_in_root -r node-agent node-collector
for package in node-agent node-collector; do
  [[ $(status_of $package) == "rc $newer" ]] ||
    fail "$package is \"$(status_of $package)\" after dpkg -r, expected \"rc $newer\""
done
left | grep -v '^./var/lib/node-collector/' >"$tmp/left" || true
printf '%s\n' ./etc/default/node-agent ./etc/default/node-collector \
  ./var/lib/systemd/deb-systemd-helper-enabled/node-agent.service.dsh-also \
  ./var/lib/systemd/deb-systemd-helper-enabled/node-collector.service.dsh-also >"$tmp/expected"
diff "$tmp/expected" "$tmp/left" >"$tmp/diff" ||
  { cat "$tmp/diff" >&2; fail "dpkg -r left other files than the settings (< expected, > found)"; }

dpkg_in_root -P node-agent node-collector
for package in node-agent node-collector; do
  [[ -z $(status_of $package) ]] || fail "$package is \"$(status_of $package)\" after dpkg -P"
done
left >"$tmp/left"
[[ -n $(grep '^./var/lib/node-collector/node-collector.db$' "$tmp/left") ]] ||
  fail "the purge removed the collector's database"
grep -v '^./var/lib/node-collector/' "$tmp/left" >"$tmp/purged" || true
[[ ! -s $tmp/purged ]] || { cat "$tmp/purged" >&2; fail "dpkg -P left these files behind"; }
[[ ! -s $tmp/systemctl.calls ]] || { cat "$tmp/systemctl.calls" >&2; fail "a maintainer script called systemctl under DPKG_ROOT"; }

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "installed, ran, upgraded to $newer, removed and purged both packages in a scratch root"
