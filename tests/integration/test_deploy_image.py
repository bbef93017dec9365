"""The container image of `make image` (BUILD/lumbra-VERSION.oci.tar, made
from the Debian package): loaded into a podman store of the test's own and
run the way deploy/kubernetes runs it, with its ConfigMap's configuration
and a content folder, both mounted read-only, a read-only root, no
capabilities and no network but its own loopback. From inside that network
namespace (nsenter) an entry is fetched, a missing name gets 404, the
Deployment's probes get 200 on the admin port, a SIGHUP makes a new archive
served, and SIGTERM stops the container with status 0; the server runs as
uid 65534.

The archive is looked for beside LUMBRA_BIN (or at LUMBRA_IMAGE); make
check builds it for the normal build only, so the sanitizer build's run
skips. Where this machine cannot run containers the test says why and
skips. Whatever podman needs here beyond the plain command (another OCI
runtime, explicit resource limits) is found out by trying, and reported as
a warning."""

import glob
import os
import re
import resource
import shutil
import subprocess
import tempfile
import time
import warnings

import pytest
import yaml

from archive_builders import pak_bytes
from harness import LUMBRA_BIN

HERE = os.path.dirname(os.path.abspath(__file__))
KUBE = os.path.join(HERE, "..", "..", "deploy", "kubernetes")

MAP = os.urandom(5000)
README = b"lumbra in a container\n" * 40

# What podman says when the image itself is broken (no entrypoint, not
# loaded), rather than the machine unable to run containers.
IMAGE_FAULTS = ("image not known", "executable file not found", "/usr/sbin/lumbra",
                "no such file or directory: OCI runtime attempted to invoke")


def image_archive():
    if os.environ.get("LUMBRA_IMAGE"):
        return os.environ["LUMBRA_IMAGE"]
    found = sorted(glob.glob(os.path.join(os.path.dirname(os.path.abspath(LUMBRA_BIN)),
                                          "lumbra-*.oci.tar")))
    return found[-1] if found else None


def kube_docs(name):
    with open(os.path.join(KUBE, name)) as f:
        return list(yaml.safe_load_all(f))


