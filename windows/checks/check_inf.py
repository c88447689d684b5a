#!/usr/bin/env python3
"""Checks that the INF installs what the driver is.

The INF must agree with the driver on the names it registers its subdevices
under (the interfaces' reference strings), with the platform on the
interface categories, the device class and the media-categories entry of the
component id's Name GUID, and with the build on the service binary's name.

What the driver is comes from one of two places:
  --facts-command PROG
                 a program that starts the driver on the host model and
                 prints lines "subdevice NAME" and "component-name {GUID}";
  --image SYS    the built image: each reference string must be a UTF-16
                 string in it and the Name GUID's bytes must be in it.

Each architecture is checked on its own (--arch, x86 by default): its
models and install sections are the ones decorated for it (NTx86, NTamd64),
and its source disk is the one [SourceDisksNames.ARCH] names, or the
undecorated one.

usage: check_inf.py [--arch x86|amd64] --inf INF --binary-name NAME --cxx CXX [--flag F]...
                    (--facts-command PROG | --image SYS) [--devguid PATH]
"""

import argparse
import datetime
import os
import re
import subprocess
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree

from common import (Arch, Report, add_arch_argument, guid_bytes, header_define_guid, pe,
                    platform_guids)

HEADERS = ["ntddk.h", "ks.h", "ksmedia.h"]

# Filter -> interface categories it is registered in.
EXPECTED_INTERFACES = {
    "Wave": {"KSCATEGORY_AUDIO", "KSCATEGORY_RENDER", "KSCATEGORY_CAPTURE"},
    "Topology": {"KSCATEGORY_AUDIO", "KSCATEGORY_TOPOLOGY"},
}
# The kernel-streaming proxy every audio filter interface names as CLSID.
KS_PROXY_CLSID = "{17CCA71B-ECD7-11D0-B908-00A0C9223196}"
SERVICE_KERNEL_DRIVER = 1
SPSVCINST_ASSOCSERVICE = 0x2
MEDIA_CATEGORIES = r"SYSTEM\CurrentControlSet\Control\MediaCategories"


class Inf:
    """Sections of an INF as lists of (key or None, [fields]), with %string%
    tokens replaced from [Strings]."""

    def __init__(self, text):
        raw = {}
        current = None
        pending = ""
        for line in text.splitlines():
            line = pending + self._strip_comment(line).strip()
            pending = ""
            if line.endswith("\\"):
                pending = line[:-1]
                continue
            if not line:
                continue
            m = re.match(r"^\[([^\]]+)\]$", line)
            if m:
                current = m.group(1).strip().lower()
                raw.setdefault(current, [])
                continue
            if current is None:
                raise ValueError("line outside any section: %s" % line)
            raw[current].append(line)
        self.strings = {}
        for line in raw.get("strings", []):
            key, _, value = line.partition("=")
            self.strings[key.strip().lower()] = self._unquote(value.strip())
        self.sections = {}
        for name, lines in raw.items():
            entries = []
            for line in lines:
                key, value = None, line
                m = re.match(r"^([^=\"]+?)\s*=\s*(.*)$", line)
                if m:
                    key, value = m.group(1).strip(), m.group(2)
                fields = [self._unquote(self.substitute(f.strip()))
                          for f in self._split(value)]
                entries.append((self.substitute(key) if key else None, fields))
            self.sections[name] = entries

    @staticmethod
    def _strip_comment(line):
        quoted = False
        for i, ch in enumerate(line):
            if ch == '"':
                quoted = not quoted
            elif ch == ";" and not quoted:
                return line[:i]
        return line

    @staticmethod
    def _split(value):
        fields, cur, quoted = [], "", False
        for ch in value:
            if ch == '"':
                quoted = not quoted
                cur += ch
            elif ch == "," and not quoted:
                fields.append(cur)
                cur = ""
            else:
                cur += ch
        fields.append(cur)
        return fields

    @staticmethod
    def _unquote(s):
        return s[1:-1] if len(s) >= 2 and s[0] == s[-1] == '"' else s

    def substitute(self, s):
        def repl(m):
            key = m.group(1).lower()
            if key.isdigit():
                return m.group(0)  # a directory id such as %12%
            if key not in self.strings:
                raise ValueError("undefined string %%%s%%" % m.group(1))
            return self.strings[key]
        return re.sub(r"%([^%]+)%", repl, s)

    def section(self, name):
        return self.sections.get(name.lower())

    def values(self, section, key):
        return [f for k, f in self.sections.get(section.lower(), [])
                if k is not None and k.lower() == key.lower()]

    def value(self, section, key):
        v = self.values(section, key)
        return v[0][0] if v else None


