#!/usr/bin/env python3
"""Finishes the linked driver image in place.

GNU as has no section flag for "discardable", so the INIT section (the code
that runs only until DriverEntry returns) leaves the linker without
IMAGE_SCN_MEM_DISCARDABLE; the loader frees a section after DriverEntry only
when that flag is set. This step sets it. The linker also leaves the
resources (.rsrc, the version resource) writable, which nothing needs: they
are made read-only. Then the image checksum, which the loader verifies for
drivers, is written over the final bytes.

The link writes no time stamp into the file header, but strip writes the
time it ran: this step clears it again, so that the same sources give the
same image, byte for byte.

usage: finish_sys.py IMAGE...
"""

import os
import struct
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pe  # noqa: E402

DISCARDABLE_SECTIONS = ("INIT",)
READ_ONLY_SECTIONS = (".rsrc",)
CHARACTERISTICS_IN_HEADER = 36
# TimeDateStamp in the COFF file header, which ends where the optional one
# begins: machine, section count, then the stamp.
TIMESTAMP_BEFORE_OPTIONAL = 16


def finish(path):
    with open(path, "rb") as f:
        data = bytearray(f.read())
    image = pe.PeImage(bytes(data))
    for section in image.sections:
        flags = section.characteristics
        if section.name in DISCARDABLE_SECTIONS:
            flags |= pe.IMAGE_SCN_MEM_DISCARDABLE
        if section.name in READ_ONLY_SECTIONS:
            flags &= ~pe.IMAGE_SCN_MEM_WRITE
        struct.pack_into("<I", data, section.header_offset + CHARACTERISTICS_IN_HEADER, flags)
    struct.pack_into("<I", data, image.optional_offset - TIMESTAMP_BEFORE_OPTIONAL, 0)
    offset = image.checksum_offset()
    struct.pack_into("<I", data, offset, pe.compute_checksum(data, offset))
    with open(path, "wb") as f:
        f.write(data)


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    for path in argv[1:]:
        try:
            finish(path)
        except (OSError, pe.PeError) as e:
            print("finish_sys: %s: %s" % (path, e), file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
