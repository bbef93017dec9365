"""Shared pieces of the soak scripts: a fixture tree, the server process and
its figures from /proc. Loopback only; every wait is bounded."""

import io
import os
import resource
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import zipfile

TEXT = b"".join(b"%06d soak line of text that deflates nicely\n" % i for i in range(20000))


def pak(entries):
    data, directory, offset = b"", b"", 12
    for name, body in entries:
        directory += name.encode()[:56].ljust(56, b"\0") + struct.pack("<II", offset, len(body))
        data += body
        offset += len(body)
    return b"PACK" + struct.pack("<II", 12 + len(data), len(directory)) + data + directory


def pkz(members):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for name, body in members:
            z.writestr(name, body, compress_type=zipfile.ZIP_DEFLATED)
    return buf.getvalue()


# Paths served by the fixture, with what the clients ask for.
PATHS = ["/small.txt", "/k64.bin", "/m1.bin", "/text.txt", "/plain.bin", "/missing.txt"]


def write_fixture(root):
    files = {
        "d/pak0.pak": pak([("small.txt", b"small entry\n"), ("k64.bin", os.urandom(65536)),
                           ("m1.bin", os.urandom(1 << 20))]),
        "d/text.pkz": pkz([("text.txt", TEXT)]),
        "d/plain.bin": os.urandom(200000),
    }
    for rel, data in files.items():
        full = os.path.join(root, rel)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)


def make_cert(directory):
    cert, key = os.path.join(directory, "cert.pem"), os.path.join(directory, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert, "-days",
                    "2", "-subj", "/CN=localhost"], check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    return cert, key


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def wait_listening(port, proc, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


class Server:
    """lumbra on loopback with a plain and (optionally) an HTTPS listener."""

    def __init__(self, binary, tls=True):
        self.tmp = tempfile.TemporaryDirectory(prefix="lumbra-soak-")
        root = self.tmp.name
        write_fixture(root)
        self.port = free_port()
        self.tls_port = free_port() if tls else None
        cfg = ['Listen: "127.0.0.1:%d"' % self.port, "DirWhiteList: ['\\.bin$']",
               "SearchPaths:", '  - Match: "^/"', "    Search: ['%s/d']" % root]
        if tls:
            cert, key = make_cert(root)
            cfg += ['ListenTLS: "127.0.0.1:%d"' % self.tls_port, "CertFile: '%s'" % cert,
                    "KeyFile: '%s'" % key]
        path = os.path.join(root, "lumbra.yaml")
        with open(path, "w") as f:
            f.write("\n".join(cfg) + "\n")
        self.stderr_path = os.path.join(root, "stderr.log")
        self.err = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen([os.path.abspath(binary), path], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self.err, cwd=root,
                                     preexec_fn=raise_fd_limit)
        ok = wait_listening(self.port, self.proc) and (
            not tls or wait_listening(self.tls_port, self.proc))
        if not ok:
            self.stop()
            sys.exit("lumbra did not start: " + self.stderr())

    def url(self, path, tls=False):
        if tls:
            return "https://127.0.0.1:%d%s" % (self.tls_port, path)
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def fds(self):
        return len(os.listdir("/proc/%d/fd" % self.proc.pid))

    def rss_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def wait_fds(self, limit, timeout=20.0):
        deadline = time.monotonic() + timeout
        while self.fds() > limit and time.monotonic() < deadline:
            time.sleep(0.1)
        return self.fds()

    def alive(self):
        return self.proc.poll() is None

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(timeout=10)
        self.err.close()
        self.tmp.cleanup()


class Checks:
    """Collects pass/fail lines; exit status 1 when any failed."""

    def __init__(self):
        self.failed = []

    def check(self, ok, what):
        print("%s %s" % ("ok  " if ok else "FAIL", what), flush=True)
        if not ok:
            self.failed.append(what)
        return ok

    def exit(self):
        if self.failed:
            print("%d check(s) failed" % len(self.failed))
            sys.exit(1)
        print("all checks passed")