def driver_ver(inf):
    """((month, day, year), (w, x, y, z)) of [Version] DriverVer, which
    Windows ranks drivers by and the image's version resource repeats:
    "mm/dd/yyyy,w.x.y.z", a real date and four numbers up to 65535. A
    DriverVer not so written raises ValueError naming what is wrong."""
    fields = inf.values("Version", "DriverVer")
    if len(fields) != 1:
        raise ValueError("[Version] has %d DriverVer lines, not one" % len(fields))
    fields = fields[0]
    if len(fields) != 2:
        raise ValueError("DriverVer %s is not 'mm/dd/yyyy,w.x.y.z'" % ",".join(fields))
    date, version = fields[0].strip(), fields[1].strip()
    m = re.match(r"^(\d{1,2})/(\d{1,2})/(\d{4})$", date)
    if not m:
        raise ValueError("DriverVer date %s is not mm/dd/yyyy" % date)
    month, day, year = (int(g) for g in m.groups())
    try:
        datetime.date(year, month, day)
    except ValueError:
        raise ValueError("DriverVer date %s is no day of the calendar" % date) from None
    words = version.split(".")
    if len(words) != 4 or not all(re.match(r"^\d{1,5}$", w) and int(w) <= 0xFFFF
                                  for w in words):
        raise ValueError("DriverVer version %s is not four numbers w.x.y.z up to 65535" %
                         version)
    return (month, day, year), tuple(int(w) for w in words)


def facts_from_program(program):
    p = subprocess.run([program], capture_output=True, text=True)
    if p.returncode != 0:
        raise RuntimeError("%s failed (exit %d):\n%s" % (program, p.returncode, p.stderr))
    subdevices, names = set(), set()
    for line in p.stdout.splitlines():
        words = line.split()
        if len(words) == 2 and words[0] == "subdevice":
            subdevices.add(words[1])
        elif len(words) == 2 and words[0] == "component-name":
            names.add(words[1].upper())
    return subdevices, names


def check_install(r, inf, guids, devguid, arch):
    cls = inf.value("Version", "Class")
    r.expect(cls is not None and cls.upper() == "MEDIA",
             "[Version] Class is %s, not MEDIA" % cls)
    media = header_define_guid(devguid, "GUID_DEVCLASS_MEDIA")
    class_guid = inf.value("Version", "ClassGuid")
    r.expect(media and class_guid and class_guid.upper() == media,
             "[Version] ClassGuid %s is not the media class %s" % (class_guid, media))
    r.expect(inf.value("Version", "Signature") == "$Windows NT$",
             "[Version] Signature is not $Windows NT$")
    try:
        driver_ver(inf)
    except ValueError as e:
        r.fail(str(e))

    installs = []
    for _, fields in inf.section("Manufacturer") or []:
        models = fields[0]
        decorations = [d.strip() for d in fields[1:]]
        ours = [d for d in decorations
                if d.split(".")[0].upper() == arch.inf_decoration.upper()]
        if not r.expect(ours, "models %s are not decorated %s" % (models, arch.inf_decoration)):
            continue
        decoration = ours[0]
        if arch.inf_min_version:
            version = tuple(int(p) for p in decoration.split(".")[1:3] if p.isdigit())
            r.expect(version >= arch.inf_min_version,
                     "models %s.%s would install the %s image before Windows %d.%d" %
                     (models, decoration, arch.name, *arch.inf_min_version))
        section = inf.section(models + "." + decoration)
        if not r.expect(section, "no models section [%s.%s]" % (models, decoration)):
            continue
        for desc, device in section:
            r.expect(desc and len(device) >= 2 and device[1],
                     "model line without a hardware id: %s" % device)
            installs.append(device[0])
    r.expect(installs, "no device is installed")
    return installs


