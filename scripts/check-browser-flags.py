#!/usr/bin/env python3
"""Keeps Chromium off the network in tests: tests/integration/browser.py is
the only place under tests/, bench/, fuzz/ and scripts/ that may start it
(from Python, shell or JavaScript), and its command line must carry every
flag that stops the browser's background traffic, the sandbox switched off
only for root. Before the tree, the detector is tried on known ways of
starting a browser, so a check that has gone blind fails too."""
import importlib.util
import os
import re
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
TREES = ("tests", "bench", "fuzz", "scripts")
HELPER = os.path.join("tests", "integration", "browser.py")
# Files that name the browser without starting it: the package list and
# this check.
EXEMPT = {os.path.join("scripts", "install-deps.sh"), os.path.join("scripts", "check-browser-flags.py")}
SOURCES = (".py", ".sh", ".bash", ".js", ".mjs", ".cjs", ".ts")

REQUIRED = [
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--disable-default-apps",
    "--disable-domain-reliability",
    "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
    "--headless",
]

NAME = r"(?:chromium(?:-browser)?|google-chrome(?:-stable)?|chrome|headless_shell)"
STARTS = [
    # The executable as a string or a path: "chromium", '/usr/bin/chromium'.
    re.compile(r"""["'`](?:[\w./-]*/)?%s(?:\.exe)?["'`]""" % NAME, re.I),
    # A shell command word: `chromium --headless`, `exec chromium`, `$(which chrome)`.
    re.compile(r"""(?:^|[;&|(`]|\bexec|\btimeout\s+\S+|\bwhich|\bcommand\s+-v|\benv)\s*"""
               r"""(?:[\w./-]*/)?%s\b(?![\w.-])""" % NAME, re.I),
    # Browser drivers, and switches only a browser's own command line needs
    # (the helper passes them; its callers add only what the run is for).
    re.compile(r"\b(?:puppeteer|playwright|selenium|chrome-remote-interface|webdriver)\b", re.I),
    re.compile(r"--(?:headless|remote-debugging-port|user-data-dir)\b"),
    re.compile(r"\bexecutablePath\b"),
]
COMMENT = re.compile(r"^\s*(?:#|//|\*|/\*)")

# Each of these starts a browser; the detector must flag every one.
KNOWN = [
    'subprocess.run(["chromium", url])',
    "p = Popen(['/usr/bin/chromium-browser', '--dump-dom', u])",
    "CHROME = shutil.which('google-chrome')",
    "chromium --headless --dump-dom http://127.0.0.1:8080/",
    "timeout 60 chromium http://127.0.0.1/",
    'out=$(exec /usr/bin/chromium "$url")',
    "const browser = await puppeteer.launch();",
    "const { chromium } = require('playwright');",
    "spawn(`chromium`, [url])",
    'args = ["--headless=new", url]',
]
# And none of these.
HARMLESS = [
    "import browser",
    'return browser.run(["--virtual-time-budget=10000", "--dump-dom", url])',
    "# Chromium comes from scripts/install-deps.sh",
    'reason="chromium is not installed"',
]


def starts_browser(line):
    if COMMENT.match(line):
        return False
    return any(p.search(line) for p in STARTS)


def self_test():
    bad = ["not caught: " + s for s in KNOWN if not starts_browser(s)]
    bad += ["wrongly caught: " + s for s in HARMLESS if starts_browser(s)]
    return bad


def scan_tree():
    bad = []
    for tree in TREES:
        for dirpath, dirs, files in os.walk(os.path.join(ROOT, tree)):
            dirs[:] = [d for d in dirs if d not in ("__pycache__", "node_modules", "corpus", "regression")]
            for f in sorted(files):
                path = os.path.join(dirpath, f)
                rel = os.path.relpath(path, ROOT)
                if rel in EXEMPT or rel == HELPER:
                    continue
                if not f.endswith(SOURCES):
                    try:
                        with open(path, "rb") as fh:
                            if not fh.read(2) == b"#!":
                                continue
                    except OSError:
                        continue
                with open(path, encoding="utf-8", errors="replace") as fh:
                    for n, line in enumerate(fh, 1):
                        if starts_browser(line):
                            bad.append("%s:%d: starts a browser other than through %s: %s"
                                       % (rel, n, HELPER, line.strip()))
    return bad


def check_helper():
    spec = importlib.util.spec_from_file_location("browser_helper", os.path.join(ROOT, HELPER))
    helper = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(helper)
    bad = []
    real = os.geteuid
    try:
        for euid in (0, 1000):
            os.geteuid = lambda euid=euid: euid
            argv = helper.command("/tmp/profile", ["--dump-dom", "http://127.0.0.1:1/"])
            who = "as root" if euid == 0 else "as a user"
            for flag in REQUIRED:
                if flag not in argv:
                    bad.append("%s: the command %s lacks %s" % (HELPER, who, flag))
            if ("--no-sandbox" in argv) != (euid == 0):
                bad.append("%s: --no-sandbox must be passed %s" % (HELPER, "only as root"))
            if "--user-data-dir=/tmp/profile" not in argv:
                bad.append("%s: the command %s does not set --user-data-dir" % (HELPER, who))
    finally:
        os.geteuid = real
    return bad


def main():
    bad = self_test() + scan_tree() + check_helper()
    for b in bad:
        print(b)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
