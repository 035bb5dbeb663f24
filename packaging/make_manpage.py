#!/usr/bin/env python3
"""Writes a manual page from a program's own --help.

Usage: make_manpage.py PROGRAM NAME VERSION INCLUDE OUT

Runs PROGRAM --help (as NAME), and PROGRAM COMMAND --help for every command
the help lists, and turns the help into roff: NAME and SYNOPSIS from its
first lines, OPTIONS, one COMMANDS subsection per command, EXIT STATUS from
the paragraph of the help that begins with "Exit status:", DESCRIPTION from
the rest of the help's footer. INCLUDE adds hand-written sections in the
form "[SECTION]" followed by roff lines: [DESCRIPTION] follows what the
help gives, [EXIT STATUS] stands in when the help has no such paragraph, the
others go after EXIT STATUS in their order. OUT gets the page
and OUT.gz a copy compressed as Debian wants it.

The help is laid out the way CLI11 prints it: a description, "Usage: ...",
then "Positionals:", "Options:" and "Subcommands:" blocks of entries
("  LEFT    description", the description on the next lines when LEFT is
long), then a footer.
"""
import datetime
import gzip
import os
import re
import subprocess
import sys

BLOCKS = ("Positionals:", "Options:", "Subcommands:")
EXIT_HEAD = "Exit status:"


def run_help(program, name, args):
    result = subprocess.run([name] + args + ["--help"], executable=program, check=True, capture_output=True,
                            text=True, env=dict(os.environ, COLUMNS="100"))
    return result.stdout


def parse_help(text):
    """{description, usage, blocks: {heading: [(left, description)]}, footer: [paragraph]}."""
    lines = text.rstrip("\n").split("\n")
    help_ = {"description": [], "usage": "", "blocks": {}, "footer": []}
    i = 0
    while i < len(lines) and not lines[i].startswith("Usage:"):
        if lines[i].strip():
            help_["description"].append(lines[i].strip())
        i += 1
    if i == len(lines):
        raise SystemExit("the help has no Usage: line")
    help_["usage"] = lines[i][len("Usage:"):].strip()
    i += 1
    footer = []
    block = None
    for line in lines[i:]:
        if line in BLOCKS:
            block = help_["blocks"].setdefault(line[:-1], [])
            continue
        if block is not None and line.startswith("  "):
            if line.startswith(" " * 10) and block:
                left, description = block[-1]
                block[-1] = (left, (description + " " + line.strip()).strip())
            else:
                parts = re.split(r"\s{2,}", line.strip(), maxsplit=1)
                block.append((parts[0], parts[1] if len(parts) > 1 else ""))
            continue
        if not line.strip():
            block = None
            if footer and footer[-1]:
                footer.append("")
            continue
        block = None
        footer.append(line.strip())
    help_["footer"] = paragraphs(footer)
    return help_


def paragraphs(lines):
    """Blank-line separated paragraphs; a line that begins "Exit status:" starts its own."""
    result, current = [], []
    for line in lines + [""]:
        if not line or line.startswith(EXIT_HEAD):
            if current:
                result.append(" ".join(current))
            current = [line] if line else []
        else:
            current.append(line)
    return result


def escape(text):
    """Roff text: backslashes, minus signs of options, `code` in bold."""
    text = text.replace("\\", "\\e")
    text = re.sub(r"(^|[\s(\[,=|/])(-+)(?=[A-Za-z])", lambda m: m.group(1) + m.group(2).replace("-", "\\-"), text)
    text = re.sub(r"`([^`]+)`", r"\\fB\1\\fR", text)
    if text.startswith((".", "'")):
        text = "\\&" + text
    return text


def entry(left):
    """'--id UINT:POSITIVE Excludes: --path' -> bold names, italic value, the rest plain."""
    words = left.split(" ")
    names = ", ".join("\\fB" + escape(n) + "\\fR" for n in words[0].split(","))
    rest = words[1:]
    out = names
    if rest and rest[0] not in ("REQUIRED", "Excludes:", "Needs:") and not rest[0].startswith("["):
        out += " \\fI" + escape(rest[0]) + "\\fR"
        rest = rest[1:]
    if rest:
        out += " " + escape(" ".join(rest))
    return out


def entries(items):
    lines = []
    for left, description in items:
        lines += [".TP", entry(left), escape(description)]
    return lines


