"""Archives changed on disk while the server runs: replaced by rename or in
place, truncated, appended to, deleted, given new names. A request compares
the file it opened with the one its index was made from, so a client only
ever gets the right bytes of the archive now on disk, or 404 while the name
is not there; the change is logged once."""

import http.client
import os
import socket
import subprocess
import threading
import time

import pytest

from archive_builders import pak_bytes, zip_bytes
from harness import Server, parse_responses
from reliability_tools import H2, BothListeners, make_cert, wait_for

CONFIG = """
Listen: "127.0.0.1:{port}"
SearchPaths:
  - Match: "^/"
    Search: ['{root}/arch']
"""

WARNING = 'WARNING: archive "%s" changed on disk; '


def content(k):
    return (b"version %d of a.txt " % k) * (k + 3)


def archive(fmt, k, extra=()):
    """Version k: a padding member of a size of its own first, so that a.txt
    lies at an offset (and has a length) no other version has."""
    members = [("pad%d.bin" % k, b"p" * (k * 977 + 5)), ("a.txt", content(k))] + list(extra)
    if fmt == "pak":
        return pak_bytes(members)
    return zip_bytes([(n, d, fmt == "pkz-deflate") for n, d in members])


def name_for(fmt):
    return "pak0.pak" if fmt == "pak" else "pak0.pkz"


def get(port, path):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        c.request("GET", path)
        r = c.getresponse()
        return r.status, r.read()
    finally:
        c.close()


def replace_by_rename(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def rewrite_in_place(path, data):
    with open(path, "r+b") as f:
        f.seek(0)
        f.write(data)
        f.truncate()


def truncate_half(path, _data):
    os.truncate(path, os.path.getsize(path) // 2)


def append_bytes(path, _data):
    with open(path, "ab") as f:
        f.write(b"\0" * 333)


FORMATS = ["pak", "pkz-stored", "pkz-deflate"]


def serve(fmt):
    srv = Server(CONFIG, files={"arch/" + name_for(fmt): archive(fmt, 1)})
    return srv, os.path.join(srv.root, "arch", name_for(fmt))


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("change,expect", [
    (replace_by_rename, content(2)),
    (rewrite_in_place, content(2)),
    (truncate_half, None),          # nothing can be indexed: 404
    (append_bytes, content(1)),     # the same members, or 404 where the format forbids it
])
def test_changed_archive_serves_current_bytes_or_404(fmt, change, expect):
    srv, path = serve(fmt)
    with srv:
        assert get(srv.port, "/a.txt") == (200, content(1))
        time.sleep(0.02)  # a modification time of its own, even on coarse clocks
        change(path, archive(fmt, 2))
        for _ in range(5):
            status, body = get(srv.port, "/a.txt")
            if expect is None:
                assert status == 404
            elif change is append_bytes and fmt != "pak":
                assert (status, body) in ((200, expect), (404, b""))
            else:
                assert (status, body) == (200, expect)
        # The log is written by its own thread: give the line a moment.
        wait_for(lambda: (WARNING % path) in srv.stderr(), timeout=5)
        changed = srv.stderr().count(WARNING % path)
        if change is append_bytes and fmt == "pak":
            assert "re-indexed" in srv.stderr()
        assert changed == 1, srv.stderr()
        if expect is None:
            assert (WARNING % path) + "skipped: " in srv.stderr()
            # Repaired in place: served again from the repaired file.
            rewrite_in_place(path, archive(fmt, 3))
            assert get(srv.port, "/a.txt") == (200, content(3))


@pytest.mark.parametrize("fmt", ["pak", "pkz-deflate"])
def test_deleted_archive_404_until_it_is_back(fmt):
    srv, path = serve(fmt)
    with srv:
        assert get(srv.port, "/a.txt") == (200, content(1))
        os.unlink(path)
        assert get(srv.port, "/a.txt")[0] == 404
        replace_by_rename(path, archive(fmt, 2))
        assert get(srv.port, "/a.txt") == (200, content(2))


@pytest.mark.parametrize("fmt", ["pak", "pkz-stored"])
def test_names_added_and_removed_follow_the_file(fmt):
    srv, path = serve(fmt)
    with srv:
        assert get(srv.port, "/b.txt")[0] == 404
        replace_by_rename(path, archive(fmt, 2, extra=[("b.txt", b"new name")]))
        # A missing name looks at the file at most once a second.
        deadline = time.monotonic() + 5
        while get(srv.port, "/b.txt") != (200, b"new name") and time.monotonic() < deadline:
            time.sleep(0.1)
        assert get(srv.port, "/b.txt") == (200, b"new name")
        assert get(srv.port, "/a.txt") == (200, content(2))
        # A version without a.txt: the request that opens it learns so.
        members = [("pad9.bin", b"q" * 4321), ("b.txt", b"new name")]
        replace_by_rename(path, pak_bytes(members) if fmt == "pak" else
                          zip_bytes([(n, d, False) for n, d in members]))
        assert get(srv.port, "/a.txt")[0] == 404


def test_replaced_under_load_never_serves_old_offsets():
    """Readers on keep-alive connections while the archive is replaced by
    rename, version after version: every 200 carries one version's bytes
    whole."""
    fmt = "pak"
    srv, path = serve(fmt)
    versions = {content(k) for k in range(1, 40)}
    bad, counts, stop = [], {"ok": 0, "404": 0}, threading.Event()

    def reader():
        c = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=10)
        deadline = time.monotonic() + 10
        for _ in range(3000):
            if stop.is_set() or time.monotonic() > deadline:
                break
            c.request("GET", "/a.txt")
            r = c.getresponse()
            body = r.read()
            if r.status == 200 and body in versions:
                counts["ok"] += 1
            elif r.status == 404:
                counts["404"] += 1
            else:
                bad.append((r.status, body[:60]))
        c.close()

    with srv:
        threads = [threading.Thread(target=reader) for _ in range(3)]
        for t in threads:
            t.start()
        for k in range(2, 40):
            replace_by_rename(path, archive(fmt, k))
            time.sleep(0.01)
        stop.set()
        for t in threads:
            t.join(timeout=30)
        assert not bad, bad[:5]
        assert counts["ok"] > 0
        assert get(srv.port, "/a.txt") == (200, content(39))


def test_request_sent_after_a_replace_sees_it_while_the_worker_is_busy():
    """Requests the worker handles together may share one open of the
    archive, but only requests that arrived before it was opened: one sent
    after the client saw the archive replaced is answered from the new
    file, on a fresh connection and on one kept alive, while wrk keeps the
    (only) worker busy with requests for the same archive."""
    srv = Server(CONFIG + "Workers: 1\n", files={"arch/pak0.pak": archive("pak", 1)})
    path = os.path.join(srv.root, "arch", "pak0.pak")
    with srv:
        load = subprocess.Popen(
            ["wrk", "-t", "2", "-c", "48", "-d", "30s", "http://127.0.0.1:%d/a.txt" % srv.port],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        kept = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=10)
        try:
            time.sleep(0.3)  # under way
            stale = []
            for k in range(2, 200):
                replace_by_rename(path, archive("pak", k))
                for fresh in (True, False):
                    if fresh:
                        got = get(srv.port, "/a.txt")
                    else:
                        kept.request("GET", "/a.txt")
                        r = kept.getresponse()
                        got = (r.status, r.read())
                    if got != (200, content(k)):
                        stale.append((k, fresh, got[0], got[1][:24]))
            assert load.poll() is None, "the load ended early"
            assert not stale, stale[:5]
        finally:
            load.kill()
            load.wait()
            kept.close()


def archive_descriptors(pid, path):
    n = 0
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)) == path:
                n += 1
        except OSError:
            pass  # closed meanwhile
    return n


