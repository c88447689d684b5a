/*
 * Turns registry export text into a RegDocument and back, and does the file reading and writing
 * around that. Loading reads the bytes, brings them to UTF-8, splits them into checked lines and
 * hands these to a Parser, whose single pass fills the document or throws at the first bad line.
 * Saving formats each value in the shortest form that parses back to the same type and bytes, then
 * writes the text through an OutputFile that is committed last. Strings are UTF-8 in the text and
 * in names, but UTF-16LE in value data, so the two converters sit on both paths.
 */
#include "reg_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "cli.h"
#include "output_file.h"

namespace scoaudio {

namespace {

// Run demands this line and FormatRegText writes it, so a saved file passes the check on the next
// load.
constexpr const char* kHeader = "Windows Registry Editor Version 5.00";

// Appends one code point in its shortest UTF-8 form; the caller keeps it at or below 0x10FFFF. For
// example 0xE9 is below 0x800 and becomes C3 A9: 0xE9 >> 6 is 3, and its low six bits are 0x29.
void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Decodes UTF-8; nullopt on a malformed sequence.
std::optional<std::vector<uint32_t>> DecodeUtf8(const std::string& s) {
    std::vector<uint32_t> cps;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte's top bits tell how many bytes follow: 110 (6) one, 1110 (14) two, 11110
        // (30) three. A continuation byte standing first matches none of them and gives -1.
        int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        if (extra < 0)
            return std::nullopt;
        // Shifting the mask leaves just the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for
        // one, two or three bytes to follow.
        uint32_t cp = extra == 0 ? c : c & (0x3F >> extra);
        for (int k = 1; k <= extra; ++k) {
            if (i + k >= s.size())
                return std::nullopt;
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80)
                return std::nullopt;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // The shortest form only: an overlong one (C0 80 for a NUL) would
        // smuggle in what the plain byte may not be.
        static const uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kLeast[extra])
            return std::nullopt;
        // Surrogates are not characters of their own. Let through, one would go into the UTF-16
        // data as an unpaired half, which Utf16leToUtf8 refuses.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000))
            return std::nullopt;
        cps.push_back(cp);
        i += extra + 1;
    }
    return cps;
}

// The file as UTF-8 text, whatever of the registry editor's encodings it has.
std::string ToUtf8Text(const std::string& bytes) {
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        auto text =
            Utf16leToUtf8(reinterpret_cast<const uint8_t*>(bytes.data()) + 2, bytes.size() - 2);
        if (!text)
            throw RegParseError(1, "the file is not valid UTF-16 text");
        return *text;
    }
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0)
        return bytes.substr(3);
    return bytes;
}

// State of one pass over the lines. Line numbers here are indexes from 0, and Fail turns them into
// the numbers a reader sees. The lines must be filled in before Run.
struct Parser {
    std::vector<std::string> lines;
    size_t at = 0; // index of the next line
    RegDocument doc;
    std::unordered_set<std::string> keyPaths;
    std::unordered_set<std::string> valueNames; // of the current key
    // The keys the model will hold, the parents each path implies included:
    // (parent, lower-case name) -> key.
    std::unordered_map<std::string, size_t> tree;
    // Counted over the whole file, not per key, for the kRegMaxValues limit.
    size_t values = 0;

    // Walks PATH's components into the tree: linear in its length.
    void CountKeys(size_t line, const std::string& path) {
        // Parent 0 stands above the first component, and real keys are numbered from 1. With A\B
        // and then A\C, A gets 1 and B gets 2; the second path finds A as 1 again and adds C as 3,
        // so the tree holds three keys.
        size_t parent = 0, depth = 0;
        for (size_t start = 0; start <= path.size();) {
            size_t end = path.find('\\', start);
            if (end == std::string::npos)
                end = path.size();
            if (end - start > kRegMaxKeyNameChars)
                Fail(line, "a key name in [" + path.substr(0, 60) + "...] is longer than " +
                               std::to_string(kRegMaxKeyNameChars) + " characters");
            if (++depth > kRegMaxKeyDepth)
                Fail(line, "key [" + path.substr(0, 60) + "...] is more than " +
                               std::to_string(kRegMaxKeyDepth) + " levels deep");
            // The number ends at the first backslash and a component holds none, so two different
            // pairs cannot give the same id. Using the parent's number instead of its full path
            // keeps the ids short for deep keys.
            std::string id = std::to_string(parent) + "\\";
            for (size_t i = start; i < end; ++i)
                id += static_cast<char>(std::tolower(static_cast<unsigned char>(path[i])));
            auto [it, added] = tree.emplace(std::move(id), tree.size() + 1);
            // Only a new key can pass the limit; a path whose parents are already known adds just
            // its own last levels.
            if (added && tree.size() > kRegMaxKeys)
                Fail(line, "the file holds more than " + std::to_string(kRegMaxKeys) +
                               " keys (counting the parents of each)");
            parent = it->second;
            start = end + 1;
        }
    }

