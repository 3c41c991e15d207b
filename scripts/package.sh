#!/usr/bin/env bash
# Builds and makes the Debian package of the agent and the command line with
# CPack. The package goes to $PACKAGE_DIR (default: <build>/package); its path
# is printed last.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
out=${PACKAGE_DIR:-$build/package}
BUILD_DIR=$build "$root/scripts/build.sh" >&2
mkdir -p "$out"
(cd "$build" && cpack -G DEB -B "$out" >&2)
ls -t "$out"/*.deb | head -n1
