#!/usr/bin/env bash
# Builds one fuzz target with clang-14 (libFuzzer + AddressSanitizer +
# UndefinedBehaviorSanitizer) in its own folder and runs it.
#   tests/fuzz/run.sh TARGET [libFuzzer options...]
#   TARGET: farmtalk settings farmreplies watchfile unzip sceneparsers framelist deployment control
# Without options it runs one million executions. Crash inputs land in
# $BUILD_DIR/crashes/TARGET; the corpus grows in $BUILD_DIR/corpus/TARGET
# (seeded from tests/fuzz/seeds/TARGET). A crash input worth keeping goes to
# tests/fuzz/regressions/TARGET, where the normal suite replays it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
target=${1:?usage: run.sh TARGET [libFuzzer options...]}
shift
[ -f "$here/${target}_fuzz.cpp" ] || { echo "no fuzz target \"$target\"" >&2; exit 2; }
build=${BUILD_DIR:-$root/build-fuzz}
"$root/scripts/deps.sh" clang-14 libclang-rt-14-dev
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
if [ ! -f "$build/build.ninja" ]; then
  CC=clang-14 CXX=clang++-14 cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
cmake --build "$build" -j2 --target "${target}_fuzz"

# Inputs short enough to run fast, long enough for the format.
case "$target" in
  farmtalk) max_len=65536 ;;
  unzip) max_len=16384 ;;
  sceneparsers|farmreplies|settings|deployment|watchfile) max_len=8192 ;;
  control) max_len=4096 ;;
  *) max_len=1024 ;;
esac
mkdir -p "$build/corpus/$target" "$build/crashes/$target"
seeds=$here/seeds/$target
# Scratch files of the targets live in memory, not on the disk.
[ -d /dev/shm ] && export TMPDIR=${TMPDIR:-/dev/shm}
export ASAN_OPTIONS="detect_leaks=1 ${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1 ${UBSAN_OPTIONS:-}"
options=("$@")
[ ${#options[@]} -gt 0 ] || options=(-runs=1000000)
cd "$build"
exec "./${target}_fuzz" -timeout=10 -rss_limit_mb=2048 -max_len="$max_len" \
  -artifact_prefix="$build/crashes/$target/" -print_final_stats=1 "${options[@]}" "corpus/$target" "$seeds"