    // Throws in every case, which is why Quoted and Value can end in a call to it without
    // returning anything.
    [[noreturn]] void Fail(size_t lineIndex, const std::string& what) {
        throw RegParseError(static_cast<int>(lineIndex + 1), what);
    }

    // Strips spaces and tabs only; a carriage return at the line's end is already gone when the
    // lines are made.
    static std::string Trimmed(const std::string& s) {
        size_t b = s.find_first_not_of(" \t");
        if (b == std::string::npos)
            return "";
        size_t e = s.find_last_not_of(" \t");
        return s.substr(b, e - b + 1);
    }

    // A quoted string starting at text[pos] == '"'; pos ends after the
    // closing quote. Inside, \\ is a backslash and \" a quote.
    std::string Quoted(size_t line, const std::string& text, size_t& pos) {
        std::string out;
        // The first step moves past the opening quote, which the caller has already seen.
        for (++pos; pos < text.size(); ++pos) {
            char c = text[pos];
            if (c == '"') {
                ++pos;
                return out;
            }
            if (c == '\\') {
                // A backslash as the last character escapes nothing, so it is reported as a
                // missing closing quote.
                if (pos + 1 >= text.size())
                    break;
                char n = text[++pos];
                if (n != '\\' && n != '"')
                    Fail(line,
                         std::string("unknown escape '\\") + n + "' in a quoted name or string");
                out += n;
            } else {
                out += c;
            }
        }
        Fail(line, "a quoted name or string has no closing quote");
    }

