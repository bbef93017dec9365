"""Start-up: the command line, reading and checking the configuration, and
the exit status and message of every refusal."""

import os
import re
import subprocess
import tempfile

import pytest

from harness import LUMBRA_BIN, Server, run_once

USAGE = "Usage: %s <config> (MAX FILES per PKZ: 999999)\n"


def run_args(args, timeout=20):
    p = subprocess.run([LUMBRA_BIN] + args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=timeout)
    return p.returncode, p.stderr.decode("utf-8", "replace")


@pytest.mark.parametrize("args", [[], ["a.yaml", "b.yaml"]], ids=["none", "two"])
def test_wrong_number_of_arguments_prints_usage(args):
    status, err = run_args(args)
    assert status == 1
    assert err == USAGE % LUMBRA_BIN


def test_usage_names_the_program_as_invoked():
    # Run through a symlink: the line shows the name used, not the target.
    with tempfile.TemporaryDirectory(prefix="lumbra-it-") as d:
        link = os.path.join(d, "other-name")
        os.symlink(os.path.abspath(LUMBRA_BIN), link)
        p = subprocess.run([link], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=20)
        assert p.returncode == 1
        assert p.stderr.decode() == USAGE % link


def test_missing_file_stops_with_the_open_error():
    with tempfile.TemporaryDirectory(prefix="lumbra-it-") as d:
        path = os.path.join(d, "absent.yaml")
        status, err = run_args([path])
        assert status == 1
        assert err == "open %s: no such file or directory\n" % path


def test_decoding_problems_stop_with_one_message():
    status, err = run_once("Listen: [a]\nLogLevel: abc\n")
    assert status == 1
    assert err == ("yaml: unmarshal errors:\n"
                   "  line 1: cannot unmarshal !!seq into string\n"
                   "  line 2: cannot unmarshal !!str `abc` into int64\n")


def test_syntax_error_names_the_line():
    status, err = run_once("Listen: a\nLogLevel: b: c\n")
    assert status == 1
    assert err.startswith("yaml: line 2: ")
    assert err.count("\n") == 1


@pytest.mark.parametrize("config,want", [
    # A bad pattern is reported before the empty search-path list.
    ("PakBlackList: ['a(']\n",
     "regexp: Compile(`a(`): error parsing regexp: missing closing ): `a(`"),
    # PakBlackList first, then DirWhiteList, then RefererCheck.
    ("PakBlackList: [ok, 'b[']\nDirWhiteList: ['*x']\nRefererCheck: 'c)'\n",
     "regexp: Compile(`b[`): error parsing regexp: missing closing ]: `[`"),
    ("DirWhiteList: [ok, '*x']\nRefererCheck: 'c)'\n",
     "regexp: Compile(`*x`): error parsing regexp: "
     "missing argument to repetition operator: `*`"),
    ("Listen: ''\nRefererCheck: 'c)'\nSearchPaths: [{Match: ^/, Search: [.]}]\n",
     "regexp: Compile(`c)`): error parsing regexp: unexpected ): `c)`"),
    ("PakBlackList: ['x\\']\n",
     "regexp: Compile(`x\\`): error parsing regexp: "
     "trailing backslash at end of expression: ``"),
    ("PakBlackList: [\"a`\\t\\\\q\"]\n",
     "regexp: Compile(\"a`\\t\\\\q\"): error parsing regexp: "
     "invalid escape sequence: `\\q`"),
], ids=["before-checks", "pak-first", "dir-before-referer", "referer", "trailing-backslash",
        "double-quoted"])
def test_invalid_pattern_exits_with_status_2(config, want):
    status, err = run_once(config)
    assert status == 2
    assert err == want + "\n"


