// The registry: create-or-open with disposition, queries into caller
// buffers with the platform's statuses, handles and access, device driver
// keys, and the host's export and import.
#include <ntddk.h>

#include "kernel_fixture.h"

namespace {

// The narrow spelling is for the km:: host helpers. The Zw calls take the same path as a wide
// literal, so a change here has to be made in those literals too, or a test would set up one key
// and open another.
const char* kSettings = "\\Registry\\Machine\\SYSTEM\\Test\\Settings";

// Wraps the native calls that need a counted string or object attributes built first. The status
// comes back unchanged, so a test can expect a refusal as easily as a success.
class Registry : public KernelTest {
protected:
    // Also serves as the open call, since ZwCreateKey opens a key that is already there. With a
    // root handle the path is relative to it and has no leading backslash; without one it must be
    // absolute. The disposition pointer may be null.
    NTSTATUS Create(const wchar_t* path, HANDLE& key, ULONG* disposition, HANDLE root = nullptr,
                    ACCESS_MASK access = KEY_ALL_ACCESS, ULONG options = REG_OPTION_NON_VOLATILE) {
        UNICODE_STRING name;
        // Sets a pointer and a byte length over the caller's characters without copying them. The
        // string and the attributes therefore live just long enough for the call below.
        RtlInitUnicodeString(&name, path);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                                   root, nullptr);
        return ZwCreateKey(&key, access, &attributes, 0, nullptr, options, disposition);
    }
    // The size is in bytes and is taken as given, so a string's terminator is stored only if the
    // caller counts it. The cast is there because ZwSetValueKey takes a non-const pointer.
    NTSTATUS Set(HANDLE key, const wchar_t* valueName, ULONG type, const void* data, ULONG size) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, valueName);
        return ZwSetValueKey(key, &name, 0, type, const_cast<void*>(data), size);
    }
    // The length is what the call is told, not what the buffer really holds. Tests pass less than
    // the real size to get the short-buffer statuses without giving up any memory behind it.
    NTSTATUS Query(HANDLE key, const wchar_t* valueName, KEY_VALUE_INFORMATION_CLASS infoClass,
                   void* buffer, ULONG length, ULONG* result) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, valueName);
        return ZwQueryValueKey(key, &name, infoClass, buffer, length, result);
    }
};

TEST_F(Registry, CreateReportsDispositionAndOnlyCreatesTheLastComponent) {
    HANDLE key;
    ULONG disposition = 0;
    // The parent Test does not exist yet, and a create makes just the final component, so this
    // fails instead of building the whole chain. The next create adds Test, after which Settings
    // can go under it.
    EXPECT_EQ(Create(L"\\Registry\\Machine\\SYSTEM\\Test\\Settings", key, &disposition),
              STATUS_OBJECT_NAME_NOT_FOUND);
    ASSERT_EQ(Create(L"\\Registry\\Machine\\SYSTEM\\Test", key, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, (ULONG)REG_CREATED_NEW_KEY);
    HANDLE sub, again;
    ASSERT_EQ(Create(L"Settings", sub, &disposition, key), STATUS_SUCCESS);
    EXPECT_EQ(disposition, (ULONG)REG_CREATED_NEW_KEY);
    // An absolute path in other letter case must lead to the key just made relative to the Test
    // handle. That gives a second handle to one key and the opened-existing disposition.
    ASSERT_EQ(Create(L"\\REGISTRY\\machine\\system\\test\\SETTINGS", again, &disposition),
              STATUS_SUCCESS);
    EXPECT_EQ(disposition, (ULONG)REG_OPENED_EXISTING_KEY); // names are case-insensitive
    EXPECT_TRUE(km::RegKeyExists(kSettings));
    // This failed create and the next both pass sub as the output handle. They must leave it
    // alone, because the close further down still expects it to name the Settings key.
    EXPECT_EQ(Create(L"\\Elsewhere\\Key", sub, nullptr), STATUS_OBJECT_PATH_NOT_FOUND);
    // The doubled backslash leaves an empty component between the two separators, which makes the
    // name itself invalid rather than merely absent.
    EXPECT_EQ(Create(L"Relative\\\\Empty", sub, nullptr, key), STATUS_OBJECT_NAME_INVALID);
    // The three are key, sub and again. Two of them name the same key yet count separately, and
    // the three refused creates have added none.
    EXPECT_EQ(km::OpenRegistryHandleCount(), 3u);
    for (HANDLE h : {key, again})
        EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(sub), STATUS_SUCCESS);
    // The variable still holds the old handle value, and nothing was opened since the first close
    // that could have been given the same value.
    EXPECT_EQ(ZwClose(sub), STATUS_INVALID_HANDLE);
    EXPECT_EQ(km::OpenRegistryHandleCount(), 0u);
}

