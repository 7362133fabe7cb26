#!/usr/bin/env bash
# Builds the Debian package from the build tree into a scratch directory and checks what an
# operator gets from it: control fields, file list, a binary that runs, a unit systemd accepts,
# maintainer scripts that run, and a man page that renders cleanly.
set -euo pipefail

build=${NODE_AGENT_BUILD_DIR:?NODE_AGENT_BUILD_DIR must name the build directory}
source_dir=${NODE_AGENT_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
for tool in cpack dpkg-deb dpkg; do
  command -v "$tool" >/dev/null 2>&1 || { echo "SKIP: $tool not found"; exit 77; }
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1; then
  cat "$tmp/cpack.log" >&2
  echo "FAIL: cpack could not build the package" >&2
  exit 1
fi
shopt -s nullglob
debs=("$tmp"/out/node-agent_*.deb)
if ((${#debs[@]} != 1)); then
  echo "FAIL: expected one node-agent_*.deb, found: ${debs[*]:-none}" >&2
  exit 1
fi
deb=${debs[0]}

# Control fields.
[[ $(dpkg-deb -f "$deb" Package) == node-agent ]] || fail "package name is $(dpkg-deb -f "$deb" Package)"
[[ $(dpkg-deb -f "$deb" Section) == admin ]] || fail "section is $(dpkg-deb -f "$deb" Section)"
[[ -n $(dpkg-deb -f "$deb" Maintainer) ]] || fail "no Maintainer field"
depends=$(dpkg-deb -f "$deb" Depends)
[[ $depends == *libc6* ]] || fail "Depends lacks libc6: $depends"
dpkg-deb -I "$deb" conffiles 2>/dev/null | grep -qx /etc/default/node-agent ||
  fail "/etc/default/node-agent is not a conffile"

# File list.
dpkg-deb -c "$deb" >"$tmp/contents"
for path in ./usr/bin/node-agent ./usr/lib/systemd/system/node-agent.service \
            ./usr/share/man/man1/node-agent.1.gz ./etc/default/node-agent \
            ./usr/share/doc/node-agent/README.md ./usr/share/doc/node-agent/copyright \
            ./usr/share/doc/node-agent/changelog.Debian.gz; do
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

# The unit's command line as systemd builds it from the shipped defaults: "${VAR}" is one
# argument whatever it holds, "$VAR" is split at blanks, anything else is taken as written.
unit_file=$root/usr/lib/systemd/system/node-agent.service
unit_command() {
  local exec_start word name value
  exec_start=$(sed -n 's/^ExecStart=//p' "$unit_file")
  unit_argv=()
  # shellcheck disable=SC2086
  for word in $exec_start; do
    if [[ $word =~ ^\$\{([A-Za-z_][A-Za-z0-9_]*)\}$ ]]; then
      name=${BASH_REMATCH[1]}
      unit_argv+=("${!name-}")
    elif [[ $word =~ ^\$([A-Za-z_][A-Za-z0-9_]*)$ ]]; then
      name=${BASH_REMATCH[1]}
      value=${!name-}
      # shellcheck disable=SC2206
      unit_argv+=($value)
    else
      unit_argv+=("$word")
    fi
  done
  unit_argv[0]=$agent
}

# As shipped, the service does not start: no name tag is made up, and the agent says why.
status=0
(set +u; . "$root/etc/default/node-agent"; unit_command
 timeout 10 "${unit_argv[@]}" >/dev/null 2>"$tmp/untagged.err") || status=$?
[[ $status == 1 ]] || fail "the shipped defaults start the agent (status $status)"
grep -q ' name-tag is required$' "$tmp/untagged.err" ||
  { cat "$tmp/untagged.err" >&2; fail "an untagged start does not say the name tag is required"; }
grep -q '^NODE_AGENT_NAME_TAG=$' "$root/etc/default/node-agent" ||
  fail "the defaults file does not ship NODE_AGENT_NAME_TAG empty"
# Once a tag is set, every flag in the defaults is one the agent accepts: an unknown flag or a bad
# duration would end with status 2 before the help request.
status=0
(set +u; . "$root/etc/default/node-agent"; NODE_AGENT_NAME_TAG="rack 3"; unit_command
 printf '%s\n' "${unit_argv[@]}" >"$tmp/tagged.argv"
 timeout 10 "${unit_argv[@]}" -h >/dev/null 2>"$tmp/defaults.err") || status=$?
[[ $status == 0 ]] || { cat "$tmp/defaults.err" >&2; fail "the defaults' flags are refused (status $status)"; }
grep -A1 -x -- '-name-tag' "$tmp/tagged.argv" | tail -n 1 | grep -qx 'rack 3' ||
  fail "the name tag does not reach the agent as one argument: $(tr '\n' ' ' <"$tmp/tagged.argv")"

# The service manager hears of start-up and of every cycle, and its watchdog may rely on that.
grep -qx 'Type=notify' "$unit_file" || fail "the unit is not Type=notify"
grep -q '^WatchdogSec=' "$unit_file" || fail "the unit sets no WatchdogSec"

# ProcSubset=pid would hide /proc/stat and /proc/meminfo: every report would carry zero CPU and
# memory figures while looking healthy.
grep -q '^ProcSubset=pid' "$root/usr/lib/systemd/system/node-agent.service" &&
  fail "the unit hides /proc/stat and /proc/meminfo (ProcSubset=pid)"

# systemd accepts the unit. Its paths point into the scratch root so that the binary check
# means something; any warning (unknown key, bad value) counts as a failure.
if command -v systemd-analyze >/dev/null 2>&1; then
  mkdir "$tmp/unit"
  sed -e "s|/usr/bin/node-agent|$agent|" -e "s|/etc/default/node-agent|$root/etc/default/node-agent|" \
    "$root/usr/lib/systemd/system/node-agent.service" >"$tmp/unit/node-agent.service"
  status=0
  systemd-analyze verify --man=no "$tmp/unit/node-agent.service" >"$tmp/verify.log" 2>&1 || status=$?
  if [[ $status != 0 || -s $tmp/verify.log ]]; then
    cat "$tmp/verify.log" >&2
    fail "systemd-analyze verify rejects the unit"
  fi
  # The offline security review (systemd 250 and later) guards against hardening lost on the way.
  if systemd-analyze security --offline=true --no-pager "$tmp/unit/node-agent.service" \
       >"$tmp/security.log" 2>&1; then
    exposure=$(sed -n 's/.*Overall exposure level for node-agent.service: \([0-9.]*\).*/\1/p' "$tmp/security.log")
    if [[ -z $exposure ]] || ! awk -v e="$exposure" 'BEGIN { exit !(e < 3.0) }'; then
      tail -n 5 "$tmp/security.log" >&2
      fail "the unit's exposure level is ${exposure:-unknown}, expected below 3.0"
    fi
  fi
else
  echo "NOTE: systemd-analyze not found, unit not verified"
fi

# The maintainer scripts run under sh and only ever touch systemd through systemctl. A stand-in
# systemctl records its calls so the host's systemd is never touched.
dpkg-deb -e "$deb" "$tmp/control"
mkdir "$tmp/fakebin"
printf '#!/bin/sh\necho "$*" >>"%s"\n' "$tmp/systemctl.calls" >"$tmp/fakebin/systemctl"
chmod +x "$tmp/fakebin/systemctl"
for step in "postinst configure" "postinst configure 0.0.9" "prerm upgrade 0.2.0" \
            "prerm remove" "postrm remove" "postrm purge"; do
  read -r script arg1 arg2 <<<"$step"
  [[ -x $tmp/control/$script ]] || { fail "$script is not executable"; continue; }
  PATH=$tmp/fakebin:$PATH sh -e "$tmp/control/$script" "$arg1" ${arg2:+"$arg2"} ||
    fail "$step exited with $?"
done
grep -qx -- '--no-reload disable node-agent.service' "$tmp/systemctl.calls" 2>/dev/null ||
  fail "prerm remove did not disable the unit"
if [[ ! -d /run/systemd/system ]] && grep -v -- '--no-reload disable' "$tmp/systemctl.calls"; then
  fail "maintainer scripts called systemctl although systemd is not running"
fi

# Documents as Debian wants them: a machine-readable copyright file, and a changelog compressed
# with gzip -9n (no name, no time stamp: the package is reproducible) whose latest entry is this
# version.
doc=$root/usr/share/doc/node-agent
head -n 1 "$doc/copyright" |
  grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "copyright is not in the machine-readable format"
grep -qx 'Files: \*' "$doc/copyright" && grep -q '^License: ' "$doc/copyright" ||
  fail "copyright names no files or no licence"
read -r -a header < <(od -An -tu1 -N8 "$doc/changelog.Debian.gz" 2>/dev/null) || header=()
if [[ ${#header[@]} == 8 && ${header[0]}:${header[1]} == 31:139 ]]; then
  (( (header[3] & 8) == 0 && header[4] + header[5] + header[6] + header[7] == 0 )) ||
    fail "changelog.Debian.gz carries a file name or a time stamp (not gzip -n)"
else
  fail "changelog.Debian.gz is not gzip"
fi
version=$(dpkg-deb -f "$deb" Version)
zcat "$doc/changelog.Debian.gz" >"$tmp/changelog" 2>/dev/null || true
head -n 1 "$tmp/changelog" | grep -q "^node-agent ($version) [a-z-]*; urgency=[a-z]*\$" ||
  fail "the changelog's latest entry is not $version: $(head -n 1 "$tmp/changelog")"
grep -Eq '^ -- .+ <.+>  [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9:]{8} [+-][0-9]{4}$' \
  "$tmp/changelog" || fail "the changelog has no well-formed trailer line"

# The man page renders without a single warning.
zcat "$root/usr/share/man/man1/node-agent.1.gz" >"$tmp/node-agent.1"
# Dated the day the page last changed: the later of the date written in it and that of its
# last commit.
written=$(sed -n '1s/^\.TH [^ ]* [^ ]* \([0-9-]*\) .*/\1/p' "$source_dir/packaging/node-agent.1")
committed=$(git -C "$source_dir" log -1 --format=%cs -- packaging/node-agent.1 2>/dev/null || true)
expected=$written
[[ $committed > $expected ]] && expected=$committed
shipped=$(sed -n '1s/^\.TH [^ ]* [^ ]* \([0-9-]*\) .*/\1/p' "$tmp/node-agent.1")
[[ $shipped == "$expected" ]] || fail "the man page is dated $shipped, expected $expected"
if command -v groff >/dev/null 2>&1; then
  groff -man -Tutf8 -ww -z "$tmp/node-agent.1" >"$tmp/groff.log" 2>&1 || true
  [[ ! -s $tmp/groff.log ]] || { cat "$tmp/groff.log" >&2; fail "groff warns about the man page"; }
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT "EXIT STATUS" REPORT FILES \
                 EXAMPLES "SEE ALSO"; do
    grep -q "^\.SH \"\?$section\"\?\$" "$tmp/node-agent.1" || fail "man page lacks $section"
  done
elif command -v mandoc >/dev/null 2>&1; then
  mandoc -T lint -W warning "$tmp/node-agent.1" || fail "mandoc warns about the man page"
else
  echo "NOTE: neither groff nor mandoc found, man page not rendered"
fi

# The DaemonSet example parses, and every $(VAR) in its arguments is defined: Kubernetes passes
# an undefined one on literally, so the agent would report under the name "$(NODE_NAME)".
if command -v python3 >/dev/null 2>&1 && python3 -c 'import yaml' 2>/dev/null; then
  python3 - "$source_dir/packaging/k8s/daemonset.yaml" <<'PY' || fail "packaging/k8s/daemonset.yaml"
import re, sys, yaml
docs = {d["kind"]: d for d in yaml.safe_load_all(open(sys.argv[1])) if d}
pod = docs["DaemonSet"]["spec"]["template"]["spec"]
defined = set(docs["ConfigMap"]["data"])
for c in pod["containers"]:
    defined |= {e["name"] for e in c.get("env", [])}
    refs = set(re.findall(r"\$\((\w+)\)", " ".join(c.get("args", []))))
    if refs - defined:
        sys.exit(f"arguments refer to undefined variables: {sorted(refs - defined)}")
PY
else
  echo "NOTE: python3 yaml module not found, DaemonSet example not checked"
fi

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package $(basename "$deb") checked"
