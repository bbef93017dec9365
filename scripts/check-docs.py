#!/usr/bin/env python3
"""Keeps the documentation well formed: every code fence in docs/*.md and
README.md is closed (a fence line with a language after the backticks
only ever opens a block, so one met inside a block means the block before
it was left open), and the man page made by docs/md2man.py holds no raw
Markdown: no heading of two or more "#", no fence, no table rule. When
groff is installed the page is also rendered and the rendered text checked
the same way."""
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
FENCE = re.compile(r"^\s*(`{3,}|~{3,})\s*(\S*)")
RAW = [
    ("a Markdown heading", re.compile(r"^\s*#{2,}\s")),
    ("a code fence", re.compile(r"^\s*(```|~~~)")),
    ("a table rule", re.compile(r"^\s*\|?\s*:?-{3,}:?\s*\|")),
]


def fence_errors(path):
    bad = []
    rel = os.path.relpath(path, ROOT)
    opened = None  # (line number, marker) of the open block
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            m = FENCE.match(line)
            if not m:
                continue
            marker, info = m.groups()
            if opened is None:
                opened = (n, marker)
            elif info:
                bad.append("%s:%d: the code fence opened on line %d is not closed before "
                           "this one opens another" % (rel, n, opened[0]))
                opened = (n, marker)
            elif marker[0] == opened[1][0] and len(marker) >= len(opened[1]):
                opened = None
    if opened:
        bad.append("%s:%d: the code fence opened here is never closed" % (rel, opened[0]))
    return bad


def raw_markdown(text, what):
    bad = []
    for n, line in enumerate(text.splitlines(), 1):
        # Lines of a code block start with \& in the page, and their
        # hyphens are \-.
        shown = (line[2:] if line.startswith("\\&") else line).replace("\\-", "-")
        for name, pattern in RAW:
            if pattern.match(shown):
                bad.append("%s:%d: raw Markdown (%s): %s" % (what, n, name, line.strip()))
    return bad


def main():
    docs = sorted(glob.glob(os.path.join(ROOT, "docs", "*.md"))) + [os.path.join(ROOT, "README.md")]
    bad = []
    for path in docs:
        bad += fence_errors(path)
    with tempfile.TemporaryDirectory(prefix="lumbra-man-") as tmp:
        page = os.path.join(tmp, "lumbra.8")
        subprocess.run([sys.executable, os.path.join(ROOT, "docs", "md2man.py"),
                        os.path.join(ROOT, "docs", "lumbra.8.md"), page], check=True)
        with open(page, encoding="utf-8") as f:
            bad += raw_markdown(f.read(), "lumbra.8")
        groff = shutil.which("groff")
        if groff:
            r = subprocess.run([groff, "-man", "-Tutf8", "-P", "-cbou", page],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=dict(os.environ, LC_ALL="C.UTF-8"), timeout=60)
            if r.returncode != 0:
                bad.append("groff could not render lumbra.8: " + r.stderr.decode(errors="replace"))
            bad += raw_markdown(r.stdout.decode("utf-8", "replace"), "lumbra.8 as rendered")
        else:
            print("groff is not installed: the rendered page is not checked")
    for b in bad:
        print(b)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
