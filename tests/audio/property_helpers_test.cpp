// The size staircases every property handler shares.
#include <cstring>

#include "driver_fixture.h"
#include "property_helpers.h"

namespace sco_test {
namespace {

// Fills the buffers before a call, so that bytes a helper wrote can be told from bytes it left
// alone.
constexpr unsigned char kUntouched = 0xEE;

struct Buffer {
    // Larger than the 40-byte description, so a write past it is seen; aligned to 8 as a caller's
    // structure would be.
    alignas(8) unsigned char bytes[96];
    Buffer() { std::memset(bytes, kUntouched, sizeof(bytes)); }
    // Copies instead of casting, which keeps the read free of alignment and aliasing rules; offset
    // + 4 must not pass the 96 bytes.
    ULONG Word(size_t offset) const {
        ULONG value;
        std::memcpy(&value, bytes + offset, sizeof(value));
        return value;
    }
    bool UntouchedFrom(size_t offset) const {
        for (size_t i = offset; i < sizeof(bytes); ++i) {
            if (bytes[i] != kUntouched)
                return false;
        }
        return true;
    }
};

PCPROPERTY_REQUEST Request(ULONG valueSize, PVOID value, ULONG instanceSize = 0,
                           PVOID instance = nullptr) {
    PCPROPERTY_REQUEST request{};
    request.Verb = KSPROPERTY_TYPE_BASICSUPPORT;
    request.ValueSize = valueSize;
    request.Value = value;
    request.InstanceSize = instanceSize;
    request.Instance = instance;
    return request;
}

struct BasicSupportCase {
    ULONG valueSize;
    // VT_ILLEGAL stands for a property with no type to describe; it gets the access flags alone.
    ULONG type;
    NTSTATUS status;
    ULONG sizeAfter; // also the bytes written when the status is a success
};
void PrintTo(const BasicSupportCase& c, std::ostream* os) {
    *os << "size " << c.valueSize << " type " << c.type;
}

class AnswerBasicSupportTest : public ModelTest,
                               public ::testing::WithParamInterface<BasicSupportCase> {};

TEST_P(AnswerBasicSupportTest, AnswersByTheCallersSize) {
    const BasicSupportCase& c = GetParam();
    Buffer value;
    PCPROPERTY_REQUEST request = Request(c.valueSize, value.bytes);
    // Access flags 0x203 combine get (1), set (2) and basic support (0x200).
    EXPECT_EQ(AnswerBasicSupport(&request, 0x203, c.type), c.status);
    EXPECT_EQ(request.ValueSize, c.sizeAfter);
    // On failure ValueSize is not a count of written bytes: a size query reports 40 and writes
    // nothing.
    const size_t written = NT_SUCCESS(c.status) ? c.sizeAfter : 0;
    EXPECT_TRUE(value.UntouchedFrom(written));
    if (written >= 4) {
        EXPECT_EQ(value.Word(0), 0x203u);
    }
    if (written == 40) {
        KSPROPERTY_DESCRIPTION description;
        std::memcpy(&description, value.bytes, sizeof(description));
        EXPECT_EQ(description.DescriptionSize, 40u);
        EXPECT_TRUE(IsSameGuid(description.PropTypeSet.Set, KSPROPTYPESETID_General));
        EXPECT_EQ(description.PropTypeSet.Id, c.type);
        EXPECT_EQ(description.PropTypeSet.Flags, 0u);
        EXPECT_EQ(description.MembersListCount, 0u);
        EXPECT_EQ(description.Reserved, 0u);
    }
}

// The steps by offered size: 0 asks for the size and is told 40, even for VT_ILLEGAL; 1 to 3 bytes
// are too small; 4 to 39 get the four bytes of flags; from 40 on the description is written and
// the rest of a longer buffer stays untouched. VT_ILLEGAL stays at the flags whatever the room.
INSTANTIATE_TEST_SUITE_P(
    Staircase, AnswerBasicSupportTest,
    ::testing::Values(BasicSupportCase{0, VT_BOOL, STATUS_BUFFER_OVERFLOW, 40},
                      BasicSupportCase{0, VT_ILLEGAL, STATUS_BUFFER_OVERFLOW, 40},
                      BasicSupportCase{2, VT_BOOL, STATUS_BUFFER_TOO_SMALL, 0},
                      BasicSupportCase{3, VT_ILLEGAL, STATUS_BUFFER_TOO_SMALL, 0},
                      BasicSupportCase{4, VT_I4, STATUS_SUCCESS, 4},
                      BasicSupportCase{39, VT_BOOL, STATUS_SUCCESS, 4},
                      BasicSupportCase{40, VT_BOOL, STATUS_SUCCESS, 40},
                      BasicSupportCase{96, VT_I4, STATUS_SUCCESS, 40},
                      BasicSupportCase{40, VT_ILLEGAL, STATUS_SUCCESS, 4},
                      BasicSupportCase{96, VT_ILLEGAL, STATUS_SUCCESS, 4}));

TEST_F(ModelTest, AnswerBasicSupportWithoutAValueBufferWritesNothing) {
    // Both sizes would succeed with a buffer: 4 for the flags, 40 for the description. The null
    // pointer must be found on either path, and ValueSize goes to 0.
    for (ULONG size : {4u, 40u}) {
        PCPROPERTY_REQUEST request = Request(size, nullptr);
        EXPECT_EQ(AnswerBasicSupport(&request, 0x203, VT_BOOL), STATUS_INVALID_PARAMETER) << size;
        EXPECT_EQ(request.ValueSize, 0u) << size;
    }
}

struct SizeCase {
    const char* name;
    ULONG valueSize;    // in the request
    bool value;         // the request carries a value buffer
    ULONG instanceSize; // in the request
    ULONG needValue;    // what the handler asks for
    ULONG needInstance;
    NTSTATUS status;
    ULONG sizeAfter;
};
void PrintTo(const SizeCase& c, std::ostream* os) {
    *os << c.name;
}

class CheckPropertySizesTest : public ModelTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(CheckPropertySizesTest, FirstFailingTestDecides) {
    const SizeCase& c = GetParam();
    Buffer value;
    Buffer instance;
    // The instance buffer is present in each case; just its announced size varies, since the size
    // is what the check goes by.
    PCPROPERTY_REQUEST request =
        Request(c.valueSize, c.value ? value.bytes : nullptr, c.instanceSize, instance.bytes);
    EXPECT_EQ(CheckPropertySizes(&request, c.needValue, c.needInstance), c.status);
    EXPECT_EQ(request.ValueSize, c.sizeAfter);
    EXPECT_TRUE(value.UntouchedFrom(0));
}

// The order is size query, short value, short instance, then exact value size and buffer. A size
// query wins over a short instance: ValueSize 0 with a needed instance of 4 still reports the
// size. An instance may be longer than needed, a value may not: 8 bytes for 4 is
// STATUS_UNSUCCESSFUL. The refusals other than the size query set ValueSize to 0.
INSTANTIATE_TEST_SUITE_P(
    Staircase, CheckPropertySizesTest,
    ::testing::Values(
        SizeCase{"Exact", 4, true, 4, 4, 4, STATUS_SUCCESS, 4},
        SizeCase{"LongerInstance", 4, true, 8, 4, 4, STATUS_SUCCESS, 4},
        SizeCase{"NoInstanceNeeded", 4, true, 0, 4, 0, STATUS_SUCCESS, 4},
        SizeCase{"SizeQuery", 0, true, 0, 4, 4, STATUS_BUFFER_OVERFLOW, 4},
        SizeCase{"SizeQueryWithoutBuffer", 0, false, 0, 72, 0, STATUS_BUFFER_OVERFLOW, 72},
        SizeCase{"ShortValue", 2, true, 4, 4, 4, STATUS_BUFFER_TOO_SMALL, 0},
        SizeCase{"ShortInstance", 4, true, 0, 4, 4, STATUS_BUFFER_TOO_SMALL, 0},
        SizeCase{"LongValue", 8, true, 4, 4, 4, STATUS_UNSUCCESSFUL, 0},
        SizeCase{"NoValueBuffer", 4, false, 4, 4, 4, STATUS_UNSUCCESSFUL, 0},
        SizeCase{"NothingAskedFor", 4, true, 4, 0, 0, STATUS_UNSUCCESSFUL, 0},
        // The steps come in their order: a short instance is found before a
        // value of the wrong size or a missing buffer.
        SizeCase{"LongValueShortInstance", 8, true, 0, 4, 4, STATUS_BUFFER_TOO_SMALL, 0},
        SizeCase{"ShortInstanceWithoutBuffer", 4, false, 0, 4, 4, STATUS_BUFFER_TOO_SMALL, 0},
        SizeCase{"ShortValueWithoutBuffer", 2, false, 4, 4, 4, STATUS_BUFFER_TOO_SMALL, 0},
        SizeCase{"LongValueWithoutBuffer", 8, false, 4, 4, 4, STATUS_UNSUCCESSFUL, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModelTest, CheckPropertySizesWithoutARequest) {
    // With no request there is no ValueSize to set, so the status is the whole answer.
    EXPECT_EQ(CheckPropertySizes(nullptr, 4, 4), STATUS_UNSUCCESSFUL);
}

} // namespace
} // namespace sco_test