    static int HexDigit(char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    // hex:aa,bb,... possibly continued over lines that end in a backslash.
    std::vector<uint8_t> HexBytes(size_t line, std::string text) {
        // Takes its continuation lines from the parser's own position, so Run goes on after the
        // last line used here. Empty data, as in a bare hex:, is accepted and gives no bytes.
        std::vector<uint8_t> out;
        for (;;) {
            text = Trimmed(text);
            bool more = !text.empty() && text.back() == '\\';
            // The second trim drops blanks between the last comma and the backslash, so that the
            // comma check below sees the comma.
            if (more)
                text = Trimmed(text.substr(0, text.size() - 1));
            size_t pos = 0;
            while (pos < text.size()) {
                if (pos + 2 > text.size() || HexDigit(text[pos]) < 0 || HexDigit(text[pos + 1]) < 0)
                    Fail(line, "hex data must be two-digit bytes separated by commas, found '" +
                                   text.substr(pos) + "'");
                out.push_back(
                    static_cast<uint8_t>(HexDigit(text[pos]) * 16 + HexDigit(text[pos + 1])));
                // Checked at each byte, so that a long run of continued lines stops at the limit
                // instead of being gathered whole first.
                if (out.size() > kRegMaxValueBytes)
                    Fail(line,
                         "hex data longer than " + std::to_string(kRegMaxValueBytes) + " bytes");
                pos += 2;
                if (pos == text.size())
                    break;
                if (text[pos] != ',')
                    Fail(line, "hex bytes must be separated by commas");
                ++pos;
                // A comma promises another byte, so it may end a line only when the data is
                // continued.
                if (pos == text.size() && !more)
                    Fail(line, "hex data ends with a comma");
            }
            if (!more)
                return out;
            // A line holding nothing but the backslash passes, so the data may start on the line
            // after hex:.
            if (!text.empty() && text.back() != ',')
                Fail(line, "a continued hex line must end with a comma before the backslash");
            if (at >= lines.size())
                Fail(line, "hex data continues past the end of the file");
            // From here errors name the continued line itself. This is a copy, so Run's errors for
            // the value still name the line it began on.
            line = at;
            text = lines[at++];
        }
    }

    // TEXT must be trimmed and begin with a quote or @, which Run has checked; the first character
    // is read without a length test.
    RegValue Value(size_t line, const std::string& text) {
        RegValue v;
        size_t pos = 0;
        if (text[0] == '@') {
            pos = 1;
        } else {
            v.name = Quoted(line, text, pos);
            // An empty name is how RegValue marks the default value, so a quoted empty name could
            // not be told from @.
            if (v.name.empty())
                Fail(line, "an empty value name; the default value is written @");
        }
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t'))
            ++pos;
        if (pos >= text.size() || text[pos] != '=')
            Fail(line, "expected '=' after the value name");
        std::string data = Trimmed(text.substr(pos + 1));
        if (data == "-")
            Fail(line, "value deletions (\"Name\"=-) are not supported in this file");
        if (!data.empty() && data[0] == '"') {
            size_t p = 0;
            std::string s = Quoted(line, data, p);
            // Nothing may follow the string, not even a ; comment.
            if (!Trimmed(data.substr(p)).empty())
                Fail(line, "unexpected text after the closing quote");
            v.type = kRegSz;
            v.data = Utf8ToUtf16le(s);
            // The registry's string data includes its terminator, one UTF-16 zero. The text A is
            // therefore held as 41 00 00 00.
            v.data.push_back(0);
            v.data.push_back(0);
            return v;
        }
        if (data.rfind("dword:", 0) == 0) {
            std::string hex = data.substr(6);
            // Eight digits fill exactly 32 bits, so the sum below cannot overflow. Fewer are taken
            // as a number with leading zeros dropped: dword:1f is 31.
            if (hex.empty() || hex.size() > 8)
                Fail(line, "a dword needs 1 to 8 hex digits, found '" + hex + "'");
            uint32_t x = 0;
            for (char c : hex) {
                int d = HexDigit(c);
                if (d < 0)
                    Fail(line, "a dword needs hex digits, found '" + hex + "'");
                x = x * 16 + static_cast<uint32_t>(d);
            }
            v.type = kRegDword;
            // Lowest byte first, as the registry holds it: dword:ffe20000 becomes 00 00 e2 ff.
            for (int i = 0; i < 4; ++i)
                v.data.push_back(static_cast<uint8_t>(x >> (8 * i)));
            return v;
        }
        if (data.rfind("hex:", 0) == 0) {
            v.type = kRegBinary;
            v.data = HexBytes(line, data.substr(4));
            return v;
        }
        if (data.rfind("hex(", 0) == 0) {
            size_t close = data.find("):");
            // The digits start at index 4, so a close of 5 to 12 means one to eight of them, which
            // fit in 32 bits. The type itself may be any number, also one without a name in the
            // enum.
            if (close == std::string::npos || close == 4 || close > 12)
                Fail(line, "expected hex(TYPE): with the type in hex");
            uint32_t type = 0;
            for (size_t i = 4; i < close; ++i) {
                int d = HexDigit(data[i]);
                if (d < 0)
                    Fail(line, "the type in hex(TYPE): must be hex digits");
                type = type * 16 + static_cast<uint32_t>(d);
            }
            v.type = type;
            v.data = HexBytes(line, data.substr(close + 2));
            return v;
        }
        Fail(line,
             "unknown value data '" + data + "' (expected \"text\", dword:, hex: or hex(TYPE):)");
    }

    // The header must be the first line that is not blank; even a comment before it is refused.
    // After it, each line is a key, a value of the latest key, a comment or blank.
    void Run() {
        size_t headerLine = 0;
        while (at < lines.size() && Trimmed(lines[at]).empty())
            ++at;
        if (at >= lines.size())
            Fail(lines.empty() ? 0 : at - 1,
                 std::string("the file is empty; it must begin with \"") + kHeader + "\"");
        headerLine = at;
        if (Trimmed(lines[at]) != kHeader)
            Fail(headerLine, std::string("the file must begin with \"") + kHeader + "\"");
        ++at;
        RegKey* key = nullptr;
        while (at < lines.size()) {
            size_t line = at;
            // Moves on before the line is parsed, because HexBytes takes the lines that follow
            // from this same position.
            std::string text = Trimmed(lines[at++]);
            // Comments are not kept in the document, so a file that is loaded and saved loses
            // them.
            if (text.empty() || text[0] == ';')
                continue;
            if (text[0] == '[') {
                if (text.back() != ']')
                    Fail(line, "a key line must end with ']'");
                std::string path = text.substr(1, text.size() - 2);
                if (!path.empty() && path[0] == '-')
                    Fail(line, "key deletions ([-...]) are not supported in this file");
                // Leaves no empty component, so CountKeys sees a real name at each level and its
                // loop ends after the last one.
                if (path.empty() || path.front() == '\\' || path.back() == '\\' ||
                    path.find("\\\\") != std::string::npos)
                    Fail(line, "'" + path.substr(0, 200) + "' is not a key path");
                if (path.size() > kRegMaxKeyPathChars)
                    Fail(line, "key [" + path.substr(0, 60) + "...] has a path longer than " +
                                   std::to_string(kRegMaxKeyPathChars) + " characters");
                CountKeys(line, path);
                if (!keyPaths.insert(path).second)
                    Fail(line, "key [" + path + "] appears twice");
                doc.keys.push_back({path, {}, static_cast<int>(line + 1)});
                // Adding a key may move the whole vector, so the pointer is taken anew after each
                // addition. Nothing else adds keys while it is in use.
                key = &doc.keys.back();
                // Names need to differ only within one key's section.
                valueNames.clear();
                continue;
            }
            if (text[0] != '"' && text[0] != '@')
                Fail(line, "expected a [key], a \"Name\"=value line or a ; comment");
            if (!key)
                Fail(line, "a value before the first [key]");
            if (++values > kRegMaxValues)
                Fail(line, "the file holds more than " + std::to_string(kRegMaxValues) + " values");
            RegValue v = Value(line, text);
            // Hex data was held to this limit while it was read; this catches strings, whose size
            // is known only after conversion to UTF-16.
            if (v.data.size() > kRegMaxValueBytes)
                Fail(line, "value \"" + v.name.substr(0, 60) + "\" holds " +
                               std::to_string(v.data.size()) + " bytes, more than " +
                               std::to_string(kRegMaxValueBytes));
            // The default value goes in under the empty name, so a second @ line in a section is
            // refused too.
            if (!valueNames.insert(v.name).second)
                Fail(line, "value \"" + v.name + "\" appears twice in [" + key->path + "]");
            key->values.push_back(std::move(v));
        }
    }
};

// The reverse of what Quoted undoes: a backslash goes before each backslash and quote, so C:\a is
// written C:\\a.
std::string Escaped(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out;
}

// The registry editor's layout of hex data: bytes separated by commas, lines
// continued with a backslash before 80 columns, continuation indented by two.
std::string HexData(const std::string& prefix, const std::vector<uint8_t>& data) {
    std::string out = prefix;
    // The prefix, name included, counts towards the first line's width.
    size_t column = prefix.size();
    char buf[4];
    for (size_t i = 0; i < data.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%02x", data[i]);
        out += buf;
        column += 2;
        if (i + 1 < data.size()) {
            out += ',';
            ++column;
            // A byte and its comma take three columns, so a line at 75 can still grow to 78 and
            // end with the backslash at 79. Continuation lines start at 2 and break at 77, after
            // 25 bytes.
            if (column > 75) {
                out += "\\\n  ";
                column = 2;
            }
        }
    }
    return out;
}

// The dword and quoted forms are used only where Value would rebuild the same bytes from them;
// data that does not fit its type's usual shape is written as hex with the type, so nothing is
// lost.
std::string FormatValue(const RegValue& v) {
    std::string line = v.name.empty() ? "@=" : "\"" + Escaped(v.name) + "\"=";
    char buf[32];
    if (v.type == kRegDword && v.data.size() == 4) {
        // The top byte is widened to unsigned before the shift, since as a plain int a value of
        // 0x80 or more would run into the sign bit.
        uint32_t x =
            v.data[0] | v.data[1] << 8 | v.data[2] << 16 | static_cast<uint32_t>(v.data[3]) << 24;
        std::snprintf(buf, sizeof buf, "dword:%08x", x);
        return line + buf;
    }
    // Value adds a terminator to every quoted string, so only data that ends in one may take that
    // form. A string of odd length or without the zero goes out as hex(1):.
    if (v.type == kRegSz && v.data.size() >= 2 && v.data.size() % 2 == 0 &&
        v.data[v.data.size() - 1] == 0 && v.data[v.data.size() - 2] == 0) {
        auto s = Utf16leToUtf8(v.data.data(), v.data.size() - 2);
        // A line break would split the value over two lines and a NUL is refused on loading, so
        // strings holding these are written as hex too, as is text with unpaired surrogates.
        bool plain = s && s->find('\0') == std::string::npos &&
                     s->find('\n') == std::string::npos && s->find('\r') == std::string::npos;
        if (plain)
            return line + "\"" + Escaped(*s) + "\"";
    }
    if (v.type == kRegBinary)
        return HexData(line + "hex:", v.data);
    std::snprintf(buf, sizeof buf, "hex(%x):", v.type);
    return HexData(line + buf, v.data);
}

// Reads errno at the moment of the call, so it has to come before any other system call can change
// it.
std::string ErrnoText() {
    return std::strerror(errno);
}

} // namespace

