// Which backend shows the dialogs.
#include "vzafxheadless.h"
#ifdef VZAFX_HAVE_GTK
#include "vzafxgtk.h"
#endif

#include <strings.h>

#ifndef _WIN32
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vz/cmdline.h"
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace vzafx {

namespace {
Backend* g_pOverride = nullptr;
std::string g_desktopId;
std::string g_desktopName;
} // namespace

void SetDesktopIdentity(const char* pszId, const char* pszName)
{
    g_desktopId = pszId ? pszId : "";
    g_desktopName = pszName ? pszName : "";
}

void DesktopIdentity(std::string* pId, std::string* pName)
{
    *pId = g_desktopId;
    *pName = g_desktopName;
}

void SetBackend(Backend* pBackend)
{
    g_pOverride = pBackend;
}

Backend& CurrentBackend()
{
    return g_pOverride ? *g_pOverride : PlatformBackend();
}

#ifdef _WIN32
bool UseDesktop(std::string*)
{
    // Windows shows its own windows; a program always runs on a desktop.
    return true;
}

bool NotifyDesktop(const char*, const char*)
{
    return false;
}
#else
namespace {
// The backend a program chose for itself with UseDesktop.
Backend* g_pDesktop = nullptr;

bool Wanted(const char* name)
{
    const char* wanted = std::getenv("VZAFX_BACKEND");
    return wanted && std::strcmp(wanted, name) == 0;
}

bool HaveDisplay()
{
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x11 && *x11) || (wayland && *wayland);
}
} // namespace

bool UseDesktop(std::string* pWhyNot)
{
    // Forced headless: dialogs answered by their defaults, for scripted runs.
    if (Wanted("headless"))
        return true;
    std::string why;
    if (!HaveDisplay()) {
        why = "no desktop to show the windows on (neither DISPLAY nor WAYLAND_DISPLAY is set)";
    } else {
#ifdef VZAFX_HAVE_GTK
        g_pDesktop = GtkBackendIfAvailable();
        if (!g_pDesktop) {
            const char* x11 = std::getenv("DISPLAY");
            const char* name = x11 && *x11 ? x11 : std::getenv("WAYLAND_DISPLAY");
            why = std::string("the display \"") + name + "\" cannot be opened";
        }
#else
        why = "this build has no GTK to show windows with";
#endif
    }
    if (pWhyNot)
        *pWhyNot = why;
    return g_pDesktop != nullptr;
}

bool NotifyDesktop(const char* pszTitle, const char* pszText)
{
    const std::string program = vz::FindProgram("notify-send");
    if (program.empty())
        return false;
    // pkexec runs the program as root with a clean environment: the user
    // who asked is PKEXEC_UID, whose session bus is in their runtime folder.
    uid_t uid = getuid();
    const char* pkexecUid = std::getenv("PKEXEC_UID");
    const bool bAsUser = geteuid() == 0 && pkexecUid && *pkexecUid;
    if (bAsUser)
        uid = static_cast<uid_t>(std::strtoul(pkexecUid, nullptr, 10));
    gid_t gid = getgid();
    std::string home = "/";
    std::string user;
    if (bAsUser) {
        passwd pw{};
        passwd* found = nullptr;
        std::vector<char> buffer(16384);
        if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || !found)
            return false;
        gid = pw.pw_gid;
        home = pw.pw_dir;
        user = pw.pw_name;
    }
    std::vector<std::string> env;
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string runtimeDir = "/run/user/" + std::to_string(uid);
    if (bus && *bus && !bAsUser)
        env.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + bus);
    else
        env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtimeDir + "/bus");
    env.push_back("XDG_RUNTIME_DIR=" + runtimeDir);
    if (bAsUser) {
        env.push_back("HOME=" + home);
        env.push_back("USER=" + user);
    } else if (const char* ownHome = std::getenv("HOME")) {
        env.push_back(std::string("HOME=") + ownHome);
    }
    env.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
    std::vector<std::string> args = {program, "--app-name=VYR Zidi Config", "--icon=dialog-error", pszTitle, pszText};
    std::vector<char*> argv;
    std::vector<char*> envp;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
        }
        if (bAsUser && (setgroups(1, &gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
            _exit(127);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    if (pid < 0)
        return false;
    // notify-send returns once the notification is handed over; one that
    // hangs is left behind rather than keeping the program.
    for (int i = 0; i < 50; ++i) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (done < 0)
            return false;
        usleep(20000);
    }
    return false;
}

// Real windows through GTK when the program chose them (UseDesktop) or asks
// for them (VZAFX_BACKEND=gtk) and a display is there; otherwise the
// headless backend (boxes answered by their default button), which tests
// and the card access library rely on.
Backend& PlatformBackend()
{
    if (g_pDesktop)
        return *g_pDesktop;
#ifdef VZAFX_HAVE_GTK
    static Backend* const gtk = [] { return Wanted("gtk") && HaveDisplay() ? GtkBackendIfAvailable() : nullptr; }();
    if (gtk)
        return *gtk;
#endif
    static HeadlessBackend backend;
    return backend;
}
#endif

LRESULT CopyText(const std::string& text, WPARAM cchMax, LPARAM lParam)
{
    char* out = reinterpret_cast<char*>(lParam);
    if (!out || cchMax == 0)
        return 0;
    const std::size_t n = std::min<std::size_t>(text.size(), cchMax - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
    return static_cast<LRESULT>(n);
}

void Backend::BusyWait(HWND, DWORD dwMilliseconds)
{
    Sleep(dwMilliseconds);
}

bool IsButtonKind(ControlKind kind)
{
    return kind == ControlKind::CheckBox || kind == ControlKind::RadioButton;
}

bool ListLineMessage(std::vector<ListLine>& lines, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult)
{
    const int count = static_cast<int>(lines.size());
    const int index = static_cast<int>(static_cast<INT_PTR>(wParam));
    const bool valid = index >= 0 && index < count;
    switch (message) {
    case LB_GETCOUNT:
        *pResult = count;
        return true;
    case LB_GETTEXTLEN:
        *pResult = valid ? static_cast<LRESULT>(lines[index].text.size()) : LB_ERR;
        return true;
    case LB_GETTEXT:
        *pResult = LB_ERR;
        if (valid) {
            const std::string& text = lines[index].text;
            std::memcpy(reinterpret_cast<char*>(lParam), text.c_str(), text.size() + 1);
            *pResult = static_cast<LRESULT>(text.size());
        }
        return true;
    case LB_GETITEMDATA:
        *pResult = valid ? static_cast<LRESULT>(lines[index].data) : LB_ERR;
        return true;
    case LB_SETITEMDATA:
        *pResult = LB_ERR;
        if (valid) {
            lines[index].data = static_cast<DWORD_PTR>(lParam);
            *pResult = LB_OKAY;
        }
        return true;
    case LB_FINDSTRINGEXACT: {
        // Case-insensitive, from the line after the start, wrapping round.
        const char* find = reinterpret_cast<const char*>(lParam);
        const int start = valid ? index : -1;
        *pResult = LB_ERR;
        for (int i = 1; i <= count; ++i) {
            const int at = (start + i) % count;
            if (strcasecmp(lines[at].text.c_str(), find) == 0) {
                *pResult = at;
                break;
            }
        }
        return true;
    }
    default:
        return false;
    }
}

} // namespace vzafx
