"""The command line beside `lumbra CONFIG`: `-t`/`--test CONFIG` checks a
configuration as start-up would (exit 0 with "configuration OK", or start-up's
text and status with the file or key in front), `--version`, `--help`."""

import os
import re
import signal
import subprocess
import tempfile
import time

import pytest

from archive_builders import pak_bytes
from harness import LUMBRA_BIN, free_port, write_tree


def run(args, cwd=None):
    p = subprocess.run([LUMBRA_BIN] + args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=30, cwd=cwd)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


@pytest.fixture
def tree():
    with tempfile.TemporaryDirectory(prefix="lumbra-it-") as d:
        write_tree(d, {"pak/pak0.pak": pak_bytes([("a.txt", b"A"), ("b.txt", b"B")]),
                       "pak/pak1.pak": b"not a pak at all"})
        yield d


def write_config(d, text):
    with open(os.path.join(d, "lumbra.yaml"), "w") as f:
        f.write(text % {"port": free_port(), "root": d})
    return "lumbra.yaml"


GOOD = "Listen: \"127.0.0.1:%(port)d\"\nSearchPaths:\n  - Match: \"^/\"\n    Search: [pak]\n"


@pytest.mark.parametrize("flag", ["-t", "--test"])
def test_check_passes_with_the_listing(tree, flag):
    name = write_config(tree, GOOD)
    status, out, err = run([flag, name], cwd=tree)
    assert status == 0
    assert out == ""
    # The listing is printed whatever LogLevel says; a broken archive is
    # logged and left out, as at start-up.
    assert err == ('ERROR: scan "pak1.pak": pak: bad ident\n'
                   'Search path for "^/":\n'
                   'pak/pak0.pak (2 files)\n'
                   '--------------------\n'
                   'configuration OK\n')


# (configuration, where the fault is: "file", a key, or "" when the text
# names the place already; exit status)
FAULTS = [
    ("Listen: \"127.0.0.1:%(port)d\"\nSearchPaths: [\n", "file", 1),
    ("Listen: [1]\nSearchPaths:\n  - Match: \"^/\"\n    Search: [pak]\n", "file", 1),
    ("Listen: \"127.0.0.1:%(port)d\"\nPakBlackList: [x, y, 'a(']\n"
     "SearchPaths:\n  - Match: \"^/\"\n    Search: [pak]\n", "PakBlackList[2]", 2),
    ("Listen: \"127.0.0.1:%(port)d\"\nDirWhiteList: ['[']\n"
     "SearchPaths:\n  - Match: \"^/\"\n    Search: [pak]\n", "DirWhiteList[0]", 2),
    ("Listen: \"127.0.0.1:%(port)d\"\nRefererCheck: '*'\n"
     "SearchPaths:\n  - Match: \"^/\"\n    Search: [pak]\n", "RefererCheck", 2),
    ("Listen: \"127.0.0.1:%(port)d\"\nSearchPaths:\n  - Match: \"(\"\n    Search: [pak]\n",
     "SearchPaths[0].Match", 2),
    ("Listen: \"127.0.0.1:%(port)d\"\n", "file", 1),
    ("Listen: \"\"\nSearchPaths:\n  - Match: \"^/\"\n    Search: [pak]\n", "file", 1),
    ("Listen: \"127.0.0.1:%(port)d\"\nSearchPaths:\n  - Match: \"^/\"\n    Search: [pak, gone]\n",
     "SearchPaths[0].Search[1]", 1),
    # Listen addresses are read as the listeners will read them.
    ("Listen: \"127.0.0.1:99999\"\nSearchPaths:\n  - Match: \"^/\"\n    Search: [pak]\n",
     "Listen", 1),
    ("Listen: \"127.0.0.1:%(port)d\"\nAdminListen: \"127.0.0.1\"\n"
     "SearchPaths:\n  - Match: \"^/\"\n    Search: [pak]\n", "AdminListen", 1),
    ("Listen: \"127.0.0.1:%(port)d\"\nWorkers: 2000\n"
     "SearchPaths:\n  - Match: \"^/\"\n    Search: [pak]\n", "file", 1),
    ("Listen: \"\"\nListenTLS: \"127.0.0.1:%(port)d\"\nCertFile: nocert.pem\nKeyFile: nokey.pem\n"
     "SearchPaths:\n  - Match: \"^/\"\n    Search: [pak]\n", "", 1),
]


