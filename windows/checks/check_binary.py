#!/usr/bin/env python3
"""Checks the driver image the way a reviewer of Windows drivers would.

What the loader and a reviewer look at is read from the file: a PE32 image
for i386 (or PE32+ for AMD64) with the native subsystem and DriverEntry as
its entry, the oldest Windows it runs on in its header, relocatable, marked a
WDM driver, with a valid checksum; read-only resources; imports
only from the kernel modules an audio adapter driver may use, each routine
on the reviewed allowlist and in the .def files; INIT discardable and PAGE
pageable; no export or TLS data; unwind data only on x64, where the
platform unwinds by it, and then for every routine; no dynamic initializer;
nothing of a C++ runtime; no floating-point or vector state the kernel does
not save.

usage: check_binary.py [--arch x86|amd64] --image SYS --full SYS --map MAP
                       --lib-dir DIR --driver-lib LIB --objdump OBJDUMP
"""

import argparse
import os
import re
import struct
import subprocess
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree

from common import Arch, Report, add_arch_argument, pe, read_allowlist, read_defs

ALLOWED_MODULES = {"ntoskrnl.exe", "hal.dll", "portcls.sys", "ks.sys"}

IMAGE_FILE_RELOCS_STRIPPED = 0x0001
IMAGE_FILE_EXECUTABLE_IMAGE = 0x0002
IMAGE_FILE_LARGE_ADDRESS_AWARE = 0x0020
IMAGE_FILE_32BIT_MACHINE = 0x0100
IMAGE_FILE_DLL = 0x2000
IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE = 0x0040
IMAGE_DLLCHARACTERISTICS_NX_COMPAT = 0x0100
IMAGE_DLLCHARACTERISTICS_WDM_DRIVER = 0x2000

# Section names (as the 8-byte header field holds them) that a kernel image
# of this driver must not have: DWARF unwind and exception tables, thread-
# local storage, constructor lists, an export table; on x86 also the x64
# unwind tables (.pdata and .xdata), which x64 images must have.
FORBIDDEN_SECTIONS = (".eh_fram", ".gcc_exc", ".tls", ".CRT", ".ctors", ".dtors",
                      ".init_ar", ".fini_ar", ".edata")
X64_UNWIND_SECTIONS = (".pdata", ".xdata")

# Input sections of the driver's objects that carry dynamic initialisation.
INITIALIZER_SECTION = re.compile(r"^\.(ctors|dtors|init_array|fini_array)"
                                 r"|^\.CRT\$X")

# Symbols that only exist with a C++ runtime: exceptions, unwinding, RTTI,
# global operator new/delete, guarded statics, atexit.
RUNTIME_SYMBOL = re.compile(
    r"^_+(cxa_(?!pure_virtual$)\w+|gxx_personality\w*|Unwind_\w+"
    r"|ZTI\w+|ZTS\w+|Znw[jmy]|Zna[jmy]|Znw[jmy]RKSt9nothrow_t|Zna[jmy]RKSt9nothrow_t"
    r"|ZdlPv\w*|ZdaPv\w*|atexit|onexit|GLOBAL__sub_[ID]\w*"
    r"|static_initialization_and_destruction\w*)$")

# x87, MMX and SSE: kernel code on x86 may not touch that state unsaved.
FLOATING_POINT = re.compile(r"^\s*[0-9a-f]+:\s+(f[a-z0-9]+|emms|[a-z]*mxcsr|fx\w+|xsave\w*|xrstor\w*)\b"
                            r"|%(st|xmm|ymm|zmm|mm[0-7])\b")
# x64 kernel code may use SSE (the kernel saves XMM0-XMM5 and MXCSR at each
# interrupt and DPC, and a routine saves the XMM6-XMM15 it uses itself), but
# not x87 or MMX state, which the kernel saves for no driver, nor AVX state
# (YMM and ZMM, the VEX and EVEX forms even on XMM registers, opmasks),
# which only KeSaveExtendedProcessorState makes safe; nor may it change the
# MXCSR or save and restore the state itself.
FLOATING_POINT_X64 = re.compile(
    r"^\s*[0-9a-f]+:\s+(f[a-z0-9]+|emms|femms|[a-z]*mxcsr|fx\w+|xsave\w*|xrstor\w*"
    r"|v[a-z0-9]+|k[a-z]+[bwdq])\b"
    r"|%(st|ymm|zmm|mm[0-7]|k[0-7])\b")


