#!/bin/sh
# kq6082-scpid's options as --help lists them and as server/README.md's
# option table documents them: the same set, so that an option added,
# renamed or removed on one side is seen missing from the other. (The man
# page is checked against --help by docs/check_man_options.sh.)
# usage: check_readme_options.sh KQ6082-SCPID README
set -eu
program=$1 readme=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# --help and --version are every program's own; the table leaves them out.
"$program" --help | sed -n 's/^ *\(-[a-z],\)\{0,1\}\(--[a-z-]*\).*/\2/p' |
  grep -v -x -e --help -e --version | sort -u >"$tmp/help"
# The table's rows start with an option in backquotes.
grep '^| `--' "$readme" | grep -o '`--[a-z-]*' | tr -d '`' | sort -u >"$tmp/readme"
if ! diff -u "$tmp/help" "$tmp/readme"; then
  echo "server/README.md's option table and --help name different options (- --help, + README)" >&2
  exit 1
fi
