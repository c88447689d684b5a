#!/usr/bin/env python3
"""The checks on the image must fail on the faults they exist for: each case
plants one fault in a copy of the built image, in the routine list or in the
INF, and expects the check to name it.

usage: test_checks.py [--arch x86|amd64] --image SYS --full SYS --map MAP --lib-dir DIR
                      --driver-lib LIB --objdump OBJDUMP --cxxfilt CXXFILT
                      --inf INF --cxx CXX [--flag F]...
"""

import argparse
import os
import shutil
import struct
import subprocess
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import tempfile
import unittest

import check_binary
import check_inf
import check_layout
import check_placement
import check_version
from common import Arch, Report, add_arch_argument, pe, read_allowlist, read_defs

ARGS = None
ARCH = None


def patched(data, image, fault):
    """A copy of the image bytes with one fault planted."""
    buf = bytearray(data)
    kind, arg = fault
    if kind == "section-flags":
        name, set_bits, clear_bits = arg
        s = image.section(name)
        off = s.header_offset + 36
        flags = (s.characteristics | set_bits) & ~clear_bits
        struct.pack_into("<I", buf, off, flags)
    elif kind == "subsystem":
        struct.pack_into("<H", buf, image.optional_offset + 68, arg)
    elif kind == "os-version":
        struct.pack_into("<HH", buf, image.optional_offset + 40, *arg)
    elif kind == "subsystem-version":
        struct.pack_into("<HH", buf, image.optional_offset + 48, *arg)
    elif kind == "characteristics":
        struct.pack_into("<H", buf, image.optional_offset - 2, image.characteristics | arg)
    elif kind == "clear-dll-characteristics":
        struct.pack_into("<H", buf, image.optional_offset + 70, image.dll_characteristics & ~arg)
    elif kind == "directory":
        index, rva, size = arg
        at = image.optional_offset + (112 if image.pe32plus else 96) + 8 * index
        struct.pack_into("<II", buf, at, rva, size)
    elif kind == "machine":
        struct.pack_into("<H", buf, image.optional_offset - 20, arg)
    elif kind == "entry":
        struct.pack_into("<I", buf, image.optional_offset + 16, image.entry_rva + arg)
    elif kind == "timestamp":
        struct.pack_into("<I", buf, image.optional_offset - 16, arg)
    elif kind == "rename-import":
        old, new = arg
        at = bytes(buf).find(old + b"\0")
        assert at >= 0, old
        buf[at:at + len(new)] = new
    elif kind == "replace":
        old, new = arg
        assert len(old) == len(new) and old in buf, old
        buf = bytearray(bytes(buf).replace(old, new))
    if kind != "checksum":
        # Keep the checksum right, so the planted fault is the only one.
        off = image.checksum_offset()
        struct.pack_into("<I", buf, off, pe.compute_checksum(buf, off))
    else:
        off = image.checksum_offset()
        struct.pack_into("<I", buf, off, image.checksum ^ 0x10)
    return bytes(buf)