// Names, handles and keys the platform refuses, each with its status.
TEST_F(Registry, BadNamesHandlesAndKeysAreRefusedWithThePlatformsStatuses) {
    HANDLE test, sub, child, closed, gone;
    ASSERT_EQ(Create(L"\\Registry\\Machine\\SYSTEM\\Test", test, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(Create(L"Sub", sub, nullptr, test), STATUS_SUCCESS);
    // A name is either relative to a root handle or starts with a backslash. This case has both
    // and the next has neither, and both give the same syntax status.
    EXPECT_EQ(Create(L"\\Rooted", child, nullptr, test), STATUS_OBJECT_PATH_SYNTAX_BAD);
    EXPECT_EQ(Create(L"Registry\\Machine", child, nullptr), STATUS_OBJECT_PATH_SYNTAX_BAD);
    EXPECT_EQ(Create(L"\\", child, nullptr), STATUS_OBJECT_NAME_INVALID);
    // Calls ZwCreateKey directly because the fixture's wrapper has no way to leave the object
    // attributes out.
    EXPECT_EQ(ZwCreateKey(&child, KEY_ALL_ACCESS, nullptr, 0, nullptr, 0, nullptr),
              STATUS_INVALID_PARAMETER);
    // The attributes are built by hand since the wrapper creates whatever is missing. ZwOpenKey
    // must report the absent key instead of adding it.
    UNICODE_STRING missing;
    RtlInitUnicodeString(&missing, L"Missing");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &missing, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               test, nullptr);
    EXPECT_EQ(ZwOpenKey(&child, KEY_READ, &attributes), STATUS_OBJECT_NAME_NOT_FOUND);
    // A volatile key's children are volatile too.
    HANDLE fleeting;
    // Fleeting becomes the second subkey of Test, after Sub. The enumeration further down counts
    // on this: index 0 is Sub and index 2 is already past the end.
    ASSERT_EQ(Create(L"Fleeting", fleeting, nullptr, test, KEY_ALL_ACCESS, REG_OPTION_VOLATILE),
              STATUS_SUCCESS);
    EXPECT_EQ(Create(L"Lasting", child, nullptr, fleeting), STATUS_CHILD_MUST_BE_VOLATILE);
    // A null pointer with a size of 4 promises data that is not there. Null with size 0 is a legal
    // empty value, as the round-trip test shows.
    EXPECT_EQ(Set(sub, L"V", REG_BINARY, nullptr, 4), STATUS_INVALID_PARAMETER);
    // Subkeys one at a time, into buffers too small for the record, for its
    // name, and past the last.
    const ULONG fixed = FIELD_OFFSET(KEY_BASIC_INFORMATION, Name);
    UCHAR buffer[64];
    ULONG needed = 0;
    // The fixed part of the record ends at 16, so 15 bytes cannot take it. The size needed is
    // still reported, 16 + 3 * 2 = 22 for the name "Sub", so a caller can allocate and retry.
    EXPECT_EQ(ZwEnumerateKey(test, 0, KeyBasicInformation, buffer, fixed - 1, &needed),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(needed, fixed + 3 * sizeof(WCHAR));
    // Exactly 16 bytes hold the fixed part but none of the name. The status changes from too small
    // to overflow, and NameLength is filled in with the full 6 bytes.
    EXPECT_EQ(ZwEnumerateKey(test, 0, KeyBasicInformation, buffer, fixed, &needed),
              STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(reinterpret_cast<KEY_BASIC_INFORMATION*>(buffer)->NameLength, 3 * sizeof(WCHAR));
    EXPECT_EQ(ZwEnumerateKey(test, 2, KeyBasicInformation, buffer, sizeof buffer, &needed),
              STATUS_NO_MORE_ENTRIES);
    // A key with subkeys stays; a deleted key's handle and a closed handle
    // name nothing.
    EXPECT_EQ(ZwDeleteKey(test), STATUS_CANNOT_DELETE);
    // A second handle to Sub. Deleting the key through this one must show on the first, where the
    // write is refused because its key is gone although the handle is still open.
    ASSERT_EQ(Create(L"Sub", gone, nullptr, test), STATUS_SUCCESS);
    ASSERT_EQ(ZwDeleteKey(gone), STATUS_SUCCESS);
    EXPECT_EQ(Set(sub, L"V", REG_DWORD, &needed, 4), STATUS_KEY_DELETED);
    // Keeps the handle value past its close. The same write now gets a different status: a closed
    // handle is invalid, while an open handle to a deleted key says the key was deleted.
    closed = sub;
    ASSERT_EQ(ZwClose(sub), STATUS_SUCCESS);
    EXPECT_EQ(Set(closed, L"V", REG_DWORD, &needed, 4), STATUS_INVALID_HANDLE);
    // The handle called gone still has to be closed although its key was deleted; deleting a key
    // does not close the handles to it.
    for (HANDLE h : {gone, fleeting, test})
        EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
}

// One 4-byte REG_DWORD "WaveVol" = 0xFFFA0000 queried into buffers of
// several sizes and classes.
struct QueryCase {
    // Becomes the last part of the test's name through the generator at the instantiation, so
    // labels must be unique and hold just letters, digits and underscores.
    const char* label;
    const wchar_t* name;
    KEY_VALUE_INFORMATION_CLASS infoClass;
    // The size the query is told. The test's buffer has 128 bytes, so no row may ask for more.
    ULONG length;
    NTSTATUS status;
    // For the missing value this is the test's own starting number, which says the call must leave
    // the result alone when there is no such value.
    ULONG result; // *ResultLength
    // When false, the start of the buffer must still hold the fill bytes.
    bool headerWritten;
    // A false here is checked for the partial class alone. In a basic record, the offset where
    // partial data would start holds the name instead.
    bool dataWritten;
};

const ULONG kPartialHeader = FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data); // 12
// Names are counted in bytes and without a terminator: 7 * 2 = 14.
const ULONG kNameBytes = 7 * sizeof(WCHAR);                                     // "WaveVol"
const ULONG kBasicWhole = FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, Name) + kNameBytes;
// The data of a full record starts on a 4-byte boundary after the name. The name ends at 20 + 14 =
// 34, which rounds up to 36, so the whole record with its 4 data bytes takes 40.
const ULONG kFullDataOffset =
    (FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name) + kNameBytes + 3) & ~3u;

