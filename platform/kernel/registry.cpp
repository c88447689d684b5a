// The registry: an in-memory tree of keys and values under \Registry, with
// handles, and the platform's semantics for create-or-open, queries into
// caller buffers, enumeration and deletion. Names compare without regard to
// case; values keep the order in which they were first written.
#include <cwctype>
#include <map>
#include <memory>

#include "internal.h"

namespace km {
namespace {

// Names are matched through SameName, so within a key two values never differ only in case. An
// overwrite replaces type and data but leaves `name` as first written. For string types `data`
// holds raw WCHAR units, which are not always two bytes wide; ToUtf16le and FromUtf16le convert at
// the export and import boundary.
struct Value {
    std::wstring name;
    ULONG type = REG_NONE;
    ULONG titleIndex = 0;
    std::vector<uint8_t> data;
};

// A key is kept alive by its parent's `subkeys` and also by any Handle that refers to it. Deleting
// a key only unlinks it from the tree, so the object outlives the deletion until the last handle
// is closed.
struct Key {
    std::wstring name;
    // Non-owning, since a shared pointer here would form a cycle with `subkeys` and leak the tree.
    // Null only for the root, which is how both delete paths recognise it and refuse. It is
    // followed only from keys that are not marked deleted, whose parents are still linked and
    // therefore alive.
    Key* parent = nullptr;
    // Consulted when ZwCreateKey adds a child: a volatile key accepts only volatile children.
    bool isVolatile = false;
    // Set once the key has been unlinked. KeyOf checks it, so handles that are still open get
    // STATUS_KEY_DELETED instead of working on a detached key.
    bool deleted = false;
    LONGLONG lastWrite = 0;
    // In order of first write, which is also the index order of ZwEnumerateValueKey. Adding or
    // erasing an element can move the others, so a pointer from FindValue must not be kept across
    // a change or past the lock.
    std::vector<Value> values;
    std::vector<std::shared_ptr<Key>> subkeys;
};

// `access` is the mask after MapAccess, so generic rights have already been turned into the
// specific key rights that KeyOf tests.
struct Handle {
    std::shared_ptr<Key> key;
    ACCESS_MASK access;
};

// `lock` guards all the other members and every key reachable from them. It is a plain mutex that
// cannot be taken twice by one thread, so helpers that take a RegistryState& expect the caller to
// hold it and must not call the host API functions, which lock it themselves.
struct RegistryState {
    std::mutex lock;
    std::shared_ptr<Key> root;
    std::map<ULONG_PTR, Handle> handles;
    // Grows by 4 for each handle and is not reset by Clear. A handle kept from before a reset
    // therefore stays invalid and cannot come to name a key opened afterwards.
    ULONG_PTR nextHandle = 0x1000;
    // Which driver key path each device holds. DriverKeyOf looks up the lowest device of a stack,
    // so entries made through SetDeviceDriverKeyPath are found only if they were stored under that
    // device.
    std::map<PDEVICE_OBJECT, std::string> driverKeys;
    RegistryState() { Clear(); }
    void Clear();
};

// The size check comes first so that one index is valid for both strings. Folding is done unit by
// unit with towupper, so it follows the current C locale and never matches names of different
// lengths.
bool SameName(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (std::towupper(a[i]) != std::towupper(b[i]))
            return false;
    return true;
}

// Linear search that returns a shared pointer, so the result stays valid even if the key is
// unlinked afterwards. Null means there is no such subkey.
std::shared_ptr<Key> Child(const Key& key, const std::wstring& name) {
    for (auto& sub : key.subkeys)
        if (SameName(sub->name, name))
            return sub;
    return nullptr;
}

// Does not look for an existing subkey of that name. Callers must try Child first, or the key
// would gain two subkeys with the same name, of which only the first could be found.
std::shared_ptr<Key> AddChild(const std::shared_ptr<Key>& key, const std::wstring& name,
                              bool isVolatile) {
    auto sub = std::make_shared<Key>();
    sub->name = name;
    sub->parent = key.get();
    sub->isVolatile = isVolatile;
    sub->lastWrite = SystemTime();
    key->subkeys.push_back(sub);
    return sub;
}

// Builds the minimal tree: \REGISTRY with MACHINE (holding SYSTEM and SOFTWARE) and USER.
// Replacing `root` drops the old tree, and clearing `handles` releases the last references to old
// keys, so no handle can reach a key whose parent is gone. It does not lock; ResetRegistry does
// that, and the constructor runs before the state can be shared.
void RegistryState::Clear() {
    root = std::make_shared<Key>();
    root->name = L"REGISTRY";
    auto machine = AddChild(root, L"MACHINE", false);
    AddChild(machine, L"SYSTEM", false);
    AddChild(machine, L"SOFTWARE", false);
    AddChild(root, L"USER", false);
    handles.clear();
    driverKeys.clear();
}

RegistryState& State() {
    // A function-local static is built on first use, and the language makes that initialisation
    // thread-safe, so callers can take its lock without any setup call.
    static RegistryState state;
    return state;
}

// The pointer refers into `key.values`, so it is valid only until that vector changes and only
// while the lock is held.
Value* FindValue(Key& key, const std::wstring& name) {
    for (Value& v : key.values)
        if (SameName(v.name, name))
            return &v;
    return nullptr;
}

// Splits "a\b\c" into its components; false if a component is empty.
bool Split(const std::wstring& path, std::vector<std::wstring>& parts) {
    parts.clear();
    if (path.empty())
        return true;
    size_t start = 0;
    for (;;) {
        size_t end = path.find(L'\\', start);
        std::wstring part =
            path.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
        if (part.empty())
            return false;
        parts.push_back(part);
        if (end == std::wstring::npos)
            return true;
        start = end + 1;
    }
}

// Adds the specific rights and leaves the generic bits in place, since KeyOf only asks whether the
// needed bits are present. KEY_WRITE does not contain DELETE, so a handle opened with
// GENERIC_WRITE alone can set values but cannot delete its key, while GENERIC_ALL can.
ACCESS_MASK MapAccess(ACCESS_MASK access) {
    if (access & GENERIC_READ)
        access |= KEY_READ;
    if (access & GENERIC_WRITE)
        access |= KEY_WRITE;
    if (access & GENERIC_EXECUTE)
        access |= KEY_EXECUTE;
    if (access & (GENERIC_ALL | MAXIMUM_ALLOWED))
        access |= KEY_ALL_ACCESS;
    return access;
}

// Under the lock: the key a handle names, checked for `needed` access.
NTSTATUS KeyOf(RegistryState& s, HANDLE handle, ACCESS_MASK needed, std::shared_ptr<Key>& key) {
    auto it = s.handles.find(reinterpret_cast<ULONG_PTR>(handle));
    if (it == s.handles.end())
        return STATUS_INVALID_HANDLE;
    if (it->second.key->deleted)
        return STATUS_KEY_DELETED;
    if ((it->second.access & needed) != needed)
        return STATUS_ACCESS_DENIED;
    key = it->second.key;
    return STATUS_SUCCESS;
}

// Grants whatever access was asked for, as keys carry no security of their own. The first handle
// is 0x1000 and the next 0x1004. The caller must hold the lock, and the stored shared pointer
// keeps the key alive until ZwClose.
HANDLE NewHandle(RegistryState& s, const std::shared_ptr<Key>& key, ACCESS_MASK access) {
    ULONG_PTR value = s.nextHandle;
    s.nextHandle += 4;
    s.handles[value] = Handle{key, MapAccess(access)};
    return reinterpret_cast<HANDLE>(value);
}

// Under the lock: where an object-attributes name starts and what is left.
NTSTATUS Resolve(RegistryState& s, POBJECT_ATTRIBUTES attributes, std::shared_ptr<Key>& start,
                 std::vector<std::wstring>& parts) {
    if (!attributes || !attributes->ObjectName)
        return STATUS_INVALID_PARAMETER;
    std::wstring name = internal::FromUnicodeString(attributes->ObjectName);
    if (attributes->RootDirectory) {
        // The root handle needs no particular right here; it only has to name a live key.
        NTSTATUS status = KeyOf(s, attributes->RootDirectory, 0, start);
        if (!NT_SUCCESS(status))
            return status;
        // A name relative to a handle must not begin with a separator, whereas an absolute name
        // must.
        if (!name.empty() && name[0] == L'\\')
            return STATUS_OBJECT_PATH_SYNTAX_BAD;
        return Split(name, parts) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_INVALID;
    }
    if (name.empty() || name[0] != L'\\')
        return STATUS_OBJECT_PATH_SYNTAX_BAD;
    if (!Split(name.substr(1), parts) || parts.empty())
        return STATUS_OBJECT_NAME_INVALID;
    if (!SameName(parts[0], L"REGISTRY"))
        return STATUS_OBJECT_PATH_NOT_FOUND;
    // The root itself stands for REGISTRY, so that component is dropped and the rest is walked
    // from there. "\Registry\Machine\X" leaves {Machine, X}, and "\Registry" alone leaves nothing,
    // which names the root.
    parts.erase(parts.begin());
    start = s.root;
    return STATUS_SUCCESS;
}

// Writes one value record of the given class into the caller's buffer with
// the platform's rules: shorter than the fixed part, nothing is written and
// STATUS_BUFFER_TOO_SMALL; shorter than the whole record, the fixed part is
// written and STATUS_BUFFER_OVERFLOW; the full size is reported either way.
NTSTATUS WriteValueRecord(const Value& v, KEY_VALUE_INFORMATION_CLASS infoClass, PVOID buffer,
                          ULONG length, PULONG resultLength) {
    if (!resultLength)
        return STATUS_INVALID_PARAMETER;
    ULONG nameBytes = static_cast<ULONG>(v.name.size() * sizeof(WCHAR));
    ULONG dataBytes = static_cast<ULONG>(v.data.size());
    // `fixed` is the offset of the trailing array, not sizeof the structure, which would also
    // count the array's first element and any padding.
    ULONG fixed, total, dataOffset = 0;
    switch (infoClass) {
        case KeyValueBasicInformation:
            fixed = FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, Name);
            total = fixed + nameBytes;
            break;
        case KeyValueFullInformation:
        case KeyValueFullInformationAlign64: {
            fixed = FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name);
            ULONG align = infoClass == KeyValueFullInformation ? sizeof(ULONG) : 8;
            // Rounds the end of the name up to the alignment, a power of two, so the data starts
            // on a boundary. With `fixed` at 20 and 6 bytes of name, 26 becomes (26 + 3) & ~3 = 28
            // for the plain class and (26 + 7) & ~7 = 32 for the Align64 one.
            dataOffset = (fixed + nameBytes + align - 1) & ~(align - 1);
            total = dataOffset + dataBytes;
            break;
        }
        case KeyValuePartialInformation:
            fixed = FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data);
            total = fixed + dataBytes;
            break;
        case KeyValuePartialInformationAlign64:
            fixed = FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION_ALIGN64, Data);
            total = fixed + dataBytes;
            break;
        default: return STATUS_INVALID_PARAMETER;
    }
    *resultLength = total;
    // Tested before the null check so that a size probe with no buffer and length 0 gets
    // STATUS_BUFFER_TOO_SMALL together with the required size already stored in `resultLength`.
    if (length < fixed)
        return STATUS_BUFFER_TOO_SMALL;
    if (!buffer)
        return STATUS_INVALID_PARAMETER;
    // Name and data are copied only when the whole record fits; a partial copy is never made. The
    // lengths in the fixed part are still the full ones, so on overflow the caller can size its
    // next buffer from them.
    bool whole = length >= total;
    auto* bytes = static_cast<unsigned char*>(buffer);
    switch (infoClass) {
        case KeyValueBasicInformation: {
            auto* r = static_cast<PKEY_VALUE_BASIC_INFORMATION>(buffer);
            r->TitleIndex = v.titleIndex;
            r->Type = v.type;
            r->NameLength = nameBytes;
            if (whole)
                memcpy(bytes + fixed, v.name.data(), nameBytes);
            break;
        }
        case KeyValueFullInformation:
        case KeyValueFullInformationAlign64: {
            auto* r = static_cast<PKEY_VALUE_FULL_INFORMATION>(buffer);
            r->TitleIndex = v.titleIndex;
            r->Type = v.type;
            r->DataOffset = dataOffset;
            r->DataLength = dataBytes;
            r->NameLength = nameBytes;
            if (whole) {
                memcpy(bytes + fixed, v.name.data(), nameBytes);
                // An empty vector may return a null data pointer, which memcpy must not be given
                // even for zero bytes.
                if (dataBytes)
                    memcpy(bytes + dataOffset, v.data.data(), dataBytes);
            }
            break;
        }
        case KeyValuePartialInformation: {
            auto* r = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
            r->TitleIndex = v.titleIndex;
            r->Type = v.type;
            r->DataLength = dataBytes;
            if (whole && dataBytes)
                memcpy(bytes + fixed, v.data.data(), dataBytes);
            break;
        }
        // The first switch has turned away every other class, so only
        // KeyValuePartialInformationAlign64 arrives here. Its record has no title index, hence the
        // shorter fixed part.
        default: {
            auto* r = static_cast<PKEY_VALUE_PARTIAL_INFORMATION_ALIGN64>(buffer);
            r->Type = v.type;
            r->DataLength = dataBytes;
            if (whole && dataBytes)
                memcpy(bytes + fixed, v.data.data(), dataBytes);
            break;
        }
    }
    return whole ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

