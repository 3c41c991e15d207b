#!/usr/bin/env bash
# Configures and builds into build/ (or $BUILD_DIR) with Ninja and ccache;
# JOBS sets how many compile at once (default: every core). Warnings are
# errors (VANTORELL_WERROR=OFF in the environment builds without).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
# What ccache needs to cache files built with a precompiled header (the
# header is rebuilt, with a new time, in every fresh build folder).
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
werror=${VANTORELL_WERROR:-ON}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTORELL_WERROR="$werror" "$@"
elif ! grep -qx "VANTORELL_WERROR:BOOL=$werror" "$build/CMakeCache.txt"; then
  # A folder configured before the option, or with the other setting.
  cmake -S "$root" -B "$build" -DVANTORELL_WERROR="$werror"
fi
cmake --build "$build" -j"${JOBS:-$(nproc)}"