def exit_status(paragraph):
    """'Exit status: 0 done; 1 failed ... Remarks.' -> one tagged paragraph per
    code, then the sentences after the list of codes as a paragraph."""
    body = paragraph[len(EXIT_HEAD):].strip()
    parts = re.split(r"\.\s+(?=[A-Z])", body, maxsplit=1)
    codes, remarks = parts[0], (parts[1] if len(parts) > 1 else "")
    items = re.split(r"[;,.]\s+(?=\d+[\s:])", codes)
    if len(items) < 2 or not all(re.match(r"\d+[\s:]", item) for item in items):
        return [escape(body)]
    lines = []
    for item in items:
        code, text = re.match(r"(\d+):?\s+(.*)", item).groups()
        text = text.rstrip(".")
        lines += [".TP", "\\fB" + code + "\\fR", escape(text[:1].upper() + text[1:]) + "."]
    if remarks:
        lines += [".PP", escape(remarks)]
    return lines


def read_include(path):
    sections, current = [], None
    with open(path, encoding="utf-8") as f:
        for line in f.read().split("\n"):
            heading = re.fullmatch(r"\[([A-Z ]+)\]", line.strip())
            if heading:
                current = (heading.group(1), [])
                sections.append(current)
            elif current is not None:
                current[1].append(line)
            elif line.strip() and not line.startswith(".\\\""):
                raise SystemExit(f"{path}: text before the first [SECTION]")
    return [(name, "\n".join(body).strip("\n")) for name, body in sections]


def section(name):
    return ".SH " + (f'"{name}"' if " " in name else name)


def page_date():
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    when = datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc) if epoch else datetime.date.today()
    return when.strftime("%Y-%m-%d")


def main():
    if len(sys.argv) != 6:
        raise SystemExit(__doc__)
    program, name, version, include_path, out_path = sys.argv[1:]
    top = parse_help(run_help(program, name, []))
    commands = [(left.split(" ")[0], description) for left, description in top["blocks"].get("Subcommands", [])]
    helps = {command: parse_help(run_help(program, name, [command])) for command, _ in commands}
    include = read_include(include_path)

    summary = " ".join(top["description"])
    if summary.startswith(name + ":"):
        summary = summary[len(name) + 1:].strip()
    exit_paragraphs = [p for p in top["footer"] if p.startswith(EXIT_HEAD)]
    top_footer = [p for p in top["footer"] if not p.startswith(EXIT_HEAD)]

    out = [f'.\\" Made by packaging/make_manpage.py from "{name} --help"; do not edit.',
           f'.TH {name.upper()} 1 "{page_date()}" "{escape(name)} {version}" "User Commands"',
           ".SH NAME", f"{escape(name)} \\- {escape(summary)}", ".SH SYNOPSIS"]
    synopses = [top["usage"]] if not commands else [helps[c]["usage"] for c, _ in commands]
    for i, usage in enumerate(synopses):
        words = usage.split(" ")
        program_words = 2 if commands else 1
        if i:
            out.append(".br")
        out += [".B " + escape(" ".join(words[:program_words])), escape(" ".join(words[program_words:]))]
    described = [body for title, body in include if title == "DESCRIPTION"]
    if top_footer or described:
        out.append(section("DESCRIPTION"))
        for paragraph in top_footer:
            out += [escape(paragraph), ".PP"]
        out += described if described else [".PP"]
        if out[-1] == ".PP":
            out.pop()
    if top["blocks"].get("Options"):
        out += [section("OPTIONS")] + entries(top["blocks"]["Options"])
    if commands:
        out.append(section("COMMANDS"))
        for command, description in commands:
            help_ = helps[command]
            out += [f'.SS "{escape(help_["usage"])}"', escape(" ".join(help_["description"]) or description)]
            # Every command takes --help; the page says it once, under OPTIONS.
            options = [o for o in help_["blocks"].get("Options", []) if o[0] != "-h,--help"]
            out += entries(help_["blocks"].get("Positionals", []) + options)
            footer = help_["footer"]
            for paragraph in footer:
                if paragraph in exit_paragraphs:  # the program's own, given once below
                    continue
                out += [".PP", escape(paragraph)]
    included_exit = [body for title, body in include if title == "EXIT STATUS"]
    if exit_paragraphs:
        out.append(section("EXIT STATUS"))
        for paragraph in exit_paragraphs:
            out += exit_status(paragraph)
    elif included_exit:
        out += [section("EXIT STATUS")] + included_exit
    for title, body in include:
        if title not in ("DESCRIPTION", "EXIT STATUS"):
            out += [section(title), body]

    text = "\n".join(out) + "\n"
    with open(out_path, "w", encoding="utf-8") as f:
        f.write(text)
    with open(out_path + ".gz", "wb") as raw, gzip.GzipFile(filename="", mode="wb", compresslevel=9, fileobj=raw,
                                                              mtime=0) as f:
        f.write(text.encode("utf-8"))


if __name__ == "__main__":
    main()
