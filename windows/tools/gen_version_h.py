#!/usr/bin/env python3
"""Writes the header the image's version resource (scoaudio.rc) takes its
version and maker from, read from the INF: the INF's DriverVer is the one
place the driver's version is written, so the two cannot disagree.

  SCO_VERSION_NUMBERS  w,x,y,z       DriverVer's version, for FILEVERSION
  SCO_VERSION_TEXT     "w.x.y.z"     the same as text
  SCO_COMPANY_TEXT     "..."         the INF's Provider
  SCO_COPYRIGHT_TEXT   "..."         the Provider's copyright in DriverVer's year

A DriverVer not written "mm/dd/yyyy,w.x.y.z", or a Provider missing, stops
the build with a message naming it.

usage: gen_version_h.py --inf INF --out HEADER
"""

import argparse
import os
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "checks"))
import check_inf  # noqa: E402  (the INF reader the checks use)


def rc_string(text):
    """A resource-script string literal of printable ASCII text."""
    if not text or any(not " " <= ch <= "~" for ch in text):
        raise ValueError("%r is not printable ASCII text" % text)
    return '"%s"' % text.replace("\\", "\\\\").replace('"', '""')


def header(inf):
    (_, _, year), version = check_inf.driver_ver(inf)
    provider = inf.value("Version", "Provider")
    if not provider:
        raise ValueError("[Version] names no Provider")
    lines = [
        "// Written by windows/tools/gen_version_h.py from scoaudio.inf: do not edit.",
        "#define SCO_VERSION_NUMBERS %d,%d,%d,%d" % version,
        "#define SCO_VERSION_TEXT %s" % rc_string("%d.%d.%d.%d" % version),
        "#define SCO_COMPANY_TEXT %s" % rc_string(provider),
        "#define SCO_COPYRIGHT_TEXT %s" % rc_string("Copyright (C) %d %s" % (year, provider)),
    ]
    return "\n".join(lines) + "\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--inf", required=True)
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    try:
        with open(args.inf, encoding="utf-8") as f:
            text = header(check_inf.Inf(f.read()))
    except (OSError, ValueError) as e:
        print("gen_version_h: %s: %s" % (args.inf, e), file=sys.stderr)
        return 1
    with open(args.out, "w", encoding="utf-8") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
