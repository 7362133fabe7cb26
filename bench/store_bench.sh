#!/usr/bin/env bash
# Runs the store benchmark on SQLite (a folder under BUILD_DIR) and on a private PostgreSQL
# server with its default durability (every commit flushed), started and stopped here.
#   bash bench/store_bench.sh BUILD_DIR [store_bench flags...]
# BUILD_DIR is configured with -DNODE_AGENT_BENCH=ON and has the bench_store target built.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/failed_step.bash"
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?build folder}" && pwd)
shift
work="$build/store-bench"
rm -rf "$work"
mkdir -p "$work/sqlite"
cleanup() { bash "$root/tests/store/postgres_fixture.sh" stop "$work/postgres" >/dev/null 2>&1 || true; rm -rf "$work"; }
trap cleanup EXIT
postgres=()
if NODE_AGENT_POSTGRES_DURABLE=1 bash "$root/tests/store/postgres_fixture.sh" start "$work/postgres" \
    && [ -f "$work/postgres/url" ]; then
  postgres=(--postgres "$(cat "$work/postgres/url")postgres")
fi
"$build/bench/bench_store" --dir "$work/sqlite" "${postgres[@]}" "$@"
