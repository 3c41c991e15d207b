#!/usr/bin/env bash
# The speed figures the agent is held to, each beside its yardstick measured in
# the same run and its target, in a few minutes on a 2-core machine: builds the
# benchmarks, runs each at a size that still shows its figure, and ends with
# one table. Each benchmark's whole output is kept in the folder given (or a
# new one under /tmp). Run it before and after a change that may cost speed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
out=${1:-$(mktemp -d /tmp/vantorell-bench.XXXXXX)}
mkdir -p "$out"

"$root/scripts/build.sh" >"$out/build.log" 2>&1 || { tail -30 "$out/build.log"; exit 1; }

. "$root/scripts/private-session.sh"
private_session bench-home

b=$build/bench
bench() {
  local name=$1; shift
  echo "== $name: ${*##*/}"
  # A benchmark that fails still leaves the others their run.
  "$@" >"$out/$name.log" 2>&1 || echo "   (exit status $?; see $out/$name.log)"
  grep -h '^figure: ' "$out/$name.log" | sed 's/^figure: /   /' || echo "   no figure"
}
# Start-up first, on a quiet machine.
bench startup "$b/bench_startup" 5 60
bench upload "$b/bench_upload" 256 --small 10000
bench gui_freeze "$b/bench_gui_freeze" 256
bench analysis "$b/bench_analysis"
bench jobtable "$b/bench_jobtable_farm" --jobs 2000 --jobs 20000 --refreshes 5

echo
echo "Figures ($(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)); logs in $out"
grep -h '^figure: ' "$out"/startup.log "$out"/upload.log "$out"/gui_freeze.log "$out"/analysis.log \
  "$out"/jobtable.log 2>/dev/null | sed 's/^figure: //' | awk -F' \\| ' '
  { for (i = 1; i <= 5; ++i) { cell[NR, i] = $i; if (length($i) > w[i]) w[i] = length($i) } }
  END {
    split("what|now|yardstick|target|verdict", head, "|")
    for (i = 1; i <= 5; ++i) if (length(head[i]) > w[i]) w[i] = length(head[i])
    for (i = 1; i <= 5; ++i) printf "%-*s  ", w[i], head[i]; printf "\n"
    for (r = 1; r <= NR; ++r) { for (i = 1; i <= 5; ++i) printf "%-*s  ", w[i], cell[r, i]; printf "\n" }
  }'