// The rows step each class across its limits. A length below the fixed part is too small and
// writes nothing, one between that and the whole record overflows after writing the header, and a
// full fit succeeds. For the partial class the limits are 12 and 16.
const QueryCase kQueryCases[] = {
    {"PartialExact", L"WaveVol", KeyValuePartialInformation, 16, STATUS_SUCCESS, 16, true, true},
    {"PartialRoomy", L"wavevol", KeyValuePartialInformation, 20, STATUS_SUCCESS, 16, true, true},
    {"PartialShort", L"WaveVol", KeyValuePartialInformation, 15, STATUS_BUFFER_OVERFLOW, 16, true,
     false},
    {"PartialHeaderOnly", L"WaveVol", KeyValuePartialInformation, 12, STATUS_BUFFER_OVERFLOW, 16,
     true, false},
    {"PartialTooShort", L"WaveVol", KeyValuePartialInformation, 11, STATUS_BUFFER_TOO_SMALL, 16,
     false, false},
    {"PartialNoBuffer", L"WaveVol", KeyValuePartialInformation, 0, STATUS_BUFFER_TOO_SMALL, 16,
     false, false},
    {"Missing", L"MicVol", KeyValuePartialInformation, 20, STATUS_OBJECT_NAME_NOT_FOUND, 0xCCCC,
     false, false},
    {"BasicWhole", L"WaveVol", KeyValueBasicInformation, 64, STATUS_SUCCESS, kBasicWhole, true,
     false},
    {"BasicShort", L"WaveVol", KeyValueBasicInformation, 12, STATUS_BUFFER_OVERFLOW, kBasicWhole,
     true, false},
    {"BasicTooShort", L"WaveVol", KeyValueBasicInformation, 8, STATUS_BUFFER_TOO_SMALL, kBasicWhole,
     false, false},
    {"FullWhole", L"WaveVol", KeyValueFullInformation, 128, STATUS_SUCCESS, kFullDataOffset + 4,
     true, true},
    {"FullShort", L"WaveVol", KeyValueFullInformation, 24, STATUS_BUFFER_OVERFLOW,
     kFullDataOffset + 4, true, false},
    {"FullTooShort", L"WaveVol", KeyValueFullInformation, 19, STATUS_BUFFER_TOO_SMALL,
     kFullDataOffset + 4, false, false},
};