def check_headers(r, image, label, arch):
    r.expect(image.machine == arch.machine,
             "%s: machine 0x%04x, not %s (0x%04x)" %
             (label, image.machine, arch.machine_name, arch.machine))
    r.expect(image.pe32plus == arch.x64,
             "%s: a %s image, not %s" % (label, "PE32+" if image.pe32plus else "PE32",
                                          "PE32+" if arch.x64 else "PE32"))
    r.expect(image.subsystem == pe.IMAGE_SUBSYSTEM_NATIVE,
             "%s: subsystem %d, not native (1)" % (label, image.subsystem))
    # The header states the oldest Windows the image runs on; the INF offers
    # the x64 image from that Windows on (check_inf), so the two agree.
    for what, version in (("operating system", image.os_version),
                          ("subsystem", image.subsystem_version)):
        r.expect(tuple(version) == arch.min_windows,
                 "%s: the header's %s version is %d.%d; the %s image runs on Windows %d.%d "
                 "and later" % ((label, what) + tuple(version) + (arch.name,) +
                                arch.min_windows))
    c = image.characteristics
    r.expect(c & IMAGE_FILE_EXECUTABLE_IMAGE, "%s: not marked executable" % label)
    if arch.x64:
        r.expect(c & IMAGE_FILE_LARGE_ADDRESS_AWARE,
                 "%s: not marked large-address aware (an x64 image is)" % label)
    else:
        r.expect(c & IMAGE_FILE_32BIT_MACHINE, "%s: not marked 32-bit" % label)
    r.expect(not c & IMAGE_FILE_DLL, "%s: marked as a DLL" % label)
    r.expect(not c & IMAGE_FILE_RELOCS_STRIPPED,
             "%s: relocations stripped; a driver is loaded anywhere" % label)
    rva, size = image.directory(pe.DIR_BASERELOC)
    r.expect(rva and size, "%s: no base relocation table" % label)
    want = IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE | IMAGE_DLLCHARACTERISTICS_NX_COMPAT
    r.expect(image.dll_characteristics & want == want,
             "%s: DllCharacteristics 0x%04x lack DYNAMIC_BASE|NX_COMPAT" %
             (label, image.dll_characteristics))
    # The I/O manager takes an image without the WDM bit for a legacy
    # (non-Plug-and-Play) driver, and unloads it as one; this driver is the
    # function driver of a Plug-and-Play device.
    r.expect(image.dll_characteristics & IMAGE_DLLCHARACTERISTICS_WDM_DRIVER,
             "%s: DllCharacteristics 0x%04x lack WDM_DRIVER (0x2000): Windows would take "
             "it for a legacy, non-Plug-and-Play driver" % (label, image.dll_characteristics))
    for index, what in ((pe.DIR_EXPORT, "an export table"),
                        (pe.DIR_TLS, "a thread-local storage directory")):
        r.expect(image.directory(index) == (0, 0), "%s: has %s" % (label, what))
    r.expect(image.checksum != 0 and
             image.checksum == pe.compute_checksum(image.data, image.checksum_offset()),
             "%s: checksum 0x%08x is not the image's (0x%08x)" %
             (label, image.checksum,
              pe.compute_checksum(image.data, image.checksum_offset())))