// ---------------------------------------------------------------- host-side paths
std::wstring HostPath(const std::string& path) {
    std::wstring wide = internal::Widen(path);
    struct Alias {
        const wchar_t* hive;
        const wchar_t* kernel;
    };
    static const Alias aliases[] = {{L"HKEY_LOCAL_MACHINE", L"\\Registry\\Machine"},
                                    {L"HKLM", L"\\Registry\\Machine"},
                                    {L"HKEY_USERS", L"\\Registry\\User"},
                                    {L"HKU", L"\\Registry\\User"}};
    for (const Alias& a : aliases) {
        std::wstring hive = a.hive;
        // The hive name must be followed by a backslash or the end of the path, so "HKLMX\Y" is
        // not taken for HKLM.
        if (wide.size() >= hive.size() && SameName(wide.substr(0, hive.size()), hive) &&
            (wide.size() == hive.size() || wide[hive.size()] == L'\\'))
            return a.kernel + wide.substr(hive.size());
    }
    return wide;
}

// Host paths come from the program that drives the model, not from the driver under it, so a
// malformed one stops the process instead of becoming a status that Resolve would return for a
// driver's name.
[[noreturn]] void BadPath(const std::string& path) {
    std::fprintf(stderr, "kernel model: registry path \"%s\" is not a \\Registry\\... path\n",
                 path.c_str());
    std::abort();
}