// Joins the fixture's helpers with the table, so that each row runs and reports as a test of its
// own.
class RegistryQuery : public Registry, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(RegistryQuery, AnswersAsThePlatformDoes) {
    const QueryCase& c = GetParam();
    HANDLE key;
    // The host helper makes the missing parent as well, which ZwCreateKey would refuse to do. The
    // create that follows therefore just opens the key.
    km::RegCreateKey(kSettings);
    ASSERT_EQ(Create(L"\\Registry\\Machine\\SYSTEM\\Test\\Settings", key, nullptr), STATUS_SUCCESS);
    ULONG level = 0xFFFA0000;
    ASSERT_EQ(Set(key, L"WaveVol", REG_DWORD, &level, 4), STATUS_SUCCESS);
    alignas(8) unsigned char buffer[128];
    // The fill makes untouched bytes recognisable. The stored level, 0xFFFA0000, shares no byte
    // with it, so data that was written cannot be mistaken for data that was not.
    memset(buffer, 0xCC, sizeof buffer);
    ULONG result = 0xCCCC;
    EXPECT_EQ(Query(key, c.name, c.infoClass, buffer, c.length, &result), c.status);
    EXPECT_EQ(result, c.result);
    // Partial and basic records both begin with title index, type and a length, so three words
    // serve both. The length is the data's in the first and the name's in the second.
    ULONG firstWords[3];
    memcpy(firstWords, buffer, sizeof firstWords);
    if (!c.headerWritten) {
        EXPECT_EQ(firstWords[0], 0xCCCCCCCCu);
    } else if (c.infoClass == KeyValuePartialInformation) {
        EXPECT_EQ(firstWords[1], (ULONG)REG_DWORD);
        EXPECT_EQ(firstWords[2], 4u); // DataLength, also when the data did not fit
    } else if (c.infoClass == KeyValueBasicInformation) {
        EXPECT_EQ(firstWords[1], (ULONG)REG_DWORD);
        EXPECT_EQ(firstWords[2], kNameBytes);
    } else {
        // A full record has the data offset as its third word, so the words read above do not fit
        // it and the structure is used instead.
        auto* full = reinterpret_cast<KEY_VALUE_FULL_INFORMATION*>(buffer);
        EXPECT_EQ(full->DataOffset, kFullDataOffset);
        EXPECT_EQ(full->DataLength, 4u);
        EXPECT_EQ(full->NameLength, kNameBytes);
    }
    ULONG dataOffset = c.infoClass == KeyValueFullInformation ? kFullDataOffset : kPartialHeader;
    ULONG data;
    memcpy(&data, buffer + dataOffset, 4);
    if (c.dataWritten) {
        EXPECT_EQ(data, level);
    } else if (c.infoClass == KeyValuePartialInformation) {
        // With 15 bytes, three of the four data bytes would have fitted. The whole word must still
        // be fill, so data that does not fit is left out entirely and not cut short.
        EXPECT_EQ(data, 0xCCCCCCCCu);
    }
    ZwClose(key);
}

