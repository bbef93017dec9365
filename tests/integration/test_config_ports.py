"""No test configuration listens on the default port, so a server already
running there (`make serve`) never makes a test fail. The helpers check each
configuration they write, and conftest checks the file of every start of the
binary, before anything starts; here: the check itself, that it is in force
on every way of starting the binary, and every configuration template of the
test modules."""

import glob
import importlib
import os
import re
import subprocess

import pytest

import harness
from harness import LUMBRA_BIN, Server, default_listeners, run_once

SEARCH = "SearchPaths: [{Match: ^/, Search: [/nonexistent-lumbra-dir]}]\n"
TLS = 'ListenTLS: "127.0.0.1:1"\nCertFile: c.pem\nKeyFile: k.pem\n'


@pytest.mark.parametrize("config,found", [
    (SEARCH, ["Listen left at its default :8080"]),
    ("Listen:\n" + SEARCH, ["Listen left at its default :8080"]),
    ("Listen: ~\n" + TLS + SEARCH, ["Listen left at its default :8080"]),
    (TLS + SEARCH, ["Listen left at its default :8080"]),
    ("<<: {Listen: ~}\n" + SEARCH, ["Listen left at its default :8080"]),
    ('Listen: ":8080"\n' + SEARCH, ["Listen: :8080"]),
    ('Listen: "127.0.0.1:8080"\n' + SEARCH, ["Listen: 127.0.0.1:8080"]),
    ('Listen: ""\nListenTLS: "[::1]:8080"\nCertFile: c\nKeyFile: k\n' + SEARCH,
     ["ListenTLS: [::1]:8080"]),
    (b"\xef\xbb\xbf" + SEARCH.encode(), ["Listen left at its default :8080"]),
    # Named loopback ports, or no plain listener.
    ('Listen: ""\n' + TLS + SEARCH, []),
    ('Listen: "127.0.0.1:18080"\n' + SEARCH, []),
    ("<<: {Listen: '[::1]:8081'}\n" + SEARCH, []),
    # Refused by the start-up checks before any listener starts.
    ("", []),
    ("SearchPaths: []\n", []),
    ('ListenTLS: "127.0.0.1:1"\nCertFile: c.pem\n' + SEARCH, []),
    ("Listen: [a\n" + SEARCH, []),
], ids=["no-listen", "empty-listen", "null-listen", "tls-only", "merged-null", "default-text",
        "loopback-8080", "tls-8080", "bom", "plain-off", "free-port", "merged-port",
        "empty-file", "no-search-paths", "tls-without-key", "syntax-error"])
def test_default_port_check(config, found):
    assert default_listeners(config) == found


def test_every_way_of_starting_the_server_is_checked(tmp_path):
    bad = "LogLevel: 1\n" + SEARCH
    with pytest.raises(ValueError, match="default port"):
        Server(bad, expect_start=False)
    with pytest.raises(ValueError, match="default port"):
        run_once(bad)
    path = tmp_path / "lumbra.yaml"
    path.write_text(bad)
    with pytest.raises(ValueError, match="default port"):
        subprocess.run([LUMBRA_BIN, str(path)], timeout=20)
    with pytest.raises(ValueError, match="default port"):
        subprocess.run([LUMBRA_BIN, "lumbra.yaml"], cwd=str(tmp_path), timeout=20)


def templates():
    """Every module-level configuration text of the helpers and test modules,
    its placeholders filled in."""
    here = os.path.dirname(os.path.abspath(__file__))
    names = ["harness", "reliability_tools"] + sorted(
        os.path.basename(p)[:-3] for p in glob.glob(os.path.join(here, "test_*.py")))
    for name in names:
        module = harness if name == "harness" else importlib.import_module(name)
        for attr, value in sorted(vars(module).items()):
            if isinstance(value, str) and "SearchPaths" in value and attr != "SEARCH":
                text = re.sub(r"%\(\w+\)s", "x", value.replace("%%", "%"))
                text = text.replace("{port}", "18001").replace("{tls_port}", "18002")
                yield "%s.%s" % (name, attr), text.replace("{root}", "/tmp/x")


def test_configuration_templates_name_their_listeners():
    found = {name: default_listeners(text) for name, text in templates()}
    assert len(found) >= 10
    assert {name: f for name, f in found.items() if f} == {}