// Under the lock: the key at a host path, creating it (and its parents)
// when `create` is set.
std::shared_ptr<Key> HostKey(RegistryState& s, const std::string& path, bool create,
                             bool* created = nullptr) {
    std::wstring wide = HostPath(path);
    std::vector<std::wstring> parts;
    if (wide.empty() || wide[0] != L'\\' || !Split(wide.substr(1), parts) || parts.empty() ||
        !SameName(parts[0], L"REGISTRY"))
        BadPath(path);
    std::shared_ptr<Key> key = s.root;
    if (created)
        *created = false;
    for (size_t i = 1; i < parts.size(); i++) {
        auto next = Child(*key, parts[i]);
        if (!next) {
            if (!create)
                return nullptr;
            next = AddChild(key, parts[i], false);
            if (created)
                *created = true;
        }
        key = next;
    }
    return key;
}

bool IsStringType(ULONG type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// WCHAR units of the model <-> UTF-16LE bytes of a registry file.
std::vector<uint8_t> ToUtf16le(const std::vector<uint8_t>& data) {
    if (sizeof(WCHAR) == 2 || data.size() % sizeof(WCHAR))
        return data;
    std::vector<uint8_t> out;
    for (size_t i = 0; i < data.size(); i += sizeof(WCHAR)) {
        WCHAR wc;
        memcpy(&wc, &data[i], sizeof wc);
        uint32_t c = static_cast<uint32_t>(wc);
        auto unit = [&](uint32_t u) {
            out.push_back(static_cast<uint8_t>(u & 0xFF));
            out.push_back(static_cast<uint8_t>(u >> 8));
        };
        // Code points above the 16-bit range need a surrogate pair. For 0x1F600 the remainder is
        // 0xF600: the top bits 0x3D give 0xD83D, the low ten bits 0x200 give 0xDE00, and the bytes
        // written are 3D D8 00 DE.
        if (c >= 0x10000) {
            c -= 0x10000;
            unit(0xD800 | (c >> 10));
            unit(0xDC00 | (c & 0x3FF));
        } else {
            unit(c);
        }
    }
    return out;
}

// The inverse of ToUtf16le. Data of odd length is not whole UTF-16 and is returned as it is.
std::vector<uint8_t> FromUtf16le(const std::vector<uint8_t>& data) {
    if (sizeof(WCHAR) == 2 || data.size() % 2)
        return data;
    std::vector<uint8_t> out;
    for (size_t i = 0; i < data.size(); i += 2) {
        uint32_t c = data[i] | (uint32_t(data[i + 1]) << 8);
        // Joins a high surrogate with the low one after it, provided both bytes of the second unit
        // exist. 0xD83D and 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and the extra
        // step of 2 skips the unit just used. A surrogate without its partner is kept as a unit of
        // its own, so no data is lost.
        if (c >= 0xD800 && c < 0xDC00 && i + 3 < data.size()) {
            uint32_t low = data[i + 2] | (uint32_t(data[i + 3]) << 8);
            if (low >= 0xDC00 && low < 0xE000) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            }
        }
        WCHAR wc = static_cast<WCHAR>(c);
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&wc);
        out.insert(out.end(), p, p + sizeof wc);
    }
    return out;
}

