#!/usr/bin/env python3
"""Turns the Markdown documentation into a man page, so docs/*.md stay the
one source of both.

Usage: md2man.py FRAME.md OUT

FRAME.md starts with a title line "% NAME(SECTION) | summary" and may pull
in other files with a line "<!-- include: file.md -->" (headings of an
included file keep their levels: "#" is a section, "##" a subsection,
"###" and deeper a bold run-in heading). Only the Markdown this folder
uses is understood: headings, paragraphs, "-" and "1." lists (one level of
nesting), fenced code, pipe tables, `code`, **bold**, *italic* and
[links](target).
"""

import os
import re
import sys

INCLUDE = re.compile(r"^<!--\s*include:\s*(\S+)\s*-->\s*$")
TITLE = re.compile(r"^%\s*(\S+)\((\d)\)\s*\|\s*(.+)$")
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*$")
BULLET = re.compile(r"^(\s*)[-*]\s+(.*)$")
NUMBER = re.compile(r"^(\s*)(\d+)\.\s+(.*)$")
FENCE = re.compile(r"^\s*```")
TABLE_RULE = re.compile(r"^\s*\|?\s*:?-{3,}:?\s*(\|\s*:?-{3,}:?\s*)*\|?\s*$")

# Characters the documentation may use beyond ASCII, as groff glyphs.
GLYPHS = {"\u2192": r"\(->", "\u2014": r"\(em", "\u2013": r"\(en", "\u2265": r"\(>=",
          "\u2264": r"\(<=", "\u2212": r"\-", "\u00d7": r"\(mu", "\u2026": "..."}


def expand(path, seen=()):
    """The lines of `path` with includes replaced by the included lines."""
    if path in seen:
        raise SystemExit("md2man: %s includes itself" % path)
    out = []
    with open(path, encoding="utf-8") as f:
        for line in f.read().splitlines():
            m = INCLUDE.match(line)
            if m:
                out.extend(expand(os.path.join(os.path.dirname(path), m.group(1)),
                                  seen + (path,)))
                out.append("")
            else:
                out.append(line)
    return out


def escape(text):
    text = text.replace("\\", r"\e")
    return "".join(GLYPHS.get(c, c) for c in text)


def literal(text):
    """Text shown as typed: hyphens stay ASCII hyphen-minus."""
    return escape(text).replace("-", r"\-")


def inline(text):
    """Markdown inline markup to roff font changes."""
    parts = re.split(r"(`[^`]*`)", text)
    out = []
    for part in parts:
        if len(part) >= 2 and part.startswith("`") and part.endswith("`"):
            out.append(r"\fB" + literal(part[1:-1]) + r"\fR")
            continue
        part = escape(part)
        part = re.sub(r"\[([^\]]+)\]\(([^)]+)\)", lambda m: link(m.group(1), m.group(2)), part)
        part = re.sub(r"\*\*([^*]+)\*\*", r"\\fB\1\\fR", part)
        part = re.sub(r"(?<![\w*])\*([^*\s][^*]*)\*(?![\w*])", r"\\fI\1\\fR", part)
        out.append(part)
    return "".join(out)


def link(label, target):
    if target.startswith(("http://", "https://")):
        return "%s <%s>" % (label, target)
    return label


def text_line(s):
    """One line of running text; a leading dot or quote would be a request."""
    s = s.strip()
    if s.startswith((".", "'")):
        s = r"\&" + s
    return s


def split_row(line):
    line = line.strip()
    if line.startswith("|"):
        line = line[1:]
    if line.endswith("|"):
        line = line[:-1]
    cells, cur, code = [], "", False
    for c in line:
        if c == "`":
            code = not code
        if c == "|" and not code:
            cells.append(cur.strip())
            cur = ""
        else:
            cur += c
    cells.append(cur.strip())
    return cells


class Writer:
    def __init__(self):
        self.out = []
        self.para = []
        self.depth = 0  # open .RS levels for nested list items

    def flush(self):
        if self.para:
            # Joined first: inline markup may run across line ends.
            self.out.append(text_line(inline(" ".join(p.strip() for p in self.para))))
            self.para = []

    def request(self, *lines):
        self.flush()
        self.out.extend(lines)

    def set_depth(self, depth):
        self.flush()
        while self.depth < depth:
            self.out.append(".RS 4")
            self.depth += 1
        while self.depth > depth:
            self.out.append(".RE")
            self.depth -= 1


