// A second process for the registry tests, driven line by line on standard
// input; each command answers one line (a Win32 error code first).
//
//   ready                      answers "ready" (the child reads commands)
//   drop                       give up root: become uid/gid 65534 (Linux)
//   create PATH                RegCreateKeyEx with KEY_ALL_ACCESS
//   open PATH read|write       RegOpenKeyEx with KEY_READ or KEY_WRITE
//   get PATH NAME              read a string value: "0 TEXT"
//   set PATH NAME TEXT         open with KEY_SET_VALUE and write a string
//   setread PATH NAME TEXT     open with KEY_READ and try to write
//   hammer PATH TAG COUNT      COUNT rounds of writes, subkeys and deletes
//                              that other writers make at the same time
//   churn PATH SIZE            rewrite value "blob" (SIZE bytes of one
//                              letter, alternating) forever; says "running"
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "vyr_platform.h"

#ifndef _WIN32
#include <grp.h>
#include <unistd.h>
#endif

namespace {

void Answer(const std::string& line)
{
    std::cout << line << std::endl;
}

LSTATUS OpenPath(const std::string& path, REGSAM access, HKEY& key)
{
    return RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, access, &key);
}

LSTATUS SetString(HKEY key, const std::string& name, const std::string& text)
{
    return RegSetValueExA(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>(text.size() + 1));
}

std::wstring Wide(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

LSTATUS SetWideString(HKEY key, const std::string& name, const std::string& text)
{
    std::wstring wide = Wide(text);
    return RegSetValueExW(key, Wide(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                          static_cast<DWORD>((wide.size() + 1) * sizeof(WCHAR)));
}

// Each round writes TAG_i and "shared", creates subN\TAG (N = i % 7, made
// by every writer), and sets then deletes race_i, which the other writers
// set and delete too: a delete finds it or answers ERROR_FILE_NOT_FOUND.
std::string Hammer(const std::string& path, const std::string& tag, int count)
{
    HKEY key = nullptr;
    LSTATUS status =
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, Wide(path).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS)
        return std::to_string(status) + " create";
    auto fail = [&](const std::string& what) {
        RegCloseKey(key);
        return std::to_string(status) + " " + what;
    };
    for (int i = 0; i < count; ++i) {
        std::string name = tag + "_" + std::to_string(i);
        if ((status = SetWideString(key, name, name)) != ERROR_SUCCESS)
            return fail("set " + name);
        if ((status = SetWideString(key, "shared", name)) != ERROR_SUCCESS)
            return fail("set shared");
        std::string subName = "sub" + std::to_string(i % 7) + "\\" + tag;
        HKEY sub = nullptr;
        status = RegCreateKeyExW(key, Wide(subName).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr);
        if (status != ERROR_SUCCESS)
            return fail("subkey " + subName);
        RegCloseKey(sub);
        std::string race = "race_" + std::to_string(i);
        if ((status = SetWideString(key, race, name)) != ERROR_SUCCESS)
            return fail("set " + race);
        status = RegDeleteValueW(key, Wide(race).c_str());
        if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
            return fail("delete " + race);
    }
    RegCloseKey(key);
    return "0";
}

void Churn(const std::string& path, std::size_t size)
{
    HKEY key = nullptr;
    LSTATUS status =
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) {
        Answer(std::to_string(status));
        return;
    }
    for (unsigned long round = 0;; ++round) {
        std::vector<BYTE> data(size, static_cast<BYTE>('A' + round % 2));
        status = RegSetValueExA(key, "blob", 0, REG_BINARY, data.data(), static_cast<DWORD>(data.size()));
        HKEY sub = nullptr;
        if (status == ERROR_SUCCESS)
            status = RegCreateKeyExA(key, "a\\b\\c", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr);
        if (status == ERROR_SUCCESS) {
            RegCloseKey(sub);
            status = RegDeleteTreeA(key, "a");
        }
        if (status != ERROR_SUCCESS) {
            Answer(std::to_string(status));
            return;
        }
        if (round == 1)
            Answer("running");
    }
}

} // namespace

int main()
{
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command, path;
        in >> command >> path;
        if (command == "ready") {
            Answer("ready");
        } else if (command == "drop") {
#ifdef _WIN32
            Answer("0");
#else
            bool ok = setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
            Answer(ok ? "0" : "1");
#endif
        } else if (command == "create") {
            HKEY key = nullptr;
            LSTATUS status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                             &key, nullptr);
            if (status == ERROR_SUCCESS)
                RegCloseKey(key);
            Answer(std::to_string(status));
        } else if (command == "open") {
            std::string mode;
            in >> mode;
            HKEY key = nullptr;
            LSTATUS status = OpenPath(path, mode == "write" ? KEY_WRITE : KEY_READ, key);
            if (status == ERROR_SUCCESS)
                RegCloseKey(key);
            Answer(std::to_string(status));
        } else if (command == "get") {
            std::string name;
            in >> name;
            HKEY key = nullptr;
            LSTATUS status = OpenPath(path, KEY_READ, key);
            char text[512] = {};
            DWORD size = sizeof(text) - 1;
            if (status == ERROR_SUCCESS) {
                status = RegQueryValueExA(key, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size);
                RegCloseKey(key);
            }
            Answer(status == ERROR_SUCCESS ? "0 " + std::string(text) : std::to_string(status));
        } else if (command == "set" || command == "setread") {
            std::string name, text;
            in >> name >> text;
            HKEY key = nullptr;
            LSTATUS status = OpenPath(path, command == "set" ? KEY_SET_VALUE : KEY_READ, key);
            if (status == ERROR_SUCCESS) {
                status = SetString(key, name, text);
                RegCloseKey(key);
            }
            Answer(std::to_string(status));
        } else if (command == "hammer") {
            std::string tag;
            int count = 0;
            in >> tag >> count;
            Answer(Hammer(path, tag, count));
        } else if (command == "churn") {
            std::size_t size = 0;
            in >> size;
            Churn(path, size);
        } else {
            Answer("?");
        }
    }
    return 0;
}
