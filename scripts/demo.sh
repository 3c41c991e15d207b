#!/usr/bin/env bash
# Runs the agent against a local reference farm on loopback.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh"
build=${BUILD_DIR:-$root/build}
state=${VANTORELL_DEMO_STATE:-${XDG_DATA_HOME:-$HOME/.local/share}/vantorell-farmsim-demo}
farmsim=$build/tools/farmsim/vantorell-farmsim
mkdir -p "$state"
if [ ! -x "$farmsim" ]; then
  echo "The reference farm is not built yet." >&2
  exit 1
fi
"$farmsim" --state "$state" --write-deployment "$state/deployment.json" &
farm=$!
trap 'kill $farm 2>/dev/null; wait $farm 2>/dev/null || true' EXIT INT TERM
for _ in $(seq 50); do [ -s "$state/deployment.json" ] && break; sleep 0.2; done
export VANTORELL_DEPLOYMENT=$state/deployment.json
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "No display: the agent runs offscreen."
  export QT_QPA_PLATFORM=offscreen
fi
"$build/src/vantorell-agent" "$@" || echo "The agent ended with status $?."
echo "The farm keeps running (state in $state); press Ctrl-C to stop it."
wait $farm
