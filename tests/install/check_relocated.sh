#!/usr/bin/env bash
# An installed tree still works after it was moved: installs the build tree,
# moves the prefix to another directory, then builds the consumer there
# through pkg-config and through find_package(kq6082), and runs both.
# Usage: check_relocated.sh BUILD_DIR SOURCE_DIR C_COMPILER
set -euo pipefail
build_dir=$1 source_dir=$2 cc=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# shellcheck source=scratch_install.sh
. "$source_dir/tests/install/scratch_install.sh"
scratch_install "$build_dir" "$work/root"
moved=$work/elsewhere/kq6082
mkdir -p "$(dirname "$moved")"
mv "$prefix" "$moved"
rm -rf "$work/root"
pc_dir=$(dirname "$(find "$moved" -name kq6082.pc)")
libdir=$(find "$moved" -name 'libkq6082.so.1' -printf '%h\n')
export PKG_CONFIG_PATH=$pc_dir LD_LIBRARY_PATH=$libdir

# The flags name the new place, whatever prefix was configured.
includedir=$(cd "$(pkg-config --variable=includedir kq6082)" && pwd)
[ "$includedir" = "$moved/include" ] ||
  { echo "kq6082.pc's includedir is $includedir, not $moved/include" >&2; exit 1; }
pc_libdir=$(cd "$(pkg-config --variable=libdir kq6082)" && pwd)
[ "$pc_libdir" = "$libdir" ] ||
  { echo "kq6082.pc's libdir is $pc_libdir, not $libdir" >&2; exit 1; }
flags=$(pkg-config --cflags --libs kq6082)
# shellcheck disable=SC2086
"$cc" -fno-builtin "$source_dir/tests/install/consumer/consumer.c" $flags -o "$work/pc-consumer"
"$work/pc-consumer"

cmake -S "$source_dir/tests/install/consumer" -B "$work/cmake-build" \
  -DCMAKE_PREFIX_PATH="$moved" -DCMAKE_C_COMPILER="$cc" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
"$work/cmake-build/consumer"
