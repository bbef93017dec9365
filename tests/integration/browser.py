"""The one way tests start Chromium: headless, a fresh home and profile that
are thrown away afterwards, and every source of background traffic switched
off, so the browser only ever reaches the loopback servers a test names
(host names other than 127.0.0.1 fail to resolve inside the browser).
scripts/check-browser-flags.py fails the build when a test starts Chromium
another way or when a flag below goes missing."""

import os
import shutil
import subprocess
import tempfile

EXECUTABLE = shutil.which("chromium")

# No first-run work, no updater, sync, default apps or telemetry, and no name
# lookups through the machine's resolver.
QUIET_FLAGS = [
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--disable-default-apps",
    "--disable-domain-reliability",
    "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
]
HEADLESS_FLAGS = ["--headless", "--disable-gpu", "--disable-dev-shm-usage"]


def command(profile, args):
    """The argument vector for a run with `profile` as its user data
    directory. The sandbox needs an unprivileged user, so it is switched off
    only when running as root. `args` may not replace a fixed flag."""
    fixed = {f.split("=", 1)[0] for f in HEADLESS_FLAGS + QUIET_FLAGS + ["--user-data-dir"]}
    clash = [a for a in args if a.split("=", 1)[0] in fixed]
    if clash:
        raise ValueError("fixed Chromium flags cannot be changed: %s" % clash)
    argv = [EXECUTABLE or "chromium"] + HEADLESS_FLAGS + QUIET_FLAGS
    if os.geteuid() == 0:
        argv.append("--no-sandbox")
    return argv + ["--user-data-dir=" + profile] + list(args)


def run(args, timeout=90):
    """Runs Chromium with `args` after the fixed flags, bounded by `timeout`
    seconds; returns its standard output as text."""
    home = tempfile.mkdtemp(prefix="lumbra-chromium-")
    try:
        env = dict(os.environ, HOME=home)
        p = subprocess.run(command(os.path.join(home, "profile"), args),
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, env=env, timeout=timeout)
        return p.stdout.decode("utf-8", "replace")
    finally:
        shutil.rmtree(home, ignore_errors=True)