// Copies the data in the model's WCHAR units. Results of RegGetValue and RegValues therefore
// differ from exported ones for string types whenever WCHAR is wider than two bytes.
RegValue ToHost(const Value& v) {
    return RegValue{internal::Narrow(v.name), v.type, v.data};
}

// Copies the whole subtree, volatile keys included, so the result can be used after the lock is
// released. Only string types are converted; converting binary data would corrupt it.
RegKeyTree ExportKey(const Key& key) {
    RegKeyTree tree;
    tree.name = internal::Narrow(key.name);
    for (const Value& v : key.values) {
        RegValue value = ToHost(v);
        if (IsStringType(v.type))
            value.data = ToUtf16le(v.data);
        tree.values.push_back(value);
    }
    for (auto& sub : key.subkeys)
        tree.subkeys.push_back(ExportKey(*sub));
    return tree;
}

// Merges instead of replacing: values and subkeys that the tree does not mention stay as they are.
// The name of the topmost tree is ignored because the caller has already chosen the key; only
// names of subtrees are looked up or created.
void ImportKey(const std::shared_ptr<Key>& key, const RegKeyTree& tree) {
    for (const RegValue& rv : tree.values) {
        std::wstring name = internal::Widen(rv.name);
        std::vector<uint8_t> data = IsStringType(rv.type) ? FromUtf16le(rv.data) : rv.data;
        Value* v = FindValue(*key, name);
        if (!v) {
            key->values.push_back(Value{name, rv.type, 0, data});
        } else {
            v->type = rv.type;
            v->data = data;
        }
    }
    for (const RegKeyTree& subtree : tree.subkeys) {
        std::wstring name = internal::Widen(subtree.name);
        auto sub = Child(*key, name);
        if (!sub)
            sub = AddChild(key, name, false);
        ImportKey(sub, subtree);
    }
}

// Emits a key before its subkeys and includes keys that have no values, so empty keys survive a
// trip through RegExportFlat and RegImportFlat.
void Flatten(const RegKeyTree& tree, const std::string& path, std::vector<RegFlatKey>& out) {
    out.push_back(RegFlatKey{path, tree.values});
    for (const RegKeyTree& sub : tree.subkeys)
        Flatten(sub, path + "\\" + sub.name, out);
}

// The whole subtree has to be marked because handles may be open on any key in it, and those keys
// can no longer be reached from the root.
void MarkDeleted(Key& key) {
    key.deleted = true;
    for (auto& sub : key.subkeys)
        MarkDeleted(*sub);
}

std::string InstancePath(int instance) {
    char number[12]; // any int, sign and all
    std::snprintf(number, sizeof number, "%04d", instance);
    return std::string(kMediaClassKey) + "\\" + number;
}

// Under the lock.
std::string DriverKeyOf(RegistryState& s, PDEVICE_OBJECT device) {
    while (PDEVICE_OBJECT lower = LowerDevice(device))
        device = lower;
    auto it = s.driverKeys.find(device);
    if (it != s.driverKeys.end())
        return it->second;
    // The lowest instance no live device holds, so a device that goes away
    // and comes back finds its settings again.
    for (int instance = 0;; instance++) {
        std::string path = InstancePath(instance);
        bool taken = false;
        for (auto& entry : s.driverKeys)
            taken = taken || SameName(internal::Widen(entry.second), internal::Widen(path));
        if (!taken) {
            s.driverKeys[device] = path;
            return path;
        }
    }
}

} // namespace

// ---------------------------------------------------------------- host API
bool RegCreateKey(const std::string& path) {
    std::lock_guard<std::mutex> guard(State().lock);
    bool created = false;
    HostKey(State(), path, true, &created);
    return created;
}

bool RegKeyExists(const std::string& path) {
    std::lock_guard<std::mutex> guard(State().lock);
    return HostKey(State(), path, false) != nullptr;
}

// Removes the key with everything below it, unlike ZwDeleteKey, which refuses a key that has
// subkeys. False for a missing key and for the root.
bool RegDeleteKey(const std::string& path) {
    std::lock_guard<std::mutex> guard(State().lock);
    auto key = HostKey(State(), path, false);
    if (!key || !key->parent)
        return false;
    auto& siblings = key->parent->subkeys;
    for (auto it = siblings.begin(); it != siblings.end(); ++it) {
        if (*it == key) {
            siblings.erase(it);
            break;
        }
    }
    // `key` still holds a reference after the erase, so the subtree is alive while it is being
    // marked.
    MarkDeleted(*key);
    return true;
}

// Creates the key and any missing parents. Overwriting keeps the value's position, its original
// spelling and its title index. String data must be in the model's WCHAR units, as it is stored
// without conversion.
void RegSetValue(const std::string& path, const std::string& name, ULONG type,
                 const std::vector<uint8_t>& data) {
    std::lock_guard<std::mutex> guard(State().lock);
    auto key = HostKey(State(), path, true);
    std::wstring wide = internal::Widen(name);
    Value* v = FindValue(*key, wide);
    if (!v) {
        key->values.push_back(Value{wide, type, 0, data});
    } else {
        v->type = type;
        v->data = data;
    }
}

