"""A small reader (and checksum writer) for PE images (PE32 for i386, PE32+
for AMD64) and COFF objects.

Only what the checks on the driver need: headers, the section table, the
import directory, the export directory's presence, the resource directory,
the COFF symbol table and the image checksum. Every malformed offset raises PeError instead of reading
past the file.
"""

import struct

IMAGE_FILE_MACHINE_I386 = 0x014C
IMAGE_FILE_MACHINE_AMD64 = 0x8664
IMAGE_NT_OPTIONAL_HDR32_MAGIC = 0x010B
IMAGE_NT_OPTIONAL_HDR64_MAGIC = 0x020B
IMAGE_SUBSYSTEM_NATIVE = 1

IMAGE_SCN_CNT_CODE = 0x00000020
IMAGE_SCN_CNT_INITIALIZED_DATA = 0x00000040
IMAGE_SCN_CNT_UNINITIALIZED_DATA = 0x00000080
IMAGE_SCN_MEM_DISCARDABLE = 0x02000000
IMAGE_SCN_MEM_NOT_PAGED = 0x08000000
IMAGE_SCN_MEM_EXECUTE = 0x20000000
IMAGE_SCN_MEM_READ = 0x40000000
IMAGE_SCN_MEM_WRITE = 0x80000000

DIR_EXPORT, DIR_IMPORT, DIR_RESOURCE, DIR_EXCEPTION, DIR_BASERELOC, DIR_TLS = 0, 1, 2, 3, 5, 9

# Offset of CheckSum inside the optional header (the same in PE32 and PE32+).
_CHECKSUM_IN_OPTIONAL = 64


class PeError(Exception):
    pass


class Section:
    def __init__(self, name, vsize, rva, rawsize, rawptr, characteristics,
                 header_offset):
        self.name = name
        self.vsize = vsize
        self.rva = rva
        self.rawsize = rawsize
        self.rawptr = rawptr
        self.characteristics = characteristics
        self.header_offset = header_offset

    def contains_rva(self, rva):
        return self.rva <= rva < self.rva + max(self.vsize, self.rawsize)

    def __repr__(self):
        return "%s rva=0x%x size=0x%x flags=0x%08x" % (
            self.name, self.rva, self.vsize, self.characteristics)


class Symbol:
    def __init__(self, name, value, section_number, sym_type, storage_class):
        self.name = name
        self.value = value
        self.section_number = section_number
        self.type = sym_type
        self.storage_class = storage_class

    @property
    def is_function(self):
        # COFF complex type 2 in bits 4-5: a function.
        return (self.type >> 4) & 3 == 2


def _read(data, fmt, offset):
    size = struct.calcsize(fmt)
    if offset < 0 or offset + size > len(data):
        raise PeError("truncated file: %d bytes needed at offset 0x%x" %
                      (size, offset))
    return struct.unpack_from(fmt, data, offset)


def _cstring(data, offset, limit=4096):
    if offset < 0 or offset >= len(data):
        raise PeError("string offset 0x%x outside the file" % offset)
    end = data.find(b"\0", offset, offset + limit)
    if end < 0:
        raise PeError("unterminated string at 0x%x" % offset)
    return data[offset:end].decode("latin-1")