@pytest.mark.parametrize("text,where,want_status", FAULTS)
def test_check_fails_as_start_up_would(tree, text, where, want_status):
    name = write_config(tree, text)
    server_status, _, server_err = run([name], cwd=tree)
    status, out, err = run(["-t", name], cwd=tree)
    assert status == server_status == want_status
    assert out == ""
    # Start-up's own text (all of its lines), with the file or the key in
    # front of it.
    message = "".join(l for l in server_err.splitlines(True) if not l.startswith("ERROR: scan"))
    prefix = {"file": name + ": ", "": ""}.get(where, where + ": ")
    assert message and err.endswith(prefix + message), (err, message)
    assert "configuration OK" not in err


def test_check_finds_a_bad_match_before_scanning(tree):
    # Start-up scans the first search path's directories before it compiles
    # its pattern; the check compiles every pattern first.
    name = write_config(tree, "Listen: \"127.0.0.1:%(port)d\"\nSearchPaths:\n"
                              "  - Match: \"^/\"\n    Search: [gone]\n"
                              "  - Match: \"^/(\"\n    Search: [pak]\n")
    status, _, err = run(["-t", name], cwd=tree)
    assert status == 2
    assert err.startswith("SearchPaths[1].Match: regexp: Compile(`^/(`)"), err
    assert "gone" not in err and "Search path" not in err


def test_check_warns_about_unknown_keys_and_start_up_stays_silent(tree):
    name = write_config(tree, "Listen: \"127.0.0.1:%(port)d\"\nValidator: true\n"
                              "SearchPaths:\n  - Match: \"^/\"\n    Serch: [x]\n"
                              "    Search: [pak]\n")
    status, _, err = run(["-t", name], cwd=tree)
    assert status == 0
    lines = err.splitlines()
    assert lines[:2] == ['WARNING: unknown key "Validator" (did you mean "Validators"?)',
                         'WARNING: unknown key "Serch" in SearchPaths[0] '
                         '(did you mean "Search"?)'], lines
    assert lines[-1] == "configuration OK"
    p = subprocess.Popen([LUMBRA_BIN, name], cwd=tree, stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        time.sleep(0.5)
    finally:
        p.send_signal(signal.SIGTERM)
        _, served_err = p.communicate(timeout=20)
    assert "unknown key" not in served_err.decode()


def test_keys_lists_every_key_with_its_reload_effect():
    status, out, err = run(["--keys"])
    assert (status, err) == (0, "")
    table = dict(l.split(" ") for l in out.splitlines())
    assert table["SearchPaths"] == "reload" and table["IdleTimeout"] == "reload"
    assert table["Listen"] == "restart" and table["Workers"] == "restart"
    assert set(table.values()) == {"reload", "restart"}


def test_check_of_a_missing_file(tree):
    status, _, err = run(["-t", "absent.yaml"], cwd=tree)
    assert (status, err) == (1, "open absent.yaml: no such file or directory\n")


@pytest.mark.parametrize("args", [["-t"], ["--test"], ["-t", "a", "b"], ["--version", "x"],
                                  ["--help", "x"]])
def test_incomplete_forms_print_the_usage_line(args):
    status, out, err = run(args)
    assert status == 1
    assert err == "Usage: %s <config> (MAX FILES per PKZ: 999999)\n" % LUMBRA_BIN


@pytest.mark.parametrize("flag", ["--version", "-V"])
def test_version_names_the_program_and_its_libraries(flag):
    status, out, err = run([flag])
    assert (status, err) == (0, "")
    lines = out.splitlines()
    assert re.fullmatch(r"lumbra \d+\.\d+\.\d+( \(commit [0-9a-f]{7,40}\))?", lines[0]), lines
    assert re.fullmatch(r"OpenSSL \d+\.\d+\.\d+.*", lines[1]), lines
    assert re.fullmatch(r"nghttp2 \d+\.\d+\.\d+", lines[2]), lines
    assert re.fullmatch(r"RE2 \S+ \(build\)", lines[3]), lines
    assert re.fullmatch(r"yaml-cpp \d+\.\d+\.\d+ \(build\)", lines[4]), lines
    assert re.fullmatch(r"zlib \d+\.\d+(\.\d+)*", lines[5]), lines
    assert len(lines) == 6


@pytest.mark.parametrize("flag", ["--help", "-h"])
def test_help_prints_a_short_usage(flag):
    status, out, err = run([flag])
    assert (status, err) == (0, "")
    assert out.startswith("Usage: %s CONFIG\n" % LUMBRA_BIN)
    for words in ("-t, --test CONFIG", "--version", "HUP reloads", "USR1 and USR2 are ignored"):
        assert words in out
