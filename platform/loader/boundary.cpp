// Strings across the boundary between an image and the model, and the
// routines and the registry key object that carry them.
#include "loader/boundary.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "kernel/kernel_model.h"

namespace loader::detail {

// Lets an image whose wide characters are UTF-16 units work with a model whose WCHAR is the host's
// wchar_t. Calls enter through the Image routines, which convert names with WideString and call
// the matching Pc routine; a registry key that comes back is wrapped in ImageRegistryKey, so later
// calls on it are converted too. Query results travel the other way: the model fills a scratch
// record, ValueRecord or EnumerateKey rebuilds it in UTF-16, and Deliver copies it out under the
// length rules. Debug text goes through FormatWith, one conversion at a time.
std::wstring FromUtf16(const uint16_t* units, size_t count) {
    std::wstring text;
    text.reserve(count);
    for (size_t i = 0; i < count; i++) {
        const uint32_t unit = units[i];
        // A high surrogate joins with the next unit only if that is a low one, and i + 1 < count
        // keeps the look ahead inside the input. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
        // 0x1F600. A lone surrogate falls to the else branch and is kept as it is.
        if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < count && units[i + 1] >= 0xDC00 &&
            units[i + 1] < 0xE000) {
            text.push_back(wchar_t(0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00)));
            i++;
        } else {
            text.push_back(wchar_t(unit));
        }
    }
    return text;
}

// The pointer must not be null and the text must end in a 0 unit, which is not part of the result.
std::wstring FromUtf16(const uint16_t* terminated) {
    size_t count = 0;
    while (terminated[count] != 0)
        count++;
    return FromUtf16(terminated, count);
}

// Reverses FromUtf16 and adds a terminator. 0x1F600 less 0x10000 is 0xF600: its top bits 0x3D give
// D83D, its low ten bits 0x200 give DE00. A lone surrogate goes through the else branch unchanged,
// so it survives the trip both ways.
std::vector<uint16_t> ToUtf16(const std::wstring& text) {
    std::vector<uint16_t> units;
    // One unit for each character plus the terminator is the usual size; surrogate pairs make the
    // vector grow past it.
    units.reserve(text.size() + 1);
    for (wchar_t c : text) {
        const uint32_t code = uint32_t(c);
        if (code >= 0x10000 && code <= 0x10FFFF) {
            units.push_back(uint16_t(0xD800 + ((code - 0x10000) >> 10)));
            units.push_back(uint16_t(0xDC00 + ((code - 0x10000) & 0x3FF)));
        } else {
            units.push_back(uint16_t(code));
        }
    }
    units.push_back(0);
    return units;
}

// Length leaves the terminator out and MaximumLength counts it: "ab" gives 4 and 6. Buffer points
// into units, so the counted string is good only while this object lives and units is not resized.
Utf16String::Utf16String(const std::wstring& text) : units(ToUtf16(text)) {
    string.Length = USHORT((units.size() - 1) * 2);
    string.MaximumLength = USHORT(units.size() * 2);
    string.Buffer = reinterpret_cast<PWSTR>(units.data());
}

// A null string or null buffer gives an empty text, not a null pointer, so callers that must tell
// the two apart test the image's pointer themselves.
WideString::WideString(PCUNICODE_STRING image) {
    if (image != nullptr && image->Buffer != nullptr) {
        text = FromUtf16(reinterpret_cast<const uint16_t*>(image->Buffer), image->Length / 2);
    }
    string.Length = USHORT(text.size() * sizeof(WCHAR));
    string.MaximumLength = USHORT(string.Length + sizeof(WCHAR));
    // The characters stay owned by text, whose own terminator is the extra character counted in
    // MaximumLength.
    string.Buffer = text.data();
}

