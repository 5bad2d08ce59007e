"""Writes a zip archive for the updater's tests: make_zip.py OUT < JSON list of entries.

Each entry: {"name": ..., "type": "file" | "dir" | "link", "data": text (file) or link target,
"mode": permission bits (default 0o644), "from": a file whose bytes the entry holds instead}. Names are written as given, "../" and all.
"""

import json
import sys
import zipfile

entries = json.load(sys.stdin)
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    for e in entries:
        kind = e.get("type", "file")
        info = zipfile.ZipInfo(e["name"])
        info.create_system = 3  # Unix: the mode bits below are read
        mode = e.get("mode", 0o644)
        if kind == "dir":
            info.external_attr = ((0o040000 | mode) << 16) | 0x10
            z.writestr(info, b"")
        elif kind == "link":
            info.external_attr = (0o120777) << 16
            z.writestr(info, e["data"].encode())
        else:
            info.external_attr = (0o100000 | mode) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            if e.get("from"):
                with open(e["from"], "rb") as f:
                    z.writestr(info, f.read())
            else:
                z.writestr(info, e.get("data", "").encode())
