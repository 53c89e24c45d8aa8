#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build and test kq6082, and only
# those missing. Quiet when everything is there already. Run as root (or
# with sudo available).
set -euo pipefail

packages=(
  cmake make g++ gcc pkg-config binutils
  libusb-1.0-0-dev
  umockdev libumockdev-dev libglib2.0-dev nlohmann-json3-dev usbutils python3-usb
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # The API documentation, and the Debian packages (debian/control's
  # Build-Depends, so that dpkg-buildpackage -us -uc -b works after this)
  doxygen build-essential dpkg-dev fakeroot debhelper dh-python python3 python3-setuptools
  pybuild-plugin-pyproject python3-pytest libcli11-dev nlohmann-json3-dev libasio-dev
  python3 python3-pytest python3-tqdm python3-venv python3-setuptools python3-wheel
  clang-14 libclang-rt-14-dev
  libcli11-dev nlohmann-json3-dev
  libasio-dev python3-pyvisa python3-pyvisa-py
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