def check_sections(r, image, label, arch):
    forbidden = FORBIDDEN_SECTIONS if arch.x64 else FORBIDDEN_SECTIONS + X64_UNWIND_SECTIONS
    for s in image.sections:
        f = s.characteristics
        r.expect(not s.name.startswith(forbidden),
                 "%s: has section %s" % (label, s.name))
        r.expect(not (f & pe.IMAGE_SCN_MEM_WRITE and f & pe.IMAGE_SCN_MEM_EXECUTE),
                 "%s: section %s is writable and executable" % (label, s.name))
    code = pe.IMAGE_SCN_CNT_CODE | pe.IMAGE_SCN_MEM_EXECUTE
    for name, discardable in (("INIT", True), ("PAGE", False), (".text", False)):
        s = image.section(name)
        if not r.expect(s is not None, "%s: no %s section" % (label, name)):
            continue
        f = s.characteristics
        r.expect(f & code == code, "%s: %s is not code (0x%08x)" % (label, name, f))
        r.expect(not f & pe.IMAGE_SCN_MEM_WRITE, "%s: %s is writable" % (label, name))
        r.expect(bool(f & pe.IMAGE_SCN_MEM_DISCARDABLE) == discardable,
                 "%s: %s %s discardable" %
                 (label, name, "is not" if discardable else "is"))
        if name == "PAGE":
            r.expect(not f & pe.IMAGE_SCN_MEM_NOT_PAGED,
                     "%s: PAGE is marked not pageable" % label)
    # The resources (the version resource) are read, never written.
    s = image.section(".rsrc")
    if s is not None:
        r.expect(not s.characteristics & (pe.IMAGE_SCN_MEM_WRITE | pe.IMAGE_SCN_MEM_EXECUTE),
                 "%s: .rsrc is writable or executable (0x%08x)" % (label, s.characteristics))


