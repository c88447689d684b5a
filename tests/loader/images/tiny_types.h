// The few platform types the loader's test images use, declared here: the
// images are built freestanding, with no platform header.
#pragma once

typedef long NTSTATUS;
typedef unsigned short WCHAR16;
struct CountedString {
    unsigned short Length;
    unsigned short MaximumLength;
    WCHAR16* Buffer;
};