// Adds no terminator; a caller that stores a string value appends it.
std::vector<uint8_t> Utf8ToUtf16le(const std::string& s) {
    std::vector<uint8_t> out;
    auto cps = DecodeUtf8(s);
    if (!cps) {
        // Not UTF-8: keep the bytes as Latin-1 rather than lose them.
        cps.emplace();
        for (char c : s)
            cps->push_back(static_cast<unsigned char>(c));
    }
    auto unit = [&](uint32_t u) {
        // Low byte first, whatever the byte order of the machine.
        out.push_back(static_cast<uint8_t>(u));
        out.push_back(static_cast<uint8_t>(u >> 8));
    };
    for (uint32_t cp : *cps) {
        // Past 0xFFFF a code point takes two units of ten bits each. For 0x1F600 the rest is
        // 0xF600, which gives D83D and DE00, written as 3D D8 00 DE.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            unit(0xD800 | (cp >> 10));
            unit(0xDC00 | (cp & 0x3FF));
        } else {
            unit(cp);
        }
    }
    return out;
}

// Gives nullopt for an odd byte count or a surrogate without its partner. Zero bytes give an empty
// string, and DATA is then not read.
std::optional<std::string> Utf16leToUtf8(const uint8_t* data, size_t bytes) {
    if (bytes % 2)
        return std::nullopt;
    std::string out;
    for (size_t i = 0; i < bytes; i += 2) {
        uint32_t u = data[i] | data[i + 1] << 8;
        if (u >= 0xD800 && u < 0xDC00) {
            // All four bytes of a pair must be there before the second unit is read.
            if (i + 3 >= bytes)
                return std::nullopt;
            uint32_t lo = data[i + 2] | data[i + 3] << 8;
            if (lo < 0xDC00 || lo >= 0xE000)
                return std::nullopt;
            u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
            // Steps over the low half; the loop's own step covers the high one.
            i += 2;
        } else if (u >= 0xDC00 && u < 0xE000) {
            return std::nullopt;
        }
        AppendUtf8(out, u);
    }
    return out;
}

