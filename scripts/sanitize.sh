#!/usr/bin/env bash
# Builds the whole project with a sanitizer in its own folder and runs the full
# suite in the same environment as scripts/test.sh.
#   scripts/sanitize.sh address   AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/)
#   scripts/sanitize.sh thread    ThreadSanitizer (build-tsan/)
# Further arguments go to ctest (for example -R Upload to run some tests only).
# Any report fails the run. Suppressions (code that is not ours only) live in
# tests/sanitize/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:?usage: sanitize.sh address|thread [ctest arguments]}
shift
case "$kind" in
  address) flags="address,undefined"; default_build=$root/build-asan ;;
  thread)  flags="thread";            default_build=$root/build-tsan ;;
  *) echo "usage: sanitize.sh address|thread" >&2; exit 2 ;;
esac
build=${BUILD_DIR:-$default_build}
"$root/scripts/deps.sh"
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
if [ ! -f "$build/build.ninja" ]; then
  # -O1 with line tables: reports keep file:line, and the build is far cheaper than -O2 -g.
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DVANTORELL_SANITIZE="$flags"
fi
# Set before building: test discovery runs the sanitized test programs.
supp=$root/tests/sanitize
# Every report is fatal, with a full stack; the suite's exit status carries it.
export ASAN_OPTIONS="detect_leaks=1 abort_on_error=0 halt_on_error=1 detect_stack_use_after_return=0 strict_init_order=1 ${ASAN_OPTIONS:-}"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp print_suppressions=0 ${LSAN_OPTIONS:-}"
export UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1 suppressions=$supp/ubsan.supp ${UBSAN_OPTIONS:-}"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 report_signal_unsafe=0 suppressions=$supp/tsan.supp ${TSAN_OPTIONS:-}"

cmake --build "$build" -j"$(nproc)"

. "$root/scripts/private-session.sh"
private_session sanitize
cd "$build"
# Sanitized programs run several times slower: a longer time-out.
dbus-run-session -- sh -c 'printf vantorell | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; exec ctest --output-on-failure -j"${SANITIZE_JOBS:-2}" --timeout 1800 "$@"' sh "$@"
