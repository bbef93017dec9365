"""Reloading while serving: SIGHUP reads the configuration again and swaps in
a whole new search-path table (every archive re-indexed); a configuration or
scan that fails keeps the table in use and logs "ERROR: reload: ..."; what
cannot change without a restart is named in the log; requests running
during a reload are all answered; USR1 and USR2 are ignored; the service
manager hears READY=1, RELOADING=1 ... READY=1 and STOPPING=1."""

import http.client
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import threading
import time

import pytest

from archive_builders import pak_bytes
from harness import Server, curl, write_tree


def config(port, root, match="^/", extra="", log_level=1):
    return ("Listen: \"127.0.0.1:%d\"\nLogLevel: %d\n%s"
            "SearchPaths:\n  - Match: \"%s\"\n    Search: ['%s/pak']\n"
            % (port, log_level, extra, match, root))


def rewrite(server, text):
    # Written beside and renamed over: a reload never reads half a file.
    tmp = server.config_path + ".new"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, server.config_path)


def reload(server, timeout=15):
    """Sends SIGHUP and waits for the reload's outcome line; returns the log
    lines the reload wrote."""
    before = server.stderr().count("reload: done") + server.stderr().count("ERROR: reload:")
    start = len(server.stderr())
    server.proc.send_signal(signal.SIGHUP)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        err = server.stderr()
        if err.count("reload: done") + err.count("ERROR: reload:") > before:
            return err[start:].splitlines()
        time.sleep(0.02)
    raise AssertionError("no reload outcome logged:\n" + server.stderr())


def get(server, path):
    status, headers, body = curl(server.url(path))
    return status, headers.get("content-type", [""])[0], body


def start(files, **kw):
    return Server("Listen: \"127.0.0.1:{port}\"\nLogLevel: 1\nSearchPaths:\n"
                  "  - Match: \"^/\"\n    Search: ['{root}/pak']\n", files=files, **kw)


def test_reload_swaps_in_new_archives_patterns_and_settings():
    with start({"pak/pak0.pak": pak_bytes([("a.txt", b"old a")])}) as s:
        assert get(s, "/a.txt")[:3:2] == (200, b"old a")
        assert get(s, "/b.txt")[0] == 404
        assert s.stderr().count("Search path for \"^/\":") == 1

        write_tree(s.root, {"pak/pak1.pak": pak_bytes([("a.txt", b"new a"),
                                                        ("b.txt", b"new b")])})
        rewrite(s, config(s.port, s.root, match="^/v2/",
                          extra="ContentType: text/plain\nPakBlackList: ['^b']\n"
                                "LogTimeStamps: true\n"))
        lines = reload(s)
        # Time stamps are on from the end of the reload.
        assert re.fullmatch(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d reload: done, 1 search paths in use",
                            lines[-1]), lines
        # The listing is printed again, for the new table.
        assert "Search path for \"^/v2/\":" in lines
        assert s.root + "/pak/pak1.pak (2 files)" in lines
        # New archive, new Match, new ContentType, new black list.
        assert get(s, "/v2/a.txt") == (200, "text/plain", b"new a")
        assert get(s, "/a.txt")[0] == 404
        assert get(s, "/v2/b.txt")[0] == 404
        assert s.proc.poll() is None


