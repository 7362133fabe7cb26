#!/usr/bin/env bash
# Builds the Debian packages (node-agent and node-collector) from the build tree into a scratch
# directory and checks what an operator gets from each: control fields, file list, what lintian
# says, a binary that runs, a unit systemd accepts, and a man page that renders cleanly.
# (package_install.sh installs them with dpkg, runs, upgrades and removes them.)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/failed_step.bash"

build=${NODE_AGENT_BUILD_DIR:?NODE_AGENT_BUILD_DIR must name the build directory}
source_dir=${NODE_AGENT_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
for tool in cpack dpkg-deb dpkg; do
  command -v "$tool" >/dev/null 2>&1 || { echo "SKIP: $tool not found"; exit 77; }
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

source "$(dirname "${BASH_SOURCE[0]}")/deb_packages.bash"
make_debs "$build" "$tmp/out"

# Control fields.
[[ $(dpkg-deb -f "$deb" Package) == node-agent ]] || fail "package name is $(dpkg-deb -f "$deb" Package)"
[[ $(dpkg-deb -f "$deb" Section) == admin ]] || fail "section is $(dpkg-deb -f "$deb" Section)"
[[ -n $(dpkg-deb -f "$deb" Maintainer) ]] || fail "no Maintainer field"
depends=$(dpkg-deb -f "$deb" Depends)
[[ $depends == *libc6* ]] || fail "Depends lacks libc6: $depends"
# Each answer is taken whole before it is read: under pipefail a reader that stops at its first
# match (grep -q, head) can kill the writer with SIGPIPE and fail the check at random.
conffiles=$(dpkg-deb -I "$deb" conffiles 2>/dev/null || true)
grep -qx /etc/default/node-agent <<<"$conffiles" || fail "/etc/default/node-agent is not a conffile"

# File list.
dpkg-deb -c "$deb" >"$tmp/contents"
for path in ./usr/bin/node-agent ./usr/lib/systemd/system/node-agent.service \
            ./usr/share/man/man1/node-agent.1.gz ./etc/default/node-agent \
            ./usr/share/doc/node-agent/copyright \
            ./usr/share/doc/node-agent/changelog.gz \
            ./usr/share/lintian/overrides/node-agent; do
  grep -q " $path\$" "$tmp/contents" || fail "$path missing from the package"
done
grep -q '^-rw------- .* ./etc/default/node-agent$' "$tmp/contents" ||
  fail "/etc/default/node-agent is not 0600 (it may hold the server's password)"

root=$tmp/root
dpkg -x "$deb" "$root"
agent=$root/usr/bin/node-agent

# Every shared library the binary needs is covered by a dependency that shlibdeps worked out.
if command -v readelf >/dev/null 2>&1; then
  needed=$(readelf -d "$agent" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  for pair in libcurl.so.4:libcurl4 libboost_json.so.1.81.0:libboost-json1.81.0 \
              libboost_url.so.1.81.0:libboost-url1.81.0 libssl.so.3:libssl3; do
    soname=${pair%%:*} package=${pair#*:}
    if grep -qx "$soname" <<<"$needed" && [[ $depends != *"$package"* ]]; then
      fail "the binary needs $soname but Depends lacks $package: $depends"
    fi
  done
fi
# Reports go out through libcurl, so without libcurl4 the agent could not start on the host.
[[ $depends == *libcurl4* ]] || fail "Depends lacks libcurl4: $depends"

# The packaged binary runs and knows its flags.
status=0
timeout 10 "$agent" -h >"$tmp/help.out" 2>"$tmp/help.err" || status=$?
[[ $status == 0 ]] || fail "node-agent -h exited with $status"
grep -q '^Usage of ' "$tmp/help.err" || fail "node-agent -h printed no usage text"
for flag in disks interval local-rpc name-tag server; do
  grep -q "^  -$flag " "$tmp/help.err" || fail "usage text lacks -$flag"
done

# The unit's command line as systemd builds it from the shipped defaults.
unit_file=$root/usr/lib/systemd/system/node-agent.service

# As shipped, the service does not start: no name tag is made up, and the agent says why.
status=0
(set +u; . "$root/etc/default/node-agent"; unit_command "$unit_file" "$agent"
 timeout 10 "${unit_argv[@]}" >/dev/null 2>"$tmp/untagged.err") || status=$?
[[ $status == 1 ]] || fail "the shipped defaults start the agent (status $status)"
grep -q ' name-tag is required$' "$tmp/untagged.err" ||
  { cat "$tmp/untagged.err" >&2; fail "an untagged start does not say the name tag is required"; }
grep -q '^NODE_AGENT_NAME_TAG=$' "$root/etc/default/node-agent" ||
  fail "the defaults file does not ship NODE_AGENT_NAME_TAG empty"
# Once a tag is set, every flag in the defaults is one the agent accepts: an unknown flag or a bad
# duration would end with status 2 before the help request.
status=0
(set +u; . "$root/etc/default/node-agent"; NODE_AGENT_NAME_TAG="rack 3"
 unit_command "$unit_file" "$agent"
 printf '%s\n' "${unit_argv[@]}" >"$tmp/tagged.argv"
 timeout 10 "${unit_argv[@]}" -h >/dev/null 2>"$tmp/defaults.err") || status=$?
[[ $status == 0 ]] || { cat "$tmp/defaults.err" >&2; fail "the defaults' flags are refused (status $status)"; }
[[ $(grep -A1 -x -- '-name-tag' "$tmp/tagged.argv" | tail -n 1) == 'rack 3' ]] ||
  fail "the name tag does not reach the agent as one argument: $(tr '\n' ' ' <"$tmp/tagged.argv")"

# The service manager hears of start-up and of every cycle, and its watchdog may rely on that.
grep -qx 'Type=notify' "$unit_file" || fail "the unit is not Type=notify"
grep -q '^WatchdogSec=' "$unit_file" || fail "the unit sets no WatchdogSec"

# ProcSubset=pid would hide /proc/stat and /proc/meminfo: every report would carry zero CPU and
# memory figures while looking healthy.
grep -q '^ProcSubset=pid' "$root/usr/lib/systemd/system/node-agent.service" &&
  fail "the unit hides /proc/stat and /proc/meminfo (ProcSubset=pid)"

# systemd accepts a unit. Its paths point into the scratch root so that the binary check means
# something; any warning (unknown key, bad value) counts as a failure. The offline security
# review (systemd 250 and later) guards against hardening lost on the way.
verify_unit() {  # NAME ROOT MAX_EXPOSURE
  local name=$1 root=$2 limit=$3 status=0 exposure
  if ! command -v systemd-analyze >/dev/null 2>&1; then
    echo "NOTE: systemd-analyze not found, $name.service not verified"
    return
  fi
  mkdir -p "$tmp/unit"
  sed -e "s|/usr/bin/$name|$root/usr/bin/$name|" -e "s|/etc/default/$name|$root/etc/default/$name|" \
    "$root/usr/lib/systemd/system/$name.service" >"$tmp/unit/$name.service"
  systemd-analyze verify --man=no "$tmp/unit/$name.service" >"$tmp/verify.log" 2>&1 || status=$?
  if [[ $status != 0 || -s $tmp/verify.log ]]; then
    cat "$tmp/verify.log" >&2
    fail "systemd-analyze verify rejects $name.service"
  fi
  if systemd-analyze security --offline=true --no-pager "$tmp/unit/$name.service" \
       >"$tmp/security.log" 2>&1; then
    exposure=$(sed -n "s/.*Overall exposure level for $name.service: \([0-9.]*\).*/\1/p" "$tmp/security.log")
    if [[ -z $exposure ]] || ! awk -v e="$exposure" -v l="$limit" 'BEGIN { exit !(e < l) }'; then
      tail -n 5 "$tmp/security.log" >&2
      fail "$name.service's exposure level is ${exposure:-unknown}, expected below $limit"
    fi
  fi
}
verify_unit node-agent "$root" 3.0

# Debian's own checker finds no error and no warning but those overridden in the package, each
# with its reason (packaging/debian/*.lintian-overrides).
check_lintian() {  # DEB
  local name
  name=$(basename "$1")
  if ! command -v lintian >/dev/null 2>&1; then
    echo "NOTE: lintian not found (scripts/setup.sh --tests installs it), $name not checked"
    return
  fi
  if ! lintian --fail-on error,warning --no-tag-display-limit "$1" >"$tmp/lintian.log" 2>&1; then
    grep -v 'root privileges is not recommended' "$tmp/lintian.log" >&2
    fail "lintian reports errors or warnings for $name"
  fi
}
check_lintian "$deb"

# Documents as Debian wants them: a machine-readable copyright file, and a changelog compressed
# with gzip -9n (no name, no time stamp: the package is reproducible) whose latest entry is this
# version.
check_docs() {  # ROOT NAME DEB
  local doc=$1/usr/share/doc/$2 name=$2 version header latest
  [[ $(sed -n 1p "$doc/copyright") == 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ]] ||
    fail "$name: copyright is not in the machine-readable format"
  grep -qx 'Files: \*' "$doc/copyright" && grep -q '^License: ' "$doc/copyright" ||
    fail "$name: copyright names no files or no licence"
  read -r -a header < <(od -An -tu1 -N8 "$doc/changelog.gz" 2>/dev/null) || header=()
  if [[ ${#header[@]} == 8 && ${header[0]}:${header[1]} == 31:139 ]]; then
    (( (header[3] & 8) == 0 && header[4] + header[5] + header[6] + header[7] == 0 )) ||
      fail "$name: changelog.gz carries a file name or a time stamp (not gzip -n)"
  else
    fail "$name: changelog.gz is not gzip"
  fi
  version=$(dpkg-deb -f "$3" Version)
  zcat "$doc/changelog.gz" >"$tmp/changelog" 2>/dev/null || true
  latest=$(sed -n 1p "$tmp/changelog")
  [[ $latest =~ ^"$name ($version) "[a-z-]+"; urgency="[a-z]+$ ]] ||
    fail "$name: the changelog's latest entry is not $version: $latest"
  grep -Eq '^ -- .+ <.+>  [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9:]{8} [+-][0-9]{4}$' \
    "$tmp/changelog" || fail "$name: the changelog has no well-formed trailer line"
}
check_docs "$root" node-agent "$deb"

# A man page renders without a single warning and is dated the day it last changed: the later
# of the date written in it and that of its last commit.
check_man() {  # ROOT NAME SECTIONS...
  local root=$1 name=$2 written committed expected shipped section
  shift 2
  zcat "$root/usr/share/man/man1/$name.1.gz" >"$tmp/$name.1"
  written=$(sed -n '1s/^\.TH [^ ]* [^ ]* \([0-9-]*\) .*/\1/p' "$source_dir/packaging/$name.1")
  committed=$(git -C "$source_dir" log -1 --format=%cs -- "packaging/$name.1" 2>/dev/null || true)
  expected=$written
  [[ $committed > $expected ]] && expected=$committed
  shipped=$(sed -n '1s/^\.TH [^ ]* [^ ]* \([0-9-]*\) .*/\1/p' "$tmp/$name.1")
  [[ $shipped == "$expected" ]] || fail "the $name man page is dated $shipped, expected $expected"
  if command -v groff >/dev/null 2>&1; then
    groff -man -Tutf8 -ww -z "$tmp/$name.1" >"$tmp/groff.log" 2>&1 || true
    [[ ! -s $tmp/groff.log ]] || { cat "$tmp/groff.log" >&2; fail "groff warns about the $name man page"; }
    for section in "$@"; do
      grep -q "^\.SH \"\?$section\"\?\$" "$tmp/$name.1" || fail "the $name man page lacks $section"
    done
  elif command -v mandoc >/dev/null 2>&1; then
    mandoc -T lint -W warning "$tmp/$name.1" || fail "mandoc warns about the $name man page"
  else
    echo "NOTE: neither groff nor mandoc found, man page not rendered"
  fi
}
check_man "$root" node-agent NAME SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT "EXIT STATUS" REPORT \
  FILES EXAMPLES "SEE ALSO"

# --- The collector's package ---------------------------------------------------------------
[[ $(dpkg-deb -f "$collector_deb" Package) == node-collector ]] ||
  fail "collector package name is $(dpkg-deb -f "$collector_deb" Package)"
[[ $(dpkg-deb -f "$collector_deb" Section) == admin ]] ||
  fail "collector section is $(dpkg-deb -f "$collector_deb" Section)"
description=$(dpkg-deb -f "$collector_deb" Description)
summary=${description%%$'\n'*}
[[ $summary == "collector of node-agent reports" ]] || fail "collector summary is \"$summary\""
collector_depends=$(dpkg-deb -f "$collector_deb" Depends)
# The stores' libraries: without them the collector cannot start on the host.
for package in libc6 libsqlite3-0 libpq5; do
  [[ $collector_depends == *"$package"* ]] || fail "collector Depends lacks $package: $collector_depends"
done
conffiles=$(dpkg-deb -I "$collector_deb" conffiles 2>/dev/null || true)
grep -qx /etc/default/node-collector <<<"$conffiles" ||
  fail "/etc/default/node-collector is not a conffile"
dpkg-deb -c "$collector_deb" >"$tmp/collector.contents"
collector_files=(./usr/bin/node-collector ./usr/lib/systemd/system/node-collector.service
                 ./etc/default/node-collector ./usr/share/doc/node-collector/copyright
                 ./usr/share/node-collector/node-collector-rules.yml
                 ./usr/share/doc/node-collector/changelog.gz
                 ./usr/share/lintian/overrides/node-collector)
[[ -f $source_dir/packaging/node-collector.1 ]] &&
  collector_files+=(./usr/share/man/man1/node-collector.1.gz)
for path in "${collector_files[@]}"; do
  grep -q " $path\$" "$tmp/collector.contents" || fail "$path missing from the collector package"
done
grep -q '^-rw------- .* ./etc/default/node-collector$' "$tmp/collector.contents" ||
  fail "/etc/default/node-collector is not 0600 (its database URL may hold a password)"
# Each package holds its own program only: agent hosts get no collector, and the other way round.
grep -q 'node-collector' "$tmp/contents" && fail "the agent package holds collector files"
grep -q 'node-agent' "$tmp/collector.contents" && fail "the collector package holds agent files"
# Both ship the README and every reference page it links to, under docs/ as its links expect.
for listing in "$tmp/contents:node-agent" "$tmp/collector.contents:node-collector"; do
  for page in "$source_dir"/README.md "$source_dir"/docs/*.md; do
    shipped=./usr/share/doc/${listing#*:}/${page#"$source_dir"/}
    grep -q " $shipped\$" "${listing%%:*}" || fail "$shipped missing from the ${listing#*:} package"
  done
done

croot=$tmp/croot
dpkg -x "$collector_deb" "$croot"
collector=$croot/usr/bin/node-collector
collector_unit=$croot/usr/lib/systemd/system/node-collector.service
status=0
timeout 10 "$collector" -h >/dev/null 2>"$tmp/collector-help.err" || status=$?
[[ $status == 0 ]] || fail "node-collector -h exited with $status"
for flag in listen db auth-file raw-retention rollup-retention tls-cert; do
  grep -q "^  -$flag " "$tmp/collector-help.err" || fail "collector usage text lacks -$flag"
done

# The shipped defaults keep the database in the directory systemd makes writable for the
# dynamic user: anywhere else ProtectSystem=strict makes it read-only and the service fails.
grep -qx 'DynamicUser=yes' "$collector_unit" || fail "the collector unit has no DynamicUser=yes"
state=$(sed -n 's/^StateDirectory=//p' "$collector_unit")
[[ -n $state ]] || fail "the collector unit has no StateDirectory"
db=$(set +u; . "$croot/etc/default/node-collector"; echo "${NODE_COLLECTOR_DB-}")
[[ $db == "/var/lib/$state/"* ]] || fail "the shipped database $db is outside /var/lib/$state"
# The unit's command line from the shipped defaults starts the packaged collector; moved to a
# scratch database and a free port, it serves, and SIGTERM (the unit's stop) ends it with 0.
(set +u; . "$croot/etc/default/node-collector"; unit_command "$collector_unit" "$collector"
 printf '%s\n' "${unit_argv[@]}" >"$tmp/collector.argv")
mapfile -t collector_argv <"$tmp/collector.argv"
for i in "${!collector_argv[@]}"; do
  [[ ${collector_argv[i]} == "$db" ]] && collector_argv[i]=$tmp/collector.db
done
: >"$tmp/collector.log"
"${collector_argv[@]}" -listen 127.0.0.1:0 2>"$tmp/collector.log" &
collector_pid=$!
for _ in $(seq 100); do
  grep -q 'Listening on' "$tmp/collector.log" && break
  kill -0 "$collector_pid" 2>/dev/null || break
  sleep 0.1
done
if grep -q 'Listening on' "$tmp/collector.log"; then
  kill -TERM "$collector_pid"
  status=0
  timeout 45 tail --pid="$collector_pid" -f /dev/null || true
  wait "$collector_pid" || status=$?
  [[ $status == 0 ]] || fail "the packaged collector exited with $status on SIGTERM"
  [[ -s $tmp/collector.db ]] || fail "the packaged collector made no database"
else
  kill -KILL "$collector_pid" 2>/dev/null || true
  cat "$tmp/collector.log" >&2
  fail "the packaged collector did not start with the shipped defaults' flags"
fi

verify_unit node-collector "$croot" 2.0
check_lintian "$collector_deb"
check_docs "$croot" node-collector "$collector_deb"
if [[ -f $source_dir/packaging/node-collector.1 ]]; then
  check_man "$croot" node-collector NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" FILES \
    EXAMPLES "SEE ALSO"
fi

# The deployment examples parse and name each other right: every $(VAR) in a container's
# arguments or environment is defined before it (Kubernetes passes an undefined one on
# literally, so the agent would report under the name "$(NODE_NAME)"), the agents' server and
# the collectors' database are services of the same example, Services select their pods, and
# every build target is a stage of the Containerfile.
if command -v python3 >/dev/null 2>&1 && python3 -c 'import yaml' 2>/dev/null; then
  python3 - "$source_dir/packaging" <<'PY' || fail "the deployment examples in packaging/"
import re, sys, yaml
from urllib.parse import urlsplit
packaging = sys.argv[1]
problems = []
def kinds(path):
    out = {}
    for d in yaml.safe_load_all(open(path)):
        if d:
            out.setdefault(d["kind"], {})[d["metadata"]["name"]] = d
    return out
def check_refs(where, container, defined):
    defined = set(defined)
    for e in container.get("env", []):
        refs = set(re.findall(r"\$\((\w+)\)", e.get("value", "")))
        if refs - defined:
            problems.append(f"{where}: env {e['name']} refers to undefined {sorted(refs - defined)}")
        defined.add(e["name"])
    refs = set(re.findall(r"\$\((\w+)\)", " ".join(container.get("args", []))))
    if refs - defined:
        problems.append(f"{where}: arguments refer to undefined variables {sorted(refs - defined)}")

agents = kinds(f"{packaging}/k8s/daemonset.yaml")
config = agents["ConfigMap"]["node-agent"]["data"]
for c in agents["DaemonSet"]["node-agent"]["spec"]["template"]["spec"]["containers"]:
    check_refs("daemonset.yaml", c, config)

collectors = kinds(f"{packaging}/k8s/collector.yaml")
services = collectors["Service"]
for kind in ("Deployment", "StatefulSet"):
    for name, workload in collectors[kind].items():
        labels = workload["spec"]["template"]["metadata"]["labels"]
        if not any(all(labels.get(k) == v for k, v in svc["spec"]["selector"].items())
                   for svc in services.values()):
            problems.append(f"collector.yaml: no Service selects {kind} {name}")
        for c in workload["spec"]["template"]["spec"]["containers"]:
            check_refs(f"collector.yaml {name}", c, [])
server = urlsplit(config["SERVER_URL"])
if server.hostname.split(".")[0] not in services or \
        server.port not in [p["port"] for p in services[server.hostname.split(".")[0]]["spec"]["ports"]]:
    problems.append(f"daemonset.yaml: SERVER_URL {config['SERVER_URL']} is no Service of collector.yaml")
collector = collectors["Deployment"]["collector"]["spec"]["template"]["spec"]["containers"][0]
db = urlsplit(next(e["value"] for e in collector["env"] if e["name"] == "DATABASE_URL"))
if db.hostname not in services:
    problems.append(f"collector.yaml: DATABASE_URL's host {db.hostname} is no Service")

stages = set(re.findall(r"^FROM \S+ AS (\S+)", open(f"{packaging}/Containerfile").read(), re.M))
compose = yaml.safe_load(open(f"{packaging}/compose.yaml"))
names = set(compose["services"])
for name, svc in compose["services"].items():
    target = svc.get("build", {}).get("target")
    if target and target not in stages:
        problems.append(f"compose.yaml {name}: build target {target} is no Containerfile stage")
    args = svc.get("command", [])
    for flag, value in zip(args, args[1:]):
        if flag in ("-server", "-db", "-local-rpc") and "://" in value:
            host = urlsplit(re.sub(r"\$\{[^}]*\}", "x", value)).hostname
            if host not in names:
                problems.append(f"compose.yaml {name}: {flag} names {host}, no service of the file")
if problems:
    sys.exit("\n".join(problems))
PY
else
  echo "NOTE: python3 yaml module not found, deployment examples not checked"
fi

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "packages $(basename "$deb") and $(basename "$collector_deb") checked"
