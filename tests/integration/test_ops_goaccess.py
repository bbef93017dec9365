"""The access log read by GoAccess with the format the documentation gives:
request counts, paths, status codes, virtual hosts and bytes come out as
the requests that were made. GoAccess comes from scripts/install-deps.sh."""

import io
import json
import os
import shutil
import signal
import subprocess
import time
import zipfile

from archive_builders import pak_bytes, zip_bytes
from harness import Server, curl

# Keep in step with docs/operations.md.
LOG_FORMAT = '%d %t %h:%^ %v "%m %U %H" %s %b "%^" "%R" "%u"'
DATE_FORMAT = "%Y/%m/%d"
TIME_FORMAT = "%H:%M:%S"

HARBOUR = os.urandom(5000)
TOWER = os.urandom(777)
README = b"lines of text that deflate well\n" * 400
ZIP = zip_bytes([("docs/readme.txt", README, True)])

CONFIG = """
Listen: "127.0.0.1:{port}"
LogLevel: 2
LogTimeStamps: true
SearchPaths:
  - Match: "^/"
    Search: ['{root}/content']
"""


def stored_size(zip_data, name):
    with zipfile.ZipFile(io.BytesIO(zip_data)) as z:
        return z.getinfo(name).compress_size


def panel(report, name):
    return {item["data"]: item["hits"]["count"] for item in report[name]["data"]}


def test_goaccess_reads_the_access_log():
    assert shutil.which("goaccess"), "goaccess is missing: run scripts/install-deps.sh"
    files = {"content/pak0.pak": pak_bytes([("maps/harbour.map", HARBOUR),
                                            ("maps/tower.map", TOWER)]),
             "content/docs.pkz": ZIP}
    with Server(CONFIG, files=files) as srv:
        day_before = time.strftime("%d/%b/%Y")
        host = ["-H", "Host: cdn.example:%d" % srv.port]
        for _ in range(3):
            status, _, _ = curl(*host, "-e", "http://maps.example/list", "-A", "agent/1.0",
                                srv.url("/maps/harbour.map"))
            assert status == 200
        for _ in range(2):
            assert curl(*host, srv.url("/Maps/Tower.map"))[0] == 200
        assert curl(*host, "-H", "Accept-Encoding: gzip", srv.url("/docs/readme.txt"))[0] == 200
        for _ in range(2):
            assert curl(*host, srv.url("/missing.map"))[0] == 404
        assert curl(*host, srv.url("/a%5Cb.map"))[0] == 403

        # A graceful stop writes every line before the process ends.
        srv.proc.send_signal(signal.SIGTERM)
        assert srv.proc.wait(timeout=15) == 0
        day_after = time.strftime("%d/%b/%Y")
        log_path = srv.stderr_path

        p = subprocess.run(["goaccess", log_path, "--no-global-config",
                            "--log-format=" + LOG_FORMAT, "--date-format=" + DATE_FORMAT,
                            "--time-format=" + TIME_FORMAT, "-o", "json"],
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=30)
        assert p.returncode == 0, p.stderr.decode()
        report = json.loads(p.stdout)

    general = report["general"]
    # The start-up listing shares the stream; GoAccess counts it as invalid.
    assert general["valid_requests"] == 9
    assert general["start_date"] in (day_before, day_after)
    assert general["bandwidth"] == 3 * len(HARBOUR) + 2 * len(TOWER) + \
        stored_size(ZIP, "docs/readme.txt") + 18

    # GoAccess decodes the target; only 404s go to their own panel.
    assert panel(report, "requests") == {"/maps/harbour.map": 3, "/Maps/Tower.map": 2,
                                         "/a\\b.map": 1}
    assert panel(report, "static_requests") == {"/docs/readme.txt": 1}
    assert panel(report, "not_found") == {"/missing.map": 2}
    codes = {}
    for group in report["status_codes"]["data"]:
        for item in group["items"]:
            codes[item["data"].split(" ")[0]] = item["hits"]["count"]
    assert codes == {"200": 6, "404": 2, "403": 1}
    assert panel(report, "hosts") == {"127.0.0.1": 9}
    assert panel(report, "vhosts") == {"cdn.example:%d" % srv.port: 9}
    assert panel(report, "referring_sites") == {"maps.example": 3}
