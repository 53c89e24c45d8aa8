#!/usr/bin/env bash
# Checks every C and C++ file in the repository against .clang-format with
# Debian's clang-format; lists the files that differ and fails if any does.
# To fix them: clang-format -i FILES.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh" clang-format
cd "$top"
clang-format --version
# Tracked and new files alike, but nothing git ignores (build directories).
git ls-files -z --cached --others --exclude-standard -- \
    '*.c' '*.h' '*.cc' '*.cpp' '*.hpp' '*.cpp.in' |
  xargs -0 --no-run-if-empty clang-format --dry-run --Werror
echo "All C and C++ files match .clang-format."
