// vzreg end to end: the program is run in a private machine root and its
// effect is checked through the registry API.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "vyr_platform.h"
#include "vzt.h"

namespace {

using vzt::Outcome;

Outcome Vzreg(const std::vector<std::string>& args)
{
    return vzt::RunProgram("vzreg", args);
}

const char* const kKey = "HKLM\\SOFTWARE\\Vantrel\\VyrZidiConfiguration\\Parameters";

// Reads a value's raw bytes through the registry API, so the checks do not depend on the program's
// own query output. A missing key, a missing value and a value without data all come back as an
// empty vector, which is how the tests recognise a deleted value.
std::vector<BYTE> Stored(const char* name, DWORD* type = nullptr)
{
    HKEY key = nullptr;
    std::vector<BYTE> data;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vantrel\\VyrZidiConfiguration\\Parameters", 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return data;
    DWORD size = 0;
    // Without a data buffer the call reports the size, which the second call then needs to fill
    // the vector.
    if (RegQueryValueExW(key, name ? std::wstring(name, name + std::strlen(name)).c_str() : nullptr, nullptr, type,
                         nullptr, &size) == ERROR_SUCCESS) {
        data.resize(size);
        RegQueryValueExW(key, std::wstring(name, name + std::strlen(name)).c_str(), nullptr, type, data.data(), &size);
    }
    RegCloseKey(key);
    return data;
}

// The closing null is part of what the registry stores, hence the + 1. For the REG_MULTI_SZ row
// the five characters a, null, b, c, null get a sixth, the null that ends the list.
std::vector<BYTE> WideBytes(const std::wstring& text)
{
    const auto* p = reinterpret_cast<const BYTE*>(text.c_str());
    return std::vector<BYTE>(p, p + (text.size() + 1) * sizeof(wchar_t));
}

// One row gives the type and data as typed, then the type number and bytes expected in the
// registry, then the text that query must print.
struct AddCase {
    const char* type;
    const char* data;
    DWORD storedType;
    std::vector<BYTE> stored;
    const char* shown;
};

TEST(Vzreg, AddStoresEachTypeAndQueryShowsIt)
{
    vzt::TempRoot root;
    // Numbers are stored low byte first: 9600 is 0x2580 and becomes 80 25 00 00, and 0x100000000
    // sets just the fifth of eight bytes.
    const std::vector<AddCase> cases = {
        {"REG_SZ", "GMT Standard Time", REG_SZ, WideBytes(L"GMT Standard Time"), "GMT Standard Time"},
        {"REG_EXPAND_SZ", "%Root%\\x", REG_EXPAND_SZ, WideBytes(L"%Root%\\x"), "%Root%\\x"},
        {"REG_MULTI_SZ", "a\\0bc", REG_MULTI_SZ, WideBytes(std::wstring(L"a\0bc\0", 5)), "a\\0bc"},
        {"REG_DWORD", "9600", REG_DWORD, {0x80, 0x25, 0, 0}, "0x2580"},
        {"reg_dword", "0x0D", REG_DWORD, {0x0D, 0, 0, 0}, "0xd"},
        {"REG_QWORD", "0x100000000", REG_QWORD, {0, 0, 0, 0, 1, 0, 0, 0}, "0x100000000"},
        {"REG_BINARY", "00ff10", REG_BINARY, {0x00, 0xFF, 0x10}, "00FF10"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        Outcome add = Vzreg({"add", kKey, "/v", "Value", "/t", c.type, "/d", c.data, "/f"});
        ASSERT_EQ(0, add.status);
        DWORD type = 0;
        EXPECT_EQ(c.stored, Stored("Value", &type));
        EXPECT_EQ(c.storedType, type);
        // The name is asked for in lower case but was added as "Value"; the output must show the
        // stored spelling.
        Outcome query = Vzreg({"query", kKey, "/v", "value"});
        ASSERT_EQ(0, query.status);
        // The first line is left unchecked; the second holds the key with HKLM spelled out and the
        // third the value.
        ASSERT_EQ(3u, query.lines.size());
        EXPECT_EQ(std::string("HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel\\VyrZidiConfiguration\\Parameters"),
                  query.lines[1]);
        // A small d at index 4 picks out the "reg_dword" row, whose type must be printed in
        // capitals although it was typed in small letters.
        EXPECT_EQ(std::string("    Value    ") + (c.type[4] == 'd' ? "REG_DWORD" : c.type) + "    " + c.shown,
                  query.lines[2]);
    }
}

TEST(Vzreg, ExportedTextImportsBackToTheSameValues)
{
    vzt::TempRoot root;
    // Quotes and backslashes have to be escaped in the exported text, and the last two bytes are
    // one non-ASCII character in UTF-8.
    std::string tricky = "quote \" backslash \\ and \xc3\xbc";
    // 120 hex digits make a value of 60 bytes, more than an 80-column line of comma-separated hex
    // can hold.
    std::string binary(120, '\0');
    for (std::size_t i = 0; i < binary.size(); ++i)
        binary[i] = "0123456789abcdef"[i % 16];
    ASSERT_EQ(0, Vzreg({"add", kKey, "/v", "Registry Time Zone Key", "/d", tricky}).status);
    ASSERT_EQ(0, Vzreg({"add", kKey, "/v", "Nmea Baud Rate", "/t", "REG_DWORD", "/d", "4800"}).status);
    ASSERT_EQ(0, Vzreg({"add", kKey, "/v", "Source Time Zone", "/t", "REG_BINARY", "/d", binary}).status);
    ASSERT_EQ(0, Vzreg({"add", kKey, "/v", "List", "/t", "REG_MULTI_SZ", "/d", "x\\0y"}).status);
    ASSERT_EQ(0, Vzreg({"add", std::string(kKey) + "\\Sub", "/ve", "/d", "default"}).status);
    const char* names[] = {"Registry Time Zone Key", "Nmea Baud Rate", "Source Time Zone", "List"};
    // The bytes are taken before the export, so the comparison after the import is with what was
    // really stored.
    std::vector<std::vector<BYTE>> before;
    for (const char* name : names)
        before.push_back(Stored(name));

    std::string file = root.Path() + "/saved.reg";
    ASSERT_EQ(0, Vzreg({"export", "HKLM\\SOFTWARE\\Vantrel", file}).status);
    // Deleting the whole tree makes the import create the keys again; otherwise values left in
    // place could pass for imported ones.
    ASSERT_EQ(0, Vzreg({"delete", "HKLM\\SOFTWARE\\Vantrel", "/f"}).status);
    EXPECT_TRUE(Stored("Nmea Baud Rate").empty());
    Outcome import = Vzreg({"import", file});
    ASSERT_EQ(0, import.status);
    for (std::size_t i = 0; i < before.size(); ++i)
        EXPECT_EQ(before[i], Stored(names[i])) << names[i];
    // Stored opens the Parameters key itself, so the subkey's default value, which has no name, is
    // read here directly.
    HKEY sub = nullptr;
    ASSERT_EQ(ERROR_SUCCESS,
              RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vantrel\\VyrZidiConfiguration\\Parameters\\Sub", 0, KEY_READ,
                            &sub));
    char text[32] = {};
    DWORD size = sizeof(text);
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(sub, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size));
    EXPECT_STREQ("default", text);
    RegCloseKey(sub);
}

