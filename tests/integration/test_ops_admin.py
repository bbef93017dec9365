"""The admin listener (AdminListen): /healthz and /metrics on an address of
their own, nothing else there, nothing of them on the content listeners or
in the access log; /healthz turns 503 once a stop began; /metrics is the
Prometheus text format and counts what the content listeners did."""

import http.client
import re
import signal
import socket
import time

import pytest

from archive_builders import pak_bytes, zip_bytes
from harness import Server, curl, free_port, run_once, wait_listening
from reliability_tools import make_cert, wait_for

CONFIG = """
Listen: "127.0.0.1:{port}"
AdminListen: "127.0.0.1:%(admin)d"
LogLevel: 2
SearchPaths:
  - Match: "^/"
    Search: ['{root}/arch']
"""

FILES = {
    "arch/pak0.pak": pak_bytes([("a.txt", b"alpha"), ("b.txt", b"bravo!")]),
    "arch/extra.pkz": zip_bytes([("c.txt", b"charlie" * 100, True)]),
}

SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[^}]*\})? (-?[0-9.]+(e[+-]?[0-9]+)?)$')


class AdminServer(Server):
    """A server whose start also waits for the admin listener, which opens
    after the content listeners."""

    def start(self):
        super().start()
        if self.expect_start and not wait_listening(self.admin, proc=self.proc):
            self.stop()
            raise RuntimeError("the admin listener did not open: " + self.stderr())
        return self


def admin_server(config=CONFIG, **kw):
    admin = free_port()
    srv = AdminServer(config % {"admin": admin}, files=FILES, **kw)
    srv.admin = admin
    return srv


