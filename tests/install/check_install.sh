#!/usr/bin/env bash
# Installs the build tree into a scratch root, then builds a consumer
# through find_package(kq6082) and another through pkg-config, and runs both.
# Usage: check_install.sh BUILD_DIR SOURCE_DIR C_COMPILER
set -euo pipefail
build_dir=$1 source_dir=$2 cc=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# shellcheck source=scratch_install.sh
. "$source_dir/tests/install/scratch_install.sh"
scratch_install "$build_dir" "$work/root"
export LD_LIBRARY_PATH=$libdir

cmake -S "$source_dir/tests/install/consumer" -B "$work/cmake-build" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
library_version=$("$work/cmake-build/consumer")

export PKG_CONFIG_PATH=$libdir/pkgconfig
# The packages' .pc file names its configured prefix (see cmake/kq6082.pc.in):
# point it at the staged one.
flags=$(pkg-config --define-variable=prefix="$prefix" --cflags --libs kq6082)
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

# The command-line tool runs against the installed library; its man page and
# the udev rule are installed with it.
if [ -e "$prefix/bin/kq6082" ]; then
  "$prefix/bin/kq6082" --version | grep -qx "libkq6082 $library_version"
  [ -f "$prefix/share/man/man1/kq6082.1" ]
  [ -f "$prefix/share/bash-completion/completions/kq6082" ]
fi
[ -f "$udev_rule" ] || {
  echo "no udev rule at $udev_rule" >&2
  exit 1
}
