#!/usr/bin/env bash
# What each command installs on a fresh machine: `bash scripts/run-dev.sh` only what building and
# running need, nothing that starts a service or is only a test peer, not even among the
# packages those pull in; `bash scripts/test.sh` that and the test peers. Each package is listed
# once.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/failed_step.bash"
root=${NODE_AGENT_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# The lists as the two commands use them.
mapfile -t first < <(NODE_AGENT_LIST_PACKAGES=1 bash "$root/scripts/run-dev.sh")
mapfile -t tests < <(NODE_AGENT_LIST_PACKAGES=1 bash "$root/scripts/test.sh")
((${#first[@]} > 0)) || fail "run-dev.sh lists no packages"
listed() {  # FILE: its package names
  sed -e 's/#.*//' -e 's/^[[:space:]]*//' -e 's/[[:space:]].*//' -e '/^$/d' "$1"
}
mapfile -t test_only < <(listed "$root/scripts/packages/test.txt")

# Packages that start a service when installed where systemd runs, or serve only as test peers.
forbidden='^(nginx.*|apache2|prometheus.*|postgresql|postgresql-[0-9]+|chromium.*|tinyproxy|wrk|influxdb.*|victoria-metrics|fuse3|faketime|lintian|python3-selenium|clang-[0-9]+|libgtest-dev|libgmock-dev|googletest|libbenchmark-dev|exim4.*|postfix|mariadb-server.*|default-mta)$'

duplicates=$(printf '%s\n' "$(listed "$root/scripts/packages/run.txt")" "${test_only[@]}" | sort | uniq -d)
[[ -z $duplicates ]] || fail "listed twice: $(echo $duplicates)"
shared=$(comm -12 <(printf '%s\n' "${first[@]}" | sort -u) <(printf '%s\n' "${test_only[@]}" | sort -u))
[[ -z $shared ]] || fail "run-dev.sh would install test-only packages: $(echo $shared)"
bad=$(printf '%s\n' "${first[@]}" | grep -Ex "$forbidden" || true)
[[ -z $bad ]] || fail "run-dev.sh would install services or test peers: $(echo $bad)"

# The test command installs everything the first command does, every test peer, and what the
# coming tests need.
missing=$(comm -23 <(printf '%s\n' "${first[@]}" "${test_only[@]}" | sort -u) \
                   <(printf '%s\n' "${tests[@]}" | sort -u))
[[ -z $missing ]] || fail "test.sh would not install: $(echo $missing)"
for wanted in faketime influxdb victoria-metrics lintian prometheus postgresql chromium; do
  [[ " ${tests[*]} " == *" $wanted "* ]] || fail "test.sh would not install $wanted"
done

# Nor do the first command's packages bring a service along: the whole tree of what they depend
# on (recommendations are not installed) is free of them too.
if command -v apt-cache >/dev/null 2>&1 &&
   apt-cache show build-essential >/dev/null 2>&1; then
  mapfile -t tree < <(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts \
                        --no-breaks --no-replaces --no-enhances "${first[@]}" 2>/dev/null |
                      sed -n 's/^\([^ <][^ ]*\)$/\1/p' | sort -u)
  ((${#tree[@]} > ${#first[@]})) || fail "apt-cache found no dependencies of the first list"
  bad=$(printf '%s\n' "${tree[@]}" | grep -Ex "$forbidden" || true)
  [[ -z $bad ]] || fail "the first list's dependencies bring services or test peers: $(echo $bad)"
else
  echo "NOTE: apt-cache knows no packages (no apt-get update yet): dependencies not checked"
fi

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "run-dev.sh installs ${#first[@]} packages, none a service or test peer; test.sh ${#tests[@]}"
