"""deploy/kubernetes, with no cluster: every manifest validated against the
Kubernetes API schemas (npm kubernetes-models and js-yaml, at the versions
of kubernetes/package-lock.json, installed with `npm ci` into the build
folder), a broken copy of each rejected, the pieces fitting together
(labels, names, ports, Workers and the CPU limit), and the ConfigMap's
configuration run unchanged but for its content folder in a network
namespace of its own: the probes' paths and ports get 200 there, the port
the Service sends to serves content, and Workers is the number of loops in
use."""

import hashlib
import json
import math
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

import pytest
import yaml

from archive_builders import pak_bytes
from harness import LUMBRA_BIN

HERE = os.path.dirname(os.path.abspath(__file__))
KUBE = os.path.normpath(os.path.join(HERE, "..", "..", "deploy", "kubernetes"))
CHECKER = os.path.join(HERE, "kubernetes")
MAP = os.urandom(3000)


def manifests():
    """{kind: document} of every manifest in deploy/kubernetes."""
    docs = {}
    for name in sorted(os.listdir(KUBE)):
        if name.endswith(".yaml"):
            with open(os.path.join(KUBE, name)) as f:
                for doc in yaml.safe_load_all(f):
                    if doc:
                        assert doc["kind"] not in docs, "two %s manifests" % doc["kind"]
                        docs[doc["kind"]] = doc
    return docs


@pytest.fixture(scope="module")
def checker():
    """The folder with validate.js and its node_modules, installed once per
    build folder and again only when the lock file changes."""
    for tool in ("node", "npm"):
        if not shutil.which(tool):
            pytest.skip("%s is missing: run scripts/install-deps.sh" % tool)
    build = os.path.dirname(os.path.abspath(LUMBRA_BIN))
    dest = os.path.join(build, "kubernetes-check")
    with open(os.path.join(CHECKER, "package-lock.json"), "rb") as f:
        lock_hash = hashlib.sha256(f.read()).hexdigest()
    stamp = os.path.join(dest, "node_modules", ".lock-sha256")
    os.makedirs(dest, exist_ok=True)
    for name in ("package.json", "package-lock.json", "validate.js"):
        shutil.copyfile(os.path.join(CHECKER, name), os.path.join(dest, name))
    if not os.path.isfile(stamp) or open(stamp).read() != lock_hash:
        p = subprocess.run(["npm", "ci", "--no-audit", "--no-fund", "--loglevel=error"],
                           cwd=dest, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=240)
        out = p.stdout.decode("utf-8", "replace")
        if p.returncode != 0:
            if any(e in out for e in ("ENOTFOUND", "EAI_AGAIN", "ECONNREFUSED", "ETIMEDOUT",
                                      "ECONNRESET", "ENETUNREACH")):
                pytest.skip("npm ci cannot reach the registry: " + out.strip()[-300:])
            raise AssertionError("npm ci failed:\n" + out)
        with open(stamp, "w") as f:
            f.write(lock_hash)
    return dest


