#include "property_helpers.h"

static_assert(sizeof(KSPROPERTY_DESCRIPTION) == 40, "basic-support description");

// A basic-support buffer may be of any size from a ULONG up: a client that
// asks with no buffer learns the full size, one with a ULONG gets the access
// flags alone, one with room for the whole description gets all of it.
NTSTATUS CheckBasicSupportBuffer(PPCPROPERTY_REQUEST Request, ULONG FullSize) {
    if (Request->ValueSize == 0) {
        Request->ValueSize = FullSize;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (Request->ValueSize < sizeof(ULONG)) {
        Request->ValueSize = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    // A stated size without its buffer is a malformed request: write nothing.
    if (Request->Value == NULL) {
        Request->ValueSize = 0;
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

NTSTATUS AnswerBasicSupport(PPCPROPERTY_REQUEST Request, ULONG AccessFlags, ULONG Type) {
    NTSTATUS Status = CheckBasicSupportBuffer(Request, sizeof(KSPROPERTY_DESCRIPTION));
    if (Status != STATUS_SUCCESS) {
        return Status;
    }
    const ULONG Available = Request->ValueSize;

    if (Available >= sizeof(KSPROPERTY_DESCRIPTION) && Type != VT_ILLEGAL) {
        PKSPROPERTY_DESCRIPTION Description = static_cast<PKSPROPERTY_DESCRIPTION>(Request->Value);
        Description->AccessFlags = AccessFlags;
        Description->DescriptionSize = sizeof(KSPROPERTY_DESCRIPTION);
        Description->PropTypeSet.Set = KSPROPTYPESETID_General;
        Description->PropTypeSet.Id = Type;
        Description->PropTypeSet.Flags = 0;
        Description->MembersListCount = 0;
        Description->Reserved = 0;
        Request->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
        return STATUS_SUCCESS;
    }

    *static_cast<PULONG>(Request->Value) = AccessFlags;
    Request->ValueSize = sizeof(ULONG);
    return STATUS_SUCCESS;
}

NTSTATUS CheckPropertySizes(PPCPROPERTY_REQUEST Request, ULONG ValueSize, ULONG InstanceSize) {
    if (Request == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    if (ValueSize == 0) {
        Request->ValueSize = 0;
        return STATUS_UNSUCCESSFUL;
    }
    if (Request->ValueSize == 0) {
        Request->ValueSize = ValueSize;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (Request->ValueSize < ValueSize) {
        Request->ValueSize = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (Request->InstanceSize < InstanceSize) {
        Request->ValueSize = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    // Unlike basic support, a get or set takes exactly its value's size: a
    // larger buffer is refused, not filled in part, and not as a size
    // problem, since it was large enough.
    if (Request->ValueSize != ValueSize) {
        Request->ValueSize = 0;
        return STATUS_UNSUCCESSFUL;
    }
    if (Request->Value == NULL) {
        Request->ValueSize = 0;
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}
