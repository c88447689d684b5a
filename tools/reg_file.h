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

struct RegValue {
    std::string name;            // "" is the key's default value, written @
    uint32_t type = kRegNone;
    std::vector<uint8_t> data;   // as the registry holds it (strings in UTF-16LE)
};

struct RegKey {
    std::string path;            // e.g. HKEY_LOCAL_MACHINE\SYSTEM\...\Settings
    std::vector<RegValue> values;
    int line = 0;                // where the key's section began, when parsed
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
// written and flushed to disk, then renamed over PATH, and the directory is
// flushed. Creates missing parent directories. Throws ToolError.
void WriteFileAtomically(const std::string& path, const std::string& content);

// UTF-8 <-> the registry's UTF-16LE strings (without the terminator).
std::vector<uint8_t> Utf8ToUtf16le(const std::string& s);
std::optional<std::string> Utf16leToUtf8(const uint8_t* data, size_t bytes);

}  // namespace scoaudio
