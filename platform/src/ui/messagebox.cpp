// MessageBoxW/A for the Linux build: the box is recorded (see win32/ui.h).
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "kobject.h"
#include "win32/ui.h"

namespace {

std::string JsonString(const std::string& text)
{
    std::string out = "\"";
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                char escape[8];
                std::snprintf(escape, sizeof(escape), "\\u%04x", c);
                out += escape;
            } else {
                out += ch;
            }
        }
    }
    return out + "\"";
}

std::string UtcNow()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm utc{};
    gmtime_r(&ts.tv_sec, &utc);
    char text[80];
    std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ts.tv_nsec / 1000000) % 1000);
    return text;
}

// The button a box without a user answers with: its default button.
int DefaultButton(UINT type)
{
    static const int buttons[][3] = {
        {IDOK, 0, 0},                       // MB_OK
        {IDOK, IDCANCEL, 0},                // MB_OKCANCEL
        {IDABORT, IDRETRY, IDIGNORE},       // MB_ABORTRETRYIGNORE
        {IDYES, IDNO, IDCANCEL},            // MB_YESNOCANCEL
        {IDYES, IDNO, 0},                   // MB_YESNO
        {IDRETRY, IDCANCEL, 0},             // MB_RETRYCANCEL
        {IDCANCEL, IDTRYAGAIN, IDCONTINUE}, // MB_CANCELTRYCONTINUE
    };
    UINT set = type & MB_TYPEMASK;
    if (set >= sizeof(buttons) / sizeof(buttons[0]))
        return IDOK;
    UINT index = (type & MB_DEFMASK) >> 8;
    // A default beyond the box's buttons falls back to the first.
    if (index >= 3 || buttons[set][index] == 0)
        index = 0;
    return buttons[set][index];
}

int ShowBox(const std::string& text, const std::string& caption, UINT type)
{
    std::string line = "{\"time\":" + JsonString(UtcNow()) + ",\"caption\":" + JsonString(caption) +
                       ",\"text\":" + JsonString(text) + ",\"type\":" + std::to_string(type) + "}\n";
    std::string path = vz::RootPath("var/log/vyrzidi/messagebox.jsonl");
    vz::CreateRootDirs(path);
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        // One write per line, so that lines of several processes never mix.
        ssize_t written = write(fd, line.data(), line.size());
        (void)written;
        close(fd);
    }
    std::string echo = caption + ": " + text + "\n";
    ssize_t echoed = write(STDERR_FILENO, echo.data(), echo.size());
    (void)echoed;
    return DefaultButton(type);
}

} // namespace

extern "C" int WINAPI MessageBoxW(HWND, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType)
{
    return ShowBox(vz::Narrow(lpText), lpCaption ? vz::Narrow(lpCaption) : std::string("Error"), uType);
}

extern "C" int WINAPI MessageBoxA(HWND, LPCSTR lpText, LPCSTR lpCaption, UINT uType)
{
    return ShowBox(lpText ? lpText : "", lpCaption ? lpCaption : "Error", uType);
}
