import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))

from harness import LUMBRA_BIN, LUMBRA_COMMAND, check_config  # noqa: E402

_SERVER = os.path.realpath(LUMBRA_BIN)


class _CheckedPopen(subprocess.Popen):
    """Every start of the server with a configuration file, through the
    helpers or not, has that file checked first: no test configuration may
    listen on the default port."""

    def __init__(self, args, *rest, **kwargs):
        prefix = len(LUMBRA_COMMAND) - 1  # Wine's runner before lumbra.exe
        if (isinstance(args, (list, tuple)) and len(args) == 2 + prefix
                and os.path.realpath(str(args[prefix])) == _SERVER):
            path = os.path.join(kwargs.get("cwd") or "", str(args[1 + prefix]))
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    check_config(f.read())
        super().__init__(args, *rest, **kwargs)


subprocess.Popen = _CheckedPopen
