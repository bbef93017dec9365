#!/usr/bin/env bash
# The Windows zip: lumbra.exe, the example configuration and the
# documentation, as build-windows/lumbra-VERSION-windows-x86_64.zip.
#
#   scripts/package-windows.sh build-windows/lumbra.exe OUT_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exe=$1
out=${2:-$root/build-windows}
version=$(sed -n 's/^project(lumbra VERSION \([^ )]*\).*/\1/p' "$root/CMakeLists.txt")
zip="$out/lumbra-$version-windows-x86_64.zip"
/usr/bin/python3 - "$zip" "$exe" "$root" <<'PY'
import os, sys, zipfile
zip_path, exe, root = sys.argv[1:]
top = os.path.basename(zip_path)[:-4]
with zipfile.ZipFile(zip_path, "w", zipfile.ZIP_DEFLATED) as z:
    z.write(exe, top + "/lumbra.exe")
    z.write(os.path.join(root, "examples", "lumbra.yaml"), top + "/lumbra.yaml")
    z.write(os.path.join(root, "README.md"), top + "/README.md")
    for name in ("configuration.md", "operations.md"):
        z.write(os.path.join(root, "docs", name), top + "/docs/" + name)
PY
echo "$zip"
