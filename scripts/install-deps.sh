#!/usr/bin/env bash
# Installs the Debian 12 packages that parts of kq6082 need, and only those
# missing. Quiet when everything is there already. Run as root (or with sudo
# available).
#
#   scripts/install-deps.sh                     every group: all of it, tests included
#   scripts/install-deps.sh library simulator   only these groups
#   scripts/install-deps.sh tests valgrind      a word that names no group is a
#                                               package, installed as well; with
#                                               no group named, every group is
#   scripts/install-deps.sh --list [GROUP...]   print "group: packages", install nothing
#
# The groups, one per part of the tree. A group may be given on several lines
# (they add up), and a package may be in more than one group. README.md lists
# the same groups with the same packages (tests/install checks it).
set -euo pipefail

group_names=()
declare -A group_packages=()
group() {
  local name=$1
  shift
  [ -n "${group_packages[$name]+set}" ] || group_names+=("$name")
  group_packages[$name]="${group_packages[$name]:-} $*"
}

# The library: the compiler, CMake and libusb.
group library cmake make g++ gcc pkg-config binutils libusb-1.0-0-dev
# The simulated instrument kq6082-sim (umockdev; its state file is JSON).
group simulator umockdev libumockdev-dev libglib2.0-dev nlohmann-json3-dev
# The command-line tool kq6082 (CLI11; its JSON output).
group tool libcli11-dev nlohmann-json3-dev
# The SCPI network server kq6082-scpid (Asio; its web front panel: cpp-httplib,
# nlohmann-json and the chart library Chart.js, served from where Debian puts it).
group server libasio-dev libcpp-httplib-dev nlohmann-json3-dev libjs-chart.js
# The Python package (ctypes is in python3; tqdm draws the EEPROM progress bar).
group python python3 python3-tqdm
# The test suite: GoogleTest, the benchmarks, the API documentation's check
# (doxygen), real USB tools against the simulator (usbutils, pyusb), the
# Python package's tests (pytest, NumPy numbers as arguments, mypy --strict,
# a pip install into a virtual environment), the VISA client test, the
# Wireshark dissector's test (tshark) and the check of the server's systemd
# unit (systemd-analyze).
group tests googletest libgtest-dev libgmock-dev libbenchmark-dev doxygen
group tests usbutils python3-usb
group tests python3-pytest python3-venv python3-setuptools python3-wheel python3-numpy python3-mypy
group tests python3-pyvisa python3-pyvisa-py
group tests tshark systemd
# The fuzzers (libFuzzer comes with clang).
group fuzzers clang-14 libclang-rt-14-dev
# The server's web page and its tests in a headless browser (Chromium driven
# by Selenium).
group web chromium chromium-driver python3-selenium
# The Tango device server and its tests (a Tango database on MariaDB: the
# database test starts mariadbd and tango-db's DataBaseds; tango-starter
# starts device servers on a host).
group tango python3-tango mariadb-server tango-db tango-starter
# The API documentation (Doxygen).
group documentation doxygen
# The Debian packages: debian/control's Build-Depends, so that
# dpkg-buildpackage -us -uc -b works after this.
group packaging build-essential dpkg-dev fakeroot debhelper dh-python pybuild-plugin-pyproject

list_only=false
asked_groups=()
extra_packages=()
for word in "$@"; do
  name=${word,,}
  case $name in
    --list) list_only=true ;;
    docs) asked_groups+=(documentation) ;;
    *)
      if [ -n "${group_packages[$name]+set}" ]; then
        asked_groups+=("$name")
      else
        extra_packages+=("$word")
      fi
      ;;
  esac
done
[ ${#asked_groups[@]} -gt 0 ] || asked_groups=("${group_names[@]}")

if $list_only; then
  for name in "${asked_groups[@]}"; do
    # shellcheck disable=SC2086 # the list prints as words
    echo "$name:" ${group_packages[$name]}
  done
  exit 0
fi

packages=()
for name in "${asked_groups[@]}"; do
  # shellcheck disable=SC2206 # package names have no spaces or globs
  packages+=(${group_packages[$name]})
done
packages+=("${extra_packages[@]}")

missing=()
declare -A seen=()
for package in "${packages[@]}"; do
  [ -z "${seen[$package]+set}" ] || continue
  seen[$package]=1
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