class CoffFile:
    """Common part of PE images and COFF objects: file header, sections and
    symbols."""

    def __init__(self, data, coff_offset):
        self.data = data
        (self.machine, nsections, self.timestamp, self.symtab_offset,
         self.symbol_count, self.optional_size,
         self.characteristics) = _read(data, "<HHIIIHH", coff_offset)
        self.optional_offset = coff_offset + 20
        table = self.optional_offset + self.optional_size
        self.sections = []
        for i in range(nsections):
            off = table + 40 * i
            raw_name, vsize, rva, rawsize, rawptr, _, _, _, _, flags = _read(
                data, "<8sIIIIIIHHI", off)
            self.sections.append(Section(self._section_name(raw_name), vsize,
                                         rva, rawsize, rawptr, flags, off))

    def _string_table_offset(self):
        return self.symtab_offset + 18 * self.symbol_count

    def _section_name(self, raw):
        name = raw.rstrip(b"\0").decode("latin-1")
        # Objects keep long section names in the string table as "/NNN".
        if name.startswith("/") and name[1:].isdigit() and self.symtab_offset:
            return _cstring(self.data,
                            self._string_table_offset() + int(name[1:]))
        return name

    def section(self, name):
        for s in self.sections:
            if s.name == name:
                return s
        return None

    def symbols(self):
        """Every primary COFF symbol (auxiliary records skipped)."""
        result = []
        if not self.symtab_offset:
            return result
        strtab = self._string_table_offset()
        i = 0
        while i < self.symbol_count:
            off = self.symtab_offset + 18 * i
            raw, value, secnum, sym_type, sclass, naux = _read(
                self.data, "<8sIhHBB", off)
            if raw[:4] == b"\0\0\0\0":
                name = _cstring(self.data,
                                strtab + struct.unpack_from("<I", raw, 4)[0])
            else:
                name = raw.rstrip(b"\0").decode("latin-1")
            result.append(Symbol(name, value, secnum, sym_type, sclass))
            i += 1 + naux
        return result

    def section_of(self, symbol):
        """Name of the section a symbol is defined in, or None."""
        if 1 <= symbol.section_number <= len(self.sections):
            return self.sections[symbol.section_number - 1].name
        return None


