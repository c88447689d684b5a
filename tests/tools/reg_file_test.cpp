// The registry file on its own: what it writes reads back the same, a
// damaged file names the line at fault, and a crash while writing keeps the
// previous file.
#include "reg_file.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace scoaudio {
namespace {

using namespace std::string_literals;

// The casts keep the low eight bits of each shift, so the bytes come out lowest first: 0xffe20000
// is stored as 00 00 e2 ff.
RegValue Dword(const std::string& name, uint32_t x) {
    return {name, kRegDword, {uint8_t(x), uint8_t(x >> 8), uint8_t(x >> 16), uint8_t(x >> 24)}};
}

// A string value carries its terminator in the data: two zero bytes follow the UTF-16LE text, so
// "default" takes 16 bytes. The round trip compares raw bytes, so a lost or doubled terminator
// would show.
RegValue Sz(const std::string& name, const std::string& s) {
    RegValue v{name, kRegSz, Utf8ToUtf16le(s)};
    v.data.push_back(0);
    v.data.push_back(0);
    return v;
}

// Binary mode keeps CRLF as written. A file that cannot be opened gives an empty string, the same
// as an empty file.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string FreshDir() {
    std::string dir = testing::TempDir() + "regfile-XXXXXX";
    // mkdtemp writes the unique name over the XXXXXX in place, so it needs the string's own
    // buffer. EXPECT is used because ASSERT cannot return from a function that has a result.
    EXPECT_NE(::mkdtemp(dir.data()), nullptr);
    return dir;
}

// Names come in readdir's order, which is not sorted, and a folder that cannot be opened gives an
// empty list.
std::vector<std::string> DirEntries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        ::closedir(d);
    }
    return names;
}

TEST(RegFile, WritesTheEditorsFormatAndReadsItBack) {
    RegDocument doc;
    // At three characters a byte ("xx,"), 70 bytes need about 210 columns, so this value has to be
    // split over several lines. The pattern wraps at 256 (index 7 gives 259, stored as 3) and
    // repeats no byte within the 70, so a lost or swapped one is noticed.
    std::vector<uint8_t> blob(70);
    for (size_t i = 0; i < blob.size(); ++i)
        blob[i] = uint8_t(i * 37);
    doc.keys.push_back({"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e96c-"
                        "e325-11ce-bfc1-08002be10318}\\0000\\Settings",
                        {Dword("MasterVol", 0xffe20000),
                         Dword("MicVol", 0x80000000),
                         Sz("", "default"),
                         Sz("Quote\"and\\slash", "C:\\Windows \"x\" \xC3\xA9"),
                         {"Blob", kRegBinary, blob},
                         {"Q", kRegQword, {1, 2, 3, 4, 5, 6, 7, 8}},
                         {"Short", kRegDword, {1, 2}}}});
    doc.keys.push_back({"HKEY_LOCAL_MACHINE\\Empty", {}});

    std::string text = FormatRegText(doc);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(text.rfind("Windows Registry Editor Version 5.00\r\n", 0), 0u);
    // The leading CRLF ties the match to the start of a line, and the trailing one shows that
    // nothing follows the eight digits.
    EXPECT_NE(text.find("\r\n\"MasterVol\"=dword:ffe20000\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\n@=\"default\"\r\n"), std::string::npos);
    EXPECT_NE(text.find("\"Quote\\\"and\\\\slash\"="), std::string::npos);
    EXPECT_NE(text.find("\"Q\"=hex(b):01,02,03,04,05,06,07,08\r\n"), std::string::npos);
    // A dword that is not 4 bytes cannot be written dword: and keeps its bytes.
    EXPECT_NE(text.find("\"Short\"=hex(4):01,02\r\n"), std::string::npos);
    // Long hex data continues with a backslash, short of 80 columns.
    EXPECT_NE(text.find(",\\\r\n  "), std::string::npos);
    // getline splits at the LF and leaves the CR on the line, so 81 allows 80 columns of text. Key
    // lines are exempt, as their length is that of the path.
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line[0] != '[')
            EXPECT_LE(line.size(), 81u) << line;

    RegDocument back = ParseRegText(text);
    // The sizes are asserted, not just expected, because the loops below index both documents with
    // the same positions.
    ASSERT_EQ(back.keys.size(), doc.keys.size());
    for (size_t k = 0; k < doc.keys.size(); ++k) {
        EXPECT_EQ(back.keys[k].path, doc.keys[k].path);
        ASSERT_EQ(back.keys[k].values.size(), doc.keys[k].values.size());
        for (size_t v = 0; v < doc.keys[k].values.size(); ++v) {
            EXPECT_EQ(back.keys[k].values[v].name, doc.keys[k].values[v].name);
            // The type matters most for "Short": its two bytes go out as hex(4) and must come back
            // as a dword, not as plain binary.
            EXPECT_EQ(back.keys[k].values[v].type, doc.keys[k].values[v].type);
            EXPECT_EQ(back.keys[k].values[v].data, doc.keys[k].values[v].data);
        }
    }
}

