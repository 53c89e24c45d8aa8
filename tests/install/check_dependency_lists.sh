#!/usr/bin/env bash
# scripts/install-deps.sh is the one list of the Debian packages a machine
# needs, grouped by part: the README's table has the same groups with the
# same packages; the packages the configuration names for a part are in that
# part's group (so that `install-deps.sh <group>` is enough to build it); the
# quickstart's groups bring none of the heavy parts; and every build
# dependency of the Debian packages (debhelper-compat is debhelper's) is in
# some group.
# Usage: check_dependency_lists.sh SOURCE_DIR
# shellcheck disable=SC2016,SC2086 # the backquotes are the README's; lists print as words
set -euo pipefail
source_dir=$1
words() { tr -s ' \t' '\n' | sed '/^$/d' | sort -u; }
status=0
fail() {
  echo "$*" >&2
  status=1
}

groups=$(bash "$source_dir/scripts/install-deps.sh" --list)
[ -n "$groups" ] || { echo "install-deps.sh --list printed no groups" >&2; exit 1; }
group() { sed -n "s/^$1:\(.*\)$/\1/p" <<<"$groups" | words; }
installed=$(cut -d: -f2 <<<"$groups" | words)

# The README's table: | `group` | for what | `packages` |
readme=$(sed -n '/<!-- dependency list:/,/<!-- end of the dependency list -->/p' \
  "$source_dir/README.md" | grep '^| `')
[ -n "$readme" ] || { echo "README.md's dependency table is missing" >&2; exit 1; }
readme_groups=$(sed 's/^| `\([^`]*\)`.*/\1/' <<<"$readme" | sort)
script_groups=$(cut -d: -f1 <<<"$groups" | sort)
[ "$readme_groups" = "$script_groups" ] ||
  fail "README.md's dependency table has the groups" $readme_groups "but the script" $script_groups
while IFS= read -r row; do
  name=$(sed 's/^| `\([^`]*\)`.*/\1/' <<<"$row")
  listed=$(awk -F'|' '{print $4}' <<<"$row" | tr -d '`' | words)
  [ "$listed" = "$(group "$name")" ] ||
    fail "README.md's group $name:" $listed "- the script's:" $(group "$name")
done <<<"$readme"

# Each part's dependencies (kq6082_part(OPTION ... NEEDS ...) in CMakeLists.txt,
# their packages in cmake/KQ6082Parts.cmake) are in the group of that part.
declare -A part_group=([KQ6082_BUILD_SIM]=simulator [KQ6082_BUILD_TESTS]=tests
  [KQ6082_BUILD_CLI]=tool [KQ6082_BUILD_SERVER]=server [KQ6082_BUILD_BENCHMARKS]=tests)
parts=$(tr '\n' ' ' <"$source_dir/CMakeLists.txt" | grep -o 'kq6082_part([^)]*)')
[ -n "$parts" ] || { echo "no kq6082_part() in CMakeLists.txt: the parsing no longer fits" >&2; exit 1; }
while IFS= read -r part; do
  option=$(sed 's/^kq6082_part( *\([A-Z0-9_]*\).*/\1/' <<<"$part")
  name=${part_group[$option]:-}
  [ -n "$name" ] || { fail "$option: no group of install-deps.sh is named for it here"; continue; }
  for dependency in $(sed -n 's/.* NEEDS \(.*\))$/\1/p' <<<"$part"); do
    packages=$(sed -n "s/^set(kq6082_dependency_$dependency \"[^\"]*\" \"\([^\"]*\)\")$/\1/p" \
      "$source_dir/cmake/KQ6082Parts.cmake" | words)
    [ -n "$packages" ] || { fail "$option needs $dependency, which cmake/KQ6082Parts.cmake does not name"; continue; }
    missing=$(comm -23 <(echo "$packages") <(group "$name"))
    [ -z "$missing" ] || fail "$option needs" $missing "which the group $name does not install"
  done
done <<<"$parts"

# The quickstart installs only what the library, the simulator and the example
# need: none of the heavy parts (compilers for the fuzzers, tshark, doxygen,
# the packaging tools, the browser, the databases, Tango).
quickstart_groups=$(sed -n '/^  quickstart)/,/;;/p' "$source_dir/scripts/run-quickstart.sh" |
  sed -n 's|.*scripts/install-deps.sh" \([a-z ]*\)$|\1|p')
if [ -z "$quickstart_groups" ]; then
  fail "scripts/run-quickstart.sh: no install-deps.sh line with its groups in the quickstart"
else
  heavy=$(bash "$source_dir/scripts/install-deps.sh" --list $quickstart_groups | cut -d: -f2 | words |
    grep -E '^(clang|libclang|tshark|wireshark|doxygen|debhelper|dpkg-dev|chromium|mariadb|tango|python3-tango)' || true)
  [ -z "$heavy" ] || fail "the quickstart (groups $quickstart_groups) would install:" $heavy
fi

build_depends=$(sed -n '/^Build-Depends:/,/^[^ #]/p' "$source_dir/debian/control" |
  sed -e 's/^Build-Depends://' -e '/^[^ ]/d' -e '/^ *#/d' | tr ',' '\n' |
  sed -e 's/[(<[].*//' -e 's/^ *debhelper-compat */debhelper/' | words)
[ -n "$build_depends" ] || { echo "debian/control's Build-Depends: the parsing no longer fits" >&2; exit 1; }
missing=$(comm -23 <(echo "$build_depends") <(echo "$installed"))
[ -z "$missing" ] || fail "debian/control's Build-Depends names packages scripts/install-deps.sh does not install:" $missing
exit $status
