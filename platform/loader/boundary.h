// What crosses between an image and the model changed on the way: strings
// (the image's WCHAR is a UTF-16 unit, the model's is the host's wchar_t)
// and the routines and objects that carry them.
#pragma once

#include <portcls.h>

#include <cstdint>
#include <string>
#include <vector>

// The convention of the C routines an image imports (memset, DbgPrint): the
// platform's cdecl on i386; on x64 the platform's one convention, which is
// not the host's, variable arguments included.
#if defined(__x86_64__)
#define SCO_IMAGE_CDECL __attribute__((__ms_abi__))
#else
#define SCO_IMAGE_CDECL __cdecl
#endif

namespace loader::detail {

// UTF-16 as the image holds it, and the model's wide strings.
std::wstring FromUtf16(const uint16_t* units, size_t count);
std::wstring FromUtf16(const uint16_t* terminated);
std::vector<uint16_t> ToUtf16(const std::wstring& text); // with a terminating 0

// A counted string in the image's form that owns its units.
struct Utf16String {
    std::vector<uint16_t> units;
    UNICODE_STRING string{};
    explicit Utf16String(const std::wstring& text);
};
// A counted string in the model's form from one in the image's form.
struct WideString {
    std::wstring text;
    UNICODE_STRING string{};
    explicit WideString(PCUNICODE_STRING image);
};

// The routines an image reaches through its imports where strings cross.
extern "C" {
VOID NTAPI ImageRtlInitUnicodeString(PUNICODE_STRING destination, const uint16_t* source);
NTSTATUS NTAPI ImagePcInitializeAdapterDriver(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath,
                                              PDRIVER_ADD_DEVICE addDevice);
NTSTATUS NTAPI ImagePcRegisterSubdevice(PDEVICE_OBJECT device, const uint16_t* name,
                                        PUNKNOWN unknown);
NTSTATUS NTAPI ImagePcNewRegistryKey(PREGISTRYKEY* key, PUNKNOWN outer, ULONG type,
                                     ACCESS_MASK access, PVOID deviceObject, PVOID subdevice,
                                     POBJECT_ATTRIBUTES attributes, ULONG createOptions,
                                     PULONG disposition);
ULONG SCO_IMAGE_CDECL ImageDbgPrint(PCSTR format, ...);
}

// The text DbgPrint makes of a format and its arguments, where %ws, %wZ,
// %S, %ls and %wc take the image's UTF-16 strings and characters.
std::string FormatImageDebugText(const char* format, va_list arguments);

#if defined(__x86_64__)
// Answers an x64 image's loads from the shared user data page (see
// shared_data.cpp); installed with the first x64 image.
void InstallSharedDataHandler();
#endif

// Why the last boundary call refused (a class or method not modelled for
// images), for messages; "" when none did.
void SetLoaderNote(const std::string& text);
std::string LoaderNote();

} // namespace loader::detail
