#!/usr/bin/env python3
"""Builds a small demo content folder and configuration for `make serve`.

Usage: python3 examples/make_demo.py OUT

OUT/content/ gets two PAK archives (pak1.pak shadows pak0.pak), a PKZ with a
stored and a deflated member, and a few plain files; OUT/lumbra.yaml serves it
on :8080 with the access log on.
"""
import os
import struct
import sys
import zipfile


def write_pak(path, entries):
    """entries: list of (name, bytes). Writes header, data, then directory."""
    data = b""
    directory = b""
    offset = 12
    for name, body in entries:
        raw = name.encode("utf-8")[:56]
        directory += raw.ljust(56, b"\0") + struct.pack("<II", offset, len(body))
        data += body
        offset += len(body)
    with open(path, "wb") as f:
        f.write(b"PACK" + struct.pack("<II", 12 + len(data), len(directory)))
        f.write(data)
        f.write(directory)


def main(out):
    content = os.path.join(out, "content")
    os.makedirs(content, exist_ok=True)
    write_pak(os.path.join(content, "pak0.pak"), [
        ("maps/start.txt", b"start map from pak0 (shadowed by pak1)\n"),
        ("sound/Door.WAV", b"RIFF....WAVE demo door sound\n"),
    ])
    write_pak(os.path.join(content, "pak1.pak"), [
        ("maps/start.txt", b"start map from pak1\n"),
    ])
    text = ("lumbra demo: a deflated member, served as gzip, deflate or inflated.\n" * 200).encode()
    with zipfile.ZipFile(os.path.join(content, "textures.pkz"), "w") as z:
        z.writestr(zipfile.ZipInfo("textures/readme.txt", (2024, 1, 1, 12, 0, 0)), text,
                   compress_type=zipfile.ZIP_DEFLATED)
        z.writestr(zipfile.ZipInfo("textures/wall.bin", (2024, 1, 1, 12, 0, 0)), bytes(range(256)) * 4,
                   compress_type=zipfile.ZIP_STORED)
    with open(os.path.join(content, "motd.txt"), "w") as f:
        f.write("Welcome to the lumbra demo. This plain file is whitelisted.\n")
    with open(os.path.join(content, "secret.cfg"), "w") as f:
        f.write("not whitelisted: never served\n")
    with open(os.path.join(out, "lumbra.yaml"), "w") as f:
        f.write(f"""# Demo configuration written by examples/make_demo.py
Listen: ":8080"
LogLevel: 2
DirWhiteList:
  - '\\.txt$'
SearchPaths:
  - Match: "^/"
    Search:
      - '{os.path.abspath(content)}'
""")
    print("demo content in", os.path.abspath(out))
    print("try: curl -s http://localhost:8080/maps/start.txt")
    print("     curl -s --compressed http://localhost:8080/textures/readme.txt | head -2")
    print("     curl -s http://localhost:8080/motd.txt")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "examples/demo")
