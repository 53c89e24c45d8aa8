#!/usr/bin/env bash
# Checks that a man page describes every long option that the program's
# --help lists, and that groff reads the page without a warning.
# Usage: check_man_options.sh PROGRAM MAN_PAGE
set -euo pipefail
program=$1 page=$2

help=$("$program" --help)
# In roff source a long option is written with escaped hyphens: \-\-name.
documented=$(grep -o -E '\\-\\-[a-z0-9]+(\\-[a-z0-9]+)*' "$page" | sed 's/\\//g' | sort -u)
missing=0
while read -r option; do
  if ! grep -q -x -F -e "$option" <<<"$documented"; then
    echo "$page does not describe $option" >&2
    missing=1
  fi
done < <(grep -o -E -- '(^|[[:space:],])--[a-z0-9]+(-[a-z0-9]+)*' <<<"$help" | grep -o -E -- '--.*' | sort -u)

warnings=$(groff -man -ww -z "$page" 2>&1)
if [ -n "$warnings" ]; then
  echo "groff: $warnings" >&2
  missing=1
fi
exit $missing
