// The units the link is measured in: the device moves 8000 Hz 16-bit mono
// PCM, and a level is a 16.16 fixed-point dB value. The rig and everything
// built on it (the device suites, the fault sweep, the soak, the fuzz
// harness and the benchmarks) share them.
#pragma once

#include <ntddk.h>

namespace rig {

inline constexpr ULONG kBytesPerSecond = 16000; // 8000 Hz, 16-bit mono
inline constexpr ULONG kBytesPerMs = kBytesPerSecond / 1000;
inline constexpr LONG kDb = 0x10000; // one dB in a level's 16.16 fixed point

} // namespace rig
