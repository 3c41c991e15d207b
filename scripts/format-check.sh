#!/usr/bin/env bash
# Checks that the C++ files a change touches are formatted as .clang-format
# says: those changed in the work tree and index, and since FORMAT_BASE (a
# revision) when it is set. Files nobody touched keep their looks until then.
#   scripts/format-check.sh          check
#   scripts/format-check.sh --fix    format them in place
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
command -v clang-format >/dev/null || { echo "format check skipped: no clang-format"; exit 0; }
git rev-parse --git-dir >/dev/null 2>&1 || { echo "format check skipped: not a git work tree"; exit 0; }
files=$( { git diff --name-only --diff-filter=ACMR HEAD 2>/dev/null
           [ -n "${FORMAT_BASE:-}" ] && git diff --name-only --diff-filter=ACMR "$FORMAT_BASE" HEAD
         } | grep -E '\.(cpp|h)$' | sort -u || true)
[ -z "$files" ] && exit 0
if [ "${1:-}" = "--fix" ]; then
  echo "$files" | xargs clang-format -i
  exit 0
fi
echo "$files" | xargs clang-format --dry-run -Werror
