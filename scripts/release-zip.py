#!/usr/bin/python3
"""release-zip.py --time UNIX-TIME ARCHIVE FILE...

Writes ARCHIVE holding each FILE under its own name, the same bytes for the same files on
every run: entries in the order of their names, each stamped with the given time (UTC) and
the permissions rw-r--r--, no extra fields, no comment. (zip(1) would take the files' own
times, owners and the order of its arguments; here nothing comes from the file system but
the contents.)
"""
import argparse
import os
import sys
import time
import zipfile

# The oldest time a zip entry can hold.
ZIP_EPOCH = 315532800  # 1980-01-01 00:00:00 UTC
# rw-r--r--, a regular file, in the high 16 bits of the external attributes (Unix host).
REGULAR_FILE_0644 = (0o100644 << 16)
UNIX_HOST = 3


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--time", type=int, required=True, help="every entry's time, in seconds since 1970 (UTC)")
    parser.add_argument("archive")
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()
    if args.time < ZIP_EPOCH:
        parser.error(f"--time {args.time} is before 1980, which a zip entry cannot hold")
    names = {}
    for path in args.files:
        name = os.path.basename(path)
        if name in names:
            parser.error(f"two files named {name}: {names[name]} and {path}")
        names[name] = path
    stamp = time.gmtime(args.time)[:6]
    with zipfile.ZipFile(args.archive, "w") as archive:
        for name in sorted(names):
            entry = zipfile.ZipInfo(name, date_time=stamp)
            entry.compress_type = zipfile.ZIP_DEFLATED
            entry.create_system = UNIX_HOST
            entry.external_attr = REGULAR_FILE_0644
            with open(names[name], "rb") as f:
                archive.writestr(entry, f.read(), compresslevel=9)
    return 0


if __name__ == "__main__":
    sys.exit(main())
