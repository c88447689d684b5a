// Comparing GUIDs: interface ids, property sets, data formats.
#pragma once

#include "sco_audio.h"

// Two GUIDs are the same when all 16 bytes are.
inline bool IsSameGuid(REFGUID A, REFGUID B) {
    if (A.Data1 != B.Data1 || A.Data2 != B.Data2 || A.Data3 != B.Data3) {
        return false;
    }
    for (ULONG Index = 0; Index < 8; Index++) {
        if (A.Data4[Index] != B.Data4[Index]) {
            return false;
        }
    }
    return true;
}