TEST(RegFile, ReadsWhatTheRegistryEditorWrites) {
    // UTF-16LE with its byte-order mark, CRLF, comments and blank lines.
    std::string utf8 = "Windows Registry Editor Version 5.00\r\n\r\n; exported\r\n"
                       "[HKEY_LOCAL_MACHINE\\A\\Settings]\r\n\"WaveVol\"=dword:1\r\n"
                       "\"Bin\"=hex:01,\\\r\n  02,03\r\n";
    std::string bytes = "\xFF\xFE";
    // A zero high byte after each character is correct UTF-16LE only while the text is pure ASCII.
    for (char c : utf8) {
        bytes += c;
        bytes += '\0';
    }
    RegDocument doc = ParseRegText(bytes);
    ASSERT_EQ(doc.keys.size(), 1u);
    ASSERT_EQ(doc.keys[0].values.size(), 2u);
    // Fewer than eight digits are allowed: dword:1 is the number 1, widened to four bytes with the
    // lowest first.
    EXPECT_EQ(doc.keys[0].values[0].data, (std::vector<uint8_t>{1, 0, 0, 0}));
    EXPECT_EQ(doc.keys[0].values[1].data, (std::vector<uint8_t>{1, 2, 3}));
}

// The text is a std::string so that a case can hold a NUL. Lines count from 1, and the last field
// is a fragment of the message, not the whole of it.
struct Damage {
    std::string text;
    int line;
    const char* says;
};

class DamagedRegFile : public testing::TestWithParam<Damage> {};

TEST_P(DamagedRegFile, NamesTheLineAtFault) {
    const Damage& d = GetParam();
    try {
        // FAIL returns from the test without throwing, so the handler below sees only what the
        // parser threw. An exception of another type fails the test too.
        ParseRegText(d.text);
        FAIL() << "parsed a damaged file";
    } catch (const RegParseError& e) {
        EXPECT_EQ(e.line, d.line) << e.what();
        EXPECT_NE(std::string(e.what()).find(d.says), std::string::npos) << e.what();
    }
}

#define HDR "Windows Registry Editor Version 5.00\n"
#define KEY "[HKEY_LOCAL_MACHINE\\A]\n"
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedRegFile,
    testing::Values(Damage{"", 1, "empty"}, Damage{"REGEDIT4\n" KEY, 1, "must begin with"},
                    Damage{HDR "\"MasterVol\"=dword:0\n", 2, "before the first [key]"},
                    Damage{HDR KEY "\"MasterVol\"=dword:fffffffff\n", 3, "1 to 8 hex digits"},
                    Damage{HDR KEY "\"MasterVol\"=dword:ffe2zz00\n", 3, "hex digits"},
                    Damage{HDR KEY "\"MasterVol=dword:0\n", 3, "no closing quote"},
                    Damage{HDR KEY "\"MasterVol\" dword:0\n", 3, "expected '='"},
                    Damage{HDR KEY "\"MasterVol\"=word:0\n", 3, "unknown value data"},
                    Damage{HDR KEY "\"A\"=dword:0\n\"A\"=dword:1\n", 4, "appears twice"},
                    Damage{HDR KEY "\n\"Bin\"=hex:01,02,\\\n  03,0g\n", 5, "two-digit bytes"},
                    Damage{HDR KEY "\"Bin\"=hex:01,\\\n", 3, "past the end"},
                    Damage{HDR KEY "\"Bin\"=hex:01,\n", 3, "ends with a comma"},
                    Damage{HDR KEY "MasterVol=dword:0\n", 3, "expected a [key]"},
                    Damage{HDR "[HKEY_LOCAL_MACHINE\\A\n", 2, "must end with ']'"},
                    Damage{HDR "[-HKEY_LOCAL_MACHINE\\A]\n", 2, "deletions"},
                    Damage{HDR KEY "\"A\"=-\n", 3, "deletions"},
                    Damage{HDR KEY KEY, 3, "appears twice"},
                    Damage{HDR KEY "\"A\"=\"x\\n\"\n", 3, "unknown escape"},
                    Damage{HDR KEY "\"A\"=dword:0\n\"B\"=dword:\0\n"s, 4, "NUL"},
                    Damage{HDR KEY "\"A\"=\"\xC3\"\n", 3, "UTF-8"},
                    // Overlong forms: a NUL, a '/', the euro sign.
                    Damage{HDR KEY "\"A\"=\"\xC0\x80\"\n", 3, "UTF-8"},
                    Damage{HDR KEY "\"A\"=\"\xE0\x80\xAF\"\n", 3, "UTF-8"},
                    Damage{HDR KEY "\"A\"=\"\xF0\x82\x82\xAC\"\n", 3, "UTF-8"}));