INSTANTIATE_TEST_SUITE_P(Cases, RegistryQuery, ::testing::ValuesIn(kQueryCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(Registry, ValuesOfAnyTypeAndLengthRoundTripAndEnumerateInOrder) {
    km::RegCreateKey(kSettings);
    HANDLE key;
    ASSERT_EQ(Create(L"\\Registry\\Machine\\SYSTEM\\Test\\Settings", key, nullptr), STATUS_SUCCESS);
    // Far larger than the other values used here. Multiplying the index by 7 gives neighbouring
    // bytes different values, so shifted data would not compare equal.
    std::vector<unsigned char> big(3000);
    for (size_t i = 0; i < big.size(); i++)
        big[i] = static_cast<unsigned char>(i * 7);
    // A ULONG of which just the low two bytes are stored, under a type number and a length that do
    // not go together for any standard type.
    ULONG two = 0x1234;
    ASSERT_EQ(Set(key, L"Big", REG_BINARY, big.data(), (ULONG)big.size()), STATUS_SUCCESS);
    ASSERT_EQ(Set(key, L"Short", 0x12345, &two, 2), STATUS_SUCCESS); // any type number
    ASSERT_EQ(Set(key, L"Empty", REG_NONE, nullptr, 0), STATUS_SUCCESS);
    // A shorter value under a name differing in case. The old 3000 bytes must not show through in
    // the length, and the entry keeps its first place and its first spelling, which the
    // enumeration checks.
    ASSERT_EQ(Set(key, L"big", REG_BINARY, big.data(), 100),
              STATUS_SUCCESS); // replaces "Big" in place

    std::vector<unsigned char> buffer(4096);
    ULONG result = 0;
    ASSERT_EQ(Query(key, L"BIG", KeyValuePartialInformation, buffer.data(), (ULONG)buffer.size(),
                    &result),
              STATUS_SUCCESS);
    // Points into the shared buffer, so after the next query it shows that query's result without
    // a new cast. The buffer must not be resized while it is in use.
    auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer.data());
    EXPECT_EQ(info->DataLength, 100u);
    EXPECT_EQ(memcmp(info->Data, big.data(), 100), 0);
    ASSERT_EQ(Query(key, L"Short", KeyValuePartialInformation, buffer.data(), 20, &result),
              STATUS_SUCCESS);
    EXPECT_EQ(info->Type, 0x12345u);
    EXPECT_EQ(info->DataLength, 2u);

    const wchar_t* order[] = {L"Big", L"Short", L"Empty"};
    for (ULONG i = 0; i < 3; i++) {
        ASSERT_EQ(ZwEnumerateValueKey(key, i, KeyValueBasicInformation, buffer.data(),
                                      (ULONG)buffer.size(), &result),
                  STATUS_SUCCESS);
        auto* basic = reinterpret_cast<KEY_VALUE_BASIC_INFORMATION*>(buffer.data());
        // The enumerated name has no terminator. Its length is in bytes, so it is halved to build
        // the string.
        EXPECT_EQ(std::wstring(basic->Name, basic->NameLength / sizeof(WCHAR)), order[i]);
    }
    EXPECT_EQ(ZwEnumerateValueKey(key, 3, KeyValueBasicInformation, buffer.data(), 64, &result),
              STATUS_NO_MORE_ENTRIES);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, L"short");
    // Deletes by a name in other case than it was set with. The repeat shows that the value is
    // really gone.
    EXPECT_EQ(ZwDeleteValueKey(key, &name), STATUS_SUCCESS);
    EXPECT_EQ(ZwDeleteValueKey(key, &name), STATUS_OBJECT_NAME_NOT_FOUND);
    ZwClose(key);
}

