#!/usr/bin/env bash
# CONTRIBUTING.md's "Adding a setting" checklist names every file that an
# existing setting touches: every file in the tree that mentions the LO
# filter (kq6082_SetLoFilter, REG_LO_FILTER, --lo-filter, LO:FILTer,
# lo_filter, "LO filter") is named there, so that a newcomer who follows it
# misses no layer, and every file it names exists.
# Usage: check_setting_checklist.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
cd "$source_dir"

section=$(sed -n '/^## Adding a setting/,/^## /p' CONTRIBUTING.md)
[ -n "$section" ] || { echo "CONTRIBUTING.md has no section \"Adding a setting\"" >&2; exit 1; }
named=$(grep -o '`[^` ]*/[^` ]*`\|`[A-Za-z_.-]*\.md`' <<<"$section" | tr -d '`' | sort -u)

# Build trees, the Debian package build's own trees (pybuild's egg-info
# among them) and generated or binary inputs are not part of the source.
touched=$(grep -rIliE 'lo_?filter|lo:filt|lo\\?-filter|lo filter' . \
  --exclude-dir=.git --exclude-dir='build*' --exclude-dir='obj-*' --exclude-dir=.pc \
  --exclude-dir=__pycache__ --exclude-dir=.pytest_cache --exclude-dir=corpus \
  --exclude-dir='*.egg-info' \
  --exclude=CHANGELOG.md --exclude=CONTRIBUTING.md --exclude=architecture.md |
  sed 's|^\./||' | grep -v '^debian/[^/]*/' | sort -u)

status=0
missing=$(comm -23 <(echo "$touched") <(echo "$named"))
if [ -n "$missing" ]; then
  echo "These files carry a setting (the LO filter) but CONTRIBUTING.md's \"Adding a setting\"" \
    "checklist does not name them:" >&2
  echo "$missing" | sed 's/^/  /' >&2
  status=1
fi
for file in $named; do
  [ -e "$file" ] || { echo "CONTRIBUTING.md's \"Adding a setting\" names $file, which does not exist" >&2; status=1; }
done
exit $status