def test_no_archive_descriptor_stays_open_while_idle(tmp_path):
    """Requests the worker handles together share one open of the archive;
    once they are answered and the worker waits, no descriptor of it is
    left, on pipelined HTTP/1 nor on multiplexed HTTP/2 connections that
    stay open."""
    cert, key = make_cert(str(tmp_path))
    config = CONFIG + ('ListenTLS: "127.0.0.1:{tls_port}"\nCertFile: \'%s\'\n'
                       'KeyFile: \'%s\'\nWorkers: 1\n' % (cert, key))
    srv = BothListeners(config, files={"arch/pak0.pak": archive("pak", 1)}, tls=True)
    path = os.path.join(srv.root, "arch", "pak0.pak")
    with srv:
        pid = srv.proc.pid
        h1 = []
        for _ in range(4):
            c = socket.create_connection(("127.0.0.1", srv.port), timeout=10)
            c.sendall(b"GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n" * 40)
            h1.append(c)
        h2 = H2(srv.tls_port)
        streams = [h2.request("/a.txt") for _ in range(50)]
        for c in h1:
            data = b""
            while len(parse_responses(data)) < 40:
                chunk = c.recv(1 << 16)
                assert chunk, "connection closed"
                data += chunk
            assert all(r[0] == 200 and r[2] == content(1) for r in parse_responses(data))
        assert h2.read(lambda h: all(s in h.ended for s in streams))
        assert all(bytes(h2.data[s]) == content(1) for s in streams)
        assert wait_for(lambda: archive_descriptors(pid, path) == 0, timeout=5), \
            "%d descriptors of the archive open" % archive_descriptors(pid, path)
        # Deleted while the connections idle: the next request skips it.
        os.unlink(path)
        h1[0].sendall(b"GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n")
        assert h1[0].recv(1 << 16).startswith(b"HTTP/1.1 404")
        for c in h1:
            c.close()
