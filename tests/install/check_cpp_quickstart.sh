#!/usr/bin/env bash
# Installs the build tree into a scratch root, builds examples/quickstart.cpp
# against it through find_package(kq6082), as a user's project would, and
# through pkg-config, and runs both against a simulated instrument.
# Usage: check_cpp_quickstart.sh BUILD_DIR SOURCE_DIR CXX_COMPILER KQ6082_SIM
set -euo pipefail
build_dir=$1 source_dir=$2 cxx=$3 sim=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# kq6082.hpp takes the instrument lock: in the scratch directory, not /run/lock.
export KQ6082_LOCK_DIR=$work

# shellcheck source=scratch_install.sh
. "$source_dir/tests/install/scratch_install.sh"
scratch_install "$build_dir" "$work/root"
test -f "$prefix/include/kq6082.hpp"

mkdir "$work/app"
cat >"$work/app/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.18)
project(quickstart_cpp CXX)
set(CMAKE_CXX_STANDARD 17)
find_package(kq6082 1.1 REQUIRED)
add_executable(quickstart_cpp "$source_dir/examples/quickstart.cpp")
target_compile_options(quickstart_cpp PRIVATE -Wall -Wextra -Werror)
target_link_libraries(quickstart_cpp PRIVATE kq6082::kq6082)
CMAKE
cmake -S "$work/app" -B "$work/app-build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$work/app-build" >/dev/null

# The packages' .pc file names its configured prefix: point a copy of it at
# the staged one (--define-variable would move libusb-1.0's prefix too, and
# kq6082.hpp includes libusb.h).
mkdir "$work/pc"
sed "s|^prefix=.*|prefix=$prefix|" "$libdir/pkgconfig/kq6082.pc" >"$work/pc/kq6082.pc"
flags=$(PKG_CONFIG_PATH=$work/pc pkg-config --cflags --libs kq6082)
# shellcheck disable=SC2086
"$cxx" -std=c++17 -Wall -Wextra -Werror "$source_dir/examples/quickstart.cpp" $flags \
  -o "$work/quickstart_cpp_pc"

for program in "$work/app-build/quickstart_cpp" "$work/quickstart_cpp_pc"; do
  output=$(LD_LIBRARY_PATH=$libdir "$sim" --serial 10000001 -- "$program")
  echo "$output"
  grep -q '^Temperature: -\?[0-9]*\.[0-9][0-9] degrees C$' <<<"$output"
  grep -q '^Closed: ok$' <<<"$output"
done
