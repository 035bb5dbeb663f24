#!/usr/bin/env python3
"""Writes the bash completion of solvane from the program's own command tree.

Usage: make_completion.py SOLVANE OUT

SOLVANE --complete prints the commands, their options and positionals (see
src/cli/completion.h); this script turns them into a completion function, so
a new command or option is completed as soon as the program has it.
"""
import shlex
import subprocess
import sys

# How the value of an option is completed, by option name or by the value
# text the help shows; options not named here take free text (numbers, globs).
VALUE_KINDS_BY_OPTION = {"--to": "dirs", "--map": "files"}
VALUE_KINDS_BY_TEXT = {"DIR": "dirs", "FILE": "files"}


def read_tree(program):
    out = subprocess.run([program, "--complete"], check=True, capture_output=True, text=True).stdout
    commands = {"": {"options": [], "positionals": []}}
    order = []
    for line in out.splitlines():
        fields = line.split("\t")
        kind = fields[0]
        if kind == "command":
            commands[fields[1]] = {"options": [], "positionals": []}
            order.append(fields[1])
        elif kind == "option":
            _, command, names, value, choices = (fields + [""] * 5)[:5]
            commands[command]["options"].append(
                {"names": names.split(","), "value": value, "choices": choices.split()})
        elif kind == "positional":
            commands[fields[1]]["positionals"].append(fields[2])
        else:
            raise SystemExit(f"unknown line from --complete: {line!r}")
    if not order:
        raise SystemExit("--complete listed no commands")
    return commands, order


def value_kind(option):
    if option["choices"]:
        return "choices"
    for name in option["names"]:
        if name in VALUE_KINDS_BY_OPTION:
            return VALUE_KINDS_BY_OPTION[name]
    return VALUE_KINDS_BY_TEXT.get(option["value"], "text")


def words(items):
    return shlex.quote(" ".join(items))


def command_case(name, command):
    """The case branch of one command: its option values, options, positionals."""
    lines = []
    valued = [o for o in command["options"] if o["value"]]
    label = name or '""'
    lines.append(f"    {label})")
    if valued:
        # One branch per way of completing, options in help order.
        branches = {}
        for option in valued:
            kind = value_kind(option)
            if kind == "choices":
                action = f'COMPREPLY=($(compgen -W {words(option["choices"])} -- "$cur"))'
            elif kind == "dirs":
                action = "_filedir -d"
            elif kind == "files":
                action = "_filedir"
            else:
                action = ""
            branches.setdefault(action, []).extend(option["names"])
        lines.append("        case $prev in")
        for action, names in branches.items():
            lines.append(f"            {'|'.join(names)})")
            if action:
                lines.append(f"                {action}")
            lines.append("                return")
            lines.append("                ;;")
        lines.append("        esac")
        lines.append(f"        value_options={words(n for o in valued for n in o['names'])}")
    lines.append("        $split && return")
    all_names = [n for o in command["options"] for n in o["names"]]
    lines.append(f"        options={words(all_names)}")
    positionals = command["positionals"]
    lines.append(f"        positionals={words(positionals)}")
    lines.append("        ;;")
    return lines


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    program, out_path = sys.argv[1], sys.argv[2]
    commands, order = read_tree(program)
    body = []
    for name in [""] + order:
        body += command_case(name, commands[name])
    script = f"""# bash completion for solvane                              -*- shell-script -*-
# Generated from `solvane --complete` when the program was built.

# A SOURCE: a block device or an image file. Below /dev only block devices
# (also /dev/disk/by-id/... links) and folders; elsewhere the disks and
# partitions lsblk knows whose path begins with $cur, and files.
_solvane_sources()
{{
    local path
    if [[ $cur == /dev/* ]]; then
        compopt -o filenames 2>/dev/null
        while IFS= read -r path; do
            [[ -b $path || -d $path ]] && COMPREPLY+=("$path")
        done < <(compgen -f -- "$cur")
        return
    fi
    COMPREPLY+=($(compgen -W "$(lsblk -lnpo NAME 2>/dev/null)" -- "$cur"))
    _filedir
}}

_solvane()
{{
    local cur prev words cword split
    _init_completion -s || return

    local commands={words(order)}
    local command="" i
    for ((i = 1; i < cword; i++)); do
        if [[ " $commands " == *" ${{words[i]}} "* ]]; then
            command=${{words[i]}}
            break
        fi
    done

    local options="" positionals="" value_options=""
    case $command in
{chr(10).join(body)}
    esac

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return
    fi
    if [[ -z $command ]]; then
        COMPREPLY=($(compgen -W "$commands" -- "$cur"))
        return
    fi

    # Which positional is being typed: the words after the command that are
    # neither options nor the values of options.
    local n=0 word
    for ((i = i + 1; i < cword; i++)); do
        word=${{words[i]}}
        if [[ $word == -* ]]; then
            [[ $word != *=* && " $value_options " == *" $word "* ]] && ((i++))
            continue
        fi
        ((n++))
    done
    local -a names=($positionals)
    case ${{names[n]-}} in
        SOURCE) _solvane_sources ;;
        "") ;;
        *) _filedir ;;
    esac
}} &&
    complete -F _solvane solvane

# ex: filetype=sh
"""
    with open(out_path, "w", encoding="utf-8") as f:
        f.write(script)


if __name__ == "__main__":
    main()
