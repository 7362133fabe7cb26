#!/usr/bin/env bash
# Builds the Debian packages from what ships only: the agent and the collector, without the
# tests, benchmarks and fuzz targets, in a build directory of its own (build-package, or the one
# given), then packs them with cpack (node-agent_*.deb and node-collector_*.deb). Prints the
# packages' paths.
#
#   bash scripts/package.sh [BUILD_DIR]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/failed_step.bash"
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build-package}
# Let ccache share objects with the test builds in build/ (same flags, other folder).
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1

generator=()
if [[ ! -f $dir/CMakeCache.txt ]] && command -v ninja >/dev/null 2>&1; then
  generator=(-G Ninja)
fi
cmake -S "$root" -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DNODE_AGENT_TESTS=OFF -DNODE_AGENT_BENCH=OFF -DNODE_AGENT_FUZZ=OFF -DNODE_AGENT_SANITIZE=OFF \
  >/dev/null
cmake --build "$dir" -j "$(nproc)"
rm -f "$dir"/node-agent_*.deb "$dir"/node-collector_*.deb
cpack -G DEB --config "$dir/CPackConfig.cmake" >/dev/null
ls "$dir"/node-agent_*.deb "$dir"/node-collector_*.deb