TEST(Vzreg, ImportDeletesAndReadsTheEditorsUtf16Files)
{
    vzt::TempRoot root;
    ASSERT_EQ(0, Vzreg({"add", kKey, "/v", "Gone", "/d", "x"}).status);
    ASSERT_EQ(0, Vzreg({"add", "HKLM\\SOFTWARE\\Old\\Deep", "/f"}).status);
    // The script covers removal of a key, removal of one value, a comment, a dword, and hex data
    // continued on a second line by a trailing backslash.
    std::string script = "Windows Registry Editor Version 5.00\r\n\r\n"
                         "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Old]\r\n\r\n"
                         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel\\VyrZidiConfiguration\\Parameters]\r\n"
                         "\"Gone\"=-\r\n"
                         "; a comment\r\n"
                         "\"Nmea Parity\"=dword:00000002\r\n"
                         "\"TZI\"=hex:e0,01,00,00,\\\r\n  00,00\r\n";
    // As the registry editor saves: UTF-16LE with a byte order mark.
    std::string utf16 = "\xFF\xFE";
    // Following each byte with a zero gives UTF-16LE because the script is plain ASCII.
    for (char c : script) {
        utf16 += c;
        utf16 += '\0';
    }
    std::string file = root.Path() + "/edit.reg";
    // Binary mode keeps the line ends and zero bytes as they were built.
    std::ofstream(file, std::ios::binary) << utf16;
    ASSERT_EQ(0, Vzreg({"import", file}).status);

    EXPECT_TRUE(Stored("Gone").empty());
    EXPECT_EQ((std::vector<BYTE>{2, 0, 0, 0}), Stored("Nmea Parity"));
    EXPECT_EQ((std::vector<BYTE>{0xE0, 0x01, 0, 0, 0, 0}), Stored("TZI"));
    HKEY old = nullptr;
    // Old was created with the subkey Deep, so this also shows that removing a key takes its
    // subkeys along.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Old", 0, KEY_READ, &old));
}

TEST(Vzreg, FailuresExitWithOneAndChangeNothing)
{
    vzt::TempRoot root;
    ASSERT_EQ(0, Vzreg({"add", kKey, "/v", "Nmea Baud Rate", "/t", "REG_DWORD", "/d", "9600"}).status);
    EXPECT_EQ(1, Vzreg({"add", kKey, "/v", "Nmea Baud Rate", "/t", "REG_DWORD", "/d", "fast"}).status);
    EXPECT_EQ(1, Vzreg({"add", kKey, "/v", "Nmea Baud Rate", "/t", "REG_FLOAT", "/d", "1"}).status);
    // Neither the unreadable number nor the unknown type may touch the value: it is still 9600,
    // that is 0x2580.
    EXPECT_EQ((std::vector<BYTE>{0x80, 0x25, 0, 0}), Stored("Nmea Baud Rate"));
    EXPECT_EQ(1, Vzreg({"query", "HKLM\\SOFTWARE\\Missing"}).status);
    EXPECT_EQ(1, Vzreg({"query", "HKXX\\SOFTWARE"}).status);
    EXPECT_EQ(1, Vzreg({"delete", kKey, "/v", "Missing"}).status);
    std::string file = root.Path() + "/bad.reg";
    std::ofstream(file) << "not a registry script\n";
    EXPECT_EQ(1, Vzreg({"import", file}).status);
    Outcome help = Vzreg({"--help"});
    EXPECT_EQ(0, help.status);
    ASSERT_FALSE(help.lines.empty());
    EXPECT_EQ(0u, help.lines[0].find("Usage: vzreg"));
}

} // namespace