def get(port, path, method="GET", version=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    if version == 10:
        c._http_vsn, c._http_vsn_str = 10, "HTTP/1.0"
    try:
        c.request(method, path)
        r = c.getresponse()
        return r.status, dict(r.getheaders()), r.read()
    finally:
        c.close()


def scrape(port):
    """The /metrics document as {(name, labels text): value}, checking the
    text format on the way: every sample line parses and follows the HELP
    and TYPE lines of its metric."""
    status, headers, body = get(port, "/metrics")
    assert status == 200
    assert headers["Content-Type"].startswith("text/plain; version=0.0.4")
    typed, samples = set(), {}
    for line in body.decode().splitlines():
        if line.startswith("# TYPE "):
            typed.add(line.split()[2])
            continue
        if line.startswith("# HELP "):
            continue
        m = SAMPLE.match(line)
        assert m, line
        assert m.group(1) in typed, line
        samples[(m.group(1), m.group(2) or "")] = float(m.group(3))
    return samples


def test_admin_answers_health_and_metrics_only():
    with admin_server() as srv:
        status, headers, body = get(srv.admin, "/healthz")
        assert (status, body) == (200, b"ok\n")
        assert get(srv.admin, "/healthz", "HEAD")[::2] == (200, b"")
        # The admin listener serves no content, the content listener no admin paths.
        cases = [(srv.admin, "/a.txt", "GET", 404), (srv.admin, "/", "GET", 404),
                 (srv.admin, "/healthz", "POST", 405), (srv.port, "/healthz", "GET", 404),
                 (srv.port, "/metrics", "GET", 404), (srv.port, "/a.txt", "GET", 200)]
        for port, path, method, expect in cases:
            assert get(port, path, method)[0] == expect, (port, path, method)
        # Health checks and scrapes never reach the access log.
        log = srv.wait_log(lambda t: '"GET /a.txt HTTP/1.1" 200' in t)
        assert '"GET /a.txt HTTP/1.1" 200' in log
        assert "/healthz" not in log.replace('"GET /healthz HTTP/1.1" 404', "")
        assert "/metrics" not in log.replace('"GET /metrics HTTP/1.1" 404', "")


def test_metrics_count_what_the_content_listener_did():
    with admin_server() as srv:
        before = scrape(srv.admin)
        assert ("lumbra_requests_total", "") not in before  # no samples yet
        for _ in range(5):
            assert get(srv.port, "/a.txt")[2] == b"alpha"
        for _ in range(2):
            assert get(srv.port, "/missing")[0] == 404
        for _ in range(3):
            assert get(srv.port, "/c.txt", version=10)[2] == b"charlie" * 100
        held = socket.create_connection(("127.0.0.1", srv.port))
        try:
            assert wait_for(lambda: scrape(srv.admin).get(
                ("lumbra_connections_open", '{listener="Listen"}')) == 1, timeout=5)
        finally:
            held.close()
        m = scrape(srv.admin)
        expect = {
            ("lumbra_requests_total", '{code="200",protocol="HTTP/1.1"}'): 5,
            ("lumbra_requests_total", '{code="404",protocol="HTTP/1.1"}'): 2,
            ("lumbra_requests_total", '{code="200",protocol="HTTP/1.0"}'): 3,
            ("lumbra_archives_indexed", ""): 2,
            ("lumbra_entries_indexed", ""): 3,
            ("lumbra_reloads_total", '{result="ok"}'): 0,
            ("lumbra_reloads_total", '{result="failed"}'): 0,
            ("lumbra_log_lines_dropped_total", ""): 0,
        }
        for key, value in expect.items():
            assert m.get(key) == value, (key, m.get(key))
        # Admin requests are not the service's: no other request samples.
        assert sum(v for (n, _), v in m.items() if n == "lumbra_requests_total") == 10
        assert m[("lumbra_response_bytes_total", "")] > 5 * 5 + 3 * 700
        assert wait_for(lambda: scrape(srv.admin).get(
            ("lumbra_connections_open", '{listener="Listen"}')) == 0, timeout=5)
        assert m[("lumbra_connections_open", '{listener="AdminListen"}')] >= 1
        assert m[("process_resident_memory_bytes", "")] > 1 << 20
        assert 5 < m[("process_open_fds", "")] < m[("process_max_fds", "")]
        assert abs(m[("process_start_time_seconds", "")] - time.time()) < 120
        assert ("process_cpu_seconds_total", "") in m


@pytest.fixture(scope="module")
def cert(tmp_path_factory):
    return make_cert(str(tmp_path_factory.mktemp("certs")))


def test_metrics_count_http2_and_tls_connections(cert):
    admin = free_port()
    config = """
Listen: ""
ListenTLS: "127.0.0.1:{tls_port}"
CertFile: '%s'
KeyFile: '%s'
AdminListen: "127.0.0.1:%d"
SearchPaths:
  - Match: "^/"
    Search: ['{root}/arch']
""" % (cert[0], cert[1], admin)
    with Server(config, files=FILES, tls=True) as srv:
        for _ in range(4):
            status, _, body = curl("-k", "--http2", srv.url("/b.txt", tls=True))
            assert (status, body) == (200, b"bravo!")
        status, _, _ = curl("-k", "--http1.1", srv.url("/nothing", tls=True))
        assert status == 404
        m = scrape(admin)
        assert m.get(("lumbra_requests_total", '{code="200",protocol="HTTP/2.0"}')) == 4
        assert m.get(("lumbra_requests_total", '{code="404",protocol="HTTP/1.1"}')) == 1
        assert ("lumbra_connections_open", '{listener="ListenTLS"}') in m


@pytest.mark.parametrize("workers", ["", "Workers: 3\n"], ids=["default", "set"])
def test_metrics_report_the_workers(workers):
    import os
    one_cpu = sorted(os.sched_getaffinity(0))[:1]
    with admin_server(CONFIG + workers,
                      preexec=lambda: os.sched_setaffinity(0, one_cpu)) as s:
        # By default one loop for each usable CPU: here the one CPU the
        # server may run on.
        assert scrape(s.admin)[("lumbra_workers", "")] == (3 if workers else 1)
        assert "Workers" not in s.stderr()


def test_healthz_is_503_while_stopping():
    with admin_server() as srv:
        # An idle keep-alive connection holds the graceful stop open.
        held = socket.create_connection(("127.0.0.1", srv.port))
        held.sendall(b"GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n")
        assert b"alpha" in held.recv(4096)
        srv.proc.send_signal(signal.SIGTERM)
        try:
            assert wait_for(lambda: get(srv.admin, "/healthz")[::2] == (503, b"stopping\n"),
                            timeout=5)
        finally:
            held.close()
        assert srv.proc.wait(timeout=15) == 0


def test_admin_address_in_use_is_fatal():
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        port = taken.getsockname()[1]
        status, err = run_once("""
Listen: "127.0.0.1:%d"
AdminListen: "127.0.0.1:%d"
SearchPaths:
  - Match: "^/"
    Search: ['.']
""" % (free_port(), port))
        assert status == 1
        assert "listen tcp 127.0.0.1:%d: bind: address already in use" % port in err


def test_post_reload_reloads_and_answers_when_done():
    import os
    with admin_server() as srv:
        assert get(srv.port, "/a.txt")[1]["Content-Type"] == "application/octet-stream"
        # Not a way in from the content listener, and not for GET.
        assert get(srv.port, "/reload", method="POST")[0] == 404
        status, headers, _ = get(srv.admin, "/reload")
        assert (status, headers.get("Allow")) == (405, "POST")

        with open(srv.config_path, "a") as f:
            f.write("ContentType: text/x-reloaded\n")
        status, _, body = get(srv.admin, "/reload", method="POST")
        assert (status, body) == (200, b"reload: done\n")
        # Answered once the new table is in use.
        assert get(srv.port, "/a.txt")[1]["Content-Type"] == "text/x-reloaded"

        with open(srv.config_path, "a") as f:
            f.write("PakBlackList: ['a(']\n")
        status, _, body = get(srv.admin, "/reload", method="POST")
        assert status == 500
        assert body.startswith(b"reload: failed: PakBlackList[0]: regexp: Compile("), body
        assert get(srv.port, "/a.txt")[1]["Content-Type"] == "text/x-reloaded"
        assert "ERROR: reload: PakBlackList[0]" in srv.stderr()
