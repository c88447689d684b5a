/*
 * Carries the device's driver key between a parsed registry file and the kernel model's registry.
 * On the way in, key names change from the file's hive spelling to kernel paths. On the way out
 * they change back, with names, types and data copied as they are. ImportDriverKey does no
 * checking of its own, so a caller that wants foreign keys refused calls CheckDriverKeyDocument
 * first.
 */
#include "registry_bridge.h"

#include <algorithm>
#include <cctype>

#include "adapter.h"
#include "kernel/kernel_model.h"

namespace scoaudio {

namespace {

constexpr const char* kKernelMachine = "\\Registry\\Machine\\";
constexpr const char* kFileMachine = "HKEY_LOCAL_MACHINE\\";

std::string Lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool StartsWithNoCase(const std::string& s, const std::string& prefix) {
    return s.size() >= prefix.size() && Lower(s.substr(0, prefix.size())) == Lower(prefix);
}

// Swaps the prefix and keeps the rest with its case: \Registry\Machine\System\X becomes
// HKEY_LOCAL_MACHINE\System\X. A path outside the machine hive comes back unchanged.
std::string ToFileName(const std::string& kernelPath) {
    if (StartsWithNoCase(kernelPath, kKernelMachine))
        return kFileMachine + kernelPath.substr(std::char_traits<char>::length(kKernelMachine));
    return kernelPath;
}

// Takes the long and the short hive name in any case. A name with neither prefix passes through
// unchanged, so a path already in kernel form is kept.
std::string ToKernelPath(const std::string& fileName) {
    for (const char* hive : {kFileMachine, "HKLM\\"})
        if (StartsWithNoCase(fileName, hive))
            return kKernelMachine + fileName.substr(std::char_traits<char>::length(hive));
    return fileName;
}

} // namespace

const std::string& DriverKeyKernelPath() {
    // The one device the tool adds takes the first instance of the media class.
    static const std::string path = std::string(km::kMediaClassKey) + "\\0000";
    return path;
}

const std::string& DriverKeyFileName() {
    static const std::string name = ToFileName(DriverKeyKernelPath());
    return name;
}

void CheckDriverKeyDocument(const RegDocument& doc) {
    const std::string& root = DriverKeyFileName();
    for (const auto& key : doc.keys) {
        std::string kernel = ToKernelPath(key.path);
        // Both sides are compared in kernel form, so HKLM and the long name count as one. The
        // backslash added to the prefix matters: without it a sibling ending in \00001 would pass
        // as a subkey of \0000.
        bool inside = Lower(kernel) == Lower(DriverKeyKernelPath()) ||
                      StartsWithNoCase(kernel, DriverKeyKernelPath() + "\\");
        if (!inside)
            throw RegParseError(key.line, "key [" + key.path +
                                              "] is not in the device's driver key [" + root + "]");
    }
}

void ImportDriverKey(const RegDocument& doc) {
    std::vector<km::RegFlatKey> keys;
    for (const auto& key : doc.keys) {
        km::RegFlatKey k;
        k.path = ToKernelPath(key.path);
        for (const auto& v : key.values)
            k.values.push_back({v.name, v.type, v.data});
        keys.push_back(std::move(k));
    }
    km::RegImportFlat(keys);
}

RegDocument ExportDriverKey() {
    RegDocument doc;
    for (const auto& k : km::RegExportFlat(DriverKeyKernelPath())) {
        RegKey key;
        key.path = ToFileName(k.path);
        for (const auto& v : k.values)
            key.values.push_back({v.name, v.type, v.data});
        doc.keys.push_back(std::move(key));
    }
    return doc;
}

const RegKey& DriverDefaultSettings() {
    static const RegKey key = [] {
        RegKey k;
        k.path = DriverKeyFileName() + "\\Settings";
        for (const MixerSetting& setting : MixerSettingsTable) {
            RegValue v;
            // Each wide character is cut to its low byte, which keeps an ASCII name intact.
            for (PCWSTR c = setting.SettingName; *c != 0; c++)
                v.name += static_cast<char>(*c);
            v.type = kRegDword;
            const uint32_t level = static_cast<uint32_t>(setting.SettingDefault);
            // Lowest byte first, as a REG_DWORD is stored: a default of -65536 is 0xFFFF0000 and
            // becomes 00 00 FF FF.
            for (int shift = 0; shift < 32; shift += 8)
                v.data.push_back(static_cast<uint8_t>(level >> shift));
            k.values.push_back(std::move(v));
        }
        return k;
    }();
    return key;
}

} // namespace scoaudio
