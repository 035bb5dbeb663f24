#!/usr/bin/env bash
# The bash completion of solvane offers every command, every option of each
# command as --help lists it, the values of --mode and --on-read-error, block
# devices and image files for SOURCE, folders for --to.
#   completion_test.sh BUILD_DIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

build=${1:?usage: completion_test.sh BUILD_DIR}
solvane=$build/src/app/solvane
script=$build/packaging/completion/solvane
[ -f /usr/share/bash-completion/bash_completion ] || pk_skip "bash-completion is not installed (scripts/setup)"
[ -x "$solvane" ] && [ -f "$script" ] || pk_skip "build the project first ($script missing)"

source /usr/share/bash-completion/bash_completion
source "$script"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
mkdir out
: >disk.img

# Every command, and every option of each command, from the help text.
help=$("$solvane" --help)
mapfile -t commands < <(pk_help_block "Subcommands:" <<<"$help")
((${#commands[@]} >= 8)) || pk_fail "the help lists only ${#commands[@]} commands"
offered=$(pk_complete "solvane ")
for command in "${commands[@]}"; do
  grep -qx -- "$command" <<<"$offered" || pk_fail "'solvane <Tab>' does not offer $command"
done
offered=$(pk_complete "solvane -")
for option in $(pk_help_options <<<"$help"); do
  grep -qx -- "$option" <<<"$offered" || pk_fail "'solvane -<Tab>' does not offer $option"
done
for command in "${commands[@]}"; do
  offered=$(pk_complete "solvane $command -")
  options=$("$solvane" "$command" --help | pk_help_options)
  [ -n "$options" ] || pk_fail "no options parsed from 'solvane $command --help'"
  for option in $options; do
    grep -qx -- "$option" <<<"$offered" || pk_fail "'solvane $command -<Tab>' does not offer $option"
  done
  # Nothing is offered that the command does not take.
  for word in $offered; do
    grep -qx -- "$word" <<<"$options" || pk_fail "'solvane $command -<Tab>' offers $word, which --help does not list"
  done
done

# The values of options that take one of a set, as the help shows the set.
modes=$("$solvane" scan --help | grep -o -- '--mode TEXT:{[^}]*}' | sed 's/.*{//; s/}//' | tr ',' '\n' | sort)
[ -n "$modes" ] || pk_fail "no --mode values in 'solvane scan --help'"
[ "$(pk_complete "solvane scan disk.img --mode ")" = "$modes" ] || pk_fail "--mode <Tab> does not offer: $modes"
[ "$(pk_complete "solvane scan --mode=de")" = "$(grep '^de' <<<"$modes")" ] || pk_fail "--mode=de<Tab>"
actions=$("$solvane" recover --help | grep -o -- '--on-read-error [a-z|]*' | cut -d' ' -f2 | tr '|' '\n' | sort)
[ "$(pk_complete "solvane recover disk.img --on-read-error ")" = "$actions" ] ||
  pk_fail "--on-read-error <Tab> does not offer: $actions"

# SOURCE: block devices and files; below /dev only block devices and folders.
offered=$(pk_complete "solvane list ")
grep -qx disk.img <<<"$offered" || pk_fail "'solvane list <Tab>' does not offer the image file"
for device in $(lsblk -lnpo NAME 2>/dev/null); do
  grep -qx -- "$device" <<<"$offered" || pk_fail "'solvane list <Tab>' does not offer $device"
done
for word in $(pk_complete "solvane partitions /dev/"); do
  [[ -b $word || -d $word ]] || pk_fail "'solvane partitions /dev/<Tab>' offers $word, neither a block device nor a folder"
done
if [ -b /dev/loop0 ]; then
  grep -qx /dev/loop0 <<<"$(pk_complete "solvane scan /dev/loo")" || pk_fail "'/dev/loo<Tab>' does not offer /dev/loop0"
fi
# The second word after `list` is no positional; after `image` it is OUT, a file.
[ -z "$(pk_complete "solvane list --volume 2 disk.img ")" ] || pk_fail "'solvane list SOURCE <Tab>' offers a second SOURCE"
offered=$(pk_complete "solvane image --volume 2 disk.img ")
grep -qx disk.img <<<"$offered" || pk_fail "'solvane image SOURCE <Tab>' does not offer files for OUT"
# Folders for --to, files for --map, nothing for numbers.
[ "$(pk_complete "solvane recover disk.img --to ")" = "out" ] || pk_fail "--to <Tab> does not offer only the folder"
grep -qx disk.img <<<"$(pk_complete "solvane scan disk.img --map ")" || pk_fail "--map <Tab> does not offer files"
[ -z "$(pk_complete "solvane list disk.img --volume ")" ] || pk_fail "--volume <Tab> offers something"

pk_done