// Stores the number low byte first whatever the host's byte order: 0x12345678 becomes 78 56 34 12.
// The lock is left to RegSetValue, as taking it here too would deadlock.
void RegSetDword(const std::string& path, const std::string& name, ULONG value) {
    std::vector<uint8_t> data(4);
    for (int i = 0; i < 4; i++)
        data[i] = static_cast<uint8_t>(value >> (8 * i));
    RegSetValue(path, name, REG_DWORD, data);
}

// Returns a copy, so the result stays usable after the lock is released. A missing key and a
// missing value look the same to the caller.
std::optional<RegValue> RegGetValue(const std::string& path, const std::string& name) {
    std::lock_guard<std::mutex> guard(State().lock);
    auto key = HostKey(State(), path, false);
    if (!key)
        return std::nullopt;
    Value* v = FindValue(*key, internal::Widen(name));
    if (!v)
        return std::nullopt;
    return ToHost(*v);
}

bool RegDeleteValue(const std::string& path, const std::string& name) {
    std::lock_guard<std::mutex> guard(State().lock);
    auto key = HostKey(State(), path, false);
    if (!key)
        return false;
    std::wstring wide = internal::Widen(name);
    for (auto it = key->values.begin(); it != key->values.end(); ++it) {
        if (SameName(it->name, wide)) {
            key->values.erase(it);
            return true;
        }
    }
    return false;
}

// Names of direct subkeys in creation order. A missing key gives an empty list, just like a key
// without subkeys; RegKeyExists tells them apart.
std::vector<std::string> RegSubkeyNames(const std::string& path) {
    std::lock_guard<std::mutex> guard(State().lock);
    std::vector<std::string> names;
    auto key = HostKey(State(), path, false);
    if (key)
        for (auto& sub : key->subkeys)
            names.push_back(internal::Narrow(sub->name));
    return names;
}

std::vector<RegValue> RegValues(const std::string& path) {
    std::lock_guard<std::mutex> guard(State().lock);
    std::vector<RegValue> values;
    auto key = HostKey(State(), path, false);
    if (key)
        for (const Value& v : key->values)
            values.push_back(ToHost(v));
    return values;
}

// String values come out as UTF-16LE, the form RegImport expects, so a tree from here can be
// passed straight back. Values from RegValues skip that conversion.
std::optional<RegKeyTree> RegExport(const std::string& path) {
    std::lock_guard<std::mutex> guard(State().lock);
    auto key = HostKey(State(), path, false);
    if (!key)
        return std::nullopt;
    return ExportKey(*key);
}

void RegImport(const std::string& path, const RegKeyTree& tree) {
    std::lock_guard<std::mutex> guard(State().lock);
    ImportKey(HostKey(State(), path, true), tree);
}

// Takes no lock of its own: RegExport locks and returns a copy, and flattening works on that copy.
// The result is empty if the key does not exist, and its paths begin with `path` as the caller
// spelled it.
std::vector<RegFlatKey> RegExportFlat(const std::string& path) {
    std::vector<RegFlatKey> keys;
    std::optional<RegKeyTree> tree = RegExport(path);
    if (tree)
        Flatten(*tree, path, keys);
    return keys;
}

// The entries may come in any order, since RegImport creates missing parents. Each entry takes the
// lock separately, so another thread can see the import half done.
void RegImportFlat(const std::vector<RegFlatKey>& keys) {
    for (const RegFlatKey& k : keys) {
        RegKeyTree tree;
        tree.values = k.values;
        RegImport(k.path, tree);
    }
}

// Counts handles on deleted keys too, because they occupy an entry until ZwClose.
size_t OpenRegistryHandleCount() {
    std::lock_guard<std::mutex> guard(State().lock);
    return State().handles.size();
}

// Not a pure query: a device without a path is assigned one here, which other devices then cannot
// be given.
std::string DeviceDriverKeyPath(PDEVICE_OBJECT physicalDevice) {
    std::lock_guard<std::mutex> guard(State().lock);
    return DriverKeyOf(State(), physicalDevice);
}

void SetDeviceDriverKeyPath(PDEVICE_OBJECT physicalDevice, const std::string& path) {
    std::lock_guard<std::mutex> guard(State().lock);
    State().driverKeys[physicalDevice] = path;
}

// Frees only the instance number. The key and its values stay in the tree, so the next device
// given that number finds them.
void ForgetDeviceDriverKey(PDEVICE_OBJECT physicalDevice) {
    std::lock_guard<std::mutex> guard(State().lock);
    State().driverKeys.erase(physicalDevice);
}

void internal::ResetRegistry() {
    std::lock_guard<std::mutex> guard(State().lock);
    State().Clear();
}

} // namespace km

using namespace km;

