#!/usr/bin/env bash
# Installs the build tree into a scratch prefix, then builds a consumer
# through find_package(kq6082) and another through pkg-config, and runs both.
# Usage: check_install.sh BUILD_DIR SOURCE_DIR C_COMPILER
set -euo pipefail
build_dir=$1 source_dir=$2 cc=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
libdir=$(find "$work/prefix" -name 'libkq6082.so.1' -printf '%h\n' | head -n 1)
export LD_LIBRARY_PATH=$libdir

cmake -S "$source_dir/tests/install/consumer" -B "$work/cmake-build" \
  -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_C_COMPILER="$cc" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
library_version=$("$work/cmake-build/consumer")

export PKG_CONFIG_PATH=$libdir/pkgconfig
# The .pc file carries the install prefix given at configure time; point it
# at the scratch prefix.
flags=$(pkg-config --define-variable=prefix="$work/prefix" --cflags --libs kq6082)
# shellcheck disable=SC2086
"$cc" -fno-builtin "$source_dir/tests/install/consumer/consumer.c" $flags -o "$work/pc-consumer"
[ "$("$work/pc-consumer")" = "$library_version" ]

# The library, the CMake package and the pkg-config file agree on the version.
package_version=$(cat "$work/cmake-build/package_version.txt")
pc_version=$(pkg-config --modversion kq6082)
if [ "$library_version" != "$package_version" ] || [ "$library_version" != "$pc_version" ]; then
  echo "versions differ: library $library_version, CMake package $package_version," \
       "pkg-config $pc_version" >&2
  exit 1
fi