TEST_F(Registry, HandlesCarryTheirAccessAndRegistryCallsNeedPassiveLevel) {
    // Sets up the key and its value from the host, so the driver-side create has just to open it
    // and read access is enough.
    km::RegSetDword(kSettings, "MasterVol", 7);
    HANDLE readOnly;
    ASSERT_EQ(Create(L"\\Registry\\Machine\\SYSTEM\\Test\\Settings", readOnly, nullptr, nullptr,
                     KEY_READ),
              STATUS_SUCCESS);
    ULONG value = 1;
    EXPECT_EQ(Set(readOnly, L"MasterVol", REG_DWORD, &value, 4), STATUS_ACCESS_DENIED);
    unsigned char buffer[16];
    ULONG result;
    EXPECT_EQ(Query(readOnly, L"MasterVol", KeyValuePartialInformation, buffer, 16, &result),
              STATUS_SUCCESS);
    // The dword 7 is stored low byte first. Finding it unchanged shows that the refused write
    // altered nothing.
    EXPECT_EQ(km::RegGetValue(kSettings, "mastervol")->data, (std::vector<uint8_t>{7, 0, 0, 0}));
    // A death test runs its statement in a child process, so neither the raised IRQL nor the stop
    // reaches this one. The pattern also requires the report to name the routine called.
    EXPECT_DEATH(AtDispatch([&] {
                     Query(readOnly, L"MasterVol", KeyValuePartialInformation, buffer, 16, &result);
                 }),
                 STOP_REPORT("0x0000000A", "IRQL_NOT_LESS_OR_EQUAL") ".*ZwQueryValueKey");
    // Closing and flushing a key are registry calls too.
    EXPECT_DEATH(AtDispatch([&] { ZwFlushKey(readOnly); }),
                 STOP_REPORT("0x0000000A", "IRQL_NOT_LESS_OR_EQUAL") ".*ZwFlushKey");
    EXPECT_DEATH(AtDispatch([&] { ZwClose(readOnly); }),
                 STOP_REPORT("0x0000000A", "IRQL_NOT_LESS_OR_EQUAL") ".*ZwClose");
    // The close inside the death test happened in the child, so the handle is still open here and
    // is closed for real.
    ZwClose(readOnly);
}