// All lines are checked as text before any is parsed, so a bad byte near the end is reported ahead
// of a syntax error near the start.
RegDocument ParseRegText(const std::string& bytes) {
    std::string text = ToUtf8Text(bytes);
    Parser p;
    std::string line;
    int number = 0;
    // Runs one step past the last character, so that a final line without a line break is taken as
    // well.
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '\n') {
            ++number;
            // Lines may end in CRLF or in a bare LF.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.find('\0') != std::string::npos)
                throw RegParseError(number, "the file is not text (it holds NUL bytes)");
            // Because of this check, the names and strings that reach Utf8ToUtf16le are valid and
            // do not fall back to Latin-1.
            if (!DecodeUtf8(line))
                throw RegParseError(number, "the line is not valid UTF-8 text");
            p.lines.push_back(line);
            line.clear();
        } else {
            line += text[i];
        }
    }
    // Text ending in a line break leaves one empty line behind it; without this, an error at the
    // end of the file would name a line that an editor does not show.
    if (!p.lines.empty() && p.lines.back().empty())
        p.lines.pop_back();
    p.Run();
    return std::move(p.doc);
}

// Writes UTF-8 without a byte-order mark, with keys and values in the document's order. Equal
// documents give equal text, which lets SaveRegistry compare files by it.
std::string FormatRegText(const RegDocument& doc) {
    std::ostringstream s;
    s << kHeader << "\r\n";
    for (const auto& key : doc.keys) {
        s << "\r\n[" << key.path << "]\r\n";
        for (const auto& v : key.values) {
            // Continuation lines carry the same CRLF endings as every other.
            for (char c : FormatValue(v)) {
                if (c == '\n')
                    s << '\r';
                s << c;
            }
            s << "\r\n";
        }
    }
    return s.str();
}

