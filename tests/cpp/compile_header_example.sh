#!/usr/bin/env bash
# The example at the top of kq6082.hpp compiles as it stands, under the
# warnings an application may turn on (-Wall -Wextra -Werror), and links.
# Usage: compile_header_example.sh CXX SOURCE_DIR LIBRARY_DIR [FLAGS...]
set -euo pipefail
cxx=$1 source_dir=$2 library_dir=$3
shift 3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The first run of "///     " lines (blank "///" lines inside it kept).
awk '/^\/\/\/     / { started = 1; print substr($0, 9); next }
     started && /^\/\/\/$/ { print ""; next }
     started { exit }' "$source_dir/include/kq6082.hpp" >"$work/example.cpp"
grep -q 'int main' "$work/example.cpp"
"$cxx" -std=c++17 -Wall -Wextra -Werror -I"$source_dir/include" "$@" "$work/example.cpp" \
  -L"$library_dir" -lkq6082 -lusb-1.0 -o "$work/example"