TEST_F(Registry, DeviceDriverKeyIsOnePerPhysicalDeviceAndComesBackForTheNextDevice) {
    PDRIVER_OBJECT driver = km::CreateDriverObject(L"\\Driver\\Bus");
    PDEVICE_OBJECT first, second, third;
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &first),
              STATUS_SUCCESS);
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &second),
              STATUS_SUCCESS);
    HANDLE key;
    ASSERT_EQ(IoOpenDeviceRegistryKey(first, PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS, &key),
              STATUS_SUCCESS);
    ULONG disposition;
    HANDLE settings;
    ASSERT_EQ(Create(L"Settings", settings, &disposition, key), STATUS_SUCCESS);
    EXPECT_EQ(disposition, (ULONG)REG_CREATED_NEW_KEY);
    ULONG level = 0xFFFA0000;
    ASSERT_EQ(Set(settings, L"MicVol", REG_DWORD, &level, 4), STATUS_SUCCESS);
    ZwClose(settings);
    ZwClose(key);
    // Driver keys are numbered with four digits under the media class key, starting at 0000. The
    // value written through the handles is then read back by this path.
    std::string firstPath = std::string(km::kMediaClassKey) + "\\0000";
    EXPECT_EQ(km::DeviceDriverKeyPath(first), firstPath);
    EXPECT_EQ(km::DeviceDriverKeyPath(second), std::string(km::kMediaClassKey) + "\\0001");
    EXPECT_TRUE(km::RegGetValue(firstPath + "\\Settings", "MicVol").has_value());

    // The same device, removed and added again, finds its settings.
    IoDeleteDevice(first);
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &third),
              STATUS_SUCCESS);
    // The deletion freed number 0000 while the second device still holds 0001, so the new device
    // takes the free number and the settings stored under it.
    EXPECT_EQ(km::DeviceDriverKeyPath(third), firstPath);
    km::SetDeviceDriverKeyPath(second, "HKLM\\SYSTEM\\Chosen");
    // Once opened, the key at the path the host chose exists, even though read access alone was
    // asked for. HKLM is short for \Registry\Machine, the spelling used in the check.
    ASSERT_EQ(IoOpenDeviceRegistryKey(second, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key),
              STATUS_SUCCESS);
    ZwClose(key);
    EXPECT_TRUE(km::RegKeyExists("\\Registry\\Machine\\SYSTEM\\Chosen"));
    EXPECT_EQ(km::LastUnmodelled(), "");
    EXPECT_EQ(IoOpenDeviceRegistryKey(second, 99, KEY_READ, &key), STATUS_INVALID_PARAMETER);
    EXPECT_NE(km::LastUnmodelled().find("IoOpenDeviceRegistryKey: only the driver key"),
              std::string::npos)
        << km::LastUnmodelled();
    IoDeleteDevice(second);
    IoDeleteDevice(third);
    km::DeleteDriverObject(driver);
}

TEST_F(Registry, AnInformationClassTheModelLacksIsRefusedWithItsReason) {
    // The child gives index 0 something to return. The first enumeration succeeds on it, so the
    // later refusal can only come from the information class.
    km::RegCreateKey(std::string(kSettings) + "\\Child");
    HANDLE key;
    ASSERT_EQ(Create(L"\\Registry\\Machine\\SYSTEM\\Test\\Settings", key, nullptr), STATUS_SUCCESS);
    alignas(8) unsigned char buffer[128];
    ULONG result = 0;
    ASSERT_EQ(ZwEnumerateKey(key, 0, KeyBasicInformation, buffer, sizeof buffer, &result),
              STATUS_SUCCESS);
    EXPECT_EQ(km::LastUnmodelled(), "");
    EXPECT_EQ(ZwEnumerateKey(key, 0, KeyNodeInformation, buffer, sizeof buffer, &result),
              STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(km::LastUnmodelled(),
              "ZwEnumerateKey: only KeyBasicInformation is modelled (class 1)");
    ZwClose(key);
}

TEST_F(Registry, ACreateOptionTheModelLacksIsRefusedWithItsReasonAndCreatesNothing) {
    HANDLE key;
    // The parent must exist, or the creates below could fail for a missing path before their
    // options mattered.
    ASSERT_EQ(Create(L"\\Registry\\Machine\\SYSTEM\\Test", key, nullptr), STATUS_SUCCESS);
    ZwClose(key);
    EXPECT_EQ(km::LastUnmodelled(), "");
    // The report shows the whole options value in hex. The second case is 4 | 1 = 5: a volatile
    // key alone is accepted, but not together with backup-restore.
    const struct {
        ULONG options;
        const char* says;
    } cases[] = {
        {REG_OPTION_CREATE_LINK, "(options 0x2)"},
        {REG_OPTION_BACKUP_RESTORE | REG_OPTION_VOLATILE, "(options 0x5)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Create(L"\\Registry\\Machine\\SYSTEM\\Test\\Link", key, nullptr, nullptr,
                         KEY_ALL_ACCESS, c.options),
                  STATUS_NOT_IMPLEMENTED)
            << c.options;
        EXPECT_EQ(km::LastUnmodelled(),
                  std::string("ZwCreateKey: link keys and backup-restore opens are not modelled ") +
                      c.says);
        EXPECT_FALSE(km::RegKeyExists("\\Registry\\Machine\\SYSTEM\\Test\\Link")) << c.options;
    }
}