std::optional<RegDocument> LoadRegFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        // Missing, or under a name that is no directory: no file yet (the
        // save says what stands in the way).
        if (errno == ENOENT || errno == ENOTDIR)
            return std::nullopt;
        throw ToolError("cannot read the registry file " + path + ": " + ErrnoText());
    }
    std::string bytes;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal that interrupts the read is no failure, so the read is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Closing the file may change errno, and the message needs the read's error.
            int saved = errno;
            ::close(fd);
            errno = saved;
            throw ToolError("cannot read the registry file " + path + ": " + ErrnoText());
        }
        if (n == 0)
            break;
        bytes.append(buf, static_cast<size_t>(n));
        // Checked as the data comes in, so that a path naming an endless device stops just past
        // the limit instead of filling memory.
        if (bytes.size() > kRegMaxFileBytes) {
            ::close(fd);
            throw RegParseError(1, "the file is larger than 16 MB; it is not a driver key export");
        }
    }
    ::close(fd);
    // The file is closed by now, so a parse error thrown from here leaves no descriptor open.
    return ParseRegText(bytes);
}

void WriteFileAtomically(const std::string& path, const std::string& content, bool makeFolders) {
    // The followed name serves to find the folder and to refuse a directory; the output itself is
    // opened by the path as given.
    std::string target = FollowLinks(path);
    std::string dir = ".";
    if (size_t slash = target.rfind('/'); slash != std::string::npos)
        dir = slash == 0 ? "/" : target.substr(0, slash);
    if (target.empty() || target.back() == '/')
        throw ToolError("'" + path + "' names a directory, not a file");
    // Missing parent directories are made for a first run's state folder.
    for (size_t i = 1; makeFolders && i <= dir.size(); ++i) {
        // Makes each level in turn, parents first: for /a/b it is /a and then /a/b. Starting at
        // index 1 keeps the leading slash from giving an empty name, and a level that already
        // exists is passed over.
        if (i == dir.size() || dir[i] == '/') {
            std::string part = dir.substr(0, i);
            if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST)
                throw ToolError("cannot create the directory " + part + ": " + ErrnoText());
        }
    }
    // Opened after the folders are made, since the temporary file goes into the same directory as
    // the target.
    OutputFile out(path);
    out.Write(content.data(), content.size());
    // A test stops the program here, between the written temporary file and
    // its rename, to show that the previous file survives such a crash.
    if (const char* fp = std::getenv("SCOAUDIO_FAILPOINT");
        fp && std::strcmp(fp, "registry-before-rename") == 0)
        ::_exit(86);
    // Has to come after the whole content is written, because this is the step that puts the new
    // file in the old one's place.
    out.Commit();
}

} // namespace scoaudio
