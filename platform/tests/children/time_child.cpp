// A second process for the system time tests, driven line by line on
// standard input; each command answers one line.
//
//   now                    GetSystemTimeAsFileTime, in decimal
//   counter                QueryPerformanceCounter, in decimal
//   priv 0|1               enables (1) or disables (0) SeSystemtimePrivilege in the
//                          process token: "ok LASTERROR" or "fail ERR"
//   set Y M D H MI S MS    SetSystemTime: "ok" or "fail ERR"
//   adjust A DISABLED      SetSystemTimeAdjustment: "ok" or "fail ERR"
//   adjustment             GetSystemTimeAdjustment: "ADJUSTMENT INCREMENT DISABLED"
#include <iostream>
#include <sstream>
#include <string>

#include "vyr_platform.h"

namespace {

void Answer(const std::string& line)
{
    std::cout << line << std::endl;
}

std::string Failure()
{
    return "fail " + std::to_string(GetLastError());
}

std::string EnableTimePrivilege(bool enable)
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token))
        return Failure();
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = enable ? SE_PRIVILEGE_ENABLED : 0;
    std::string answer;
    if (!LookupPrivilegeValueW(nullptr, L"SeSystemtimePrivilege", &privileges.Privileges[0].Luid) ||
        !AdjustTokenPrivileges(token, FALSE, &privileges, sizeof privileges, nullptr, nullptr))
        answer = Failure();
    else
        answer = "ok " + std::to_string(GetLastError());
    CloseHandle(token);
    return answer;
}

} // namespace

int main()
{
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        if (command == "now") {
            FILETIME ft{};
            GetSystemTimeAsFileTime(&ft);
            Answer(std::to_string((static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime));
        } else if (command == "counter") {
            LARGE_INTEGER counter{};
            QueryPerformanceCounter(&counter);
            Answer(std::to_string(counter.QuadPart));
        } else if (command == "priv") {
            int enable = 0;
            in >> enable;
            Answer(EnableTimePrivilege(enable != 0));
        } else if (command == "set") {
            SYSTEMTIME st{};
            in >> st.wYear >> st.wMonth >> st.wDay >> st.wHour >> st.wMinute >> st.wSecond >> st.wMilliseconds;
            Answer(SetSystemTime(&st) ? "ok" : Failure());
        } else if (command == "adjust") {
            DWORD adjustment = 0;
            int disabled = 0;
            in >> adjustment >> disabled;
            Answer(SetSystemTimeAdjustment(adjustment, disabled ? TRUE : FALSE) ? "ok" : Failure());
        } else if (command == "adjustment") {
            DWORD adjustment = 0, increment = 0;
            BOOL disabled = FALSE;
            if (!GetSystemTimeAdjustment(&adjustment, &increment, &disabled))
                Answer(Failure());
            else
                Answer(std::to_string(adjustment) + " " + std::to_string(increment) + " " + std::to_string(disabled));
        } else {
            Answer("unknown " + command);
        }
    }
    return 0;
}
