#!/usr/bin/env bash
# Builds the headless parts with ThreadSanitizer into build-tsan-headless/ and runs the
# given test programs (default: the tractor and FarmTalk tests).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-tsan-headless}
"$root/scripts/deps.sh"
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVANTORELL_SANITIZE=thread -DVANTORELL_BUILD_GUI=OFF -DVANTORELL_BUILD_BENCH=OFF
fi
programs=("$@")
[ ${#programs[@]} -gt 0 ] || programs=(test_tractor test_farmtalk)
cmake --build "$build" -j"$(nproc)" --target vantorell-farmsim "${programs[@]}"
tmp=$(mktemp -d /tmp/vantorell-tsan.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
export HOME=$tmp XDG_DATA_HOME=$tmp/.local/share QT_QPA_PLATFORM=offscreen
export TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
status=0
for p in "${programs[@]}"; do
  "$build/tests/$p" || status=1
done
exit $status
