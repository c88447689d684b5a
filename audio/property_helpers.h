// Checks shared by every property handler of the driver.
#pragma once

#include "sco_audio.h"

// Access flags as a basic-support answer reports them.
constexpr ULONG SCO_ACCESS_GET_SET =
    KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;
constexpr ULONG SCO_ACCESS_GET = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT;

// The variant type that says a property declares no value type.
constexpr ULONG SCO_TYPE_NONE = VT_ILLEGAL;

// The first steps of every basic-support answer, whatever its full size: a
// size query (ValueSize 0) learns FullSize with STATUS_BUFFER_OVERFLOW, 1 to
// 3 bytes are too small, and a stated size without its buffer is refused.
// STATUS_SUCCESS means the buffer holds at least the access flags.
NTSTATUS CheckBasicSupportBuffer(PPCPROPERTY_REQUEST Request, ULONG FullSize);

// Answers a basic-support query for a plain typed scalar, or with the access
// flags alone when Type is VT_ILLEGAL (no declared type), on the staircase of value sizes:
// 40 or more gets the whole KSPROPERTY_DESCRIPTION, 4 or more the access
// flags, 0 learns the size, 1 to 3 is too small.
NTSTATUS AnswerBasicSupport(PPCPROPERTY_REQUEST Request, ULONG AccessFlags, ULONG Type);

// Checks a get or set before its handler touches the value: the value must
// be exactly ValueSize bytes, the instance at least InstanceSize bytes. A
// size query (ValueSize 0 in the request) learns the size with
// STATUS_BUFFER_OVERFLOW; a handler goes on only on STATUS_SUCCESS.
NTSTATUS CheckPropertySizes(PPCPROPERTY_REQUEST Request, ULONG ValueSize, ULONG InstanceSize);