TEST_F(Registry, ExportAndImportKeepTypesDataAndStringsAsUtf16) {
    km::RegSetDword(kSettings, "WaveVol", 0x80000000);
    HANDLE key;
    ASSERT_EQ(Create(L"\\Registry\\Machine\\SYSTEM\\Test\\Settings", key, nullptr), STATUS_SUCCESS);
    // Two characters and a terminator make 6 bytes. The second character is outside ASCII, so a
    // conversion through a narrow string on the way would show.
    const wchar_t text[] = L"Hé";
    ASSERT_EQ(Set(key, L"Name", REG_SZ, text, sizeof text), STATUS_SUCCESS);
    ZwClose(key);
    km::RegCreateKey(std::string(kSettings) + "\\Child");

    std::optional<km::RegKeyTree> tree = km::RegExport("HKEY_LOCAL_MACHINE\\SYSTEM\\Test");
    ASSERT_TRUE(tree);
    ASSERT_EQ(tree->subkeys.size(), 1u);
    // The values follow the order they were set in, the host's WaveVol first and then Name, which
    // is why the string is looked for at index 1.
    const km::RegKeyTree& settings = tree->subkeys[0];
    EXPECT_EQ(settings.name, "Settings");
    ASSERT_EQ(settings.values.size(), 2u);
    // The stored bytes are UTF-16 with the low byte first: H, then 0xE9, then the terminator that
    // sizeof counted.
    EXPECT_EQ(settings.values[1].data, (std::vector<uint8_t>{'H', 0, 0xE9, 0, 0, 0}));
    std::vector<km::RegFlatKey> flat = km::RegExportFlat("HKEY_LOCAL_MACHINE\\SYSTEM\\Test");
    // The exported key itself is listed as well, then Settings, then Child. Parents come before
    // their children, which puts the deepest key last.
    ASSERT_EQ(flat.size(), 3u);
    EXPECT_EQ(flat[2].path, "HKEY_LOCAL_MACHINE\\SYSTEM\\Test\\Settings\\Child");

    // Empties the model's registry, so whatever is found afterwards came from the import. The
    // exported tree belongs to the test and outlives the reset.
    km::ResetModel();
    km::RegImport("HKLM\\SYSTEM\\Test", *tree);
    ASSERT_EQ(Create(L"\\Registry\\Machine\\SYSTEM\\Test\\Settings", key, nullptr), STATUS_SUCCESS);
    alignas(8) unsigned char buffer[64];
    ULONG result;
    ASSERT_EQ(Query(key, L"Name", KeyValuePartialInformation, buffer, sizeof buffer, &result),
              STATUS_SUCCESS);
    auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
    EXPECT_EQ(info->DataLength, sizeof text);
    EXPECT_EQ(memcmp(info->Data, text, sizeof text), 0);
    ASSERT_EQ(Query(key, L"WaveVol", KeyValuePartialInformation, buffer, sizeof buffer, &result),
              STATUS_SUCCESS);
    EXPECT_EQ(info->Type, (ULONG)REG_DWORD);
    // The child has no values, which shows that an empty key is carried across too.
    EXPECT_TRUE(km::RegKeyExists(std::string(kSettings) + "\\Child"));
    ZwClose(key);
}

} // namespace