class Podman:
    """podman with a store, run folder and temporary folder of its own: the
    machine's own images and containers are never touched."""

    def __init__(self, base):
        self.base = [
            "podman", "--root", os.path.join(base, "storage"), "--runroot",
            os.path.join(base, "run"), "--tmpdir", os.path.join(base, "tmp"),
            "--storage-driver", "vfs", "--events-backend", "none"]

    def __call__(self, *args, check=True, timeout=60):
        p = subprocess.run(self.base + list(args), stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
        if check and p.returncode != 0:
            raise RuntimeError("podman %s failed (%d): %s" % (
                " ".join(args), p.returncode, p.stderr.decode("utf-8", "replace")))
        return p


def start_container(podman, name, run_args):
    """Starts the container, trying what this machine may need: first plain,
    then explicit limits (a runtime that cannot raise its own to podman's
    default fails with 'error setting rlimit'), then runc. Returns the extra
    options that worked, or skips when nothing does."""
    nofile = min(resource.getrlimit(resource.RLIMIT_NOFILE)[1], 65536)
    nproc_hard = resource.getrlimit(resource.RLIMIT_NPROC)[1]
    nproc = 32768 if nproc_hard == resource.RLIM_INFINITY else min(nproc_hard, 32768)
    limits = ["--ulimit", "nofile=%d:%d" % (nofile, nofile),
              "--ulimit", "nproc=%d:%d" % (nproc, nproc)]
    tries = [[], limits]
    if shutil.which("runc"):
        tries += [["--runtime", "runc"], ["--runtime", "runc"] + limits]
    errors = []
    for extra in tries:
        p = podman("run", "-d", "--name", name, *extra, *run_args, check=False)
        if p.returncode == 0:
            if extra:
                warnings.warn("podman needed `%s` on this machine (plain `podman run`: %s)"
                              % (" ".join(extra), errors[0]))
            return extra
        lines = p.stderr.decode("utf-8", "replace").strip().splitlines()
        errors.append(lines[-1] if lines else "exit status %d" % p.returncode)
        podman("rm", "-f", name, check=False)
    report = "; ".join("%s: %s" % (" ".join(e) or "podman run", err)
                       for e, err in zip(tries, errors))
    # A fault of the image is a failure, not this machine's limit.
    if any(fault in err for err in errors for fault in IMAGE_FAULTS):
        pytest.fail("the image does not start: " + report)
    pytest.skip("this machine cannot run containers: " + report)


def nsenter_curl(pid, url):
    """(status, body) of a GET from inside the container's network namespace."""
    p = subprocess.run(["nsenter", "-t", str(pid), "-n", "curl", "-sS", "-o", "-",
                        "-w", "\n%{http_code}", url], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=20)
    assert p.returncode == 0, p.stderr.decode()
    body, _, status = p.stdout.rpartition(b"\n")
    return int(status), body


def wait_for(cond, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(0.05)
    return cond()


def test_image_serves_read_only_unprivileged_and_stops_cleanly():
    archive = image_archive()
    if not archive or not os.path.isfile(archive):
        pytest.skip("no image archive beside %s: `make image` builds it (make check does, "
                    "for the normal build)" % LUMBRA_BIN)
    for tool in ("podman", "nsenter", "curl"):
        if not shutil.which(tool):
            pytest.skip("%s is missing: run scripts/install-deps.sh" % tool)
    if os.geteuid() != 0:
        pytest.skip("needs root (podman's own store, nsenter into the container)")

    config = kube_docs("configmap.yaml")[0]["data"]["lumbra.yaml"]
    deployment = kube_docs("deployment.yaml")[0]
    container = deployment["spec"]["template"]["spec"]["containers"][0]
    mounts = {m["name"]: m["mountPath"] for m in container["volumeMounts"]}
    ports = {p["name"]: p["containerPort"] for p in container["ports"]}
    user = deployment["spec"]["template"]["spec"]["securityContext"]["runAsUser"]

    with tempfile.TemporaryDirectory(prefix="lumbra-image-") as tmp:
        etc = os.path.join(tmp, "etc-lumbra")
        content = os.path.join(tmp, "content")
        os.makedirs(etc)
        os.makedirs(content)
        with open(os.path.join(etc, "lumbra.yaml"), "w") as f:
            f.write(config)
        with open(os.path.join(content, "pak0.pak"), "wb") as f:
            f.write(pak_bytes([("maps/harbour.map", MAP)]))
        for d in (tmp, etc, content):
            os.chmod(d, 0o755)  # readable by the container's user
        podman = Podman(tmp)
        try:
            loaded = podman("load", "-q", "-i", archive).stdout.decode()
            image = re.search(r"Loaded image(?:\(s\))?: (\S+)", loaded).group(1)
            inspected = podman("image", "inspect", "--format",
                               "{{json .Config.Entrypoint}} {{json .Config.Cmd}} {{.Config.User}}",
                               image).stdout.decode().split()
            assert inspected == ['["/usr/sbin/lumbra"]', '["/etc/lumbra/lumbra.yaml"]',
                                 "65534:65534"]

            start_container(podman, "lumbra-test", [
                "--pull=never", "--network=none", "--read-only", "--cap-drop=ALL",
                "--security-opt", "no-new-privileges",
                "-v", "%s:%s:ro" % (etc, mounts["config"]),
                "-v", "%s:%s:ro" % (content, mounts["content"]), image])
            pid = int(podman("inspect", "-f", "{{.State.Pid}}", "lumbra-test").stdout)
            assert pid > 0

            def url(port_name, path):
                return "http://127.0.0.1:%d%s" % (ports[port_name], path)

            probes = [container[p]["httpGet"] for p in
                      ("startupProbe", "readinessProbe", "livenessProbe")]
            assert wait_for(lambda: subprocess.run(
                ["nsenter", "-t", str(pid), "-n", "curl", "-sf", "-o", "/dev/null",
                 url(probes[0]["port"], probes[0]["path"])]).returncode == 0, 20), \
                podman("logs", "lumbra-test", check=False).stderr.decode()
            for probe in probes:
                assert nsenter_curl(pid, url(probe["port"], probe["path"])) == (200, b"ok\n")

            assert nsenter_curl(pid, url("http", "/maps/harbour.map")) == (200, MAP)
            assert nsenter_curl(pid, url("http", "/maps/missing.map"))[0] == 404

            with open("/proc/%d/status" % pid) as f:
                status = f.read()
            assert re.search(r"^Uid:\s+%d\s+%d\s+%d\s+%d$" % ((user,) * 4), status, re.M), status
            assert re.search(r"^CapEff:\s+0+$", status, re.M), status

            # A new archive, then SIGHUP: served without a restart.
            with open(os.path.join(content, "pak1.pak"), "wb") as f:
                f.write(pak_bytes([("readme.txt", README)]))
            podman("kill", "--signal", "HUP", "lumbra-test")
            assert wait_for(lambda: nsenter_curl(pid, url("http", "/readme.txt"))[0] == 200, 10)
            assert nsenter_curl(pid, url("http", "/readme.txt")) == (200, README)

            podman("kill", "--signal", "TERM", "lumbra-test")
            assert podman("wait", "lumbra-test", timeout=30).stdout.strip() == b"0"
            logs = podman("logs", "lumbra-test").stderr.decode()
            assert "reload: done" in logs, logs
            assert '"GET /maps/harbour.map HTTP/1.1" 200' not in logs  # LogLevel 1: no access log
        finally:
            podman("rm", "-f", "lumbra-test", check=False)
            podman("rmi", "-a", "-f", check=False)
            subprocess.run(["rm", "-rf", "--one-file-system", os.path.join(tmp, "storage")])
