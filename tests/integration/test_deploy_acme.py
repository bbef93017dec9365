"""Certificates from ACME, end to end on loopback: pebble (an ACME test
server) with pebble-challtestsrv as its DNS (every name is 127.0.0.1)
validates http-01 for real against lumbra's plain port, where lumbra serves
the challenge folder as examples/acme/lumbra.yaml configures it; lego
writes the token there and runs examples/acme/deploy-hook.sh, which
installs the certificate and sends SIGHUP. openssl s_client then gets the
issued chain from lumbra's HTTPS port, and again after `lego renew`.

ACME tokens are mixed-case base64url while lumbra looks names up
lower-cased: the access log must show the validation fetching a token with
capitals, with 200. pebble, lego and openssl come from
scripts/install-deps.sh."""

import hashlib
import json
import os
import re
import shutil
import signal
import ssl
import subprocess
import tempfile
import time

import pytest

from harness import Server, curl, free_port, wait_listening

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.normpath(os.path.join(HERE, "..", "..", "examples", "acme"))
DOMAIN = "files.example.test"
CHALLENGE = "/.well-known/acme-challenge/"


def example_config():
    """examples/acme/lumbra.yaml with loopback ports and the test's folders."""
    text = open(os.path.join(EXAMPLES, "lumbra.yaml")).read()
    for old, new in [('Listen: ":80"', 'Listen: "127.0.0.1:{port}"'),
                     ('ListenTLS: ":443"', 'ListenTLS: "127.0.0.1:{tls_port}"'),
                     ("/etc/lumbra/tls/", "{root}/tls/"),
                     ("/var/lib/lumbra/acme/", "{root}/acme/"),
                     ("/srv/lumbra\n", "{root}/content\n"),
                     ("LogLevel: 1", "LogLevel: 2")]:
        assert old in text, "examples/acme/lumbra.yaml no longer has %r" % old
        text = text.replace(old, new)
    return text


def openssl(*args, **kw):
    subprocess.run(["openssl", *args], check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, **kw)


def self_signed(key, cert, subject, *extra):
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-days", "2", "-subj", subject, "-keyout", key, "-out", cert, *extra)


class Peer:
    """A program run by hand for the test, its output in a log file."""

    def __init__(self, name, args, cwd, env=None):
        self.log_path = os.path.join(cwd, name + ".log")
        self._log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(args, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                     stdout=self._log, stderr=self._log)

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        self._log.close()


def served_chain(port):
    """The certificates lumbra sends for DOMAIN, as PEM texts, leaf first."""
    p = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port,
                        "-servername", DOMAIN, "-showcerts"], stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=20)
    return re.findall(r"-----BEGIN CERTIFICATE-----.+?-----END CERTIFICATE-----",
                      p.stdout.decode(), re.S)


def fingerprint(pem):
    return hashlib.sha256(ssl.PEM_cert_to_DER_cert(pem)).hexdigest()


