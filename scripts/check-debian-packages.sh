#!/usr/bin/env bash
# Builds the Debian packages from this tree, installs them with apt-get as a
# user would, checks the installed result, purges them and checks that
# nothing of ours is left behind.
#
# It changes the machine (as root): CI runs it as its last step. On a machine
# that is not to be changed, run it with --throwaway-root: then everything it
# installs or removes goes into a private overlay of /usr, /etc and /var that
# disappears when it ends.
#
# The packages are built once, with their test suite, in a copy of the tree
# under a scratch directory (dpkg-buildpackage writes its results into the
# parent directory of the tree it builds). The build may write into that
# directory and the temporary directories only: it runs with the machine's
# other directories overlaid, and whatever lands in the overlays fails it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
say() { printf '=== %s\n' "$*"; }
fail() {
  printf 'FAILED: %s\n' "$*" >&2
  exit 1
}

# in_overlays LAYERS DIR... -- COMMAND...: runs COMMAND in a private mount
# namespace where each DIR is an overlay with its upper layer in
# LAYERS/DIR/upper, so that what COMMAND writes there lands in LAYERS (and
# the machine's own directories stay as they were).
in_overlays() {
  # shellcheck disable=SC2016
  unshare --mount --propagation private bash -euc '
    layers=$1
    shift
    while [ "$1" != -- ]; do
      mkdir -p "$layers$1/upper" "$layers$1/work"
      mount -t overlay overlay \
        -o "lowerdir=$1,upperdir=$layers$1/upper,workdir=$layers$1/work" "$1"
      shift
    done
    shift
    exec "$@"' _ "$@"
}

if [ "${1:-}" = --throwaway-root ]; then
  layers=$(mktemp -d)
  trap 'rm -rf "$layers"' EXIT
  in_overlays "$layers" /usr /etc /var -- bash "$0"
  exit
fi

trap 'printf "FAILED: line %s: %s\n" "$LINENO" "$BASH_COMMAND" >&2' ERR
[ "$(id -u)" -eq 0 ] || fail "run as root (it installs and purges packages), or with --throwaway-root"
export DEBIAN_FRONTEND=noninteractive
apt_get() { apt-get -o DPkg::Lock::Timeout=600 -q "$@"; }

say "build dependencies and lintian"
"$top/scripts/install-deps.sh" lintian

