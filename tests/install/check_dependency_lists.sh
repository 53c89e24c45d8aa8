#!/usr/bin/env bash
# scripts/install-deps.sh is the one list of the Debian packages a machine
# needs: the README lists the same packages, and every package that the
# configuration names for a missing part, and every build dependency of the
# Debian packages (debhelper-compat is debhelper's), is in it.
# Usage: check_dependency_lists.sh SOURCE_DIR
# shellcheck disable=SC2016,SC2086 # the backquotes are the README's; lists print as words
set -euo pipefail
source_dir=$1
words() { tr -s ' \t' '\n' | sed '/^$/d' | sort -u; }

installed=$(sed -n '/^packages=(/,/^)/p' "$source_dir/scripts/install-deps.sh" |
  sed -e '1d;$d' -e 's/#.*//' -e 's/"\$@"//' | words)
readme=$(sed -n '/<!-- dependency list:/,/<!-- end of the dependency list -->/p' \
  "$source_dir/README.md" | tr '\n' ' ' | grep -o '`[^`]*`' | tr -d '`' | words)
configured=$(sed -n 's/^set(kq6082_dependency_[^ ]* "[^"]*" "\([^"]*\)")$/\1/p' \
  "$source_dir/cmake/KQ6082Parts.cmake" | words)
build_depends=$(sed -n '/^Build-Depends:/,/^[^ #]/p' "$source_dir/debian/control" |
  sed -e 's/^Build-Depends://' -e '/^[^ ]/d' -e '/^ *#/d' | tr ',' '\n' |
  sed -e 's/[(<[].*//' -e 's/^ *debhelper-compat */debhelper/' | words)

status=0
differ() {
  local what=$1 list=$2
  local missing
  missing=$(comm -23 <(echo "$list") <(echo "$installed"))
  if [ -n "$missing" ]; then
    echo "$what names packages scripts/install-deps.sh does not install:" $missing >&2
    status=1
  fi
}
for list in "$installed" "$readme" "$configured" "$build_depends"; do
  [ -n "$list" ] || { echo "a list is empty: the parsing no longer fits a file" >&2; exit 1; }
done
differ "README.md's dependency list" "$readme"
differ "cmake/KQ6082Parts.cmake" "$configured"
differ "debian/control's Build-Depends" "$build_depends"
left_out=$(comm -13 <(echo "$readme") <(echo "$installed"))
if [ -n "$left_out" ]; then
  echo "README.md's dependency list leaves out:" $left_out >&2
  status=1
fi
exit $status