def check_unwind_data(r, image, full, arch):
    """x64: the exception directory lists every routine of the image's code
    (the unwinder takes a routine it does not find for a leaf). Two kinds of
    routine are leaves by construction and have none: the compiler's
    adjustor thunks (`this` moved, then a jump) and the linker's import
    stubs (one jump through the import slot)."""
    rva, size = image.directory(pe.DIR_EXCEPTION)
    if not arch.x64:
        r.expect((rva, size) == (0, 0), "scoaudio.sys: has an exception directory")
        return
    if not r.expect(rva and size and size % 12 == 0,
                    "scoaudio.sys: no exception directory (x64 unwind data)"):
        return
    covered = []
    try:
        at = image.rva_to_offset(rva)
    except pe.PeError as e:
        r.fail("scoaudio.sys: exception directory: %s" % e)
        return
    for i in range(size // 12):
        begin, end, _ = struct.unpack_from("<III", image.data, at + 12 * i)
        covered.append((begin, end))
    covered.sort()
    missing = []
    symbols = full.symbols()
    imported = {s.name[len("__imp_"):] for s in symbols if s.name.startswith("__imp_")}
    for s in symbols:
        if not s.is_function or s.section_number <= 0:
            continue
        if s.name.startswith(("_ZTh", "_ZTv")) or s.name in imported:
            continue
        section = full.sections[s.section_number - 1]
        if not section.characteristics & pe.IMAGE_SCN_MEM_EXECUTE:
            continue
        start = section.rva + s.value
        if not any(b <= start < e for b, e in covered):
            missing.append(s.name)
    for name in missing[:10]:
        r.fail("%s has no unwind data in the exception directory" % name)


def check_entry(r, image, full, arch):
    entry_symbol = arch.entry_symbol
    entries = [s for s in full.symbols() if s.name == entry_symbol]
    if not r.expect(len(entries) == 1, "no single %s in the symbol table" % entry_symbol):
        return
    sym = entries[0]
    section = full.section_of(sym)
    r.expect(section == "INIT", "DriverEntry lies in %s, not INIT" % section)
    if section:
        rva = full.section(section).rva + sym.value
        r.expect(full.entry_rva == rva,
                 "entry point 0x%x is not DriverEntry (0x%x)" % (full.entry_rva, rva))
    r.expect(image.entry_rva == full.entry_rva,
             "stripped image's entry 0x%x differs from the linked one's 0x%x" %
             (image.entry_rva, full.entry_rva))


def check_same_layout(r, image, full):
    a = [(s.name, s.rva, s.vsize, s.characteristics) for s in image.sections]
    b = [(s.name, s.rva, s.vsize, s.characteristics) for s in full.sections]
    r.expect(a == b, "stripped and linked images differ in their sections")
    # The link writes no time stamp, so that the same sources give the same
    # bytes (and the same catalog hash); the stripped image keeps that.
    r.expect(image.timestamp == full.timestamp,
             "scoaudio.sys carries time stamp 0x%08x, the linked image 0x%08x: "
             "the image's bytes change with the time it was built" %
             (image.timestamp, full.timestamp))
    r.expect(image.symtab_offset == 0 and image.symbol_count == 0,
             "scoaudio.sys still carries a symbol table")


def check_imports(r, image, defs, allow):
    imports = image.imports()
    r.expect(imports, "the image imports nothing")
    seen = {}
    for dll, names in imports.items():
        module = dll.lower()
        r.expect(module in ALLOWED_MODULES, "imports from %s" % dll)
        for n in names:
            r.expect(not n.startswith("#"), "imports %s from %s by ordinal" % (n, dll))
            r.expect(n in allow.get(module, ()),
                     "imports %s!%s, which is not on the allowlist" % (dll, n))
        seen.setdefault(module, set()).update(names)
    for module in sorted(set(defs) | set(seen)):
        unused = defs.get(module, set()) - seen.get(module, set())
        undeclared = seen.get(module, set()) - defs.get(module, set())
        r.expect(not unused, "%s .def lists what the image does not import: %s" %
                 (module, ", ".join(sorted(unused))))
        r.expect(not undeclared, "%s imports not in its .def: %s" %
                 (module, ", ".join(sorted(undeclared))))
        r.expect(module in ALLOWED_MODULES or not defs.get(module),
                 "a .def file names module %s" % module)


def check_initializers(r, full, driver_lib, objdump):
    out = subprocess.run([objdump, "-h", driver_lib], capture_output=True,
                         text=True, check=True).stdout
    member = "?"
    for line in out.splitlines():
        m = re.match(r"^(\S+):\s+file format", line)
        if m:
            member = m.group(1)
            continue
        m = re.match(r"^\s*\d+\s+(\S+)\s", line)
        if m and INITIALIZER_SECTION.search(m.group(1)):
            r.fail("%s has a dynamic initializer section %s" % (member, m.group(1)))
    # The linker script frames the constructor and destructor lists with -1
    # and 0: anything between is a static constructor to run.
    symbols = {s.name: s for s in full.symbols()}
    for first, last in (("___CTOR_LIST__", "___DTOR_LIST__"),
                        ("__CTOR_LIST__", "__DTOR_LIST__")):
        if first in symbols and last in symbols:
            a, b = symbols[first], symbols[last]
            sec = full.sections[a.section_number - 1]
            words = full.data[sec.rawptr + a.value:sec.rawptr + b.value]
            width = 8 if full.pe32plus else 4
            r.expect(words == b"\xff" * width + b"\0" * width,
                     "the constructor list is not empty (%d bytes)" % len(words))


def check_no_floating_point(r, full_path, objdump, arch):
    pattern = FLOATING_POINT_X64 if arch.x64 else FLOATING_POINT
    out = subprocess.run([objdump, "-d", "--no-show-raw-insn", "-j", ".text", "-j", "PAGE",
                          "-j", "INIT", full_path], capture_output=True, text=True,
                         check=True).stdout
    routine = "?"
    hits = []
    for line in out.splitlines():
        m = re.match(r"^[0-9a-f]+ <([^>]+)>:$", line)
        if m:
            routine = m.group(1)
        elif pattern.search(line):
            hits.append("%s: %s" % (routine, line.strip()))
    for h in hits[:10]:
        r.fail("floating-point or SIMD instruction in %s" % h)


# The two copies run at up to DISPATCH_LEVEL on every timer tick and may call
# nothing but the transport's callback, which they reach through a pointer:
# an indirect call. A direct call (memcpy, memset, a helper), a jump into
# another routine (a tail call) or a call through an import slot is a fault.
COPY_ROUTINE = re.compile(r"^_?_ZN13ScoStreamBase(6CopyTo|8CopyFrom)E")
DIRECT_CALL = re.compile(r"^\s*[0-9a-f]+:\s+call\s+[0-9a-f]+ <([^>]+)>")
DIRECT_JUMP = re.compile(r"^\s*[0-9a-f]+:\s+jmp\s+[0-9a-f]+ <([^>+]+)(\+0x[0-9a-f]+)?>")
IMPORT_CALL = re.compile(r"^\s*[0-9a-f]+:\s+(call|jmp)\s+\*.*<(_{1,2}imp_[^>]+)>")


# In an object not yet linked, a call's target is its relocation's symbol.
RELOCATION = re.compile(r"^\s*[0-9a-f]+:\s+(?:IMAGE_REL_\w+|R_\w+|DISP32)\s+(\S+)$")


def check_copies_call_only_the_transport(r, path, objdump):
    out = subprocess.run([objdump, "-dr", "--no-show-raw-insn", path],
                         capture_output=True, text=True, check=True).stdout
    routine = None
    seen = set()
    calls = []
    for line in out.splitlines():
        m = re.match(r"^[0-9a-f]+ <([^>]+)>:$", line)
        if m:
            routine = m.group(1) if COPY_ROUTINE.match(m.group(1)) else None
            if routine:
                seen.add(routine)
            continue
        if not routine:
            continue
        call = DIRECT_CALL.match(line)
        if call:
            calls.append([routine, call.group(1)])
            continue
        jump = DIRECT_JUMP.match(line)
        if jump:
            # A jump within the routine is its own control flow, unless
            # (in an object) a relocation names where it really goes.
            if jump.group(1) != routine:
                calls.append([routine, jump.group(1)])
            else:
                calls.append([routine, routine + "+jump"])
            continue
        imported = IMPORT_CALL.match(line)
        if imported:
            calls.append([routine, imported.group(2)])
            continue
        reloc = RELOCATION.match(line)
        if reloc and calls and calls[-1][1].startswith(calls[-1][0] + "+"):
            calls[-1][1] = reloc.group(1)
    calls = [c for c in calls if not c[1].endswith("+jump")]
    for routine, target in calls:
        r.fail("%s calls %s; the copies may call only the transport" % (routine, target))
    r.expect(len(seen) >= 2, "CopyTo and CopyFrom were not found in %s" % path)


def check_runtime(r, full, map_path, build_dir, arch):
    defined = [s.name for s in full.symbols() if s.section_number > 0]
    for name in defined:
        r.expect(not RUNTIME_SYMBOL.match(name),
                 "the image contains C++ runtime symbol %s" % name)
    pure = [s for s in full.symbols() if s.name == arch.prefix + "__cxa_pure_virtual"]
    r.expect(len(pure) <= 1 and all(full.section_of(s) == ".text" for s in pure),
             "the pure-call handler is not one resident routine")
    # Every file the linker loaded is one this build made: no libgcc,
    # libstdc++, libsupc++ or mingw runtime object.
    build_dir = os.path.realpath(build_dir)
    with open(map_path) as f:
        text = f.read()
    # "LOAD file" lines name every input; lines "archive(member)" at the
    # start of the map name the archive members pulled in.
    loaded = set(re.findall(r"^LOAD (\S+)$", text, re.M)) - {"dll"}
    loaded |= set(re.findall(r"^(\S+\.a)\([^)]*\)$", text, re.M))
    for path in sorted(loaded):
        real = os.path.realpath(os.path.join(build_dir, path))
        r.expect(real.startswith(build_dir + os.sep),
                 "the link loaded %s, which this build did not make" % path)


def main():
    ap = argparse.ArgumentParser()
    add_arch_argument(ap)
    ap.add_argument("--image", required=True)
    ap.add_argument("--full", required=True)
    ap.add_argument("--map", required=True)
    ap.add_argument("--lib-dir", required=True)
    ap.add_argument("--driver-lib", required=True)
    ap.add_argument("--objdump", required=True)
    args = ap.parse_args()

    arch = Arch(args.arch)
    r = Report("check_binary")
    try:
        image = pe.load_image(args.image)
        full = pe.load_image(args.full)
    except (OSError, pe.PeError) as e:
        r.fail(str(e))
        return r.finish()
    defs = read_defs(args.lib_dir)
    allow = read_allowlist(os.path.join(args.lib_dir, "imports.allow"))
    for label, img in (("scoaudio.sys", image), ("linked image", full)):
        check_headers(r, img, label, arch)
        check_sections(r, img, label, arch)
    check_unwind_data(r, image, full, arch)
    check_entry(r, image, full, arch)
    check_same_layout(r, image, full)
    check_imports(r, image, defs, allow)
    check_initializers(r, full, args.driver_lib, args.objdump)
    check_no_floating_point(r, args.full, args.objdump, arch)
    check_copies_call_only_the_transport(r, args.full, args.objdump)
    check_runtime(r, full, args.map, os.path.dirname(os.path.abspath(args.map)), arch)
    return r.finish()


if __name__ == "__main__":
    sys.exit(main())