class BinaryFaults(unittest.TestCase):
    CASES = [
        ("INIT kept resident", ("section-flags", ("INIT", 0, pe.IMAGE_SCN_MEM_DISCARDABLE)),
         "INIT is not discardable"),
        ("PAGE locked in memory", ("section-flags", ("PAGE", pe.IMAGE_SCN_MEM_NOT_PAGED, 0)),
         "PAGE is marked not pageable"),
        ("PAGE discardable", ("section-flags", ("PAGE", pe.IMAGE_SCN_MEM_DISCARDABLE, 0)),
         "PAGE is discardable"),
        ("writable code", ("section-flags", (".text", pe.IMAGE_SCN_MEM_WRITE, 0)),
         "writable and executable"),
        ("writable resources", ("section-flags", (".rsrc", pe.IMAGE_SCN_MEM_WRITE, 0)),
         ".rsrc is writable"),
        ("console subsystem", ("subsystem", 3), "not native"),
        ("header for Windows Vista", ("os-version", (6, 0)), "operating system version is 6.0"),
        ("subsystem of Windows 10", ("subsystem-version", (10, 0)), "subsystem version is 10.0"),
        ("built as a DLL", ("characteristics", 0x2000), "marked as a DLL"),
        ("not a WDM driver", ("clear-dll-characteristics", 0x2000), "lack WDM_DRIVER"),
        ("entry not DriverEntry", ("entry", 4), "entry"),
        ("stale checksum", ("checksum", None), "checksum"),
        ("routine off the allowlist", ("rename-import", (b"KeSetTimerEx", b"KeSetTimerXx")),
         "not on the allowlist"),
        ("stamped with the build time", ("timestamp", 0x6B2AF012), "carries time stamp"),
    ]
    # The other architecture's machine, and on x64 the unwind data gone.
    CASES_X86 = [("built for AMD64", ("machine", pe.IMAGE_FILE_MACHINE_AMD64), "not i386")]
    CASES_X64 = [
        ("built for i386", ("machine", pe.IMAGE_FILE_MACHINE_I386), "not AMD64"),
        ("no unwind data", ("directory", (pe.DIR_EXCEPTION, 0, 0)), "no exception directory"),
    ]

    def test_each_fault_is_named(self):
        with open(ARGS.image, "rb") as f:
            data = f.read()
        image = pe.PeImage(data)
        full = pe.load_image(ARGS.full)
        defs = read_defs(ARGS.lib_dir)
        allow = read_allowlist(os.path.join(ARGS.lib_dir, "imports.allow"))
        cases = self.CASES + (self.CASES_X64 if ARCH.x64 else self.CASES_X86)
        for what, fault, expected in cases:
            with self.subTest(what):
                bad = pe.PeImage(patched(data, image, fault))
                r = Report("binary")
                check_binary.check_headers(r, bad, "sys", ARCH)
                check_binary.check_sections(r, bad, "sys", ARCH)
                check_binary.check_unwind_data(r, bad, full, ARCH)
                check_binary.check_entry(r, bad, full, ARCH)
                check_binary.check_same_layout(r, bad, full)
                check_binary.check_imports(r, bad, defs, allow)
                self.assertTrue(any(expected in f for f in r.failures),
                                "%r not among %r" % (expected, r.failures))

    def test_built_image_passes_the_same_calls(self):
        image, full = pe.load_image(ARGS.image), pe.load_image(ARGS.full)
        r = Report("binary")
        check_binary.check_headers(r, image, "sys", ARCH)
        check_binary.check_sections(r, image, "sys", ARCH)
        check_binary.check_unwind_data(r, image, full, ARCH)
        check_binary.check_entry(r, image, full, ARCH)
        check_binary.check_same_layout(r, image, full)
        check_binary.check_imports(r, image, read_defs(ARGS.lib_dir),
                                   read_allowlist(os.path.join(ARGS.lib_dir, "imports.allow")))
        self.assertEqual(r.failures, [])

    def test_floating_point_is_named(self):
        # x86: any x87 or SSE use. x64: x87 (long double), MMX and AVX are
        # named, SSE (a double in XMM registers, integer SSE2) is not.
        named = {"Gain": "double Gain(double x) { return x * 2.5; }\n"}
        allowed = {}
        if ARCH.x64:
            allowed = named
            named = {
                "Wide": "long double Wide(long double x) { return x * 2.5L; }\n",
                "Scale": "#include <immintrin.h>\n__attribute__((target(\"avx2\"))) void"
                         " Scale(__m256i* p) { *p = _mm256_srai_epi16(*p, 2); }\n",
                "Mix": "#include <mmintrin.h>\n__attribute__((target(\"mmx\"))) void"
                       " Mix(__m64* p) { *p = _mm_adds_pi16(*p, *p); _mm_empty(); }\n",
            }
        with tempfile.TemporaryDirectory() as tmp:
            for cases, should_fail in ((named, True), (allowed, False)):
                for routine, code in cases.items():
                    src, obj = os.path.join(tmp, routine + ".cpp"), os.path.join(tmp, routine + ".o")
                    with open(src, "w") as f:
                        f.write(code)
                    subprocess.run([ARGS.cxx, "-O2", "-c", src, "-o", obj], check=True)
                    r = Report("binary")
                    # The objects' code sits in .text; the check reads the
                    # image's three code sections and ignores the two absent.
                    check_binary.check_no_floating_point(r, obj, ARGS.objdump, ARCH)
                    hit = any("floating-point" in f and routine in f for f in r.failures)
                    self.assertEqual(hit, should_fail, (routine, r.failures))
        r = Report("binary")
        check_binary.check_no_floating_point(r, ARGS.full, ARGS.objdump, ARCH)
        self.assertEqual(r.failures, [])

    def test_a_call_in_the_copies_is_named(self):
        with tempfile.TemporaryDirectory() as tmp:
            src, obj = os.path.join(tmp, "copy.cpp"), os.path.join(tmp, "copy.o")
            with open(src, "w") as f:
                f.write("#include <string.h>\n"
                        "struct ScoStreamBase { void CopyTo(void*, void*, unsigned long);\n"
                        "  void CopyFrom(void*, void*, unsigned long); };\n"
                        "void ScoStreamBase::CopyTo(void* d, void* s, unsigned long n)"
                        " { memcpy(d, s, n); }\n"
                        "void ScoStreamBase::CopyFrom(void* d, void* s, unsigned long n)"
                        " { (void)s; memset(d, 0, n); }\n")
            subprocess.run([ARGS.cxx, "-O2", "-fno-builtin", "-c", src, "-o", obj], check=True)
            r = Report("binary")
            check_binary.check_copies_call_only_the_transport(r, obj, ARGS.objdump)
            self.assertTrue(any("CopyTo" in f and "memcpy" in f for f in r.failures), r.failures)
            self.assertTrue(any("CopyFrom" in f and "memset" in f for f in r.failures), r.failures)
        r = Report("binary")
        check_binary.check_copies_call_only_the_transport(r, ARGS.full, ARGS.objdump)
        self.assertEqual(r.failures, [])

    def test_static_constructor_is_named(self):
        with tempfile.TemporaryDirectory() as tmp:
            src, obj = os.path.join(tmp, "table.cpp"), os.path.join(tmp, "table.o")
            with open(src, "w") as f:
                f.write("int Level(); struct Table { int v; Table() : v(Level()) {} }; Table t;\n")
            subprocess.run([ARGS.cxx, "-O2", "-c", src, "-o", obj], check=True)
            r = Report("binary")
            check_binary.check_initializers(r, pe.load_image(ARGS.full), obj, ARGS.objdump)
            self.assertTrue(any("dynamic initializer section .ctors" in f for f in r.failures),
                            r.failures)

    def test_runtime_library_in_the_link_is_named(self):
        with open(ARGS.map) as f:
            text = f.read()
        with tempfile.TemporaryDirectory() as tmp:
            bad = os.path.join(tmp, "scoaudio.map")
            with open(bad, "w") as f:
                f.write(text.replace("LOAD libntoskrnl.a\n", "LOAD libntoskrnl.a\n"
                                     "LOAD /usr/lib/gcc/i686-w64-mingw32/12-win32/libgcc.a\n"))
            self.assertIn("LOAD libntoskrnl.a\n", text)
            r = Report("binary")
            check_binary.check_runtime(r, pe.load_image(ARGS.full), bad,
                                       os.path.dirname(os.path.abspath(ARGS.map)), ARCH)
            self.assertTrue(any("libgcc.a, which this build did not make" in f
                                for f in r.failures), r.failures)

    def test_def_entry_not_imported(self):
        with tempfile.TemporaryDirectory() as tmp:
            for name in os.listdir(ARGS.lib_dir):
                if os.path.isfile(os.path.join(ARGS.lib_dir, name)):
                    shutil.copy(os.path.join(ARGS.lib_dir, name), tmp)
            with open(os.path.join(tmp, "ntoskrnl.def"), "a") as f:
                f.write("KeSetTimer\n" if ARCH.x64 else "KeSetTimer@16\n")
            r = Report("binary")
            check_binary.check_imports(r, pe.load_image(ARGS.image), read_defs(tmp),
                                       read_allowlist(os.path.join(tmp, "imports.allow")))
            self.assertTrue(any("does not import: KeSetTimer" in f for f in r.failures),
                            r.failures)


