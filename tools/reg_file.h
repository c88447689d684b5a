// The registry file: a text export of registry keys in the format that the
// Windows registry editor reads and writes ("Windows Registry Editor Version
// 5.00", [key] sections, "Name"=dword:ffe20000 values), parsed strictly
// with line numbers in every error, and written atomically.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace scoaudio {

// Registry value types, as the registry numbers them.
enum : uint32_t {
    kRegNone = 0,
    kRegSz = 1,
    kRegExpandSz = 2,
    kRegBinary = 3,
    kRegDword = 4,
    kRegMultiSz = 7,
    kRegQword = 11,
};

// What a registry file may hold. Each is far above what a device's driver
// key needs, and keeps a file that is not one from costing much: past any of
// them the file is refused as damaged, with the line at fault.
constexpr size_t kRegMaxFileBytes = 16u << 20;
constexpr size_t kRegMaxKeyDepth = 512;        // levels of a key path
constexpr size_t kRegMaxKeyNameChars = 255;    // one level's name
constexpr size_t kRegMaxKeyPathChars = 4096;   // a whole key path
constexpr size_t kRegMaxKeys = 2048;           // keys, with the parents each path implies
constexpr size_t kRegMaxValues = 8192;         // values in the whole file
constexpr size_t kRegMaxValueBytes = 1u << 20; // one value's data

struct RegValue {
    std::string name; // "" is the key's default value, written @
    uint32_t type = kRegNone;
    std::vector<uint8_t> data; // as the registry holds it (strings in UTF-16LE)
};

struct RegKey {
    std::string path; // e.g. HKEY_LOCAL_MACHINE\SYSTEM\...\Settings
    std::vector<RegValue> values;
    int line = 0; // where the key's section began, when parsed
};

struct RegDocument {
    std::vector<RegKey> keys;
};

struct RegParseError : std::runtime_error {
    RegParseError(int line, const std::string& what)
        : std::runtime_error("line " + std::to_string(line) + ": " + what), line(line) {}
    int line;
};

// The text of a .reg file (UTF-8, with or without a byte-order mark, or
// UTF-16LE with its mark, as the registry editor writes it).
RegDocument ParseRegText(const std::string& bytes);

std::string FormatRegText(const RegDocument& doc);

// Loads a registry file; nullopt when it does not exist. A file that cannot
// be read throws ToolError; a damaged one throws RegParseError.
std::optional<RegDocument> LoadRegFile(const std::string& path);

// Replaces PATH with CONTENT so that a crash at any moment leaves either the
// old file or the new one: a temporary file in the same directory is
// written and flushed to disk, then renamed over PATH (over a symlink's
// target, the link kept), and the directory is flushed. A device or pipe at
// PATH is written in place, never replaced. With MAKEFOLDERS, missing parent
// directories are made (the default state folder); otherwise a missing one
// is named in the error, as for every other output. Throws ToolError.
void WriteFileAtomically(const std::string& path, const std::string& content, bool makeFolders);

// UTF-8 <-> the registry's UTF-16LE strings (without the terminator).
std::vector<uint8_t> Utf8ToUtf16le(const std::string& s);
std::optional<std::string> Utf16leToUtf8(const uint8_t* data, size_t bytes);

} // namespace scoaudio