@pytest.mark.parametrize("config,want", [
    ("", "No search paths configured"),
    ("SearchPaths: []\nListen: ''\n", "No search paths configured"),
    ("Listen: ''\nSearchPaths: [{Match: ^/, Search: [/nonexistent-lumbra-dir]}]\n",
     "At least one of Listen or ListenTLS must be set"),
    ("ListenTLS: 127.0.0.1:1\nCertFile: c.pem\n"
     "SearchPaths: [{Match: ^/, Search: [/nonexistent-lumbra-dir]}]\n",
     "CertFile and KeyFile must be set if ListenTLS is set"),
    ("ListenTLS: 127.0.0.1:1\nKeyFile: k.pem\n"
     "SearchPaths: [{Match: ^/, Search: [/nonexistent-lumbra-dir]}]\n",
     "CertFile and KeyFile must be set if ListenTLS is set"),
], ids=["empty-file", "empty-list", "no-listener", "tls-without-key", "tls-without-cert"])
def test_checks_stop_before_any_directory_is_scanned(config, want):
    # The configured directory does not exist: reaching the scan would fail
    # with a different message.
    status, err = run_once(config)
    assert status == 1
    assert err == want + "\n"


def test_timestamps_switch_on_after_the_checks():
    config = ("Listen: 127.0.0.1:{port}\nLogLevel: 1\nLogTimeStamps: yes\n"
              "SearchPaths:\n  - Match: ^/\n    Search: ['{root}/content']\n")
    with Server(config, files={"content/a.txt": "x"}) as s:
        lines = s.stderr().splitlines()
    stamp = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
    assert lines, "no start-up listing"
    for line in lines:
        assert re.match(stamp, line), line
    assert any(re.match(stamp + re.escape('Search path for "^/":'), l) for l in lines)


def test_bare_lines_without_timestamps():
    config = ("Listen: 127.0.0.1:{port}\nLogLevel: 1\n"
              "SearchPaths:\n  - Match: ^/\n    Search: ['{root}/content']\n")
    with Server(config, files={"content/a.txt": "x"}) as s:
        lines = s.stderr().splitlines()
    assert 'Search path for "^/":' in lines


# --- descriptors and event loops ---------------------------------------------------

ONE_PATH = """
Listen: "127.0.0.1:%(port)d"
%(extra)sSearchPaths:
  - Match: "^/"
    Search: ['%(root)s']
"""


def start_limited(limit, extra="", cpus=None):
    """Starts the server under a descriptor limit (on `cpus` when given);
    returns (status, stderr) once it exits, or (None, stderr) when it is
    still serving after a second (and then stops it)."""
    import resource
    import signal
    from harness import free_port

    def limited():
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
        if cpus is not None:
            os.sched_setaffinity(0, cpus)

    with tempfile.TemporaryDirectory(prefix="lumbra-it-") as d:
        cfg = os.path.join(d, "lumbra.yaml")
        with open(cfg, "w") as f:
            f.write(ONE_PATH % {"port": free_port(), "root": d, "extra": extra})
        p = subprocess.Popen([LUMBRA_BIN, cfg], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             preexec_fn=limited)
        try:
            _, err = p.communicate(timeout=1)
            return p.returncode, err.decode()
        except subprocess.TimeoutExpired:
            p.send_signal(signal.SIGTERM)
            _, err = p.communicate(timeout=20)
            return None, err.decode()


def all_cpus():
    return sorted(os.sched_getaffinity(0))


@pytest.mark.parametrize("cpus", [[0], None], ids=["one CPU", "every CPU"])
def test_too_few_descriptors_stop_start_up_with_one_line(cpus):
    cpus = [all_cpus()[0]] if cpus else None
    status, err = start_limited(10, cpus=cpus)
    assert status == 1, err
    assert re.fullmatch(r"descriptor limit 10 is too low for (1 worker; raise LimitNOFILE|"
                        r"\d+ workers; raise LimitNOFILE or set Workers) "
                        r"\(\d+ needed at the least\)\n", err), err
    if cpus:
        assert "for 1 worker;" in err


def test_workers_decide_what_the_descriptors_must_hold():
    # Many loops do not fit in a limit that one loop fits in easily, on any
    # machine: the line says what to set.
    status, err = start_limited(100, extra="Workers: 64\n")
    assert status == 1, err
    assert err.startswith("descriptor limit 100 is too low for 64 workers; raise LimitNOFILE "
                          "or set Workers"), err
    status, err = start_limited(100, extra="Workers: 1\n")
    assert status is None, err
