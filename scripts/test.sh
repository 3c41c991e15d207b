#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds, and runs every test
# inside a private session bus with an unlocked secret store, under a private HOME.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
# Includes point down the layers only (src/CMakeLists.txt); the link checks
# in the build catch calls that slip past an include.
/usr/bin/python3 "$root/scripts/check-layers.py"
# The C++ files being changed keep the house style (.clang-format).
"$root/scripts/format-check.sh"
"$root/scripts/build.sh"
build=${BUILD_DIR:-$root/build}

. "$root/scripts/private-session.sh"
private_session tests
cd "$build"
dbus-run-session -- sh -c 'printf vantorell | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; exec ctest --output-on-failure -j2 --timeout 600'