namespace {

// These types hold text, so their data changes size when it crosses; data of other types is passed
// on byte for byte.
bool IsStringType(ULONG type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// Registry string data as the image writes it (UTF-16) into the model's form.
std::vector<uint8_t> WideData(const void* data, ULONG size) {
    // Size is in bytes, so an odd last byte is dropped. Terminators inside the data are converted
    // like other characters, and none is added.
    std::wstring text = FromUtf16(static_cast<const uint16_t*>(data), size / 2);
    std::vector<uint8_t> out(text.size() * sizeof(WCHAR));
    // An empty vector may give a null data pointer, which memcpy must not be handed even for zero
    // bytes.
    if (!out.empty())
        std::memcpy(out.data(), text.data(), out.size());
    return out;
}

// The way back from WideData. With a four-byte WCHAR, "ab" and its stored terminator are 12 bytes,
// three characters, and come out as 6 bytes.
std::vector<uint8_t> Utf16Data(const void* data, ULONG size) {
    std::wstring text(static_cast<const WCHAR*>(data), size / sizeof(WCHAR));
    std::vector<uint16_t> units = ToUtf16(text);
    // ToUtf16 adds a terminator of its own; left in, it would make the value one unit longer than
    // what was stored.
    units.pop_back();
    std::vector<uint8_t> out(units.size() * 2);
    if (!out.empty())
        std::memcpy(out.data(), units.data(), out.size());
    return out;
}

// The record must already reach at + 4 bytes, as nothing grows here. Copying bytes avoids any
// demand on alignment.
void Put32(std::vector<uint8_t>& record, size_t at, ULONG value) {
    std::memcpy(record.data() + at, &value, 4);
}
ULONG Get32(const uint8_t* record, size_t at) {
    ULONG value;
    std::memcpy(&value, record + at, 4);
    return value;
}

// Hands a record built in the image's form to the image's buffer with the
// platform's rules: the fixed part must fit, or nothing is written; what
// does not fit after it makes STATUS_BUFFER_OVERFLOW; the length needed is
// always told.
NTSTATUS Deliver(const std::vector<uint8_t>& record, size_t fixed, PVOID buffer, ULONG length,
                 PULONG resultLength) {
    // Set before the checks, so a caller that is refused still learns the size to retry with.
    if (resultLength != nullptr)
        *resultLength = ULONG(record.size());
    // The length is tested before the pointer, so the common probe with no buffer and length 0
    // gets STATUS_BUFFER_TOO_SMALL and not STATUS_INVALID_PARAMETER.
    if (length < fixed)
        return STATUS_BUFFER_TOO_SMALL;
    if (buffer == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (length < record.size()) {
        // Only the fixed part goes out; the tail is left off whole, not cut in the middle.
        std::memcpy(buffer, record.data(), fixed);
        return STATUS_BUFFER_OVERFLOW;
    }
    std::memcpy(buffer, record.data(), record.size());
    return STATUS_SUCCESS;
}

// The model's record is asked for once, into room enough for anything that
// would fit the image's buffer (the model's names and strings take twice
// the bytes), so the image's call costs the model exactly one call, as the
// same call from the driver's sources does.
size_t ScratchFor(ULONG length) {
    // The extra 64 bytes cover the largest fixed part, 20 bytes, even when the image passes length
    // 0, so the code that reads the header stays inside the scratch. For a length of 100 the model
    // gets 264 bytes.
    return size_t(length) * 2 + 64;
}

// The image's form of a value record the model could not fit: the size it
// needs, and the fixed part when there is room for it. For the full record,
// whose name and data the model did not hand over, the model's own size is
// told: at least what the image's form needs, so a retry with it succeeds.
NTSTATUS ValueOverflow(KEY_VALUE_INFORMATION_CLASS kind, const uint8_t* model, ULONG modelNeeded,
                       NTSTATUS status, PVOID buffer, ULONG length, PULONG resultLength) {
    // The full record starts with five ULONGs, the other two kinds with three.
    size_t fixed = kind == KeyValueFullInformation ? 20 : 12;
    ULONG needed = modelNeeded;
    std::vector<uint8_t> head(model, model + fixed);
    if (kind == KeyValuePartialInformation && IsStringType(Get32(model, 4))) {
        // Turns the model's byte count into characters and then into UTF-16 bytes: with a
        // four-byte WCHAR, 36 needed is 12 + 24, six characters, so 24 is told. The length field
        // in the header is changed to match.
        needed = ULONG(12 + (modelNeeded - 12) / sizeof(WCHAR) * 2);
        Put32(head, 8, needed - 12);
    } else if (kind == KeyValueBasicInformation) {
        // A basic record's tail is the value's name, which is text whatever the value's type, so
        // no type test is made.
        needed = ULONG(12 + (modelNeeded - 12) / sizeof(WCHAR) * 2);
        Put32(head, 8, needed - 12);
    }
    if (resultLength != nullptr)
        *resultLength = needed;
    // The needed size has been stored by now, so this refusal still tells the caller how much to
    // bring.
    if (length < fixed || buffer == nullptr)
        return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(buffer, head.data(), fixed);
    return status == STATUS_BUFFER_TOO_SMALL ? STATUS_BUFFER_TOO_SMALL : STATUS_BUFFER_OVERFLOW;
}

// A value record from the model's key, in the image's form.
template <typename Query>
NTSTATUS ValueRecord(KEY_VALUE_INFORMATION_CLASS kind, Query query, PVOID buffer, ULONG length,
                     PULONG resultLength) {
    // Refused before the query runs, so an unknown class costs the model no call and leaves a note
    // saying why.
    if (kind != KeyValuePartialInformation && kind != KeyValueBasicInformation &&
        kind != KeyValueFullInformation) {
        SetLoaderNote("IRegistryKey: value information class " + std::to_string(int(kind)) +
                      " is not modelled for images");
        return STATUS_NOT_IMPLEMENTED;
    }
    // Success from the model means only that the record fit this larger scratch; Deliver later
    // decides whether it fits the image's buffer.
    std::vector<uint8_t> model(ScratchFor(length));
    ULONG needed = 0;
    NTSTATUS status = query(model.data(), ULONG(model.size()), &needed);
    if (status == STATUS_BUFFER_OVERFLOW || status == STATUS_BUFFER_TOO_SMALL) {
        return ValueOverflow(kind, model.data(), needed, status, buffer, length, resultLength);
    }
    // Other failures go back as they are, with the image's buffer and resultLength untouched.
    if (!NT_SUCCESS(status))
        return status;
    const uint8_t* r = model.data();
    std::vector<uint8_t> out;
    switch (kind) {
        case KeyValuePartialInformation: {
            // The partial record is title index, type, data length, then the data at offset 12.
            const ULONG type = Get32(r, 4);
            const ULONG dataLength = Get32(r, 8);
            std::vector<uint8_t> data(r + 12, r + 12 + dataLength);
            // Only text is re-encoded; a four-byte REG_DWORD keeps its bytes and its length.
            if (IsStringType(type))
                data = Utf16Data(data.data(), ULONG(data.size()));
            out.assign(12, 0);
            Put32(out, 0, Get32(r, 0));
            Put32(out, 4, type);
            // The length comes from the converted data, not from the model's record, which counts
            // host characters.
            Put32(out, 8, ULONG(data.size()));
            out.insert(out.end(), data.begin(), data.end());
            return Deliver(out, 12, buffer, length, resultLength);
        }
        case KeyValueBasicInformation: {
            const ULONG nameLength = Get32(r, 8);
            // Here the length at offset 8 is that of the name, and the name is converted for any
            // value type.
            std::vector<uint8_t> name = Utf16Data(r + 12, nameLength);
            out.assign(12, 0);
            Put32(out, 0, Get32(r, 0));
            Put32(out, 4, Get32(r, 4));
            Put32(out, 8, ULONG(name.size()));
            out.insert(out.end(), name.begin(), name.end());
            return Deliver(out, 12, buffer, length, resultLength);
        }
        default: {
            // Only the full class gets here, as the test at the top turned other classes away.
            const ULONG type = Get32(r, 4);
            const ULONG dataOffset = Get32(r, 8);
            const ULONG dataLength = Get32(r, 12);
            const ULONG nameLength = Get32(r, 16);
            std::vector<uint8_t> name = Utf16Data(r + 20, nameLength);
            // Found through the model's own offset. The image's record gets a new one, since its
            // UTF-16 name has a different length and the data moves.
            std::vector<uint8_t> data(r + dataOffset, r + dataOffset + dataLength);
            if (IsStringType(type))
                data = Utf16Data(data.data(), ULONG(data.size()));
            out.assign(20, 0);
            out.insert(out.end(), name.begin(), name.end());
            // Starts the data on a four-byte boundary: a name of three units ends at 20 + 6 = 26,
            // and two zero bytes bring it to 28.
            while (out.size() % 4 != 0)
                out.push_back(0);
            Put32(out, 0, Get32(r, 0));
            Put32(out, 4, type);
            // The size at this moment is the data's offset, so this must run after the padding and
            // before the data is appended.
            Put32(out, 8, ULONG(out.size()));
            Put32(out, 12, ULONG(data.size()));
            Put32(out, 16, ULONG(name.size()));
            out.insert(out.end(), data.begin(), data.end());
            return Deliver(out, 20, buffer, length, resultLength);
        }
    }
}

// The registry key object an image holds: the model's key, with the image's
// strings converted on the way in and out.
class ImageRegistryKey final : public IRegistryKey {
public:
    // Takes over the caller's reference to inner without an AddRef; the destructor gives it back.
    explicit ImageRegistryKey(PREGISTRYKEY inner) : inner_(inner) {}

    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID iid, PVOID* out) override {
        if (out == nullptr)
            return STATUS_INVALID_PARAMETER;
        // The answer is this wrapper and the inner key is not asked, so a caller cannot get hold
        // of the unconverted key this way.
        if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IRegistryKey)) {
            *out = static_cast<IRegistryKey*>(this);
            AddRef();
            return STATUS_SUCCESS;
        }
        *out = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ULONG(++references_); }
    STDMETHODIMP_(ULONG) Release() override {
        // The count is kept in a local because the object may be gone by the return.
        const long left = --references_;
        if (left == 0)
            delete this;
        return ULONG(left);
    }

