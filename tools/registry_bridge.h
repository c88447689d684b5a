// Between the registry file and the model's registry: the device's driver
// key, shown in the file under its HKEY_LOCAL_MACHINE name.
#pragma once

#include <string>

#include "reg_file.h"

namespace scoaudio {

// The driver key of the one device the tool runs, as the file names it.
const std::string& DriverKeyFileName();
// The same key as the kernel names it (\Registry\Machine\...).
const std::string& DriverKeyKernelPath();

// Every key of a loaded file must lie in the driver key: the file holds that
// key and nothing else. Throws RegParseError naming the line of the first
// key that does not.
void CheckDriverKeyDocument(const RegDocument& doc);

// Into and out of the model's registry (the driver key and its subkeys).
void ImportDriverKey(const RegDocument& doc);
RegDocument ExportDriverKey();

// The levels the driver stores under the driver key's "Settings" after a
// start that found none there: its defaults, as the REG_DWORD values it
// writes. Storing one back is no change of the run's own.
const RegKey& DriverDefaultSettings();

} // namespace scoaudio