BAD_RELOADS = [
    # (configuration text, None for no file at all; what the ERROR line says)
    (None, "open %(cfg)s: no such file or directory"),
    ("Listen: \"127.0.0.1:%(port)d\"\nSearchPaths: [\n",
     "%(cfg)s: yaml: line "),
    ("Listen: \"127.0.0.1:%(port)d\"\nPakBlackList: ['x', 'a(']\n"
     "SearchPaths:\n  - Match: \"^/\"\n    Search: ['%(root)s/pak']\n",
     "PakBlackList[1]: regexp: Compile(`a(`): error parsing regexp: missing closing ): `a(`"),
    ("Listen: \"127.0.0.1:%(port)d\"\nSearchPaths:\n  - Match: \"^/\"\n    Search: ['%(root)s/pak']\n"
     "  - Match: \"^/(\"\n    Search: ['%(root)s/pak']\n",
     "SearchPaths[1].Match: regexp: Compile(`^/(`)"),
    ("Listen: \"127.0.0.1:%(port)d\"\nSearchPaths:\n  - Match: \"^/\"\n    Search: ['%(root)s/gone']\n",
     "SearchPaths[0].Search[0]: open %(root)s/gone: no such file or directory"),
    ("Listen: \"127.0.0.1:%(port)d\"\n",
     "%(cfg)s: No search paths configured"),
    ("Listen: \"\"\nSearchPaths:\n  - Match: \"^/\"\n    Search: ['%(root)s/pak']\n",
     "%(cfg)s: At least one of Listen or ListenTLS must be set"),
]


def test_failed_reload_keeps_the_table_in_use():
    with start({"pak/pak0.pak": pak_bytes([("a.txt", b"kept")])}) as s:
        fill = {"port": s.port, "root": s.root, "cfg": s.config_path}
        for text, want in BAD_RELOADS:
            if text is None:
                os.remove(s.config_path)
            else:
                rewrite(s, text % fill)
            lines = reload(s)
            assert "ERROR: reload: " + want % fill in "\n".join(lines), lines
            assert not any(l.startswith("reload: done") for l in lines)
            assert s.proc.poll() is None
            assert get(s, "/a.txt")[::2] == (200, b"kept")
        # Still reloadable after all of them.
        write_tree(s.root, {"pak/pak1.pak": pak_bytes([("a.txt", b"fixed")])})
        rewrite(s, config(s.port, s.root))
        assert reload(s)[-1].startswith("reload: done")
        assert get(s, "/a.txt")[::2] == (200, b"fixed")


def test_listener_changes_wait_for_a_restart():
    with start({"pak/pak0.pak": pak_bytes([("a.txt", b"A")])}) as s:
        other = s.port + 1 if s.port < 65535 else s.port - 1
        rewrite(s, config(other, s.root, log_level=2))
        lines = reload(s)
        assert ("WARNING: reload: Listen changed; it takes effect at the next restart"
                in lines)
        assert ("WARNING: reload: LogLevel (access log) changed; it takes effect at the "
                "next restart" in lines)
        assert lines[-1].startswith("reload: done")
        assert get(s, "/a.txt")[::2] == (200, b"A")  # still on the old port


def test_usr1_and_usr2_do_not_stop_the_server():
    with start({"pak/pak0.pak": pak_bytes([("a.txt", b"A")])}) as s:
        for sig in (signal.SIGUSR1, signal.SIGUSR2, signal.SIGUSR1):
            s.proc.send_signal(sig)
        time.sleep(0.3)
        assert s.proc.poll() is None
        assert get(s, "/a.txt")[::2] == (200, b"A")
        assert "reload" not in s.stderr()


# Reload under load: clients on keep-alive connections run while the server
# reloads several times, each reload re-indexing every archive. Every
# request must be answered 200 with the entry's bytes (old or new version).
LOAD_CLIENTS = 4
LOAD_RELOADS = 6
LOAD_MAX_REQUESTS = 200000  # per client: a bound, not a target
LOAD_MAX_SECONDS = 60


def big_pak(version):
    entries = [("f%05d.bin" % i, b"v%d-%05d" % (version, i)) for i in range(20000)]
    entries.append(("probe.txt", b"probe v%d" % version))
    return pak_bytes(entries)


class Client(threading.Thread):
    def __init__(self, port, stop):
        super().__init__(daemon=True)
        self.port, self.stop = port, stop
        self.ok = self.failed = 0
        self.failures = []

    def run(self):
        deadline = time.monotonic() + LOAD_MAX_SECONDS
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        i = 0
        while (not self.stop.is_set() and i < LOAD_MAX_REQUESTS
               and time.monotonic() < deadline):
            n = i % 20000
            path = "/f%05d.bin" % n
            try:
                conn.request("GET", path)
                r = conn.getresponse()
                body = r.read()
                good = r.status == 200 and body in (b"v1-%05d" % n, b"v2-%05d" % n)
            except (OSError, http.client.HTTPException) as e:
                good, body = False, repr(e).encode()
                conn.close()
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
            if good:
                self.ok += 1
            else:
                self.failed += 1
                self.failures.append((path, body[:80]))
            i += 1
        conn.close()


