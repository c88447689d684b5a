#!/usr/bin/env python3
"""Checks the image's version resource against the INF.

The file's properties, Device Manager's driver details and the support tools
show a driver's version, maker and file name from its version resource; the
installer ranks drivers by the INF's DriverVer. The image must carry one
version resource, readable, with the fixed part saying a sound driver for
Windows NT, FileVersion and ProductVersion (numbers and text) equal to
DriverVer's version, CompanyName the INF's Provider, OriginalFilename and
InternalName the service binary's name, and every string a person reads
(FileDescription, ProductName, LegalCopyright among them) present.

usage: check_version.py [--arch x86|amd64] --image SYS --inf INF --binary-name NAME
"""

import argparse
import struct
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree

import check_inf
from common import Report, add_arch_argument, pe

RT_VERSION = 16
VS_VERSION_INFO = 1
VS_FIXEDFILEINFO_SIGNATURE = 0xFEEF04BD
VS_FF_DEBUG = 0x1
VOS_NT_WINDOWS32 = 0x00040004
VFT_DRV = 3
VFT2_DRV_SOUND = 9
REQUIRED_STRINGS = ("CompanyName", "FileDescription", "FileVersion", "InternalName",
                    "LegalCopyright", "OriginalFilename", "ProductName", "ProductVersion")


class VersionError(Exception):
    pass


def _block(data, at, end):
    """(key, value bytes, value is text, children start, block end) of the
    version block at `at`: length, value length, type, UTF-16 key, the value
    on a 4-byte boundary, then the children on one."""
    if at + 6 > end:
        raise VersionError("a block at %d runs past its parent" % at)
    length, value_length, kind = struct.unpack_from("<HHH", data, at)
    stop = at + length
    if length < 6 or stop > end:
        raise VersionError("a block at %d has the length %d, past its parent" % (at, length))
    key_end = at + 6
    while key_end + 2 <= stop and data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    if key_end + 2 > stop:
        raise VersionError("a block's key at %d is not terminated" % at)
    key = data[at + 6:key_end].decode("utf-16-le")
    value_at = (key_end + 2 + 3) & ~3
    size = value_length * 2 if kind == 1 else value_length
    if value_at + size > stop:
        raise VersionError("the value of %s runs past its block" % key)
    value = data[value_at:value_at + size]
    children = (value_at + size + 3) & ~3
    return key, value, kind == 1, children, stop


def _children(data, at, end):
    while at < end:
        block = _block(data, at, end)
        yield block
        at = (block[4] + 3) & ~3


def parse_version_info(data):
    """{"fixed": {field: number}, "strings": {(table, key): text},
    "translations": [(language, codepage)]} of a version resource."""
    key, value, _, children, end = _block(data, 0, len(data))
    if key != "VS_VERSION_INFO":
        raise VersionError("the root block is %r, not VS_VERSION_INFO" % key)
    if len(value) != 52:
        raise VersionError("the fixed part has %d bytes, not 52" % len(value))
    words = struct.unpack("<13I", value)
    if words[0] != VS_FIXEDFILEINFO_SIGNATURE:
        raise VersionError("the fixed part's signature is 0x%08X" % words[0])
    names = ("signature", "struc_version", "file_ms", "file_ls", "product_ms", "product_ls",
             "flags_mask", "flags", "os", "type", "subtype", "date_ms", "date_ls")
    result = {"fixed": dict(zip(names, words)), "strings": {}, "translations": []}
    for key, value, _, sub, stop in _children(data, children, end):
        if key == "StringFileInfo":
            for table, _, _, strings, table_end in _children(data, sub, stop):
                for name, text, is_text, _, _ in _children(data, strings, table_end):
                    if not is_text:
                        raise VersionError("string %s of table %s is not text" % (name, table))
                    result["strings"][(table, name)] = text.decode("utf-16-le").rstrip("\0")
        elif key == "VarFileInfo":
            for name, pairs, _, _, _ in _children(data, sub, stop):
                if name == "Translation":
                    result["translations"] += [struct.unpack_from("<HH", pairs, i)
                                               for i in range(0, len(pairs) - 3, 4)]
    return result


