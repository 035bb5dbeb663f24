#!/usr/bin/env bash
# The manual pages made at build time render without a warning and say what
# the programs' help says: every command and option, the exit status, and
# examples that use only commands and options the program has.
#   manpages_test.sh BUILD_DIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

build=${1:?usage: manpages_test.sh BUILD_DIR}
app=$build/src/app
command -v man >/dev/null || pk_skip "man is not installed (man-db, scripts/setup)"
[ -f "$build/packaging/solvane.1" ] || pk_skip "build the project first"

# render PAGE: the page as plain text, wide enough that no line is broken;
# any warning of groff fails the test.
render() {
  local errors
  errors=$(LC_ALL=C MANWIDTH=1000 man --warnings -l "$1" 2>&1 >"$work/page.txt") || pk_fail "man -l $1 failed"
  [ -z "$errors" ] || pk_fail "man -l $1 warns: $errors"
  cat "$work/page.txt"
}

# has_sections PAGE_TEXT SECTION...
has_sections() {
  local text=$1 name
  shift
  for name in "$@"; do
    grep -qx -- "$name" <<<"$text" || pk_fail "no section $name"
  done
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# solvane(1)
page=$(render "$build/packaging/solvane.1")
has_sections "$page" NAME SYNOPSIS DESCRIPTION OPTIONS COMMANDS "EXIT STATUS" EXAMPLES FILES "SEE ALSO"
help=$("$app/solvane" --help)
mapfile -t commands < <(pk_help_block "Subcommands:" <<<"$help")
declare -A helps
for command in "${commands[@]}"; do
  helps[$command]=$("$app/solvane" "$command" --help)
done
for command in "${commands[@]}"; do
  usage=$(sed -n 's/^Usage: [^ ]*solvane /solvane /p' <<<"${helps[$command]}")
  grep -qF -- "$usage" <<<"$page" || pk_fail "the page lacks the usage '$usage'"
  # The command's part of the page: from its usage heading to the next one.
  part=$(awk -v head="   $usage" '$0 == head { on = 1; next } on && /^   solvane / { exit } on && /^[A-Z]/ { exit } on' <<<"$page")
  for option in $(pk_help_options <<<"${helps[$command]}"); do
    [[ $option == -h || $option == --help ]] && continue
    grep -qE -- "(^|[ ,])$option( |,|$)" <<<"$part" || pk_fail "the page does not describe $command $option"
  done
done
exit_status=$(sed -n '/^EXIT STATUS$/,/^[A-Z]/p' <<<"$page")
for code in 0 1 2 130; do
  grep -qE "^ +$code " <<<"$exit_status" || pk_fail "EXIT STATUS does not give code $code"
done

# Each example is a command line the program understands: a known command
# and only that command's options.
examples=$(sed -n '/^EXAMPLES$/,/^[A-Z]/p' <<<"$page" | sed -n 's/^ *\(sudo \)\{0,1\}solvane /solvane /p')
(($(wc -l <<<"$examples") >= 5)) || pk_fail "fewer than 5 examples"
while read -r -a words; do
  command=${words[1]}
  if ! printf '%s\n' "${commands[@]}" | grep -qx -- "$command"; then
    pk_fail "example '${words[*]}': no command $command"
    continue
  fi
  options=$(pk_help_options <<<"${helps[$command]}")
  for word in "${words[@]:2}"; do
    [[ $word == -* ]] || continue
    grep -qx -- "${word%%=*}" <<<"$options" || pk_fail "example '${words[*]}': $command has no option $word"
  done
done <<<"$examples"

# solvane-gui(1), and its help without a display.
if [ -x "$app/solvane-gui" ]; then
  page=$(render "$build/packaging/solvane-gui.1")
  has_sections "$page" NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" FILES "SEE ALSO"
  gui_help=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$app/solvane-gui" --help) ||
    pk_fail "solvane-gui --help fails without a display"
  grep -q '^Usage: solvane-gui' <<<"$gui_help" || pk_fail "solvane-gui --help prints no usage"
  for option in $(pk_help_options <<<"$gui_help"); do
    grep -qE -- "(^|[ ,])$option( |,|$)" <<<"$page" || pk_fail "solvane-gui(1) does not describe $option"
  done
fi

pk_done
