#!/usr/bin/env bash
# The server's systemd unit: systemd-analyze verify finds nothing to say
# about it, and systemd-analyze security rates its exposure 3.0 ("OK") or
# lower.
# Usage: check_service_unit.sh UNIT_FILE
set -euo pipefail
unit=$1
command -v systemd-analyze >/dev/null ||
  { echo "systemd-analyze not found (Debian package systemd)" >&2; exit 1; }

complaints=$(systemd-analyze verify --man=no "$unit" 2>&1) || true
if [ -n "$complaints" ]; then
  echo "systemd-analyze verify $unit:" >&2
  echo "$complaints" >&2
  exit 1
fi

# --threshold counts in tenths: 30 is the 3.0 of the printed rating.
status=0
rating=$(systemd-analyze security --offline=yes --threshold=30 "$unit" 2>&1) || status=$?
grep -F 'Overall exposure level' <<<"$rating"
if [ "$status" -ne 0 ]; then
  grep -F '✗' <<<"$rating" >&2 || true
  echo "the unit's exposure is above 3.0" >&2
  exit 1
fi