def words_of(ms, ls):
    return (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)


def check(r, image, inf, binary):
    try:
        _, version = check_inf.driver_ver(inf)
    except ValueError as e:
        r.fail(str(e))
        return
    text = "%d.%d.%d.%d" % version
    try:
        found = [res for res in image.resources() if res[0] == RT_VERSION]
    except pe.PeError as e:
        r.fail("the resource directory cannot be read: %s" % e)
        return
    if not r.expect(found, "the image carries no version resource: its properties show no "
                    "version, maker or file name"):
        return
    r.expect(len(found) == 1, "the image carries %d version resources, not one" % len(found))
    _, name, _, data = found[0]
    r.expect(name == VS_VERSION_INFO, "the version resource is named %r, not 1" % (name,))
    try:
        info = parse_version_info(data)
    except VersionError as e:
        r.fail("the version resource cannot be read: %s" % e)
        return
    fixed = info["fixed"]
    for field in ("file", "product"):
        numbers = words_of(fixed[field + "_ms"], fixed[field + "_ls"])
        r.expect(numbers == version, "the fixed %s version is %s; DriverVer says %s" %
                 (field, "%d.%d.%d.%d" % numbers, text))
    r.expect(not fixed["flags"] & VS_FF_DEBUG, "the version resource marks a debug build")
    r.expect(fixed["os"] == VOS_NT_WINDOWS32,
             "the version resource's OS is 0x%X, not Windows NT (0x%X)" %
             (fixed["os"], VOS_NT_WINDOWS32))
    r.expect((fixed["type"], fixed["subtype"]) == (VFT_DRV, VFT2_DRV_SOUND),
             "the version resource's file type is %d/%d, not a sound driver (%d/%d)" %
             (fixed["type"], fixed["subtype"], VFT_DRV, VFT2_DRV_SOUND))

    tables = sorted({table for table, _ in info["strings"]})
    if not r.expect(len(tables) == 1, "the version resource has string tables %s, not one" %
                    tables):
        return
    table = tables[0]
    wanted = ["%04x%04x" % pair for pair in info["translations"]]
    r.expect(table.lower() in wanted,
             "the string table %s is not the translation the resource names (%s)" %
             (table, ", ".join(wanted) or "none"))
    strings = {key: value for (_, key), value in info["strings"].items()}
    for key in REQUIRED_STRINGS:
        r.expect(strings.get(key, "").strip(), "the version resource has no %s" % key)
    for key in ("FileVersion", "ProductVersion"):
        if key in strings:
            r.expect(strings[key] == text,
                     "%s is %r; DriverVer says %s" % (key, strings[key], text))
    for key in ("OriginalFilename", "InternalName"):
        if key in strings:
            r.expect(strings[key] == binary, "%s is %r, not %s" % (key, strings[key], binary))
    provider = inf.value("Version", "Provider")
    if "CompanyName" in strings:
        r.expect(strings["CompanyName"] == provider,
                 "CompanyName is %r; the INF's Provider is %r" % (strings["CompanyName"], provider))


def main():
    ap = argparse.ArgumentParser()
    add_arch_argument(ap)
    ap.add_argument("--image", required=True)
    ap.add_argument("--inf", required=True)
    ap.add_argument("--binary-name", required=True)
    args = ap.parse_args()
    r = Report("check_version")
    try:
        image = pe.load_image(args.image)
        with open(args.inf, encoding="utf-8") as f:
            inf = check_inf.Inf(f.read())
    except (OSError, ValueError, pe.PeError) as e:
        r.fail(str(e))
        return r.finish()
    check(r, image, inf, args.binary_name)
    return r.finish()


if __name__ == "__main__":
    sys.exit(main())