class PeImage(CoffFile):
    def __init__(self, data):
        if len(data) < 0x40 or data[:2] != b"MZ":
            raise PeError("no MZ header")
        (pe_offset,) = _read(data, "<I", 0x3C)
        if _read(data, "<4s", pe_offset)[0] != b"PE\0\0":
            raise PeError("no PE signature at 0x%x" % pe_offset)
        super().__init__(data, pe_offset + 4)
        opt = self.optional_offset
        (self.magic,) = _read(data, "<H", opt)
        if self.magic not in (IMAGE_NT_OPTIONAL_HDR32_MAGIC, IMAGE_NT_OPTIONAL_HDR64_MAGIC):
            raise PeError("optional header magic 0x%x is neither PE32 nor PE32+" % self.magic)
        # PE32+ widens the image base and the four stack and heap sizes to
        # 64 bits and drops BaseOfData: the directories start 16 bytes on.
        self.pe32plus = self.magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC
        (self.entry_rva,) = _read(data, "<I", opt + 16)
        if self.pe32plus:
            (self.image_base,) = _read(data, "<Q", opt + 24)
        else:
            (self.image_base,) = _read(data, "<I", opt + 28)
        (self.checksum,) = _read(data, "<I", opt + _CHECKSUM_IN_OPTIONAL)
        # The versions of Windows the image says it needs: the operating
        # system's and the (native) subsystem's, major and minor.
        self.os_version = _read(data, "<HH", opt + 40)
        self.subsystem_version = _read(data, "<HH", opt + 48)
        self.subsystem, self.dll_characteristics = _read(data, "<HH", opt + 68)
        directories = opt + (112 if self.pe32plus else 96)
        (ndirs,) = _read(data, "<I", directories - 4)
        self.directories = [_read(data, "<II", directories + 8 * i)
                            for i in range(min(ndirs, 16))]

    def directory(self, index):
        if index < len(self.directories):
            return self.directories[index]
        return (0, 0)

    def rva_to_offset(self, rva):
        for s in self.sections:
            if s.rva <= rva < s.rva + max(s.vsize, s.rawsize):
                delta = rva - s.rva
                if delta >= s.rawsize:
                    raise PeError("RVA 0x%x lies in %s's zero fill" %
                                  (rva, s.name))
                return s.rawptr + delta
        raise PeError("RVA 0x%x lies in no section" % rva)

    def section_at(self, rva):
        for s in self.sections:
            if s.contains_rva(rva):
                return s
        return None

    def imports(self):
        """{dll name: [imported names, "#ordinal" for ordinals]}"""
        rva, size = self.directory(DIR_IMPORT)
        result = {}
        if not rva:
            return result
        off = self.rva_to_offset(rva)
        while True:
            lookup, _, _, name_rva, iat = _read(self.data, "<IIIII", off)
            if not (lookup or name_rva or iat):
                break
            dll = _cstring(self.data, self.rva_to_offset(name_rva))
            names = result.setdefault(dll, [])
            thunk = self.rva_to_offset(lookup or iat)
            # Lookup entries are as wide as a pointer; the top bit marks an
            # import by ordinal.
            width, fmt = (8, "<Q") if self.pe32plus else (4, "<I")
            by_ordinal = 1 << (8 * width - 1)
            while True:
                (entry,) = _read(self.data, fmt, thunk)
                if entry == 0:
                    break
                if entry & by_ordinal:
                    names.append("#%d" % (entry & 0xFFFF))
                else:
                    names.append(_cstring(self.data,
                                          self.rva_to_offset(entry & 0x7FFFFFFF) + 2))
                thunk += width
            off += 20
        return result

    def resources(self):
        """[(type, name, language, bytes)] of every resource, in the order of
        the resource directory's three levels; a type or name is its number,
        or its text when the directory names it."""
        rva, size = self.directory(DIR_RESOURCE)
        if not rva:
            return []
        base = self.rva_to_offset(rva)
        result = []

        def entries(offset):
            (named, numbered) = _read(self.data, "<HH", base + offset + 12)
            for i in range(named + numbered):
                ident, target = _read(self.data, "<II", base + offset + 16 + 8 * i)
                if ident & 0x80000000:
                    at = base + (ident & 0x7FFFFFFF)
                    (length,) = _read(self.data, "<H", at)
                    raw = self.data[at + 2:at + 2 + 2 * length]
                    if len(raw) != 2 * length:
                        raise PeError("resource name at 0x%x runs past the file" % at)
                    ident = raw.decode("utf-16-le")
                yield ident, target

        def subdirectory(target, level):
            if not target & 0x80000000:
                raise PeError("resource directory level %d points at data, not a directory"
                              % level)
            offset = target & 0x7FFFFFFF
            if offset >= size:
                raise PeError("resource directory at 0x%x lies outside the resources" % offset)
            return offset

        for rtype, t in entries(0):
            for name, n in entries(subdirectory(t, 1)):
                for lang, leaf in entries(subdirectory(n, 2)):
                    if leaf & 0x80000000:
                        raise PeError("resource %s/%s/%s is a directory, not data" %
                                      (rtype, name, lang))
                    data_rva, data_size, _, _ = _read(self.data, "<IIII", base + leaf)
                    at = self.rva_to_offset(data_rva)
                    blob = self.data[at:at + data_size]
                    if len(blob) != data_size:
                        raise PeError("resource %s/%s/%s runs past the file" %
                                      (rtype, name, lang))
                    result.append((rtype, name, lang, blob))
        return result

    def checksum_offset(self):
        return self.optional_offset + _CHECKSUM_IN_OPTIONAL


def compute_checksum(data, checksum_offset):
    """The image checksum as the loader computes it: the file's 16-bit words
    summed with end-around carry, the CheckSum field taken as zero, plus the
    file length."""
    buf = bytearray(data)
    buf[checksum_offset:checksum_offset + 4] = b"\0\0\0\0"
    if len(buf) % 2:
        buf.append(0)
    total = 0
    for (word,) in struct.iter_unpack("<H", bytes(buf)):
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF


def load_image(path):
    with open(path, "rb") as f:
        return PeImage(f.read())


def load_object(path):
    with open(path, "rb") as f:
        return CoffFile(f.read(), 0)
