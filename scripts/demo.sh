#!/usr/bin/env bash
# Runs the agent against a local reference farm on loopback.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh"
build=${BUILD_DIR:-$root/build}
state=${VANTORELL_DEMO_STATE:-$HOME/.local/share/vantorell-farmsim-demo}
mkdir -p "$state"
if [ ! -x "$build/tools/farmsim/vantorell-farmsim" ]; then
  echo "The reference farm is not built yet." >&2
  exit 1
fi
"$build/tools/farmsim/vantorell-farmsim" --state "$state" --write-deployment "$state/deployment.json" &
farm=$!
trap 'kill $farm 2>/dev/null; wait $farm 2>/dev/null' EXIT
sleep 1
export VANTORELL_DEPLOYMENT=$state/deployment.json
"$build/src/vantorell-agent" "$@"