    STDMETHODIMP_(NTSTATUS) QueryKey(KEY_INFORMATION_CLASS kind, PVOID, ULONG, PULONG) override {
        SetLoaderNote("IRegistryKey::QueryKey (class " + std::to_string(int(kind)) +
                      ") is not modelled for images");
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(NTSTATUS)
    EnumerateKey(ULONG index, KEY_INFORMATION_CLASS kind, PVOID buffer, ULONG length,
                 PULONG resultLength) override {
        // The basic class is the one whose layout is rebuilt below: 16 fixed bytes, with the
        // name's length at offset 12 and the name after them.
        if (kind != KeyBasicInformation) {
            SetLoaderNote("IRegistryKey::EnumerateKey: key information class " +
                          std::to_string(int(kind)) + " is not modelled for images");
            return STATUS_NOT_IMPLEMENTED;
        }
        std::vector<uint8_t> model(ScratchFor(length));
        ULONG needed = 0;
        NTSTATUS status =
            inner_->EnumerateKey(index, kind, model.data(), ULONG(model.size()), &needed);
        if (status == STATUS_BUFFER_OVERFLOW || status == STATUS_BUFFER_TOO_SMALL) {
            // Same sum as for values, after 16 bytes: with a four-byte WCHAR, 36 needed is five
            // characters, so 26 is told.
            const ULONG imageNeeded = ULONG(16 + (needed - 16) / sizeof(WCHAR) * 2);
            if (resultLength != nullptr)
                *resultLength = imageNeeded;
            if (length < 16 || buffer == nullptr)
                return STATUS_BUFFER_TOO_SMALL;
            std::vector<uint8_t> head(model.begin(), model.begin() + 16);
            // The header must count the name in UTF-16 bytes even though the name itself is not
            // delivered.
            Put32(head, 12, imageNeeded - 16);
            std::memcpy(buffer, head.data(), 16);
            return status;
        }
        if (!NT_SUCCESS(status))
            return status;
        std::vector<uint8_t> name = Utf16Data(model.data() + 16, Get32(model.data(), 12));
        // Time stamp and title index are taken over as they stand; the name length is then
        // replaced and the converted name appended.
        std::vector<uint8_t> out(model.begin(), model.begin() + 16);
        Put32(out, 12, ULONG(name.size()));
        out.insert(out.end(), name.begin(), name.end());
        return Deliver(out, 16, buffer, length, resultLength);
    }
    STDMETHODIMP_(NTSTATUS)
    QueryValueKey(PUNICODE_STRING valueName, KEY_VALUE_INFORMATION_CLASS kind, PVOID buffer,
                  ULONG length, PULONG resultLength) override {
        // Lives until the return, so the pointer the lambda passes stays good while ValueRecord
        // runs it. A null name goes on as null, leaving the model to judge it.
        WideString name(valueName);
        return ValueRecord(
            kind,
            [&](PVOID b, ULONG l, PULONG r) {
                return inner_->QueryValueKey(valueName != nullptr ? &name.string : nullptr, kind, b,
                                             l, r);
            },
            buffer, length, resultLength);
    }
    STDMETHODIMP_(NTSTATUS)
    EnumerateValueKey(ULONG index, KEY_VALUE_INFORMATION_CLASS kind, PVOID buffer, ULONG length,
                      PULONG resultLength) override {
        // The value is picked by index, so nothing is converted on the way in, just the record on
        // the way out.
        return ValueRecord(
            kind,
            [&](PVOID b, ULONG l, PULONG r) {
                return inner_->EnumerateValueKey(index, kind, b, l, r);
            },
            buffer, length, resultLength);
    }
    STDMETHODIMP_(NTSTATUS)
    SetValueKey(PUNICODE_STRING valueName, ULONG type, PVOID data, ULONG size) override {
        WideString name(valueName);
        // Null data skips the conversion, which would read through it, and reaches the model with
        // the caller's size.
        if (IsStringType(type) && data != nullptr) {
            std::vector<uint8_t> wide = WideData(data, size);
            // The size must be that of the converted data: 6 bytes of UTF-16 "ab" with its
            // terminator become 12 with a four-byte WCHAR.
            return inner_->SetValueKey(valueName != nullptr ? &name.string : nullptr, type,
                                       wide.data(), ULONG(wide.size()));
        }
        return inner_->SetValueKey(valueName != nullptr ? &name.string : nullptr, type, data, size);
    }
    STDMETHODIMP_(NTSTATUS) QueryRegistryValues(PRTL_QUERY_REGISTRY_TABLE, PVOID) override {
        SetLoaderNote("IRegistryKey::QueryRegistryValues is not modelled for images");
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(NTSTATUS)
    NewSubKey(IRegistryKey** subKey, PUNKNOWN outer, ACCESS_MASK access, PUNICODE_STRING subKeyName,
              ULONG createOptions, PULONG disposition) override {
        // With nowhere to put a key there is nothing to wrap, so the call is passed on for the
        // model to give the status.
        if (subKey == nullptr)
            return inner_->NewSubKey(nullptr, outer, access, nullptr, createOptions, disposition);
        WideString name(subKeyName);
        PREGISTRYKEY inner = nullptr;
        NTSTATUS status =
            inner_->NewSubKey(&inner, outer, access, subKeyName != nullptr ? &name.string : nullptr,
                              createOptions, disposition);
        // On failure *subKey is left as the caller had it and no wrapper is made.
        if (!NT_SUCCESS(status))
            return status;
        *subKey = Wrap(inner);
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) DeleteKey() override { return inner_->DeleteKey(); }

    // Hands the reference in inner to a new wrapper, whose own first reference goes to the caller.
    // Running out of memory ends the process, so the result is not null.
    static PREGISTRYKEY Wrap(PREGISTRYKEY inner) {
        auto* key = new (std::nothrow) ImageRegistryKey(inner);
        if (key == nullptr)
            std::abort();
        return key;
    }

private:
    // Private, so a key cannot live on the stack or be deleted from outside; it goes when Release
    // brings the count to 0.
    ~ImageRegistryKey() { inner_->Release(); }

    PREGISTRYKEY inner_;
    // Starts at 1 for whoever receives the new key, who therefore calls Release without an AddRef
    // first.
    long references_ = 1;
};

// One conversion of a format: flags, width, precision and length as given.
struct Conversion {
    std::string text; // "%-08lx" without the length prefix the host would misread
    char conversion = 0;
    bool wide = false;     // w, l or the upper-case forms: the image's UTF-16
    bool longLong = false; // ll, I64
};

// Encodes as UTF-8, with one to four bytes by the size of the code: 0x20AC takes three, E2 82 AC.
std::string Narrow(const std::wstring& wide) {
    std::string out;
    for (wchar_t c : wide) {
        uint32_t code = uint32_t(c);
        if (code < 0x80) {
            out += char(code);
        } else if (code < 0x800) {
            out += char(0xC0 | (code >> 6));
            out += char(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += char(0xE0 | (code >> 12));
            out += char(0x80 | ((code >> 6) & 0x3F));
            out += char(0x80 | (code & 0x3F));
        } else {
            out += char(0xF0 | (code >> 18));
            out += char(0x80 | ((code >> 12) & 0x3F));
            out += char(0x80 | ((code >> 6) & 0x3F));
            out += char(0x80 | (code & 0x3F));
        }
    }
    return out;
}

// Formats one conversion, cut at 511 characters by the buffer. The pattern must agree with the
// arguments passed, as the compiler cannot check one built at run time.
std::string Printf(const char* pattern, ...) {
    va_list arguments;
    va_start(arguments, pattern);
    char text[512];
    std::vsnprintf(text, sizeof text, pattern, arguments);
    va_end(arguments);
    return text;
}

// A static inside the function is built on first use, so a note can be set even while other
// globals are still being constructed.
std::mutex& NoteLock() {
    static std::mutex lock;
    return lock;
}
// Gives out the shared string itself, so the caller must hold NoteLock for as long as it uses the
// reference.
std::string& Note() {
    static std::string note;
    return note;
}

} // namespace

void SetLoaderNote(const std::string& text) {
    std::lock_guard<std::mutex> hold(NoteLock());
    Note() = text;
}

// Returns a copy made under the lock, so a later SetLoaderNote cannot change it in the caller's
// hands. Reading does not clear the note.
std::string LoaderNote() {
    std::lock_guard<std::mutex> hold(NoteLock());
    return Note();
}

namespace {

// The formatter, for the host's argument list and (x64) the platform's.
// The arguments of a format, as the host's list holds them and (x64) as the
// platform's does: each declared with its own list type, which va_arg needs.
struct HostArguments {
    // Each read moves the list on by one argument, so reads must follow the order and the types of
    // the format.
    va_list list;
    int Int() { return va_arg(list, int); }
    long long LongLong() { return va_arg(list, long long); }
    const void* Pointer() { return va_arg(list, const void*); }
};
#if defined(__x86_64__)
// GCC reads a list by the convention of the function that reads it, so each
// reader is of the platform's convention and kept out of line.
#define SCO_PLATFORM_READER __attribute__((__ms_abi__, __noinline__))
struct PlatformArguments {
    __builtin_ms_va_list list;
    SCO_PLATFORM_READER int Int() { return __builtin_va_arg(list, int); }
    SCO_PLATFORM_READER long long LongLong() { return __builtin_va_arg(list, long long); }
    SCO_PLATFORM_READER const void* Pointer() { return __builtin_va_arg(list, const void*); }
};
#endif

// Copies plain text and rebuilds each conversion as a pattern the host's printf understands:
// "%-8I64x" becomes "%-8llx" and "%ws" becomes "%s". Arguments are taken from left to right: a
// star width, a star precision, then the value.
template <class Arguments>
std::string FormatWith(const char* format, Arguments& arguments) {
    std::string out;
    for (const char* p = format; *p != 0; p++) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        if (p[1] == '%') {
            out += '%';
            p++;
            continue;
        }
        Conversion conv;
        conv.text = "%";
        const char* q = p + 1;
        // strchr also finds the terminating 0, so without the first test the loop would run past
        // the end of the format.
        while (*q != 0 && std::strchr("-+ #0", *q) != nullptr)
            conv.text += *q++;
        if (*q == '*') {
            // The star is replaced by its number, so Printf needs no extra argument: 5 gives
            // "%5d". A negative width gives "%-5d", which aligns left just as C has it.
            conv.text += std::to_string(arguments.Int());
            q++;
        } else {
            while (*q >= '0' && *q <= '9')
                conv.text += *q++;
        }
        if (*q == '.') {
            conv.text += *q++;
            if (*q == '*') {
                conv.text += std::to_string(arguments.Int());
                q++;
            } else {
                while (*q >= '0' && *q <= '9')
                    conv.text += *q++;
            }
        }
        // Length: the platform's own (w, I64, I32, I) and C's.
        for (;;) {
            if (*q == 'w') {
                conv.wide = true;
                q++;
            } else if (q[0] == 'I' && q[1] == '6' && q[2] == '4') {
                conv.longLong = true;
                q += 3;
            } else if (q[0] == 'I' && q[1] == '3' && q[2] == '2') {
                q += 3;
            } else if (*q == 'I' || *q == 'z' || *q == 't' || *q == 'j' || *q == 'h') {
                q++;
            } else if (q[0] == 'l' && q[1] == 'l') {
                // Must be tried before the single l, or "%llx" would count as two of those and be
                // read as an int.
                conv.longLong = true;
                q += 2;
            } else if (*q == 'l') {
                conv.wide = true; // %ls, %lc: wide; %ld: a ULONG, the same size
                q++;
            } else {
                break;
            }
        }
        conv.conversion = *q;
        // The format ended inside a conversion; this leaves the outer loop, dropping the
        // unfinished piece and reading no value for it.
        if (*q == 0)
            break;
        // Moves to the conversion letter; the outer loop's p++ then steps past it.
        p = q;
        switch (conv.conversion) {
            case 'd':
            case 'i':
            case 'u':
            case 'x':
            case 'X':
            case 'o':
                // The ll is put back here because the prefixes read above were kept out of
                // conv.text.
                if (conv.longLong) {
                    out +=
                        Printf((conv.text + "ll" + conv.conversion).c_str(), arguments.LongLong());
                } else {
                    out += Printf((conv.text + conv.conversion).c_str(), arguments.Int());
                }
                break;
            case 'p': out += Printf((conv.text + "p").c_str(), arguments.Pointer()); break;
            case 'c':
            case 'C': {
                const int c = arguments.Int();
                // Printed as a string, since one UTF-16 unit can need up to three bytes of UTF-8,
                // too many for the host's %c.
                if (conv.wide || conv.conversion == 'C') {
                    const uint16_t unit = uint16_t(c);
                    out += Printf((conv.text + "s").c_str(), Narrow(FromUtf16(&unit, 1)).c_str());
                } else {
                    out += Printf((conv.text + "c").c_str(), c);
                }
                break;
            }
            case 's':
            case 'S': {
                const void* s = arguments.Pointer();
                // Tested here because the wide branch would read through a null pointer before the
                // host's printf saw it.
                if (s == nullptr) {
                    out += Printf((conv.text + "s").c_str(), "(null)");
                } else if (conv.wide || conv.conversion == 'S') {
                    out += Printf((conv.text + "s").c_str(),
                                  Narrow(FromUtf16(static_cast<const uint16_t*>(s))).c_str());
                } else {
                    out += Printf((conv.text + "s").c_str(), static_cast<const char*>(s));
                }
                break;
            }
            case 'Z': {
                const void* s = arguments.Pointer();
                if (s == nullptr) {
                    out += "(null)";
                } else if (conv.wide) {
                    // A counted string need not end in 0, so Length sets how many units are read;
                    // a null buffer prints as empty.
                    const auto* u = static_cast<const UNICODE_STRING*>(s);
                    std::wstring text;
                    if (u->Buffer != nullptr)
                        text =
                            FromUtf16(reinterpret_cast<const uint16_t*>(u->Buffer), u->Length / 2);
                    out += Printf((conv.text + "s").c_str(), Narrow(text).c_str());
                } else {
                    // An ANSI_STRING: Length, MaximumLength, then the buffer.
                    const auto* a = static_cast<const USHORT*>(s);
                    const char* buffer = *reinterpret_cast<const char* const*>(a + 2);
                    out += buffer != nullptr ? std::string(buffer, a[0]) : std::string("(null)");
                }
                break;
            }
            default:
                // Kernel code formats no floating point; say what was not formatted.
                out += "<%" + std::string(1, conv.conversion) + " not formatted>";
                break;
        }
    }
    return out;
}

} // namespace

std::string FormatImageDebugText(const char* format, va_list arguments) {
    HostArguments host;
    // Works on a copy, so the caller's list is not used up here and the caller still ends it with
    // its own va_end.
    va_copy(host.list, arguments);
    std::string text = FormatWith(format, host);
    va_end(host.list);
    return text;
}

extern "C" {

// Nothing is converted: the structure belongs to the image and stays in UTF-16. Buffer points at
// source itself, which must outlive destination.
VOID NTAPI ImageRtlInitUnicodeString(PUNICODE_STRING destination, const uint16_t* source) {
    if (source == nullptr) {
        destination->Length = destination->MaximumLength = 0;
        destination->Buffer = nullptr;
        return;
    }
    size_t count = 0;
    while (source[count] != 0)
        count++;
    size_t length = count * 2;
    // Keeps both lengths within a USHORT: 40000 units would be 80000 bytes and wrap, so Length
    // stops at 65530 and MaximumLength at 65532.
    if (length > 0xFFFC - 2)
        length = 0xFFFC - 2;
    destination->Length = USHORT(length);
    destination->MaximumLength = USHORT(length + 2);
    destination->Buffer = reinterpret_cast<PWSTR>(const_cast<uint16_t*>(source));
}

NTSTATUS NTAPI ImagePcInitializeAdapterDriver(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath,
                                              PDRIVER_ADD_DEVICE addDevice) {
    // The converted path exists only until this routine returns. A missing path is passed as null,
    // not as an empty string.
    WideString path(registryPath);
    return PcInitializeAdapterDriver(driver, registryPath != nullptr ? &path.string : nullptr,
                                     addDevice);
}

NTSTATUS NTAPI ImagePcRegisterSubdevice(PDEVICE_OBJECT device, const uint16_t* name,
                                        PUNKNOWN unknown) {
    // FromUtf16 reads its argument at once, so a null name has to go on separately.
    if (name == nullptr)
        return PcRegisterSubdevice(device, nullptr, unknown);
    std::wstring wide = FromUtf16(name);
    return PcRegisterSubdevice(device, wide.data(), unknown);
}

NTSTATUS NTAPI ImagePcNewRegistryKey(PREGISTRYKEY* key, PUNKNOWN outer, ULONG type,
                                     ACCESS_MASK access, PVOID deviceObject, PVOID subdevice,
                                     POBJECT_ATTRIBUTES attributes, ULONG createOptions,
                                     PULONG disposition) {
    OBJECT_ATTRIBUTES converted;
    // Declared beside converted because converted.ObjectName will point into it, and both must
    // last through the call.
    WideString name(attributes != nullptr ? attributes->ObjectName : nullptr);
    if (attributes != nullptr) {
        // A copy is changed so that the image's own structure keeps its UTF-16 name; the other
        // fields go across as they are.
        converted = *attributes;
        if (attributes->ObjectName != nullptr)
            converted.ObjectName = &name.string;
    }
    PREGISTRYKEY inner = nullptr;
    NTSTATUS status = PcNewRegistryKey(
        key != nullptr ? &inner : nullptr, outer, type, access, deviceObject, subdevice,
        attributes != nullptr ? &converted : nullptr, createOptions, disposition);
    // Wrapped only on success; after a failure inner holds no key to own and *key is not written.
    if (NT_SUCCESS(status) && key != nullptr)
        *key = ImageRegistryKey::Wrap(inner);
    return status;
}

#if defined(__x86_64__)
ULONG SCO_IMAGE_CDECL ImageDbgPrint(PCSTR format, ...) {
    km::CheckDebugPrintFormat("DbgPrint", format);
    PlatformArguments arguments;
    // This function takes its variable arguments by the platform's convention, so the list must be
    // started, read and ended with the ms forms; the host's va_list lays them out differently.
    __builtin_ms_va_start(arguments.list, format);
    std::string text = format != nullptr ? FormatWith(format, arguments) : std::string();
    __builtin_ms_va_end(arguments.list);
    // The finished text goes in as an argument: used as the format, a percent sign in it would be
    // read as a new conversion.
    return DbgPrint("%s", text.c_str());
}
#else
ULONG SCO_IMAGE_CDECL ImageDbgPrint(PCSTR format, ...) {
    km::CheckDebugPrintFormat("DbgPrint", format);
    va_list arguments;
    va_start(arguments, format);
    // A null format gives an empty text, as the formatter would read through it.
    std::string text = format != nullptr ? FormatImageDebugText(format, arguments) : std::string();
    va_end(arguments);
    return DbgPrint("%s", text.c_str());
}
#endif

} // extern "C"

} // namespace loader::detail
