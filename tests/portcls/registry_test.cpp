// PcNewRegistryKey for a device's driver key and the IRegistryKey
// operations over the kernel's registry.
#include "fakes.h"

namespace {

// Both tests run on a started device. They pass its fdo to open the driver key and use bus->pdo to
// find the same key in the kernel's registry or to provoke a refusal.
class Registry : public fake::StartedDevice {
protected:
    // The caller owns the returned reference and must Release it. A failed open is recorded
    // without ending the test, and key starts as null, so the caller may receive null.
    PREGISTRYKEY OpenDriverKey() {
        PREGISTRYKEY key = nullptr;
        EXPECT_EQ(PcNewRegistryKey(&key, nullptr, DriverRegistryKey, KEY_ALL_ACCESS, fdo, nullptr,
                                   nullptr, 0, nullptr),
                  STATUS_SUCCESS)
            << portcls::LastError();
        return key;
    }
};

// The returned string points at text instead of copying it, so text must outlive it; the literals
// passed here do.
UNICODE_STRING Name(const wchar_t* text) {
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, text);
    return s;
}

TEST_F(Registry, TheDriverKeyHoldsSubkeysAndValues) {
    PREGISTRYKEY key = OpenDriverKey();
    ASSERT_NE(key, nullptr);
    UNICODE_STRING settings = Name(L"Settings");
    PREGISTRYKEY sub = nullptr;
    ULONG disposition = 0;
    ASSERT_EQ(key->NewSubKey(&sub, nullptr, KEY_ALL_ACCESS, &settings, REG_OPTION_NON_VOLATILE,
                             &disposition),
              STATUS_SUCCESS);
    EXPECT_EQ(disposition, ULONG(REG_CREATED_NEW_KEY));
    UNICODE_STRING wave = Name(L"WaveVol");
    ULONG level = 0xFFFE0000;
    ASSERT_EQ(sub->SetValueKey(&wave, REG_DWORD, &level, sizeof(level)), STATUS_SUCCESS);
    sub->Release();

    // The value sits in the driver key of the device's physical device object.
    auto stored = km::RegGetValue(km::DeviceDriverKeyPath(bus->pdo) + "\\Settings", "WaveVol");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->type, ULONG(REG_DWORD));
    // A REG_DWORD is stored little-endian, so 0xFFFE0000 becomes the bytes 00 00 FE FF.
    EXPECT_EQ(stored->data, (std::vector<uint8_t>{0x00, 0x00, 0xFE, 0xFF}));

    // The same name now opens the existing subkey, which the disposition proves. sub can be
    // overwritten because its first reference was released above.
    ASSERT_EQ(key->NewSubKey(&sub, nullptr, KEY_ALL_ACCESS, &settings, 0, &disposition),
              STATUS_SUCCESS);
    EXPECT_EQ(disposition, ULONG(REG_OPENED_EXISTING_KEY));
    // The partial information header takes 12 bytes (TitleIndex, Type, DataLength) and the DWORD
    // 4, so 16 of the 20 bytes are needed.
    UCHAR buffer[20];
    ULONG length = 0;
    ASSERT_EQ(
        sub->QueryValueKey(&wave, KeyValuePartialInformation, buffer, sizeof(buffer), &length),
        STATUS_SUCCESS);
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
    EXPECT_EQ(info->DataLength, 4u);
    EXPECT_EQ(std::memcmp(info->Data, &level, 4), 0);
    UNICODE_STRING missing = Name(L"MicVol");
    EXPECT_EQ(
        sub->QueryValueKey(&missing, KeyValuePartialInformation, buffer, sizeof(buffer), &length),
        STATUS_OBJECT_NAME_NOT_FOUND);

    ASSERT_EQ(sub->DeleteKey(), STATUS_SUCCESS);
    EXPECT_FALSE(km::RegKeyExists(km::DeviceDriverKeyPath(bus->pdo) + "\\Settings"));
    // Deleting the key leaves the sub object alive: calls on it report the deletion, and its
    // reference must still be released.
    EXPECT_EQ(sub->SetValueKey(&wave, REG_DWORD, &level, sizeof(level)), STATUS_KEY_DELETED);
    sub->Release();
    key->Release();
}

TEST_F(Registry, KeysAreRefusedForOtherDevicesAndOnInjectedFaults) {
    PREGISTRYKEY key = nullptr;
    EXPECT_EQ(PcNewRegistryKey(&key, nullptr, DriverRegistryKey, KEY_ALL_ACCESS, bus->pdo, nullptr,
                               nullptr, 0, nullptr),
              STATUS_INVALID_PARAMETER);
    EXPECT_NE(portcls::LastError().find("not one PortCls added"), std::string::npos);
    EXPECT_EQ(PcNewRegistryKey(&key, nullptr, 7, KEY_ALL_ACCESS, fdo, nullptr, nullptr, 0, nullptr),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(PcNewRegistryKey(&key, nullptr, GeneralRegistryKey, KEY_ALL_ACCESS, fdo, nullptr,
                               nullptr, 0, nullptr),
              STATUS_INVALID_PARAMETER);
    // These are the arguments OpenDriverKey succeeds with, so the failure can come only from the
    // injected fault.
    km::FailSite(km::FaultSite::PortClsCall);
    EXPECT_EQ(PcNewRegistryKey(&key, nullptr, DriverRegistryKey, KEY_ALL_ACCESS, fdo, nullptr,
                               nullptr, 0, nullptr),
              STATUS_INSUFFICIENT_RESOURCES);
    km::ClearFaults();
    // key has been null since its declaration, so this one check covers all four refused calls.
    EXPECT_EQ(key, nullptr);

    key = OpenDriverKey();
    UNICODE_STRING settings = Name(L"Settings");
    PREGISTRYKEY sub = nullptr;
    km::FailSite(km::FaultSite::PortClsCall);
    // The null disposition is not the cause of this failure, as the same call succeeds once the
    // fault is cleared.
    EXPECT_EQ(key->NewSubKey(&sub, nullptr, KEY_ALL_ACCESS, &settings, 0, nullptr),
              STATUS_INSUFFICIENT_RESOURCES);
    km::ClearFaults();
    // Value operations fail where the kernel's registry fails them.
    ASSERT_EQ(key->NewSubKey(&sub, nullptr, KEY_ALL_ACCESS, &settings, 0, nullptr), STATUS_SUCCESS);
    // Set only after the subkey exists, so that the fault meets SetValueKey and not the key's
    // creation.
    km::FailSite(km::FaultSite::RegistryWrite);
    UNICODE_STRING wave = Name(L"WaveVol");
    ULONG level = 0;
    EXPECT_FALSE(NT_SUCCESS(sub->SetValueKey(&wave, REG_DWORD, &level, sizeof(level))));
    km::ClearFaults();
    sub->Release();
    key->Release();
}

} // namespace