def arch_section(inf, name, arch):
    """The section for this architecture: [name.ARCH] if the INF has it,
    else [name]; with its name."""
    decorated = "%s.%s" % (name, arch.name)
    if inf.section(decorated) is not None:
        return decorated, inf.section(decorated)
    return name, inf.section(name)


def check_device(r, inf, install, guids, subdevices, component_names, binary, arch):
    base = install + "." + arch.inf_decoration
    if not r.expect(inf.section(base), "no install section [%s]" % base):
        return
    include = {f.lower() for fs in inf.values(base, "Include") for f in fs}
    needs = {f.lower() for fs in inf.values(base, "Needs") for f in fs}
    for name in ("ks.inf", "wdmaudio.inf"):
        r.expect(name in include, "[%s] does not include %s" % (base, name))
    for name in ("ks.registration", "wdmaudio.registration"):
        r.expect(name in needs, "[%s] does not need %s" % (base, name))

    # Interfaces: reference strings and categories.
    seen = {}
    for fields in inf.values(base + ".Interfaces", "AddInterface"):
        if not r.expect(len(fields) >= 3, "AddInterface needs category, name, section"):
            continue
        category, reference, section = fields[0].upper(), fields[1], fields[2]
        seen.setdefault(reference, set()).add(category)
        addregs = [f for fs in inf.values(section, "AddReg") for f in fs]
        regs = [e for a in addregs for e in inf.section(a) or []]
        values = {fs[2]: fs[4] if len(fs) > 4 else "" for _, fs in regs if len(fs) >= 3}
        r.expect(values.get("FriendlyName"), "interface %s of %s has no FriendlyName" %
                 (category, reference))
        r.expect(values.get("CLSID", "").upper() == KS_PROXY_CLSID,
                 "interface %s of %s does not name the KS proxy as CLSID" %
                 (category, reference))
    expected = {ref: {guids.get(c, c) for c in cats}
                for ref, cats in EXPECTED_INTERFACES.items()}
    for ref, cats in expected.items():
        r.expect(seen.get(ref) == cats,
                 "filter %s is registered in %s, expected %s" %
                 (ref, sorted(seen.get(ref, [])), sorted(cats)))
    r.expect(set(seen) == set(expected),
             "reference strings %s, expected %s" % (sorted(seen), sorted(expected)))
    r.expect(set(seen) == subdevices,
             "reference strings %s differ from the subdevices the driver registers %s" %
             (sorted(seen), sorted(subdevices)))

    # The kernel service and its binary.
    services = inf.values(base + ".Services", "AddService")
    if r.expect(len(services) == 1, "expected one AddService in [%s.Services]" % base):
        fields = services[0]
        flags = int(fields[1], 0) if len(fields) > 1 and fields[1] else 0
        r.expect(flags & SPSVCINST_ASSOCSERVICE,
                 "the service is not the device's function driver (flag 0x2)")
        svc = fields[2] if len(fields) > 2 else ""
        r.expect(inf.value(svc, "ServiceType") == str(SERVICE_KERNEL_DRIVER),
                 "service type is not a kernel driver")
        r.expect(inf.value(svc, "ServiceBinary") == "%12%\\" + binary,
                 "ServiceBinary %s is not %%12%%\\%s" % (inf.value(svc, "ServiceBinary"), binary))
        r.expect(inf.value(svc, "StartType") in ("3",), "StartType is not demand start")
    files_name, files = arch_section(inf, "SourceDisksFiles", arch)
    disks_name, disks = arch_section(inf, "SourceDisksNames", arch)
    disk = {k: f for k, f in files or [] if k}.get(binary)
    r.expect(disk, "[%s] does not list %s" % (files_name, binary))
    if disk:
        r.expect(disk[0] in {k for k, _ in disks or [] if k},
                 "%s is on disk %s, which [%s] does not name" % (binary, disk[0], disks_name))
    copy_sections = [f for fs in inf.values(base, "CopyFiles") for f in fs]
    r.expect(any(fs and fs[0] == binary for s in copy_sections for _, fs in inf.section(s) or []),
             "no CopyFiles section copies %s" % binary)

    # The media-categories display name of the component id's Name GUID.
    addregs = [a for fs in inf.values(base, "AddReg") for a in fs]
    entries = [fs for a in addregs for _, fs in inf.section(a) or []]
    named = {}
    for fs in entries:
        if len(fs) >= 5 and fs[0].upper() == "HKLM" and fs[2] == "Name":
            m = re.match(r"^%s\\(\{[0-9A-Fa-f-]{36}\})$" % re.escape(MEDIA_CATEGORIES), fs[1])
            if m:
                named[m.group(1).upper()] = fs[4]
    r.expect(named, "no media-categories Name entry")
    r.expect(set(named) == component_names,
             "media categories name %s; the driver's component Name is %s" %
             (sorted(named), sorted(component_names)))
    for guid, text in named.items():
        r.expect(text, "the media-categories entry %s has an empty Name" % guid)


