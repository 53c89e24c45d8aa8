#!/usr/bin/env bash
# Holds the bash completion to the tool's own help: every subcommand the
# help lists is completed, and so is every option each subcommand's help
# lists. Usage: completion_covers_help.sh KQ6082 COMPLETION_FILE
set -euo pipefail
tool=$1
# shellcheck disable=SC1090
source "$2"

# The words the completion offers after WORDS... and an empty word.
offered() {
    COMP_WORDS=(kq6082 "$@" "")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _kq6082
    printf '%s\n' "${COMPREPLY[@]}"
}
# The subcommands a help text lists, and the long options it lists.
subcommands() { sed -n '/^Subcommands:/,/^$/p' | awk '/^  [a-z]/ {print $1}'; }
long_options() { sed -n '/^Options:/,/^$/p' | grep -o -- '--[a-z][a-z-]*' | sort -u; }

failures=0
missing() {
    echo "completion of 'kq6082 $1' does not offer $2" >&2
    failures=$((failures + 1))
}
check_options() {
    local option
    for option in $("$tool" "$@" --help | long_options); do
        grep -qx -- "$option" <<<"$(offered "$@")" || missing "$*" "$option"
    done
}

for command in $("$tool" --help | subcommands); do
    grep -qx -- "$command" <<<"$(offered)" || missing "" "$command"
    nested=$("$tool" "$command" --help | subcommands)
    if [ -z "$nested" ]; then
        check_options "$command"
        continue
    fi
    for action in $nested; do
        grep -qx -- "$action" <<<"$(offered "$command")" || missing "$command" "$action"
        # AREA is the first word after 'eeprom read'; its options come after it.
        if [ "$command $action" = "eeprom read" ]; then
            check_options "$command" "$action" user
        else
            check_options "$command" "$action"
        fi
    done
done
[ "$failures" -eq 0 ] || exit 1
echo "the completion offers every subcommand and option of the tool's help"