extern "C" {

// Opens the key if it exists and otherwise creates just the last component. The title index and
// class name are accepted but not used. Failures return before `keyHandle` and `disposition` are
// written, so callers must not read either unless the call succeeds.
static NTSTATUS ZwCreateKeyUntraced(PHANDLE keyHandle, ACCESS_MASK access,
                                    POBJECT_ATTRIBUTES attributes, ULONG, PUNICODE_STRING,
                                    ULONG createOptions, PULONG disposition) {
    internal::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwCreateKey");
    if (!keyHandle)
        return STATUS_INVALID_PARAMETER;
    // Asked before the lock is taken and before anything changes, so an injected failure leaves
    // the registry and the output parameters untouched.
    if (ShouldFail(FaultSite::RegistryOpen, "ZwCreateKey"))
        return STATUS_INSUFFICIENT_RESOURCES;
    // A link key would be made an ordinary one, and a backup-restore open
    // asks for privileges the model does not have.
    if (createOptions & (REG_OPTION_CREATE_LINK | REG_OPTION_BACKUP_RESTORE))
        return Unmodelled(STATUS_NOT_IMPLEMENTED,
                          "ZwCreateKey: link keys and backup-restore opens are not modelled "
                          "(options " +
                              internal::Hex(createOptions) + ")");
    RegistryState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    std::shared_ptr<Key> key;
    std::vector<std::wstring> parts;
    NTSTATUS status = Resolve(s, attributes, key, parts);
    if (!NT_SUCCESS(status))
        return status;
    // Walks all but the last component. Writing the bound as i + 1 < size keeps it correct for an
    // empty list, where size - 1 would wrap around.
    for (size_t i = 0; i + 1 < parts.size(); i++) {
        key = Child(*key, parts[i]);
        if (!key)
            return STATUS_OBJECT_NAME_NOT_FOUND; // only the last component is created
    }
    ULONG result = REG_OPENED_EXISTING_KEY;
    // No components left means the name denotes the starting key itself, which is then simply
    // reopened.
    if (!parts.empty()) {
        auto existing = Child(*key, parts.back());
        if (existing) {
            key = existing;
        } else {
            bool isVolatile = (createOptions & REG_OPTION_VOLATILE) != 0;
            // A volatile key does not outlast the session, so a lasting child under it would lose
            // its parent. This applies to new keys only; an existing key is opened whatever the
            // volatile option says.
            if (key->isVolatile && !isVolatile)
                return STATUS_CHILD_MUST_BE_VOLATILE;
            key = AddChild(key, parts.back(), isVolatile);
            result = REG_CREATED_NEW_KEY;
        }
    }
    *keyHandle = NewHandle(s, key, access);
    if (disposition)
        *disposition = result;
    return STATUS_SUCCESS;
}

// Nothing is created here: any missing component, not just the last, gives
// STATUS_OBJECT_NAME_NOT_FOUND. An empty name relative to a handle opens the same key again under
// a new handle with its own access.
static NTSTATUS ZwOpenKeyUntraced(PHANDLE keyHandle, ACCESS_MASK access,
                                  POBJECT_ATTRIBUTES attributes) {
    internal::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwOpenKey");
    if (!keyHandle)
        return STATUS_INVALID_PARAMETER;
    if (ShouldFail(FaultSite::RegistryOpen, "ZwOpenKey"))
        return STATUS_INSUFFICIENT_RESOURCES;
    RegistryState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    std::shared_ptr<Key> key;
    std::vector<std::wstring> parts;
    NTSTATUS status = Resolve(s, attributes, key, parts);
    if (!NT_SUCCESS(status))
        return status;
    for (const std::wstring& part : parts) {
        key = Child(*key, part);
        if (!key)
            return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    *keyHandle = NewHandle(s, key, access);
    return STATUS_SUCCESS;
}

static NTSTATUS ZwQueryValueKeyUntraced(HANDLE keyHandle, PUNICODE_STRING valueName,
                                        KEY_VALUE_INFORMATION_CLASS infoClass, PVOID information,
                                        ULONG length, PULONG resultLength) {
    internal::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwQueryValueKey");
    if (ShouldFail(FaultSite::RegistryQuery, "ZwQueryValueKey"))
        return STATUS_INSUFFICIENT_RESOURCES;
    RegistryState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    std::shared_ptr<Key> key;
    NTSTATUS status = KeyOf(s, keyHandle, KEY_QUERY_VALUE, key);
    if (!NT_SUCCESS(status))
        return status;
    Value* v = FindValue(*key, internal::FromUnicodeString(valueName));
    if (!v)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    // `v` points into the key's vector, so the record has to be written while the lock is still
    // held.
    return WriteValueRecord(*v, infoClass, information, length, resultLength);
}

NTSTATUS NTAPI ZwEnumerateValueKey(HANDLE keyHandle, ULONG index,
                                   KEY_VALUE_INFORMATION_CLASS infoClass, PVOID information,
                                   ULONG length, PULONG resultLength) {
    internal::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwEnumerateValueKey");
    if (ShouldFail(FaultSite::RegistryQuery, "ZwEnumerateValueKey"))
        return STATUS_INSUFFICIENT_RESOURCES;
    RegistryState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    std::shared_ptr<Key> key;
    NTSTATUS status = KeyOf(s, keyHandle, KEY_QUERY_VALUE, key);
    if (!NT_SUCCESS(status))
        return status;
    // The index is a position in the current list, so deleting a value shifts the later ones down.
    // A caller that deletes while enumerating should keep asking for index 0 instead of counting
    // up.
    if (index >= key->values.size())
        return STATUS_NO_MORE_ENTRIES;
    return WriteValueRecord(key->values[index], infoClass, information, length, resultLength);
}

NTSTATUS NTAPI ZwEnumerateKey(HANDLE keyHandle, ULONG index, KEY_INFORMATION_CLASS infoClass,
                              PVOID information, ULONG length, PULONG resultLength) {
    internal::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwEnumerateKey");
    if (ShouldFail(FaultSite::RegistryQuery, "ZwEnumerateKey"))
        return STATUS_INSUFFICIENT_RESOURCES;
    if (infoClass != KeyBasicInformation)
        return Unmodelled(STATUS_NOT_IMPLEMENTED,
                          "ZwEnumerateKey: only KeyBasicInformation is modelled (class " +
                              std::to_string(int(infoClass)) + ")");
    if (!resultLength)
        return STATUS_INVALID_PARAMETER;
    RegistryState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    std::shared_ptr<Key> key;
    NTSTATUS status = KeyOf(s, keyHandle, KEY_ENUMERATE_SUB_KEYS, key);
    if (!NT_SUCCESS(status))
        return status;
    if (index >= key->subkeys.size())
        return STATUS_NO_MORE_ENTRIES;
    const Key& sub = *key->subkeys[index];
    ULONG nameBytes = static_cast<ULONG>(sub.name.size() * sizeof(WCHAR));
    ULONG fixed = FIELD_OFFSET(KEY_BASIC_INFORMATION, Name);
    *resultLength = fixed + nameBytes;
    // The same size rules as WriteValueRecord. With a 16-byte fixed part and two-byte WCHARs,
    // "MACHINE" needs 16 + 14 = 30 bytes: a length below 16 writes no record, 16 to 29 gives the
    // fixed part and STATUS_BUFFER_OVERFLOW, and 30 or more adds the name.
    if (length < fixed)
        return STATUS_BUFFER_TOO_SMALL;
    auto* r = static_cast<PKEY_BASIC_INFORMATION>(information);
    r->LastWriteTime.QuadPart = sub.lastWrite;
    r->TitleIndex = 0;
    r->NameLength = nameBytes;
    if (length < fixed + nameBytes)
        return STATUS_BUFFER_OVERFLOW;
    memcpy(r->Name, sub.name.data(), nameBytes);
    return STATUS_SUCCESS;
}

// An existing value keeps its place and spelling but takes the new title index, which RegSetValue
// leaves alone.
static NTSTATUS ZwSetValueKeyUntraced(HANDLE keyHandle, PUNICODE_STRING valueName, ULONG titleIndex,
                                      ULONG type, PVOID data, ULONG dataSize) {
    internal::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwSetValueKey");
    // A null pointer is accepted with size 0, which stores an empty value.
    if (!data && dataSize)
        return STATUS_INVALID_PARAMETER;
    if (ShouldFail(FaultSite::RegistryWrite, "ZwSetValueKey"))
        return STATUS_INSUFFICIENT_RESOURCES;
    RegistryState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    std::shared_ptr<Key> key;
    NTSTATUS status = KeyOf(s, keyHandle, KEY_SET_VALUE, key);
    if (!NT_SUCCESS(status))
        return status;
    std::wstring name = internal::FromUnicodeString(valueName);
    auto* bytes = static_cast<const uint8_t*>(data);
    // The data is copied, so the caller may reuse its buffer as soon as the call returns.
    std::vector<uint8_t> contents(bytes, bytes + dataSize);
    Value* v = FindValue(*key, name);
    if (!v) {
        key->values.push_back(Value{name, type, titleIndex, contents});
    } else {
        v->type = type;
        v->titleIndex = titleIndex;
        v->data = contents;
    }
    key->lastWrite = SystemTime();
    return STATUS_SUCCESS;
}

// Needs the same right as writing a value, KEY_SET_VALUE; DELETE applies to the key itself.
NTSTATUS NTAPI ZwDeleteValueKey(HANDLE keyHandle, PUNICODE_STRING valueName) {
    internal::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwDeleteValueKey");
    if (ShouldFail(FaultSite::RegistryWrite, "ZwDeleteValueKey"))
        return STATUS_INSUFFICIENT_RESOURCES;
    RegistryState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    std::shared_ptr<Key> key;
    NTSTATUS status = KeyOf(s, keyHandle, KEY_SET_VALUE, key);
    if (!NT_SUCCESS(status))
        return status;
    std::wstring name = internal::FromUnicodeString(valueName);
    for (auto it = key->values.begin(); it != key->values.end(); ++it) {
        if (SameName(it->name, name)) {
            key->values.erase(it);
            return STATUS_SUCCESS;
        }
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS NTAPI ZwDeleteKey(HANDLE keyHandle) {
    internal::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwDeleteKey");
    if (ShouldFail(FaultSite::RegistryWrite, "ZwDeleteKey"))
        return STATUS_INSUFFICIENT_RESOURCES;
    RegistryState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    std::shared_ptr<Key> key;
    NTSTATUS status = KeyOf(s, keyHandle, DELETE, key);
    if (!NT_SUCCESS(status))
        return status;
    // The root has no parent to be unlinked from, and a key with subkeys must be emptied first.
    // Because of that, marking this one key as deleted is enough and MarkDeleted is not needed.
    if (!key->subkeys.empty() || !key->parent)
        return STATUS_CANNOT_DELETE;
    auto& siblings = key->parent->subkeys;
    for (auto it = siblings.begin(); it != siblings.end(); ++it) {
        if (*it == key) {
            siblings.erase(it);
            break;
        }
    }
    // The handle stays in the table and still has to be closed, though KeyOf now rejects it. A key
    // created later under the same name is a separate object that this handle does not reach.
    key->deleted = true;
    return STATUS_SUCCESS;
}

// The tree lives in memory, so there is nothing to write out; the call only reports whether the
// handle is valid and its key still exists.
NTSTATUS NTAPI ZwFlushKey(HANDLE keyHandle) {
    internal::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwFlushKey");
    RegistryState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    std::shared_ptr<Key> key;
    return KeyOf(s, keyHandle, 0, key);
}

NTSTATUS NTAPI ZwClose(HANDLE handle) {
    internal::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwClose");
    RegistryState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    // Does not go through KeyOf, so a handle on a deleted key can still be closed. If it was the
    // last reference to that key, the erase frees it. Closing the same handle twice gives
    // STATUS_INVALID_HANDLE.
    return s.handles.erase(reinterpret_cast<ULONG_PTR>(handle)) ? STATUS_SUCCESS
                                                                : STATUS_INVALID_HANDLE;
}

// Opens one of two keys tied to a device and creates it on first use, parents included. The path
// is fetched with DriverKeyOf because the lock is already held here; DeviceDriverKeyPath would try
// to take it again.
NTSTATUS NTAPI IoOpenDeviceRegistryKey(PDEVICE_OBJECT device, ULONG keyType, ACCESS_MASK access,
                                       PHANDLE handle) {
    internal::RequireIrqlAtMost(PASSIVE_LEVEL, "IoOpenDeviceRegistryKey");
    if (!device || !handle)
        return STATUS_INVALID_PARAMETER;
    if (keyType != PLUGPLAY_REGKEY_DRIVER && keyType != PLUGPLAY_REGKEY_DEVICE)
        return Unmodelled(
            STATUS_INVALID_PARAMETER,
            "IoOpenDeviceRegistryKey: only the driver key and the device key are modelled "
            "(type " +
                std::to_string(keyType) + ")");
    if (ShouldFail(FaultSite::RegistryOpen, "IoOpenDeviceRegistryKey"))
        return STATUS_INSUFFICIENT_RESOURCES;
    RegistryState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    std::string path = DriverKeyOf(s, device);
    if (keyType == PLUGPLAY_REGKEY_DEVICE) {
        // The hardware key sits beside the driver key, under Enum.
        std::string instance = path.substr(path.rfind('\\') + 1);
        path = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\BTHENUM\\SCO\\" + instance +
               "\\Device Parameters";
    }
    *handle = NewHandle(s, HostKey(s, path, true), access);
    return STATUS_SUCCESS;
}

} // extern "C"

// The registry calls a driver makes most, traced with their arguments and
// results.
namespace {
std::string ObjectNameOf(POBJECT_ATTRIBUTES attributes) {
    return attributes ? internal::Narrow(internal::FromUnicodeString(attributes->ObjectName))
                      : std::string("NULL");
}
std::string ValueNameOf(PUNICODE_STRING name) {
    return internal::Narrow(internal::FromUnicodeString(name));
}
// The handle is read only after a success, since a failed call leaves the caller's variable
// unwritten.
std::string HandleOf(const PHANDLE handle, NTSTATUS status) {
    return NT_SUCCESS(status) && handle
               ? ", handle " + internal::Hex(reinterpret_cast<ULONG_PTR>(*handle))
               : "";
}
} // namespace

extern "C" {

NTSTATUS NTAPI ZwCreateKey(PHANDLE keyHandle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                           ULONG titleIndex, PUNICODE_STRING className, ULONG createOptions,
                           PULONG disposition) {
    // The work is done in a separate function so that its many early returns all pass through one
    // trace call. The lock is released by the time it returns, so tracing runs outside it.
    NTSTATUS status = ZwCreateKeyUntraced(keyHandle, access, attributes, titleIndex, className,
                                          createOptions, disposition);
    if (Tracing()) {
        Trace("ZwCreateKey(\"" + ObjectNameOf(attributes) + "\", access " + internal::Hex(access) +
              ", options " + std::to_string(createOptions) + ") = " + StatusText(status) +
              HandleOf(keyHandle, status) +
              (NT_SUCCESS(status) && disposition
                   ? (*disposition == REG_CREATED_NEW_KEY ? ", created" : ", opened existing")
                   : ""));
    }
    return status;
}

NTSTATUS NTAPI ZwOpenKey(PHANDLE keyHandle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes) {
    NTSTATUS status = ZwOpenKeyUntraced(keyHandle, access, attributes);
    if (Tracing()) {
        Trace("ZwOpenKey(\"" + ObjectNameOf(attributes) + "\", access " + internal::Hex(access) +
              ") = " + StatusText(status) + HandleOf(keyHandle, status));
    }
    return status;
}

NTSTATUS NTAPI ZwQueryValueKey(HANDLE keyHandle, PUNICODE_STRING valueName,
                               KEY_VALUE_INFORMATION_CLASS infoClass, PVOID information,
                               ULONG length, PULONG resultLength) {
    NTSTATUS status =
        ZwQueryValueKeyUntraced(keyHandle, valueName, infoClass, information, length, resultLength);
    if (Tracing()) {
        // The size is printed only for the three statuses that are returned after `resultLength`
        // has been filled in; with any other the variable may hold leftovers.
        Trace("ZwQueryValueKey(" + internal::Hex(reinterpret_cast<ULONG_PTR>(keyHandle)) + ", \"" +
              ValueNameOf(valueName) + "\", class " + std::to_string(int(infoClass)) + ", " +
              std::to_string(length) + " bytes) = " + StatusText(status) +
              (resultLength && (NT_SUCCESS(status) || status == STATUS_BUFFER_TOO_SMALL ||
                                status == STATUS_BUFFER_OVERFLOW)
                   ? ", " + std::to_string(*resultLength) + " bytes"
                   : ""));
    }
    return status;
}

NTSTATUS NTAPI ZwSetValueKey(HANDLE keyHandle, PUNICODE_STRING valueName, ULONG titleIndex,
                             ULONG type, PVOID data, ULONG dataSize) {
    NTSTATUS status = ZwSetValueKeyUntraced(keyHandle, valueName, titleIndex, type, data, dataSize);
    if (Tracing()) {
        std::string value;
        // Only a well-formed DWORD is shown by value. It is read with memcpy because the caller's
        // buffer need not be aligned for a ULONG.
        if (type == REG_DWORD && data && dataSize == 4) {
            ULONG v;
            memcpy(&v, data, 4);
            value = " " + internal::Hex(v);
        }
        Trace("ZwSetValueKey(" + internal::Hex(reinterpret_cast<ULONG_PTR>(keyHandle)) + ", \"" +
              ValueNameOf(valueName) + "\", type " + std::to_string(type) + ", " +
              std::to_string(dataSize) + " bytes" + value + ") = " + StatusText(status));
    }
    return status;
}

} // extern "C"
