"""What lumbra.exe does differently under Windows (run under Wine by
`make check-windows`; skipped against the Linux binary)."""

import socket
import subprocess

import pytest

import test_archives
from harness import LUMBRA_COMMAND, STOP_SIGNAL, WINDOWS, Server, curl, run_once

pytestmark = pytest.mark.skipif(not WINDOWS, reason="lumbra.exe only (LUMBRA_BIN=...exe)")


def windows_path(path):
    """A Linux path as the program sees it under Wine: Wine's current drive
    (Z:, the Linux root) is implied and the separators are backslashes."""
    return path.replace("/", "\\")


def test_listing_and_archive_paths_use_backslashes():
    # The platform's path join turns "/" into "\": the archives of a folder
    # are listed (and warned about) with backslashes, the folder as written.
    with Server(test_archives.CONFIG, files=test_archives.FILES) as srv:
        err = srv.stderr()
        root = srv.root + "/c"
        listing = err[err.index('Search path for "^/":'):].splitlines()
        assert listing[:8] == [
            'Search path for "^/":',
            windows_path(root + "/zaero.pkz") + " (3 files)",
            windows_path(root + "/pak10.pak") + " (1 files)",
            windows_path(root + "/pak9.pak") + " (2 files)",
            windows_path(root + "/pak1.pak") + " (2 files)",
            windows_path(root + "/pak0.pak") + " (3 files)",
            root,
            "--------------------",
        ]
        assert curl(srv.url("/maps/e1m1.bsp"))[2] == b"pak10-e1m1"


def test_ctrl_c_stops_gracefully_with_status_0():
    # Wine delivers SIGINT as CTRL_C_EVENT to the console handler.
    with Server('Listen: "127.0.0.1:{port}"\nDirWhiteList: ["."]\nSearchPaths:\n'
                '  - Match: "^/"\n    Search: ["{root}/f"]\n', files={"f/a.txt": "a"}) as srv:
        assert curl(srv.url("/a.txt"))[2] == b"a"
        srv.proc.send_signal(STOP_SIGNAL)
        assert srv.proc.wait(timeout=20) == 0


def test_a_port_in_use_is_fatal():
    # Exclusive address use: Windows' SO_REUSEADDR would let the second
    # socket share the port, so a busy port must still stop start-up.
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen(1)
        port = busy.getsockname()[1]
        status, err = run_once('Listen: "127.0.0.1:%d"\nSearchPaths:\n  - Match: "^/"\n'
                               '    Search: ["."]\n' % port)
    assert status == 1
    assert "listen tcp 127.0.0.1:%d: bind: address already in use" % port in err, err


def test_the_program_needs_only_windows_dlls():
    out = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", LUMBRA_COMMAND[-1]],
                         stdout=subprocess.PIPE, check=True).stdout.decode()
    dlls = {line.split()[-1].lower() for line in out.splitlines() if "DLL Name:" in line}
    assert dlls <= {"advapi32.dll", "crypt32.dll", "kernel32.dll", "msvcrt.dll", "user32.dll",
                    "ws2_32.dll", "mswsock.dll", "bcrypt.dll"}, dlls