def verify(chain, root_pem, tmp):
    """openssl verify of the served leaf for DOMAIN against pebble's root."""
    paths = {}
    for name, text in (("root", root_pem), ("leaf", chain[0]),
                       ("intermediates", "\n".join(chain[1:]) + "\n")):
        paths[name] = os.path.join(tmp, "verify-%s.pem" % name)
        with open(paths[name], "w") as f:
            f.write(text)
    p = subprocess.run(["openssl", "verify", "-CAfile", paths["root"], "-untrusted",
                        paths["intermediates"], "-verify_hostname", DOMAIN, paths["leaf"]],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return p.stdout.decode().strip()


@pytest.fixture()
def acme():
    for tool in ("pebble", "pebble-challtestsrv", "lego", "openssl"):
        if not shutil.which(tool):
            pytest.skip("%s is missing: run scripts/install-deps.sh" % tool)
    with tempfile.TemporaryDirectory(prefix="lumbra-acme-") as root:
        for d in ("tls", "content", "acme/.well-known/acme-challenge", "pebble", "lego"):
            os.makedirs(os.path.join(root, d))
        self_signed(os.path.join(root, "tls", "privkey.pem"),
                    os.path.join(root, "tls", "fullchain.pem"), "/CN=placeholder")
        srv = Server(example_config(), root=root, tls=True)
        srv.start()
        peers = []
        try:
            # pebble's own HTTPS certificate, from a CA that lego is told to trust.
            pd = os.path.join(root, "pebble")
            self_signed(os.path.join(pd, "ca.key"), os.path.join(pd, "ca.pem"), "/CN=acme-test-ca",
                        "-addext", "basicConstraints=critical,CA:TRUE")
            openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-subj", "/CN=127.0.0.1", "-keyout", "key.pem", "-out", "req.csr", cwd=pd)
            with open(os.path.join(pd, "san.ext"), "w") as f:
                f.write("subjectAltName=IP:127.0.0.1\n")
            openssl("x509", "-req", "-in", "req.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                    "-CAcreateserial", "-days", "2", "-extfile", "san.ext", "-out", "cert.pem",
                    cwd=pd)
            dns, dns_admin, acme_port, admin_port = (free_port() for _ in range(4))
            with open(os.path.join(pd, "pebble.json"), "w") as f:
                json.dump({"pebble": {
                    "listenAddress": "127.0.0.1:%d" % acme_port,
                    "managementListenAddress": "127.0.0.1:%d" % admin_port,
                    "certificate": "cert.pem", "privateKey": "key.pem",
                    # http-01 validation asks lumbra's plain port.
                    "httpPort": srv.port, "tlsPort": free_port(),
                    "ocspResponderURL": "", "externalAccountBindingRequired": False}}, f)
            # Every name is 127.0.0.1 (no AAAA answer: lumbra listens on IPv4).
            peers.append(Peer("challtestsrv", [
                "pebble-challtestsrv", "-defaultIPv4", "127.0.0.1", "-defaultIPv6", "",
                "-dns01", "127.0.0.1:%d" % dns, "-management", "127.0.0.1:%d" % dns_admin,
                "-http01", "", "-https01", "", "-tlsalpn01", ""], pd))
            env = dict(os.environ, PEBBLE_VA_NOSLEEP="1", PEBBLE_WFE_NONCEREJECT="0")
            peers.append(Peer("pebble", ["pebble", "-config", "pebble.json", "-dnsserver",
                                         "127.0.0.1:%d" % dns], pd, env))
            for port, peer in ((dns_admin, peers[0]), (acme_port, peers[1]),
                               (admin_port, peers[1])):
                assert wait_listening(port, proc=peer.proc), peer.log()
            yield srv, root, acme_port, admin_port, peers
        finally:
            for peer in peers:
                peer.stop()
            srv.stop()


def lego(root, acme_port, pid, *command):
    """lego against pebble; its hooks (which get its environment) install into
    the test's folder and reload lumbra by its pid."""
    env = dict(os.environ, LEGO_CA_CERTIFICATES=os.path.join(root, "pebble", "ca.pem"),
               LUMBRA_TLS_DIR=os.path.join(root, "tls"), LUMBRA_RELOAD="kill -HUP %d" % pid)
    p = subprocess.run(["lego", "--server", "https://127.0.0.1:%d/dir" % acme_port,
                        "--email", "ops@example.test", "--accept-tos", "--domains", DOMAIN,
                        "--key-type", "ec256", "--http", "--http.webroot",
                        os.path.join(root, "acme"), "--path", os.path.join(root, "lego"),
                        *command], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=120)
    out = p.stdout.decode("utf-8", "replace")
    assert p.returncode == 0, out
    return out


def wait_until(cond, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(0.05)
    return cond()


def test_certificate_issued_through_lumbra_installed_and_renewed(acme):
    srv, root, acme_port, admin_port, peers = acme
    hook = os.path.join(EXAMPLES, "deploy-hook.sh")
    placeholder = served_chain(srv.tls_port)
    assert len(placeholder) == 1
    assert "unknown key" not in srv.stderr()

    # The challenge folder serves whitelisted names in any case, and nothing
    # else: a mixed-case name of our own first.
    folder = os.path.join(root, "acme", ".well-known", "acme-challenge")
    for name, body in (("Mixed_Case-Token-0123456789XYZabc", b"mixed.key"),
                       ("Not.A.Token", b"no")):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(body)
    assert curl(srv.url(CHALLENGE + "Mixed_Case-Token-0123456789XYZabc"))[::2] == \
        (200, b"mixed.key")
    assert curl(srv.url(CHALLENGE + "Not.A.Token"))[0] == 404
    for name in os.listdir(folder):
        os.unlink(os.path.join(folder, name))

    out = lego(root, acme_port, srv.proc.pid, "run", "--run-hook", hook)
    assert "lumbra-deploy-hook: installed" in out, out

    # pebble fetched the real token from lumbra; the token has capitals.
    fetched = re.findall(r'"GET %s([A-Za-z0-9_-]+) HTTP/1\.1" (\d+) .*Pebble' % CHALLENGE,
                         srv.stderr())
    assert fetched, srv.stderr()
    assert all(status == "200" for _, status in fetched), fetched
    token = fetched[0][0]
    assert token != token.lower() and token != token.upper(), token
    assert os.listdir(folder) == []  # lego cleaned up after itself

    # The hook reloaded lumbra: new connections get the issued chain.
    assert wait_until(lambda: "in use for new connections" in srv.stderr(), 10), srv.stderr()
    with open(os.path.join(root, "lego", "certificates", DOMAIN + ".crt")) as f:
        issued = re.findall(r"-----BEGIN CERTIFICATE-----.+?-----END CERTIFICATE-----",
                            f.read(), re.S)
    chain = served_chain(srv.tls_port)
    assert [fingerprint(c) for c in chain] == [fingerprint(c) for c in issued]
    assert len(chain) == 2  # leaf and pebble's intermediate
    status, _, root_pem = curl("--cacert", os.path.join(root, "pebble", "ca.pem"),
                               "https://127.0.0.1:%d/roots/0" % admin_port)
    assert status == 200
    assert verify(chain, root_pem.decode(), root).endswith(": OK")

    # A renewal, with the key kept (as systemd's LoadCredential needs): the
    # hook runs again and lumbra serves the new certificate.
    # (--no-random-sleep: a timer's renewal waits up to 8 minutes first.)
    lego(root, acme_port, srv.proc.pid, "renew", "--days", "100000", "--reuse-key",
         "--no-random-sleep", "--renew-hook", hook)
    assert wait_until(lambda: served_chain(srv.tls_port)[:1] != chain[:1], 10)
    renewed = served_chain(srv.tls_port)
    assert verify(renewed, root_pem.decode(), root).endswith(": OK")
    assert srv.stderr().count("in use for new connections") == 2
    assert srv.proc.poll() is None
