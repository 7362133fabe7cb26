#!/usr/bin/env bash
# Installs what is missing, quickly when all is present:
#
#   bash scripts/setup.sh           # building and running: scripts/packages/run.txt, Node.js and
#                                   # npm where there is no npm, anvil and uPlot through npm
#   bash scripts/setup.sh --tests   # the same, and the test peers: scripts/packages/test.txt
#   bash scripts/setup.sh [--tests] --list   # prints the Debian packages a fresh machine would
#                                   # get, one a line, and installs nothing
#
# scripts/run-dev.sh runs the first, scripts/test.sh the second.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/failed_step.bash"
root=$(cd "$(dirname "$0")/.." && pwd)

lists=(run) list_only=0
for arg in "$@"; do
  case $arg in
    --tests) lists=(run test) ;;
    --list) list_only=1 ;;
    *) echo "setup: unknown argument \"$arg\" (want --tests, --list)" >&2; exit 2 ;;
  esac
done

packages=()
for list in "${lists[@]}"; do
  while read -r name _; do
    [[ -z $name || $name == \#* ]] || packages+=("$name")
  done <"$root/scripts/packages/$list.txt"
done
# The machine may bring its own Node.js with npm; Debian's npm is only for machines without one.
npm_packages=(nodejs npm)

if ((list_only)); then
  printf '%s\n' "${packages[@]}" "${npm_packages[@]}"
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  [[ $(dpkg-query -W -f='${Status}' "$p" 2>/dev/null) == 'install ok installed' ]] || missing+=("$p")
done
command -v npm >/dev/null 2>&1 || missing+=("${npm_packages[@]}")

# On a terminal apt and npm show their own progress (a fresh machine takes minutes); elsewhere
# (CI, a log file) each step is one line and the tools stay quiet but for errors.
if [ -t 1 ]; then quiet=(); else quiet=(-qq); fi
say() { echo "setup: $*"; }

if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  say "installing ${#missing[@]} Debian packages: ${missing[*]}"
  say "apt-get update"
  apt-get update "${quiet[@]}"
  say "apt-get install"
  if [ -t 1 ]; then
    apt-get install -y --no-install-recommends "${missing[@]}"
  else
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
  # The load benchmark starts its own InfluxDB and VictoriaMetrics on free ports; the services
  # that their packages start on a machine with systemd would only take memory and ports.
  if [ -d /run/systemd/system ]; then
    systemctl disable --now influxdb victoria-metrics >/dev/null 2>&1 || true
  fi
fi

# A local Ethereum development node, which run-dev.sh starts and the end-to-end runs test
# against (a binary shipped in an npm package).
anvil_version=1.7.1
if [ ! -x "$root/.deps/node_modules/@foundry-rs/anvil-linux-amd64/bin/anvil" ]; then
  say "installing anvil $anvil_version into .deps with npm"
  if [ -t 1 ]; then
    # One line per download, and npm's progress bar.
    npm install --no-audit --no-fund --loglevel=http --prefix "$root/.deps" \
      "@foundry-rs/anvil-linux-amd64@$anvil_version"
  else
    npm install --silent --no-audit --no-fund --prefix "$root/.deps" \
      "@foundry-rs/anvil-linux-amd64@$anvil_version" >/dev/null
  fi
fi

# The collector's charts: uPlot, pinned, embedded into the binary at build time.
uplot_version=1.6.32
if ! grep -qs "\"version\": \"$uplot_version\"" "$root/.deps/node_modules/uplot/package.json"; then
  npm install --silent --no-audit --no-fund --save-exact --prefix "$root/.deps" \
    "uplot@$uplot_version" >/dev/null
fi
