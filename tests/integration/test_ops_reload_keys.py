"""Every key of the configuration, changed by a reload: the change shows in
what the server does, or the reload's warning names the key as waiting for
a restart. The key table comes from the binary (`lumbra --keys`), so a new
key without a case here fails the walk."""

import os
import signal
import socket
import ssl
import subprocess
import tempfile
import time

import pytest
import yaml

from archive_builders import pak_bytes
from harness import LUMBRA_BIN, Server, curl, free_port
from reliability_tools import make_cert, tls_client_context

BIG = os.urandom(24 * 1024 * 1024)
FILES = {
    "d/pak0.pak": pak_bytes([("a.txt", b"entry a"), ("big.bin", BIG)]),
    "d/plain.txt": b"plain",
    "d/other.txt": b"other",
}


def base_config(certs, admin_port):
    return {
        "Listen": "127.0.0.1:{port}",
        "ListenTLS": "127.0.0.1:{tls_port}",
        "CertFile": certs["cert"],
        "KeyFile": certs["key"],
        "AdminListen": "127.0.0.1:%d" % admin_port,
        "LogLevel": 1,
        "DirWhiteList": [r"^plain\.txt$"],
        "SearchPaths": [{"Match": "^/", "Search": ["{root}/d"]}],
    }


def keys_of_binary():
    out = subprocess.run([LUMBRA_BIN, "--keys"], stdout=subprocess.PIPE, check=True,
                         timeout=10).stdout.decode()
    return dict(line.split(" ") for line in out.splitlines())


def reload(server, timeout=15):
    """SIGHUP; the log lines of the reload once its outcome is logged."""
    start = len(server.stderr())
    server.proc.send_signal(signal.SIGHUP)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        lines = server.stderr()[start:].splitlines()
        if any("reload: done" in l or "ERROR: reload:" in l for l in lines):
            return lines
        time.sleep(0.02)
    raise AssertionError("no reload outcome logged:\n" + server.stderr())


def get(s, path, *args):
    return curl(s.url(path), *args)


def closed_within(sock, seconds):
    """True when the server closes `sock` within `seconds` (whatever it sends
    before closing is read and dropped)."""
    sock.settimeout(0.25)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            if sock.recv(1 << 20) == b"":
                return True
        except socket.timeout:
            continue
        except OSError:
            return True
    return False


# --- what each key's change looks like -----------------------------------------

def shows_content_type(s):
    assert get(s, "/a.txt")[1]["content-type"] == ["text/x-changed"]


def shows_referer_check(s):
    assert get(s, "/a.txt")[0] == 403
    assert get(s, "/a.txt", "-H", "Referer: https://ok/")[0] == 200


def shows_black_list(s):
    assert get(s, "/a.txt")[0] == 404


def shows_white_list(s):
    assert get(s, "/plain.txt")[0] == 404
    assert get(s, "/other.txt")[2] == b"other"


def shows_search_paths(s):
    assert get(s, "/a.txt")[0] == 404
    assert get(s, "/v2/a.txt")[2] == b"entry a"