def test_reload_under_load_answers_every_request():
    with start({"pak/pak0.pak": big_pak(1)}) as s:
        stop = threading.Event()
        clients = [Client(s.port, stop) for _ in range(LOAD_CLIENTS)]
        for c in clients:
            c.start()
        try:
            time.sleep(0.3)
            for k in range(LOAD_RELOADS):
                write_tree(s.root, {"pak/pak0.pak.new": big_pak(1 + (k % 2))})
                os.replace(os.path.join(s.root, "pak/pak0.pak.new"),
                           os.path.join(s.root, "pak/pak0.pak"))
                # Requests may notice the replaced archive first and index
                # it on their own ("changed on disk"); the reload still ends.
                lines = reload(s, timeout=30)
                assert any(l.startswith("reload: done") for l in lines), lines
                assert not any(l.startswith("ERROR") for l in lines), lines
                time.sleep(0.1)
        finally:
            stop.set()
            for c in clients:
                c.join(timeout=LOAD_MAX_SECONDS + 15)
        ok = sum(c.ok for c in clients)
        failed = sum(c.failed for c in clients)
        print("reload under load: %d reloads, %d requests answered, %d failed"
              % (LOAD_RELOADS, ok, failed))
        assert failed == 0, [f for c in clients for f in c.failures[:5]]
        assert ok > 0
        # The table in use after the last reload is version 2's.
        assert get(s, "/probe.txt")[::2] == (200, b"probe v2")


# The service manager's socket: a path, or an abstract name ('@').
@pytest.mark.parametrize("abstract", [False, True])
def test_readiness_notifications_in_order(abstract, tmp_path):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    if abstract:
        name = "@lumbra-test-%d-%d" % (os.getpid(), time.monotonic_ns())
        sock.bind("\0" + name[1:])
    else:
        name = str(tmp_path / "notify.sock")
        sock.bind(name)
    sock.settimeout(20)
    try:
        s = Server("Listen: \"127.0.0.1:{port}\"\nSearchPaths:\n  - Match: \"^/\"\n"
                   "    Search: ['{root}/pak']\n",
                   files={"pak/pak0.pak": pak_bytes([("a.txt", b"A")])},
                   extra_env={"NOTIFY_SOCKET": name}, expect_start=False)
        with s:
            first = sock.recv(4096)
            # READY=1 comes once the listener is bound: a connection succeeds.
            assert first == b"READY=1"
            assert get(s, "/a.txt")[::2] == (200, b"A")
            s.proc.send_signal(signal.SIGHUP)
            reloading = sock.recv(4096).decode().split("\n")
            assert reloading[0] == "RELOADING=1"
            assert reloading[1].startswith("MONOTONIC_USEC=")
            assert int(reloading[1].split("=", 1)[1]) > 0
            assert sock.recv(4096) == b"READY=1"
            s.proc.send_signal(signal.SIGTERM)
            assert sock.recv(4096) == b"STOPPING=1"
            assert s.proc.wait(timeout=20) == 0
    finally:
        sock.close()


def make_cert(d, name):
    cert, key = os.path.join(d, name + "-cert.pem"), os.path.join(d, name + "-key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=" + name],
                   check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=60)
    with open(cert) as f:
        der = ssl.PEM_cert_to_DER_cert(f.read())
    return cert, key, der


def tls_connection(port):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["http/1.1"])
    conn = http.client.HTTPSConnection("127.0.0.1", port, context=ctx, timeout=10)
    conn.connect()
    return conn, conn.sock.getpeercert(binary_form=True)