def convert(lines):
    w = Writer()
    title = TITLE.match(lines[0]) if lines else None
    if not title:
        raise SystemExit('md2man: the first line must be "% NAME(SECTION) | summary"')
    name, section, summary = title.groups()
    w.out += ['.TH %s %s "" "%s" "%s"' % (name.upper(), section, name, summary),
              ".nh", ".ad l"]
    i = 1
    in_list = False
    section = ""
    while i < len(lines):
        line = lines[i]
        if FENCE.match(line):
            w.set_depth(0 if not in_list else w.depth)
            block = []
            i += 1
            while i < len(lines) and not FENCE.match(lines[i]):
                block.append(lines[i])
                i += 1
            i += 1
            indent = min((len(b) - len(b.lstrip()) for b in block if b.strip()), default=0)
            w.request(".PP" if not in_list else ".IP", ".RS 4", ".nf")
            for b in block:
                w.out.append(r"\&" + literal(b[indent:]))
            w.out += [".fi", ".RE"]
            continue
        if not line.strip():
            w.flush()
            i += 1
            continue
        m = HEADING.match(line)
        if m:
            w.set_depth(0)
            in_list = False
            level, text = len(m.group(1)), m.group(2)
            section = text if level == 1 else section
            if level == 1:
                w.request('.SH "%s"' % inline(text).upper().replace(r"\FB", r"\fB")
                          .replace(r"\FR", r"\fR").replace(r"\FI", r"\fI"))
            elif level == 2:
                w.request('.SS "%s"' % inline(text))
            else:
                w.request(".PP", r"\fB" + inline(text).replace(r"\fR", r"\fB") + r"\fR")
            i += 1
            continue
        if line.lstrip().startswith("|") and i + 1 < len(lines) and TABLE_RULE.match(lines[i + 1]):
            w.set_depth(0)
            in_list = False
            header = split_row(line)
            rows = []
            i += 2
            while i < len(lines) and lines[i].lstrip().startswith("|"):
                rows.append(split_row(lines[i]))
                i += 1
            n = len(header)
            # Man pages are narrow: each row becomes a tagged paragraph, the
            # first cell its tag and the other cells, named by their
            # column, its text.
            w.request(".PP")
            for r in rows:
                r = (r + [""] * n)[:n]
                w.request(".TP", text_line(inline(r[0])))
                if n == 2:
                    w.para.append(r[1])
                    w.flush()
                    continue
                for k in range(1, n):
                    if k > 1:
                        w.out.append(".br")
                    w.out.append(text_line(inline(header[k] + ": " + r[k])))
            continue
        mb, mn = BULLET.match(line), NUMBER.match(line)
        if mb or mn:
            lead = (mb or mn).group(1)
            nested = 1 if len(lead) >= 2 else 0
            w.set_depth(nested)
            if mb:
                w.request(r".IP \(bu 2")
                w.para.append(mb.group(2))
            else:
                w.request(".IP %s. 4" % mn.group(2))
                w.para.append(mn.group(3))
            in_list = True
            i += 1
            # Continuation lines of the item.
            while i < len(lines) and lines[i].strip() and not (
                    BULLET.match(lines[i]) or NUMBER.match(lines[i]) or FENCE.match(lines[i])
                    or HEADING.match(lines[i])):
                w.para.append(lines[i])
                i += 1
            continue
        if in_list and (line.startswith("  ") and line.strip()):
            # An indented paragraph inside a list item.
            w.request(".IP")
            while i < len(lines) and lines[i].strip():
                w.para.append(lines[i])
                i += 1
            continue
        if i + 1 < len(lines) and lines[i + 1].startswith(": "):
            # A definition: the term, then its text.
            w.set_depth(0)
            in_list = False
            w.request(".TP", text_line(inline(line)))
            w.para.append(lines[i + 1][2:])
            i += 2
            while i < len(lines) and lines[i].startswith("  ") and lines[i].strip():
                w.para.append(lines[i])
                i += 1
            continue
        if in_list:
            w.set_depth(0)
            in_list = False
        w.request(".PP")
        while i < len(lines) and lines[i].strip() and not (
                FENCE.match(lines[i]) or HEADING.match(lines[i])
                or BULLET.match(lines[i]) or NUMBER.match(lines[i])):
            w.para.append(lines[i])
            i += 1
        if section == "NAME":
            # "name - summary": the dash of the NAME line is a real minus.
            w.flush()
            w.out[-1] = w.out[-1].replace(" - ", r" \- ", 1)
    w.set_depth(0)
    w.flush()
    return "\n".join(w.out) + "\n"


def main(argv):
    if len(argv) != 3:
        raise SystemExit("usage: md2man.py FRAME.md OUT")
    text = convert(expand(argv[1]))
    with open(argv[2], "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main(sys.argv)