class PlacementFaults(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.found = check_placement.routines(pe.load_image(ARGS.full), ARGS.cxxfilt, ARCH.prefix)

    def moved(self, name, section):
        return [(n, section if n == name else s) for n, s in self.found]

    CASES = [
        ("copy into pageable code", ("ScoStreamBase::CopyTo", "PAGE"), "is in PAGE, not resident"),
        ("timer DPC pageable", ("StreamTimerDpc", "PAGE"), "is in PAGE, not resident"),
        ("mixer setter pageable", ("ScoAdapter::SetVolume", "PAGE"), "is in PAGE, not resident"),
        ("release pageable", ("ScoUnknown::NonDelegatingRelease", "PAGE"), "not resident"),
        ("start resident", ("StartDevice", ".text"), "is in .text, not PAGE"),
        ("query resident", ("ScoAdapter::NonDelegatingQueryInterface", ".text"), "not PAGE"),
        ("DriverEntry pageable", ("DriverEntry", "PAGE"), "is in PAGE, not INIT"),
        ("routine left in INIT", ("ScoAdapter::GetMute", "INIT"), "ScoAdapter::GetMute is in INIT"),
    ]

    def test_each_misplacement_is_named(self):
        for what, (name, section), expected in self.CASES:
            with self.subTest(what):
                self.assertIn(name, [n for n, _ in self.found])
                r = Report("placement")
                check_placement.check(r, self.moved(name, section))
                self.assertTrue(any(expected in f for f in r.failures),
                                "%r not among %r" % (expected, r.failures))

    def test_missing_required_routine(self):
        r = Report("placement")
        check_placement.check(r, [(n, s) for n, s in self.found if "CopyFrom" not in n])
        self.assertTrue(any("CopyFrom" in f and "not in the image" in f for f in r.failures))

    def test_built_image_passes(self):
        r = Report("placement")
        check_placement.check(r, self.found)
        self.assertEqual(r.failures, [])


class InfFaults(unittest.TestCase):
    CASES = [
        ("Name GUID differs", ("{A7406E2C-91D3-4B6A-8C15-F0D2E35B7194}",
                               "{A7406E2C-91D3-4B6A-8C15-F0D2E35B7195}"), "component Name"),
        ("reference string differs", ('KSNAME_Wave="Wave"', 'KSNAME_Wave="Wav"'),
         "reference strings"),
        ("category missing", ("AddInterface=%KSCATEGORY_CAPTURE%,%KSNAME_Wave%,ScoAudio.I.Wave\n",
                              ""), "filter Wave is registered in"),
        ("wrong category GUID", ('KSCATEGORY_TOPOLOGY="{DDA54A40-1E4C-11D1-A050-405705C10000}"',
                                 'KSCATEGORY_TOPOLOGY="{DDA54A40-1E4C-11D1-A050-405705C10001}"'),
         "filter Topology is registered in"),
        ("service binary renamed", (r"ServiceBinary=%12%\scoaudio.sys",
                                    r"ServiceBinary=%12%\scosco.sys"), "ServiceBinary"),
        ("not a media device", ("Class=MEDIA", "Class=System"), "not MEDIA"),
        ("undefined string", ("%ScoAudio.Wave.FriendlyName%", "%ScoAudio.Wave.Name%"),
         "undefined string"),
        ("no friendly name", ("HKR,,FriendlyName,,%ScoAudio.Topology.FriendlyName%\n", ""),
         "has no FriendlyName"),
        ("DriverVer on no day", ("DriverVer=12/22/2026", "DriverVer=02/30/2026"),
         "no day of the calendar"),
        ("DriverVer date day first", ("DriverVer=12/22/2026", "DriverVer=2026-12-22"),
         "is not mm/dd/yyyy"),
        ("DriverVer version too large", ("2026,1.0.0.0", "2026,1.0.65536.0"),
         "four numbers w.x.y.z up to 65535"),
        ("DriverVer version of three numbers", ("2026,1.0.0.0", "2026,1.0.0"),
         "four numbers w.x.y.z up to 65535"),
    ]

    # Each architecture's decoration of the models, dropped.
    CASES_X86 = [("models not for x86", ("ScoAudio,NTx86,NTamd64.6.2", "ScoAudio,NTamd64.6.2"),
                  "not decorated NTx86")]
    CASES_X64 = [("models not for x64", ("ScoAudio,NTx86,NTamd64.6.2", "ScoAudio,NTx86"),
                  "not decorated NTamd64"),
                 ("x64 models for Windows 7", ("ScoAudio,NTx86,NTamd64.6.2",
                                               "ScoAudio,NTx86,NTamd64"), "before Windows 6.2"),
                 ("x64 image on a disk not named", ("[SourceDisksNames.amd64]\n1=", "[SourceDisksNames.amd64]\n2="),
                  "which [SourceDisksNames.amd64] does not name")]

    def run_check(self, text):
        r = Report("inf")
        try:
            inf = check_inf.Inf(text)
        except ValueError as e:
            r.fail(str(e))
            return r.failures
        guids = check_inf.platform_guids(ARGS.cxx, ARGS.flag, check_inf.HEADERS)
        for install in check_inf.check_install(r, inf, guids, ARGS.devguid, ARCH):
            check_inf.check_device(r, inf, install, guids, {"Wave", "Topology"},
                                   {"{A7406E2C-91D3-4B6A-8C15-F0D2E35B7194}"}, "scoaudio.sys",
                                   ARCH)
        return r.failures

    def test_each_disagreement_is_named(self):
        with open(ARGS.inf) as f:
            text = f.read()
        self.assertEqual(self.run_check(text), [])
        cases = self.CASES + (self.CASES_X64 if ARCH.x64 else self.CASES_X86)
        for what, (old, new), expected in cases:
            with self.subTest(what):
                self.assertIn(old, text)
                failures = self.run_check(text.replace(old, new))
                self.assertTrue(any(expected in f for f in failures),
                                "%r not among %r" % (expected, failures))


def utf16(text):
    return text.encode("utf-16-le")


class VersionFaults(unittest.TestCase):
    """The version resource against the INF: faults planted in a copy of the
    image, or in the INF's text."""

    IMAGE_CASES = [
        ("no version resource", ("directory", (pe.DIR_RESOURCE, 0, 0)),
         "carries no version resource"),
        ("file renamed in the resource",
         ("replace", (utf16("OriginalFilename\0scoaudio"), utf16("OriginalFilename\0scoaudix"))),
         "OriginalFilename is 'scoaudix.sys'"),
        ("text version not the INF's",
         ("replace", (utf16("FileVersion\0\x001.0"), utf16("FileVersion\0\x001.1"))),
         "FileVersion is '1.1.0.0'; DriverVer says 1.0.0.0"),
        ("fixed version not the INF's",
         ("replace", (struct.pack("<III", 0xFEEF04BD, 0x10000, 0x10000),
                      struct.pack("<III", 0xFEEF04BD, 0x10000, 0x20000))),
         "fixed file version is 2.0.0.0"),
        ("not a sound driver", ("replace", (struct.pack("<III", 0x40004, 3, 9),
                                            struct.pack("<III", 0x40004, 3, 7))),
         "not a sound driver"),
        ("block past its parent", ("replace", (struct.pack("<H", 0x34) + utf16("\0VS_VERSION_INFO"),
                                               struct.pack("<H", 0x35) + utf16("\0VS_VERSION_INFO"))),
         "cannot be read"),
        ("no copyright", ("replace", (utf16("LegalCopyright\0C"), utf16("LegalCopyriggt\0C"))),
         "has no LegalCopyright"),
    ]
    INF_CASES = [
        ("DriverVer moved on without the image", ("DriverVer=12/22/2026,1.0.0.0",
                                                  "DriverVer=12/22/2026,1.0.1.0"),
         "DriverVer says 1.0.1.0"),
        ("another provider", ('ProviderName="SCO Audio Project"', 'ProviderName="Other"'),
         "CompanyName is 'SCO Audio Project'; the INF's Provider is 'Other'"),
    ]

    def run_check(self, image_data, inf_text):
        r = Report("version")
        check_version.check(r, pe.PeImage(image_data), check_inf.Inf(inf_text), "scoaudio.sys")
        return r.failures

    def test_each_disagreement_is_named(self):
        with open(ARGS.image, "rb") as f:
            data = f.read()
        with open(ARGS.inf) as f:
            text = f.read()
        self.assertEqual(self.run_check(data, text), [])
        image = pe.PeImage(data)
        for what, fault, expected in self.IMAGE_CASES:
            with self.subTest(what):
                failures = self.run_check(patched(data, image, fault), text)
                self.assertTrue(any(expected in f for f in failures),
                                "%r not among %r" % (expected, failures))
        for what, (old, new), expected in self.INF_CASES:
            with self.subTest(what):
                self.assertIn(old, text)
                failures = self.run_check(data, text.replace(old, new))
                self.assertTrue(any(expected in f for f in failures),
                                "%r not among %r" % (expected, failures))


class LayoutFaults(unittest.TestCase):
    ITEMS = [("struct", "KSPROPERTY", ["Set", "Id"]), ("guid", "KSCATEGORY_AUDIO", []),
             ("iface", "IDmaChannel", ["CopyTo"])]

    @staticmethod
    def value(v):
        return struct.pack("<QQ", v, 0)

    def records(self):
        g = bytes.fromhex("04ad9469ef93d011a3cc00a0c9223196")
        return {
            "sizeof KSPROPERTY": self.value(24), "alignof KSPROPERTY": self.value(4),
            "offsetof KSPROPERTY.Set": self.value(0), "sizeof KSPROPERTY.Set": self.value(16),
            "offsetof KSPROPERTY.Id": self.value(16), "sizeof KSPROPERTY.Id": self.value(4),
            "guid KSCATEGORY_AUDIO": g,
            "sizeof IDmaChannel": self.value(4),
            "slot IDmaChannel::CopyTo": struct.pack("<IIQ", 1 + 13 * 4, 0, 0),
        }

    CASES = [
        ("field moved", "offsetof KSPROPERTY.Id", struct.pack("<QQ", 20, 0),
         "offsetof KSPROPERTY.Id: ours 20"),
        ("GUID byte", "guid KSCATEGORY_AUDIO", bytes.fromhex("04ad9469ef93d011a3cc00a0c9223197"),
         "guid KSCATEGORY_AUDIO: ours {6994AD04-93EF-11D0-A3CC-00A0C9223197}"),
        ("slot order", "slot IDmaChannel::CopyTo", struct.pack("<IIQ", 1 + 14 * 4, 0, 0),
         "ours slot 14, the platform's slot 13"),
        ("not virtual", "slot IDmaChannel::CopyTo", struct.pack("<IIQ", 0x1000, 0, 0),
         "not a virtual slot"),
        ("missing record", "sizeof KSPROPERTY.Set", None, "only in the cross probe"),
    ]

    def test_each_difference_is_named(self):
        r = Report("layout")
        check_layout.compare(r, self.ITEMS, self.records(), self.records())
        self.assertEqual(r.failures, [])
        for what, key, data, expected in self.CASES:
            with self.subTest(what):
                ours = self.records()
                if data is None:
                    del ours[key]
                else:
                    ours[key] = data
                r = Report("layout")
                check_layout.compare(r, self.ITEMS, ours, self.records())
                self.assertTrue(any(expected in f for f in r.failures),
                                "%r not among %r" % (expected, r.failures))

    def test_unlisted_platform_name(self):
        items = self.ITEMS + [("skip", "NTAPI", [])]
        platform = {"KSPROPERTY", "PKSPROPERTY", "KSSTATE_RUN", "NTAPI", "PDMACHANNEL"}
        r = Report("layout")
        check_layout.check_coverage(r, items, platform,
                                    {"KSPROPERTY", "PKSPROPERTY", "NTAPI", "PDMACHANNEL", "Mine"})
        self.assertEqual(r.failures, [])
        check_layout.check_coverage(r, items, platform, {"KSSTATE_RUN"})
        self.assertTrue(any("uses KSSTATE_RUN" in f for f in r.failures), r.failures)


def main():
    global ARGS
    global ARCH
    ap = argparse.ArgumentParser()
    add_arch_argument(ap)
    for name in ("--image", "--full", "--map", "--lib-dir", "--driver-lib", "--objdump",
                 "--cxxfilt", "--inf", "--cxx"):
        ap.add_argument(name, required=True)
    ap.add_argument("--flag", action="append", default=[])
    ap.add_argument("--devguid", default="/usr/i686-w64-mingw32/include/devguid.h")
    ARGS, rest = ap.parse_known_args()
    ARCH = Arch(ARGS.arch)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
