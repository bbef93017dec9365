"""Writers for PAK archives and zip files used by the integration tests."""

import io
import struct
import zipfile


def pak_bytes(entries):
    """entries: list of (name: str|bytes, data: bytes). Header, data, directory."""
    data = b""
    directory = b""
    offset = 12
    for name, body in entries:
        raw = name.encode("utf-8") if isinstance(name, str) else name
        directory += raw[:56].ljust(56, b"\0") + struct.pack("<II", offset, len(body))
        data += body
        offset += len(body)
    return b"PACK" + struct.pack("<II", 12 + len(data), len(directory)) + data + directory


def zip_bytes(members, prefix=b""):
    """members: list of (name, data, compress: bool). Optional self-extractor prefix."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for name, body, deflate in members:
            info = zipfile.ZipInfo(name, (2023, 5, 17, 8, 30, 10))
            info.compress_type = zipfile.ZIP_DEFLATED if deflate else zipfile.ZIP_STORED
            z.writestr(info, body)
    return prefix + buf.getvalue()