def fetch(conn, path):
    conn.request("GET", path)
    r = conn.getresponse()
    return r.status, r.read()


def tls_config(cert, key, match="^/"):
    return ("Listen: \"\"\nListenTLS: \"127.0.0.1:{tls_port}\"\nCertFile: '%s'\nKeyFile: '%s'\n"
            "SearchPaths:\n  - Match: \"%s\"\n    Search: ['{root}/pak']\n" % (cert, key, match))


def test_reload_renews_the_certificate_for_new_connections(tmp_path):
    a_cert, a_key, a_der = make_cert(str(tmp_path), "a")
    b_cert, b_key, b_der = make_cert(str(tmp_path), "b")
    cert, key = str(tmp_path / "cert.pem"), str(tmp_path / "key.pem")
    shutil.copy(a_cert, cert)
    shutil.copy(a_key, key)
    with Server(tls_config(cert, key), files={"pak/pak0.pak": pak_bytes([("a.txt", b"A")])},
                tls=True) as s:
        old, der = tls_connection(s.tls_port)
        assert der == a_der
        assert fetch(old, "/a.txt") == (200, b"A")

        # Renewed in place, as a certificate tool does.
        shutil.copy(b_cert, cert)
        shutil.copy(b_key, key)
        lines = reload(s)
        assert ('reload: certificate "%s" and key "%s" in use for new connections' % (cert, key)
                in lines), lines
        new, der = tls_connection(s.tls_port)
        assert der == b_der
        assert fetch(new, "/a.txt") == (200, b"A")
        # The connection opened before goes on with the certificate it began with.
        assert fetch(old, "/a.txt") == (200, b"A")
        assert old.sock.getpeercert(binary_form=True) == a_der

        # A key that does not belong to the certificate: nothing changes,
        # neither the certificate nor the search paths.
        shutil.copy(a_key, key)
        rewrite(s, tls_config(cert, key, match="^/v2/").replace(
            "{tls_port}", str(s.tls_port)).replace("{root}", s.root))
        lines = reload(s)
        assert ("ERROR: reload: tls: %s: private key does not match the certificate in %s"
                % (key, cert)) in lines, lines
        conn, der = tls_connection(s.tls_port)
        assert der == b_der
        assert fetch(conn, "/a.txt") == (200, b"A")
        for c in (old, new, conn):
            c.close()


H2LOAD_SECONDS = 4


@pytest.mark.skipif(shutil.which("h2load") is None, reason="h2load (nghttp2-client) not installed")
def test_reload_under_h2load_fails_no_request(tmp_path):
    cert, key, _ = make_cert(str(tmp_path), "load")
    with Server(tls_config(cert, key), files={"pak/pak0.pak": big_pak(1)}, tls=True) as s:
        load = subprocess.Popen(
            ["h2load", "-t", "1", "-c", "4", "-m", "8", "-D", str(H2LOAD_SECONDS),
             "https://127.0.0.1:%d/f00042.bin" % s.tls_port],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            time.sleep(0.5)
            reloads = 0
            while load.poll() is None and reloads < 6:
                assert reload(s, timeout=30)[-1].startswith("reload: done")
                reloads += 1
                time.sleep(0.2)
            out = load.communicate(timeout=H2LOAD_SECONDS + 30)[0].decode()
        finally:
            if load.poll() is None:
                load.kill()
                load.wait()
        m = re.search(r"requests: (\d+) total, \d+ started, (\d+) done, (\d+) succeeded, "
                      r"(\d+) failed, (\d+) errored, (\d+) timeout", out)
        codes = re.search(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", out)
        assert m and codes, out
        total, done, succeeded, failed, errored, timeout = map(int, m.groups())
        print("reload under h2load: %d reloads, %d requests, %d failed, %d errored"
              % (reloads, total, failed, errored))
        assert reloads >= 1 and total > 0
        assert (failed, errored, timeout) == (0, 0, 0), out
        assert succeeded == done == int(codes.group(1)), out