def validate(checker, paths):
    p = subprocess.run(["node", os.path.join(checker, "validate.js")] + paths,
                       cwd=checker, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    results = [json.loads(line) for line in p.stdout.decode().splitlines() if line.strip()]
    assert results, p.stderr.decode()
    assert p.returncode == (1 if any(r["error"] for r in results) else 0), p.stderr.decode()
    return results


# (file, a change that makes it invalid, what the error names)
BROKEN = [
    ("deployment.yaml", lambda d: d["spec"].update(replicas="two"), "replicas"),
    ("deployment.yaml", lambda d: d["spec"]["template"]["spec"]["containers"][0].update(
        ports=[{"name": "http", "containerPort": "8080"}]), "containerPort"),
    ("deployment.yaml", lambda d: d["spec"]["template"]["spec"]["containers"][0].pop("name"),
     "name"),
    ("service.yaml", lambda d: d["spec"]["ports"][0].update(port="eighty"), "port"),
    ("poddisruptionbudget.yaml", lambda d: d["spec"].update(selector="lumbra"), "selector"),
    ("configmap.yaml", lambda d: d["data"].update({"lumbra.yaml": {"Listen": ":8080"}}),
     "lumbra.yaml"),
    ("content.yaml", lambda d: d["spec"].update(accessModes="ReadWriteMany"), "accessModes"),
]


def test_manifests_match_the_kubernetes_schemas(checker):
    files = sorted(os.path.join(KUBE, n) for n in os.listdir(KUBE) if n.endswith(".yaml"))
    results = validate(checker, files)
    assert [r["error"] for r in results] == [None] * len(results), results
    assert sorted(r["kind"] for r in results) == [
        "ConfigMap", "Deployment", "PersistentVolumeClaim", "PodDisruptionBudget", "Service"]

    # Each broken copy is refused, for the field broken: the check is not
    # one that lets everything pass.
    with tempfile.TemporaryDirectory(prefix="lumbra-kube-") as tmp:
        paths = []
        for i, (name, breaks, _) in enumerate(BROKEN):
            with open(os.path.join(KUBE, name)) as f:
                doc = yaml.safe_load(f)
            breaks(doc)
            paths.append(os.path.join(tmp, "%d-%s" % (i, name)))
            with open(paths[-1], "w") as f:
                yaml.safe_dump(doc, f)
        results = validate(checker, paths)
    assert len(results) == len(BROKEN)
    for (name, _, field), r in zip(BROKEN, results):
        assert r["error"] and field in r["error"], (name, field, r)


def port_of(address):
    return int(address.rpartition(":")[2])


def test_pieces_fit_and_the_probes_get_what_the_configuration_serves():
    docs = manifests()
    deployment, service, pdb = docs["Deployment"], docs["Service"], docs["PodDisruptionBudget"]
    pod = deployment["spec"]["template"]
    container = pod["spec"]["containers"][0]
    config_text = docs["ConfigMap"]["data"]["lumbra.yaml"]
    config = yaml.safe_load(config_text)
    ports = {p["name"]: p["containerPort"] for p in container["ports"]}

    # The Deployment as asked for.
    assert deployment["spec"]["replicas"] == 3
    labels = pod["metadata"]["labels"]
    for selector in (deployment["spec"]["selector"]["matchLabels"], service["spec"]["selector"],
                     pdb["spec"]["selector"]["matchLabels"]):
        assert selector.items() <= labels.items()
    security = container["securityContext"]
    assert security["readOnlyRootFilesystem"] is True
    assert security["allowPrivilegeEscalation"] is False
    assert pod["spec"]["securityContext"]["runAsNonRoot"] is True
    assert pod["spec"]["securityContext"]["runAsUser"] != 0
    assert container["lifecycle"]["preStop"]["sleep"]["seconds"] > 0
    assert pod["spec"]["terminationGracePeriodSeconds"] >= \
        container["lifecycle"]["preStop"]["sleep"]["seconds"] + 10  # lumbra drains 10 s
    assert container["resources"]["requests"] and container["resources"]["limits"]
    volumes = {v["name"]: v for v in pod["spec"]["volumes"]}
    mounts = {m["name"]: m for m in container["volumeMounts"]}
    assert volumes["config"]["configMap"]["name"] == docs["ConfigMap"]["metadata"]["name"]
    assert volumes["content"]["persistentVolumeClaim"]["claimName"] == \
        docs["PersistentVolumeClaim"]["metadata"]["name"]
    assert all(m["readOnly"] for m in mounts.values())
    assert container["args"] == [mounts["config"]["mountPath"] + "/lumbra.yaml"]
    assert config["SearchPaths"][0]["Search"] == [mounts["content"]["mountPath"]]

    # Workers is the CPU limit, rounded up as the default rounds the quota.
    cpu = str(container["resources"]["limits"]["cpu"])
    cpus = int(cpu[:-1]) / 1000 if cpu.endswith("m") else float(cpu)
    assert config["Workers"] == math.ceil(cpus)

    # Ports: the configuration's listeners are the container's ports; the
    # probes ask the admin port, the Service the content port, never admin.
    assert port_of(config["Listen"]) == ports["http"]
    assert port_of(config["AdminListen"]) == ports["admin"]
    assert config["AdminListen"].startswith(":")  # the kubelet reaches it on the pod's address
    probes = [container[p]["httpGet"] for p in ("startupProbe", "readinessProbe",
                                                "livenessProbe")]
    assert [ports[p["port"]] for p in probes] == [ports["admin"]] * 3
    assert [sp["targetPort"] for sp in service["spec"]["ports"]] == ["http"]

    # The configuration as the pods get it, in a network namespace of its
    # own (its ports as written, nothing else on them), the content folder
    # being the one thing changed.
    if not shutil.which("unshare") or not shutil.which("ip") or not shutil.which("nsenter"):
        pytest.skip("unshare, nsenter or ip is missing: run scripts/install-deps.sh")
    if os.geteuid() != 0:
        pytest.skip("needs root for a network namespace of its own")
    with tempfile.TemporaryDirectory(prefix="lumbra-kube-") as tmp:
        with open(os.path.join(tmp, "pak0.pak"), "wb") as f:
            f.write(pak_bytes([("maps/harbour.map", MAP)]))
        run_config = config_text.replace(mounts["content"]["mountPath"], tmp)
        cfg = os.path.join(tmp, "lumbra.yaml")
        with open(cfg, "w") as f:
            f.write(run_config)
        err = open(os.path.join(tmp, "stderr.log"), "wb")
        proc = subprocess.Popen(["unshare", "--net", "--", "sh", "-c",
                                 'ip link set lo up && exec "$0" "$1"', LUMBRA_BIN, cfg],
                                stdin=subprocess.DEVNULL, stdout=err, stderr=err)
        try:
            def get(port, path):
                p = subprocess.run(["nsenter", "-t", str(proc.pid), "-n", "curl", "-s",
                                    "-o", "-", "-w", "\n%{http_code}",
                                    "http://127.0.0.1:%d%s" % (port, path)],
                                   stdout=subprocess.PIPE, timeout=20)
                body, _, status = p.stdout.rpartition(b"\n")
                return int(status or 0), body

            deadline = time.monotonic() + 20
            while get(ports["admin"], probes[0]["path"])[0] != 200:
                assert proc.poll() is None and time.monotonic() < deadline, \
                    open(os.path.join(tmp, "stderr.log")).read()
                time.sleep(0.05)
            for probe in probes:
                assert get(ports[probe["port"]], probe["path"]) == (200, b"ok\n")
            assert get(ports["http"], "/maps/harbour.map") == (200, MAP)
            assert get(ports["http"], probes[0]["path"])[0] == 404  # not on the content port
            # The Workers of the ConfigMap are the loops in use; every key is known.
            status, metrics = get(ports["admin"], "/metrics")
            assert status == 200
            assert re.search(rb"^lumbra_workers %d$" % config["Workers"], metrics, re.M), metrics
            assert "unknown key" not in open(os.path.join(tmp, "stderr.log")).read()
        finally:
            proc.send_signal(signal.SIGTERM)
            assert proc.wait(timeout=20) == 0
            err.close()