def main():
    ap = argparse.ArgumentParser()
    add_arch_argument(ap)
    ap.add_argument("--inf", required=True)
    ap.add_argument("--binary-name", required=True)
    ap.add_argument("--cxx", required=True)
    ap.add_argument("--flag", action="append", default=[])
    ap.add_argument("--facts-command")
    ap.add_argument("--image")
    ap.add_argument("--devguid", default="/usr/i686-w64-mingw32/include/devguid.h")
    args = ap.parse_args()
    arch = Arch(args.arch)
    r = Report("check_inf")
    try:
        with open(args.inf, encoding="utf-8") as f:
            inf = Inf(f.read())
    except (OSError, ValueError) as e:
        r.fail("%s: %s" % (args.inf, e))
        return r.finish()
    guids = platform_guids(args.cxx, args.flag, HEADERS)
    for cats in EXPECTED_INTERFACES.values():
        for c in cats:
            r.expect(c in guids, "the platform headers give no value for %s" % c)

    if args.facts_command:
        try:
            subdevices, names = facts_from_program(args.facts_command)
        except (OSError, RuntimeError) as e:
            r.fail(str(e))
            return r.finish()
        r.expect(subdevices, "the driver registered no subdevice")
        r.expect(names, "the driver reported no component Name")
    elif args.image:
        # The driver's own sections: the version resource's text names no
        # subdevice.
        image = pe.load_image(args.image)
        data = b"".join(image.data[s.rawptr:s.rawptr + s.rawsize]
                        for s in image.sections if s.name != ".rsrc")
        refs = set(EXPECTED_INTERFACES)
        refs |= {fs[1] for name in inf.sections if name.endswith(".interfaces")
                 for fs in inf.values(name, "AddInterface") if len(fs) > 1}
        subdevices = {ref for ref in refs
                      if (ref + "\0").encode("utf-16-le") in data}
        names = set()
        for _, fs in (e for s in inf.sections.values() for e in s):
            for f in fs:
                for g in re.findall(r"\{[0-9A-Fa-f-]{36}\}", f):
                    if guid_bytes(g) in data:
                        names.add(g.upper())
        names -= {g.upper() for g in guids.values()}
    else:
        ap.error("one of --facts-command or --image is needed")

    for install in check_install(r, inf, guids, args.devguid, arch):
        check_device(r, inf, install, guids, subdevices, names, args.binary_name, arch)
    return r.finish()


if __name__ == "__main__":
    sys.exit(main())
