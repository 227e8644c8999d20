#!/usr/bin/env python3
"""Rewrites a zip so that its bytes depend only on what it holds.

    reproducible-zip.py FILE.zip

The members are written sorted by name, each with its contents, its Unix
mode and the time SOURCE_DATE_EPOCH (the zip's earliest, 1980-01-01, when
it is unset or earlier), deflated, with no owner or extra time fields. The
file is replaced in one step.
"""
import os
import sys
import time
import zipfile

ZIP_EPOCH = 315532800  # 1980-01-01T00:00:00Z, the earliest time a zip holds


def memberTime():
    value = os.environ.get("SOURCE_DATE_EPOCH", "")
    seconds = int(value) if value.isdigit() else ZIP_EPOCH
    return time.gmtime(max(seconds, ZIP_EPOCH))[:6]


def rewrite(path):
    stamp = memberTime()
    temporary = path + ".sorted"
    with zipfile.ZipFile(path) as source, zipfile.ZipFile(temporary, "w") as target:
        for old in sorted(source.infolist(), key=lambda info: info.filename):
            new = zipfile.ZipInfo(old.filename, date_time=stamp)
            new.create_system = 3  # Unix: the mode below is read
            new.external_attr = old.external_attr
            if old.is_dir():
                target.writestr(new, b"")
            else:
                new.compress_type = zipfile.ZIP_DEFLATED
                target.writestr(new, source.read(old), compresslevel=9)
    os.replace(temporary, path)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: reproducible-zip.py FILE.zip")
    rewrite(sys.argv[1])