// Builds the oversized inputs below. For example, "00," repeated 1 << 20 times plus a last "00"
// makes 1048577 bytes, one past the limit.
std::string Repeat(const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

std::string ManyKeys(size_t n) {
    std::string text = HDR;
    for (size_t i = 0; i < n; ++i)
        text += "[HKEY_LOCAL_MACHINE\\A\\k" + std::to_string(i) + "]\n";
    return text;
}

std::string ManyValues(size_t n) {
    std::string text = HDR KEY;
    for (size_t i = 0; i < n; ++i)
        text += "\"v" + std::to_string(i) + "\"=dword:0\n";
    return text;
}

// Past each limit the file is refused at the line that crosses it; each
// costs time linear in the file's length.
INSTANTIATE_TEST_SUITE_P(
    Limits, DamagedRegFile,
    testing::Values(
        Damage{HDR "[HKEY_LOCAL_MACHINE" + Repeat("\\a", 600) + "]\n", 2, "levels deep"},
        Damage{HDR "[HKEY_LOCAL_MACHINE\\" + std::string(300, 'n') + "]\n", 2, "longer than 255"},
        Damage{HDR "[HKEY_LOCAL_MACHINE" + Repeat("\\" + std::string(250, 'p'), 20) + "]\n", 2,
               "longer than 4096"},
        // HKEY_LOCAL_MACHINE and A count: k2045 is the 2048th key.
        Damage{ManyKeys(3000), 2 + 2046, "more than 2048 keys"},
        Damage{ManyValues(9000), 3 + 8192, "more than 8192 values"},
        Damage{HDR KEY "\"A\"=hex:" + Repeat("00,", 1 << 20) + "00\n", 3, "longer than 1048576"},
        Damage{HDR KEY "\"A\"=\"" + std::string(600000, 'x') + "\"\n", 3, "more than 1048576"}));

TEST(RegFile, WhatItWritesAtTheLimitsItReadsBack) {
    // 512 levels, the hive included, and a value of the largest size.
    RegDocument doc;
    // The path is 18 + 511 * 2 = 1040 characters long, so it reaches the depth limit while staying
    // well below the 4096 allowed for its length.
    std::string path = "HKEY_LOCAL_MACHINE" + Repeat("\\a", 511);
    doc.keys.push_back(
        {path, {{"Big", kRegBinary, std::vector<uint8_t>(kRegMaxValueBytes, 0x5A)}}});
    RegDocument back = ParseRegText(FormatRegText(doc));
    ASSERT_EQ(back.keys.size(), 1u);
    EXPECT_EQ(back.keys[0].path, path);
    EXPECT_EQ(back.keys[0].values[0].data, doc.keys[0].values[0].data);
}

TEST(RegFile, MissingFileIsNoFileAndADirectoryIsAnError) {
    std::string dir = FreshDir();
    // No file is an ordinary result, an empty optional, while a path that exists but cannot be
    // read as a file throws. A caller can therefore tell a first run from a real failure.
    EXPECT_FALSE(LoadRegFile(dir + "/none.reg").has_value());
    EXPECT_THROW(LoadRegFile(dir), std::runtime_error);
}

TEST(RegFile, AtomicWriteReplacesWholeAndLeavesNoTemporaryFile) {
    std::string dir = FreshDir();
    std::string path = dir + "/state/deeper/driver.reg";
    // Neither state nor deeper exists yet, so the first write has to create both folders. The
    // second one meets an existing file and must replace it.
    WriteFileAtomically(path, "first", true);
    WriteFileAtomically(path, "second", true);
    EXPECT_EQ(ReadAll(path), "second");
    // Comparing the whole listing, not just looking for the file, is what would reveal a leftover
    // temporary file under any name.
    EXPECT_EQ(DirEntries(dir + "/state/deeper"), std::vector<std::string>{"driver.reg"});
    EXPECT_THROW(WriteFileAtomically(dir + "/state", "x", true), std::runtime_error); // a directory
}

TEST(RegFileDeathTest, CrashBeforeTheRenameKeepsThePreviousFile) {
    std::string dir = FreshDir();
    std::string path = dir + "/driver.reg";
    WriteFileAtomically(path, "previous settings", true);
    // The block runs in a child process, so the variable it sets and its exit do not reach this
    // one. A write that returned normally would fail the check, as would any status but 86; the
    // empty pattern accepts any stderr.
    EXPECT_EXIT(
        {
            ::setenv("SCOAUDIO_FAILPOINT", "registry-before-rename", 1);
            WriteFileAtomically(path, "new settings, never seen", true);
        },
        testing::ExitedWithCode(86), "");
    // Read by the parent once the child is gone, so this is what the interrupted write left on
    // disk.
    EXPECT_EQ(ReadAll(path), "previous settings");
}

} // namespace
} // namespace scoaudio
