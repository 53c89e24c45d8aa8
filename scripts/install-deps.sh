#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build and test kq6082, and only
# those missing. Quiet when everything is there already. Run as root (or
# with sudo available).
set -euo pipefail

packages=(
  cmake make g++ gcc pkg-config binutils
  libusb-1.0-0-dev
  # the simulator and the tests
  umockdev libumockdev-dev libglib2.0-dev usbutils python3-usb
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # the command-line tool, the simulator's state file, the network server
  libcli11-dev nlohmann-json3-dev libasio-dev
  # the Python package and its tests (NumPy numbers as arguments, mypy --strict
  # over the package), the VISA client test
  python3 python3-pytest python3-tqdm python3-venv python3-setuptools python3-wheel
  python3-numpy python3-mypy
  python3-pyvisa python3-pyvisa-py
  # the fuzzers
  clang-14 libclang-rt-14-dev
  # the Wireshark dissector's test
  tshark
  # the check of the server's systemd unit (systemd-analyze)
  systemd
  # the API documentation, and the Debian packages (debian/control's
  # Build-Depends, so that dpkg-buildpackage -us -uc -b works after this)
  doxygen build-essential dpkg-dev fakeroot debhelper dh-python pybuild-plugin-pyproject
  "$@"
)

missing=()
for package in "${packages[@]}"; do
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
