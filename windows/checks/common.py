"""Shared pieces of the checks on the built driver image."""

import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tools"))
import pe  # noqa: E402,F401  (re-exported for the checks)


class Report:
    """Collects every failure of a check, so one run names them all."""

    def __init__(self, name):
        self.name = name
        self.failures = []

    def fail(self, message):
        self.failures.append(message)

    def expect(self, condition, message):
        if not condition:
            self.fail(message)
        return condition

    def finish(self):
        if self.failures:
            print("%s: %d problem(s):" % (self.name, len(self.failures)))
            for f in self.failures:
                print("  - " + f)
            return 1
        print("%s: ok" % self.name)
        return 0


class Arch:
    """What differs between the x86 and the x64 image for the checks."""

    def __init__(self, name):
        if name not in ("x86", "amd64"):
            raise ValueError("unknown architecture %s (x86 or amd64)" % name)
        self.name = name
        self.x64 = name == "amd64"
        self.machine = pe.IMAGE_FILE_MACHINE_AMD64 if self.x64 else pe.IMAGE_FILE_MACHINE_I386
        self.machine_name = "AMD64" if self.x64 else "i386"
        # C symbols carry a leading underscore on i686 only.
        self.prefix = "" if self.x64 else "_"
        self.entry_symbol = "DriverEntry" if self.x64 else "_DriverEntry@8"
        # The INF's decoration of its models and install sections.
        self.inf_decoration = "NTamd64" if self.x64 else "NTx86"
        # The oldest Windows the image runs on, as its header's operating
        # system and subsystem versions state it: the x64 image allocates
        # no-execute non-paged pool, which Windows has from 6.2 (Windows 8)
        # on; the x86 one is built for Windows 7 (6.1) too.
        self.min_windows = (6, 2) if self.x64 else (6, 1)
        # The oldest Windows whose models may take the image, as the INF's
        # TargetOSVersion writes it: on x64 the same; the x86 models are
        # not decorated with a version.
        self.inf_min_version = self.min_windows if self.x64 else None


def add_arch_argument(parser):
    parser.add_argument("--arch", default="x86", choices=("x86", "amd64"),
                        help="the image's architecture (default x86)")


def undecorate(name):
    """Plain routine name of an i686 .def entry: fastcall's leading @ and the
    stdcall/fastcall @bytes suffix removed."""
    return re.sub(r"@\d+$", "", name.lstrip("@"))


def read_def(path):
    """(module, [plain names]) of a dlltool .def file."""
    module, names, in_exports = None, [], False
    with open(path) as f:
        for raw in f:
            line = raw.split(";", 1)[0].strip()
            if not line:
                continue
            words = line.split()
            if words[0].upper() == "LIBRARY":
                module = words[1]
            elif words[0].upper() == "EXPORTS":
                in_exports = True
            elif in_exports:
                names.append(undecorate(words[0]))
    if module is None:
        raise ValueError("%s: no LIBRARY line" % path)
    return module, names


def read_defs(lib_dir):
    """{module (lower case): set of plain names} over every .def file."""
    result = {}
    for name in sorted(os.listdir(lib_dir)):
        if name.endswith(".def"):
            module, names = read_def(os.path.join(lib_dir, name))
            result.setdefault(module.lower(), set()).update(names)
    return result


def read_allowlist(path):
    """{module (lower case): set of names} from 'module name' lines."""
    result = {}
    with open(path) as f:
        for n, raw in enumerate(f, 1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            words = line.split()
            if len(words) != 2:
                raise ValueError("%s:%d: expected 'module routine'" % (path, n))
            result.setdefault(words[0].lower(), set()).add(words[1])
    return result


def demangle(cxxfilt, names, prefix="_"):
    """Demangled forms of symbol names (`prefix` is the C prefix, one
    underscore on i686 and none on x64; stdcall/fastcall suffixes are kept
    apart)."""
    if not names:
        return []
    stripped = []
    for n in names:
        base = n[len(prefix):] if prefix and n.startswith(prefix) else n
        stripped.append(re.sub(r"@\d+$", "", base))
    out = subprocess.run([cxxfilt, "--no-strip-underscore"], input="\n".join(stripped) + "\n",
                         capture_output=True, text=True, check=True).stdout
    return out.splitlines()


def guid_string(fields):
    """'{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}' of the 11 numbers of a GUID."""
    d1, d2, d3 = fields[:3]
    tail = "".join("%02X" % b for b in fields[3:])
    return "{%08X-%04X-%04X-%s-%s}" % (d1, d2, d3, tail[:4], tail[4:])


def guid_bytes(text):
    """The 16 bytes of a GUID in memory (little-endian, x86 and x64) from its
    registry form."""
    import uuid
    return uuid.UUID(text.strip("{}")).bytes_le


def _numbers(text):
    return [int(x.rstrip("LlUu"), 16) for x in re.findall(r"0x[0-9A-Fa-f]+[LlUu]*", text)]


def platform_guids(cxx, flags, headers):
    """{name: GUID string} of every GUID the platform headers give a value:
    the STATIC_<name> macros of the kernel-streaming headers and the
    DEFINE_GUID(name, ...) entries, as the cross preprocessor sees them."""
    import tempfile
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "guids.cpp")
        with open(src, "w") as f:
            for h in headers:
                f.write("#include <%s>\n" % h)
        macros = subprocess.run([cxx] + flags + ["-dM", "-E", src], check=True,
                                capture_output=True, text=True).stdout
    result = {}
    for name, body in re.findall(r"^#define STATIC_(\w+) (.*)$", macros, re.M):
        fields = _numbers(body)
        if len(fields) == 11:
            result[name] = guid_string(fields)
    return result


def header_define_guid(path, name):
    """The GUID string of DEFINE_GUID(name, ...) in a header file, or None."""
    with open(path, errors="replace") as f:
        text = f.read()
    m = re.search(r"DEFINE_GUID\s*\(\s*%s\s*,([^)]*)\)" % re.escape(name), text)
    if not m:
        return None
    fields = _numbers(m.group(1))
    return guid_string(fields) if len(fields) == 11 else None