def shows_time_stamps(lines):
    import re
    assert re.match(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d reload: done", lines[-1]), lines


def shows_validators(s):
    assert get(s, "/a.txt")[1].get("etag")


def shows_cache_control(s):
    assert get(s, "/a.txt")[1]["cache-control"] == ["max-age=60"]


def shows_archive_ranges(s):
    status, _, body = get(s, "/a.txt", "-r", "0-4")
    assert (status, body) == (206, b"entry")


def shows_content_types(s):
    assert get(s, "/a.txt")[1]["content-type"][0].startswith("text/plain")


def shows_certificate(s, certs):
    with socket.create_connection(("127.0.0.1", s.tls_port), timeout=5) as raw:
        with tls_client_context(["http/1.1"]).wrap_socket(raw) as t:
            der = t.getpeercert(binary_form=True)
    with open(certs["second_cert"]) as f:
        assert der == ssl.PEM_cert_to_DER_cert(f.read())


def shows_handshake_timeout(s):
    with socket.create_connection(("127.0.0.1", s.tls_port), timeout=5) as c:
        assert closed_within(c, 4)


def shows_header_timeout(s):
    with socket.create_connection(("127.0.0.1", s.port), timeout=5) as c:
        c.sendall(b"GET /a.txt HTTP/1.1\r\nHost: x\r\n")
        assert closed_within(c, 4)


def shows_idle_timeout(s):
    with socket.create_connection(("127.0.0.1", s.port), timeout=5) as c:
        c.sendall(b"GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n")
        assert b"entry a" in c.recv(4096)
        assert closed_within(c, 4)


def shows_send_timeout(s):
    c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    try:
        c.connect(("127.0.0.1", s.port))
        c.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
        time.sleep(4)  # nothing taken for longer than the limit
        got = 0
        c.settimeout(5)
        while True:
            try:
                chunk = c.recv(1 << 20)
            except OSError:
                break
            if not chunk:
                break
            got += len(chunk)
        assert got < len(BIG), "the whole response arrived"
    finally:
        c.close()


def shows_max_per_client(s):
    with socket.create_connection(("127.0.0.1", s.port), timeout=5) as first:
        first.sendall(b"GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n")
        assert b"entry a" in first.recv(4096)
        with socket.create_connection(("127.0.0.1", s.port), timeout=5) as second:
            assert closed_within(second, 4)


def shows_download_rate(s):
    # 24 MiB at 64 KiB a second cannot arrive within two seconds.
    p = subprocess.run(["curl", "-s", "--max-time", "2", "-o", "-", s.url("/big.bin")],
                       stdout=subprocess.PIPE, timeout=30)
    assert len(p.stdout) < len(BIG), "unpaced"


def restart(key):
    return ("restart", key)


# key -> (change to the configuration, what shows it)
CASES = {
    "Listen": ({"Listen": "127.0.0.1:%d" % free_port()}, restart("Listen")),
    "ListenTLS": ({"ListenTLS": "127.0.0.1:%d" % free_port()}, restart("ListenTLS")),
    "ListenQUIC": ({"ListenQUIC": "127.0.0.1:%d" % free_port()}, restart("ListenQUIC")),
    "CertFile": ({"CertFile": "{second_cert}"}, shows_certificate),
    # A key that does not fit the certificate: the reload read it.
    "KeyFile": ({"KeyFile": "{other_key}"}, "reload fails"),
    "ContentType": ({"ContentType": "text/x-changed"}, shows_content_type),
    "RefererCheck": ({"RefererCheck": "^https://ok/"}, shows_referer_check),
    "PakBlackList": ({"PakBlackList": [r"^a\.txt$"]}, shows_black_list),
    "DirWhiteList": ({"DirWhiteList": [r"^other\.txt$"]}, shows_white_list),
    "SearchPaths": ({"SearchPaths": [{"Match": "^/v2/", "Search": ["{root}/d"]}]},
                    shows_search_paths),
    "LogLevel": ({"LogLevel": 2}, restart("LogLevel (access log)")),
    "LogTimeStamps": ({"LogTimeStamps": True}, "time stamps"),
    "Validators": ({"Validators": True}, shows_validators),
    "CacheControl": ({"CacheControl": "max-age=60"}, shows_cache_control),
    "ArchiveRanges": ({"ArchiveRanges": True}, shows_archive_ranges),
    "ContentTypes": ({"ContentTypes": "default"}, shows_content_types),
    "AllowOrigin": ({"AllowOrigin": "https://a.example"}, restart("AllowOrigin")),
    "PlainHTTP2": ({"PlainHTTP2": True}, restart("PlainHTTP2")),
    "AdminListen": ({"AdminListen": "127.0.0.1:%d" % free_port()}, restart("AdminListen")),
    "HandshakeTimeout": ({"HandshakeTimeout": 1}, shows_handshake_timeout),
    "HeaderTimeout": ({"HeaderTimeout": 1}, shows_header_timeout),
    "IdleTimeout": ({"IdleTimeout": 1}, shows_idle_timeout),
    "SendTimeout": ({"SendTimeout": 1}, shows_send_timeout),
    "Workers": ({"Workers": 3}, restart("Workers")),
    "MaxConnectionsPerClient": ({"MaxConnectionsPerClient": 1}, shows_max_per_client),
    "DownloadRate": ({"DownloadRate": "64K"}, shows_download_rate),
    "TotalDownloadRate": ({"TotalDownloadRate": 65536}, shows_download_rate),
}


@pytest.fixture(scope="module")
def certs():
    with tempfile.TemporaryDirectory(prefix="lumbra-certs-") as d:
        first = os.path.join(d, "first")
        other = os.path.join(d, "other")
        os.makedirs(first)
        os.makedirs(other)
        cert, key = make_cert(first)
        _, other_key = make_cert(other)
        second = os.path.join(d, "second.pem")
        subprocess.run(["openssl", "req", "-x509", "-key", key, "-out", second, "-days", "2",
                        "-subj", "/CN=second"], check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        yield {"cert": cert, "key": key, "second_cert": second, "other_key": other_key}


def test_every_key_is_covered_with_its_reload_effect():
    table = keys_of_binary()
    assert set(table) == set(CASES), "keys without a case here, or cases of no key"
    for key, (_, shows) in CASES.items():
        expected = "restart" if isinstance(shows, tuple) else "reload"
        assert table[key] == expected, key


def fill(value, certs):
    if isinstance(value, str):
        return value.replace("{second_cert}", certs["second_cert"]).replace(
            "{other_key}", certs["other_key"])
    return value


@pytest.mark.parametrize("key", sorted(CASES))
def test_a_reload_applies_the_key_or_names_it(key, certs):
    change, shows = CASES[key]
    cfg = base_config(certs, free_port())
    with Server(yaml.safe_dump(cfg), files=FILES, tls=True) as s:
        for k, v in change.items():
            cfg[k] = fill(v, certs)
        text = yaml.safe_dump(cfg).replace("{port}", str(s.port)).replace(
            "{tls_port}", str(s.tls_port)).replace("{root}", s.root)
        with open(s.config_path + ".new", "w") as f:
            f.write(text)
        os.replace(s.config_path + ".new", s.config_path)
        lines = reload(s)
        warnings = [l for l in lines if "takes effect at the next restart" in l]
        if isinstance(shows, tuple):
            assert warnings == ["WARNING: reload: %s changed; it takes effect at the next "
                                "restart" % shows[1]], lines
            return
        assert not warnings, lines
        if shows == "reload fails":
            assert any(l.startswith("ERROR: reload:") for l in lines), lines
            return
        assert any("reload: done" in l for l in lines), lines
        if shows == "time stamps":
            shows_time_stamps(lines)
        elif shows is shows_certificate:
            shows(s, certs)
        else:
            shows(s)
