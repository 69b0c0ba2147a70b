#!/usr/bin/env python3
"""Writes a manual page (troff, man macros) from a program's --help texts, so
that the page says what the program says and never drifts from it.

  help_to_man.py --program P --section 1 --summary TEXT --version V
                 --out FILE [--extra FILE] -- HELP_ARGS [-- HELP_ARGS ...]

Each HELP_ARGS is a command line whose standard output is one help text
(e.g. "sqlkeep backup --help"). A help text is read as blocks between blank
lines:
  - "usage: ..." and the indented lines under it: the synopsis;
  - "Title:" followed by item lines ("  NAME  text", continued by deeper
    indented lines): a subsection of items;
  - item lines without a title: the program's options;
  - a paragraph starting "Exit status:": the EXIT STATUS section;
  - any other paragraph: description, under the command it came from.
A block seen in an earlier help text is not repeated. --extra appends troff
written by hand (ENVIRONMENT, FILES, SEE ALSO).
"""
import argparse
import re
import subprocess
import sys

ITEM = re.compile(r"^  (\S.*?)(?:\s{2,}(\S.*))?$")


def esc(text):
    """Text as troff reads it: backslashes and minus signs escaped, a
    leading dot or quote kept from being read as a request."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    if text[:1] in (".", "'"):
        text = "\\&" + text
    return text


def blocks(text):
    out, cur = [], []
    for line in text.splitlines():
        if line.strip():
            cur.append(line.rstrip())
        elif cur:
            out.append(cur)
            cur = []
    if cur:
        out.append(cur)
    return out


def items(lines):
    """(tag, text) pairs of item lines; a line indented deeper continues the
    item before it (a long tag's text may start there)."""
    out = []
    for line in lines:
        m = ITEM.match(line)
        if m and not line.startswith("   "):
            out.append([m.group(1), m.group(2) or ""])
        elif out:
            out[-1][1] = (out[-1][1] + " " + line.strip()).strip()
        else:
            out.append([line.strip(), ""])
    return out


def is_items(lines):
    return all(line.startswith("  ") for line in lines)


def parse(text):
    """The blocks of one help text as (kind, title, payload)."""
    parsed = []
    for b in blocks(text):
        if b[0].startswith("usage:"):
            usage = [b[0][len("usage:"):].strip()] + [l.strip() for l in b[1:] if l.startswith(" ")]
            rest = [l for l in b[1:] if not l.startswith(" ")]
            # An indented line that starts with "[" goes on with the line
            # before it; any other is a further form of the command.
            joined = []
            for u in usage:
                if joined and u.startswith("["):
                    joined[-1] += " " + u
                else:
                    joined.append(u)
            parsed.append(("usage", "", joined))
            if rest:
                parsed.append(("para", "", " ".join(l.strip() for l in rest)))
        elif b[0].endswith(":") and not b[0].startswith(" ") and len(b) > 1 and is_items(b[1:]):
            parsed.append(("items", b[0][:-1], items(b[1:])))
        elif is_items(b) and ITEM.match(b[0]) and b[0].lstrip().startswith("-"):
            parsed.append(("items", "Options", items(b)))
        elif b[0].startswith("Exit status:"):
            parsed.append(("exit", "", " ".join(l.strip() for l in b)[len("Exit status:"):].strip()))
        else:
            parsed.append(("para", "", " ".join(l.strip() for l in b)))
    return parsed


def synopsis_line(u):
    """A usage line with the program name in bold."""
    name, _, rest = u.partition(" ")
    return ".B %s\n%s" % (esc(name), esc(rest)) if rest else ".B %s" % esc(name)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--section", default="1")
    ap.add_argument("--summary", required=True)
    ap.add_argument("--version", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--extra")
    ap.add_argument("helps", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    commands = []
    cur = []
    for word in a.helps:
        if word == "--":
            if cur:
                commands.append(cur)
            cur = []
        else:
            cur.append(word)
    if cur:
        commands.append(cur)
    if not commands:
        sys.exit("help_to_man.py: no help command given")

    synopsis, description, sections, exit_text = [], [], {}, ""
    order = []
    seen = set()
    for cmd in commands:
        text = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
        # The command's own words after the program: "backup" for "sqlkeep backup --help".
        words = [w for w in cmd[1:] if not w.startswith("-")]
        heading = " ".join([a.program] + words) if words else ""
        for kind, title, payload in parse(text):
            key = (kind, title, repr(payload))
            if key in seen:
                continue
            seen.add(key)
            if kind == "usage":
                synopsis.extend(payload)
            elif kind == "items":
                if title not in sections:
                    sections[title] = []
                    order.append(title)
                known = {t for t, _ in sections[title]}
                sections[title].extend(i for i in payload if i[0] not in known)
            elif kind == "exit":
                exit_text = exit_text or payload
            else:
                description.append((heading, payload))

    out = []
    title = a.program.upper()
    out.append('.TH %s %s "" "%s" "User Commands"' % (esc(title), a.section, esc(a.version)))
    out.append(".nh")  # options and paths are never hyphenated across lines
    out.append(".SH NAME")
    out.append("%s \\- %s" % (esc(a.program), esc(a.summary)))
    out.append(".SH SYNOPSIS")
    for i, u in enumerate(synopsis):
        if i:
            out.append(".br")
        out.append(synopsis_line(u))
    out.append(".SH DESCRIPTION")
    last_heading = ""
    for heading, para in description:
        if heading and heading != last_heading:
            out.append(".SS %s" % esc(heading))
            last_heading = heading
        out.append(".PP")
        out.append(esc(para))
    for title_ in order:
        out.append(".SH %s" % esc(title_.upper()))
        for tag, text in sections[title_]:
            out.append(".TP")
            out.append(".B %s" % esc(tag))
            out.append(esc(text))
    if exit_text:
        out.append(".SH EXIT STATUS")
        out.append(esc(exit_text))
    if a.extra:
        with open(a.extra) as f:
            out.append(f.read().rstrip("\n"))
    with open(a.out, "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
