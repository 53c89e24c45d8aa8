#!/usr/bin/env bash
# Configuring without the packages of the optional parts (find_package told
# to find none of them): by default each part is left out with a warning that
# names its Debian packages; a part asked for with -D...=ON stops the
# configuration with that message.
# Usage: check_configure_parts.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
without=(-DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON
  -DCMAKE_DISABLE_FIND_PACKAGE_Asio=ON -DCMAKE_DISABLE_FIND_PACKAGE_Umockdev=ON
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON)
status=0
configure() { cmake -S "$source_dir" -B "$work/build-$1" "${without[@]}" "${@:2}" >"$work/$1.log" 2>&1; }
says() {
  tr -s ' \n' ' ' <"$work/$1.log" | grep -qF "$2" ||
    { echo "configuring ($1) does not say: $2" >&2; status=1; }
}

configure default || { cat "$work/default.log" >&2; echo "configuring failed" >&2; exit 1; }
says default "The simulated instrument and kq6082-sim is left out"
says default "The test suite is left out"
says default "The command-line tool kq6082 is left out"
says default "The SCPI network server kq6082-scpid is left out"
for package in libumockdev-dev nlohmann-json3-dev googletest libgtest-dev libcli11-dev libasio-dev; do
  says default "$package"
done
targets=$(cmake --build "$work/build-default" --target help)
for target in kq6082-sim kq6082_tool kq6082-scpid; do
  ! grep -qx "\.\.\. $target" <<<"$targets" ||
    { echo "$target is built although its packages are missing" >&2; status=1; }
done

# name of the option | a package its message names
for entry in KQ6082_BUILD_SIM:libumockdev-dev KQ6082_BUILD_TESTS:libgtest-dev \
  KQ6082_BUILD_CLI:libcli11-dev KQ6082_BUILD_SERVER:libasio-dev; do
  option=${entry%%:*} package=${entry#*:}
  if configure "$option" "-D$option=ON"; then
    echo "-D$option=ON without its packages configured" >&2
    status=1
  fi
  says "$option" "$option=ON:"
  says "$option" "$package"
done
exit $status
