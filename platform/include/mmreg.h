// Multimedia registration values that the audio driver needs: the wave
// format tags, the manufacturer id, and the packed WAVEFORMATEX record.
#pragma once

#include <ntddk.h>

#define MM_MICROSOFT 1

#define WAVE_FORMAT_UNKNOWN    0x0000
#define WAVE_FORMAT_PCM        1
#define WAVE_FORMAT_ADPCM      0x0002
#define WAVE_FORMAT_IEEE_FLOAT 0x0003
#define WAVE_FORMAT_ALAW       0x0006
#define WAVE_FORMAT_MULAW      0x0007
#define WAVE_FORMAT_EXTENSIBLE 0xFFFE

// The record is byte-packed on the platform: 18 bytes, and it sits at byte
// 64 of a KSDATAFORMAT_WAVEFORMATEX with no padding before or after.
#pragma pack(push, 1)
typedef struct tWAVEFORMATEX {
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    DWORD nAvgBytesPerSec;
    WORD nBlockAlign;
    WORD wBitsPerSample;
    WORD cbSize;
} WAVEFORMATEX, *PWAVEFORMATEX, *NPWAVEFORMATEX, *LPWAVEFORMATEX;
#pragma pack(pop)
typedef const WAVEFORMATEX* LPCWAVEFORMATEX;
