#!/usr/bin/env bash
# Builds the FarmTalk fuzz target with clang-14 (libFuzzer + AddressSanitizer)
# in its own folder and runs it for the given number of seconds.
#   tests/fuzz/run.sh SECONDS [BUILD_DIR]
# Crash inputs land in $BUILD_DIR/crashes; the corpus grows in $BUILD_DIR/corpus
# (seeded from tests/fuzz/seeds).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
seconds=${1:?usage: run.sh SECONDS [BUILD_DIR]}
build=${2:-$here/../../build-fuzz}
if [ ! -f "$build/build.ninja" ]; then
  CC=clang-14 CXX=clang++-14 cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build" -j2
mkdir -p "$build/corpus" "$build/crashes"
cd "$build"
exec ./farmtalk_fuzz -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
  -artifact_prefix="$build/crashes/" -print_final_stats=1 corpus "$here/seeds"