work=$(mktemp -d)
installed=()
cleanup() {
  if [ ${#installed[@]} -gt 0 ]; then apt_get purge -y "${installed[@]}" >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

say "dpkg-buildpackage -us -uc -b, with the tests, in $work"
version=$(dpkg-parsechangelog -l "$top/debian/changelog" -S Version)
project_version=$(sed -n 's/^project(kq6082 VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
[ "${version%-*}" = "$project_version" ] ||
  fail "debian/changelog is at $version, the project at $project_version: add a changelog entry"
source_dir=$work/kq6082-$project_version
mkdir "$source_dir"
if git -C "$top" rev-parse --git-dir >/dev/null 2>&1; then
  # The tree as it is (committed or not), without build directories.
  git -C "$top" ls-files -z --cached --others --exclude-standard |
    (cd "$top" && tar -c --null -T -) | tar -x -C "$source_dir"
else
  tar -C "$top" --exclude='./build*' -c . | tar -x -C "$source_dir"
fi
# Watched: every directory of the machine but the scratch directory, the
# temporary ones and the kernel's (/proc, /sys, /dev, /run but its lock
# directory).
watched=()
for dir in /usr /etc /var /opt /srv /home /root /boot /bin /sbin /lib /lib32 /lib64 /libx32 \
  /run/lock; do
  [ -d "$dir" ] && [ ! -L "$dir" ] || continue
  [[ "$work/" == "$dir/"* ]] && continue
  watched+=("$dir")
done
build_started=$SECONDS
if ! in_overlays "$work/layers" "${watched[@]}" -- \
  env -C "$source_dir" DEB_BUILD_OPTIONS="parallel=$(nproc)" dpkg-buildpackage -us -uc -b \
  >"$work/build.log" 2>&1; then
  tail -n 80 "$work/build.log"
  fail "dpkg-buildpackage"
fi
echo "built and tested in $((SECONDS - build_started)) s"
grep -E '^dpkg-(genchanges|gensymbols|shlibdeps): warning' "$work/build.log" || true
written=$(cd "$work/layers" && find . -mindepth 3 -path './*/upper/*' |
  sed -e 's|^\.||' -e 's|/upper/|/|' | grep -v '^/var/tmp\(/\|$\)' | sort || true)
if [ -n "$written" ]; then
  echo "$written"
  fail "the package build wrote outside its tree and the temporary directories (above)"
fi
echo "the build wrote nothing outside its tree and the temporary directories"

say "lintian"
lintian --fail-on error --tag-display-limit 0 "$work"/kq6082_"$version"_*.changes ||
  fail "lintian reports errors"

mapfile -t debs < <(find "$work" -maxdepth 1 -name '*.deb' ! -name '*-dbgsym_*' | sort)
packages=()
for deb in "${debs[@]}"; do packages+=("$(dpkg-deb -f "$deb" Package)"); done
echo "built: ${packages[*]}"
built() { [[ " ${packages[*]} " == *" $1 "* ]]; }
for required in libkq6082-1 libkq6082-dev kq6082-sim; do
  built "$required" || fail "$required was not built"
done

# Every path of ours outside the scratch directory, before anything is
# installed: after the purge the list must be the same again.
# (find fails on entries that other programs remove while it reads a
# directory: such an entry is none of ours.)
ours() {
  { find /usr /etc /var/lib -path /usr/local -prune -o -path /var/lib/apt/lists -prune \
    -o -iname '*kq6082*' -print 2>/dev/null || true; } | sort
}
before=$(ours)

say "apt-get install ./*.deb"
installed=("${packages[@]}")
(cd "$work" && apt_get install -y --no-install-recommends "${debs[@]/#$work/.}") >"$work/install.log" 2>&1 || {
  cat "$work/install.log"
  fail "apt-get install"
}

say "the installed packages as a user sees them"
consumer=$work/consumer
mkdir -p "$consumer"
cp "$top/examples/quickstart.c" "$consumer/"
# shellcheck disable=SC2046 # the flags are words
cc "$consumer/quickstart.c" $(pkg-config --cflags --libs kq6082) -o "$consumer/quickstart-pkg-config"
cat >"$consumer/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.18)
project(quickstart C)
find_package(kq6082 REQUIRED)
add_executable(quickstart quickstart.c)
target_link_libraries(quickstart PRIVATE kq6082::kq6082)
EOF
cmake -S "$consumer" -B "$consumer/build" >/dev/null
cmake --build "$consumer/build" >/dev/null
for program in "$consumer/quickstart-pkg-config" "$consumer/build/quickstart"; do
  output=$(kq6082-sim --serial 10000001 -- "$program") || fail "$program under kq6082-sim: $output"
  grep -q 'serial 10000001' <<<"$output" || fail "$program did not list the instrument: $output"
done
echo "quickstart: built with pkg-config and with find_package, runs under kq6082-sim"

man_page() {
  local path=/usr/share/man/$1.gz
  [ -f "$path" ] || fail "no man page $path"
  zcat "$path" | groff -man -ww -z 2>&1 | { ! grep .; } || fail "groff warns about $path"
  echo "man page: $path"
}
man_page man1/kq6082-sim.1

if built kq6082-tools; then
  kq6082 --version | grep -F "$project_version" || fail "kq6082 --version does not name $project_version"
  output=$(kq6082-sim --serial 10000001 -- kq6082 list) || fail "kq6082 list: $output"
  grep -q 10000001 <<<"$output" || fail "kq6082 list did not list 10000001: $output"
  echo "kq6082 list under kq6082-sim: $output"
  man_page man1/kq6082.1
  rule=$(dpkg -L libkq6082-1 | grep -E '^(/usr)?/lib/udev/rules\.d/60-kq6082\.rules$') ||
    fail "libkq6082-1 has no udev rule"
  grep -qi 277c "$rule" || fail "the udev rule $rule does not name the instrument"
  echo "udev rule: $rule"
fi

if built kq6082-scpid; then
  kq6082-scpid --version | grep -F "$project_version" ||
    fail "kq6082-scpid --version does not name $project_version"
  man_page man8/kq6082-scpid.8
  unit=$(dpkg -L kq6082-scpid | grep -E '/systemd/system/kq6082-scpid\.service$') ||
    fail "kq6082-scpid has no systemd unit"
  echo "systemd unit: $unit"
  getent passwd kq6082 >/dev/null || fail "the system user kq6082 was not created"
fi

if built python3-kq6082; then
  (cd / && /usr/bin/python3 -c 'import kq6082') || fail "python3 -c 'import kq6082'"
  output=$(cd / && kq6082-sim --serial 10000001 -- /usr/bin/python3 -c \
    'import kq6082; print(kq6082.list_instruments())') || fail "kq6082.list_instruments: $output"
  grep -q 10000001 <<<"$output" || fail "kq6082.list_instruments() did not list 10000001: $output"
  echo "python3: import kq6082, list_instruments() under kq6082-sim: $output"
fi

if built kq6082-tango; then
  man_page man8/kq6082-tango.8
  unit=$(dpkg -L kq6082-tango | grep -E '/systemd/system/kq6082-tango@\.service$') ||
    fail "kq6082-tango has no systemd unit template"
  echo "systemd unit template: $unit"
  kq6082-tango --help | grep -q 'instance_name' || fail "kq6082-tango --help"
  getent passwd kq6082 >/dev/null || fail "the system user kq6082 was not created"
  # A device of the installed server, without a database, on a simulated instrument.
  output=$(cd / && kq6082-sim --serial 10000001 -- /usr/bin/python3 -c '
from tango.test_context import DeviceTestContext
from kq6082_tango import KQ6082
with DeviceTestContext(KQ6082, properties={"serial": "10000001"}, process=True) as k:
    k.frequency = 2.4e9
    print(k.frequency, k.state())' 2>&1) || fail "kq6082_tango under kq6082-sim: $output"
  grep -q '^2400000000.0 ON$' <<<"$output" || fail "kq6082_tango under kq6082-sim: $output"
  echo "kq6082-tango: a device under kq6082-sim sets and reads its frequency"
fi

say "apt-get purge"
apt_get purge -y "${installed[@]}" >"$work/purge.log" 2>&1 || {
  cat "$work/purge.log"
  fail "apt-get purge"
}
installed=()
for package in "${packages[@]}"; do
  if dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null | grep -qv '^not-installed$'; then
    fail "$package is still known to dpkg after the purge"
  fi
done
after=$(ours)
if [ "$before" != "$after" ]; then
  diff <(echo "$before") <(echo "$after") || true
  fail "files of ours are left after the purge"
fi
if built kq6082-scpid && getent passwd kq6082 >/dev/null; then
  # Kept on purge, as Debian does for system users: files it owned elsewhere
  # would otherwise pass to whoever gets the uid next.
  echo "system user kq6082 kept (locked, no home, no login shell)"
fi
echo "purged: nothing of ours is left under /usr, /etc or /var/lib"
say "Debian packages: all checks passed"
