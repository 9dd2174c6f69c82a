// Command lines: splitting by the platform's documented rules, quoting for
// them, GetCommandLineW and CommandLineToArgvW.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kobject.h"
#include "vz/cmdline.h"
#include "win32/process.h"

namespace vz {
namespace {

bool IsBlank(wchar_t c)
{
    return c == L' ' || c == L'\t';
}

} // namespace

std::vector<std::wstring> SplitCommandLine(std::wstring_view line, bool programRule)
{
    std::vector<std::wstring> args;
    std::size_t i = 0;
    const std::size_t n = line.size();
    if (programRule && n > 0) {
        // The program name: no escapes, and a leading blank means an empty name.
        std::wstring name;
        if (line[0] == L'"') {
            std::size_t close = line.find(L'"', 1);
            std::size_t end = close == std::wstring_view::npos ? n : close;
            name = std::wstring(line.substr(1, end - 1));
            i = close == std::wstring_view::npos ? n : close + 1;
        } else {
            while (i < n && !IsBlank(line[i]))
                ++i;
            name = std::wstring(line.substr(0, i));
        }
        args.push_back(std::move(name));
    }
    for (;;) {
        while (i < n && IsBlank(line[i]))
            ++i;
        if (i >= n)
            break;
        std::wstring arg;
        bool quoted = false;
        while (i < n && (quoted || !IsBlank(line[i]))) {
            if (line[i] == L'\\') {
                std::size_t slashes = 0;
                while (i < n && line[i] == L'\\') {
                    ++slashes;
                    ++i;
                }
                if (i < n && line[i] == L'"') {
                    arg.append(slashes / 2, L'\\');
                    if (slashes % 2) {
                        arg += L'"';
                        ++i;
                    }
                    // An even run leaves the quote to delimit.
                } else {
                    arg.append(slashes, L'\\');
                }
            } else if (line[i] == L'"') {
                if (quoted && i + 1 < n && line[i + 1] == L'"') {
                    // A doubled quote inside quotes is one literal quote.
                    arg += L'"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                arg += line[i++];
            }
        }
        args.push_back(std::move(arg));
    }
    return args;
}

std::wstring QuoteArgument(std::wstring_view arg)
{
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos)
        return std::wstring(arg);
    std::wstring out = L"\"";
    std::size_t slashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        // Backslashes before a quote are doubled, and the quote escaped.
        out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
        slashes = 0;
        out += c;
    }
    // Before the closing quote, backslashes are doubled too.
    out.append(slashes * 2, L'\\');
    out += L'"';
    return out;
}

std::wstring JoinCommandLine(const std::vector<std::wstring>& args)
{
    std::wstring line;
    for (const auto& arg : args) {
        if (!line.empty())
            line += L' ';
        line += QuoteArgument(arg);
    }
    return line;
}

std::string FindProgram(const char* name)
{
    const char* env = std::getenv("PATH");
    const std::string path = env && *env ? env : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos)
            end = path.size();
        // An empty entry would mean the current folder: never for a service.
        if (end > start) {
            std::string candidate = path.substr(start, end - start) + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        start = end + 1;
    }
    return {};
}

namespace {

// The command line this process was started with, rebuilt from its
// argument vector (the kernel keeps only the vector).
std::wstring ReadOwnCommandLine()
{
    std::string raw;
    int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char buffer[4096];
        ssize_t got;
        while ((got = read(fd, buffer, sizeof buffer)) > 0)
            raw.append(buffer, static_cast<std::size_t>(got));
        close(fd);
    }
    std::vector<std::wstring> args;
    for (std::size_t pos = 0; pos < raw.size();) {
        std::size_t end = raw.find('\0', pos);
        if (end == std::string::npos)
            end = raw.size();
        args.push_back(Widen(raw.substr(pos, end - pos).c_str()));
        pos = end + 1;
    }
    return JoinCommandLine(args);
}

} // namespace
} // namespace vz

extern "C" {

LPWSTR WINAPI GetCommandLineW(void)
{
    // Built once and kept, as the process's own copy is on Windows.
    static std::wstring* line = new std::wstring(vz::ReadOwnCommandLine());
    return line->data();
}

LPWSTR* WINAPI CommandLineToArgvW(LPCWSTR lpCmdLine, int* pNumArgs)
{
    if (!pNumArgs) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::vector<std::wstring> args;
    if (!lpCmdLine || !*lpCmdLine) {
        // An empty line stands for the program's own path.
        wchar_t path[4096];
        DWORD n = GetModuleFileNameW(nullptr, path, 4096);
        args.emplace_back(path, n);
    } else {
        args = vz::SplitCommandLine(lpCmdLine, true);
    }
    // One block: the pointer array, then the strings, freed by one LocalFree.
    std::size_t bytes = (args.size() + 1) * sizeof(LPWSTR);
    for (const auto& arg : args)
        bytes += (arg.size() + 1) * sizeof(wchar_t);
    auto* block = static_cast<LPWSTR*>(LocalAlloc(LMEM_FIXED, bytes));
    if (!block) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto* text = reinterpret_cast<wchar_t*>(block + args.size() + 1);
    for (std::size_t i = 0; i < args.size(); ++i) {
        block[i] = text;
        std::memcpy(text, args[i].c_str(), (args[i].size() + 1) * sizeof(wchar_t));
        text += args[i].size() + 1;
    }
    block[args.size()] = nullptr;
    *pNumArgs = static_cast<int>(args.size());
    return block;
}

} // extern "C"
