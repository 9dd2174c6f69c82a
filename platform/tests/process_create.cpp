// CreateProcessW and process handles: how a command line becomes the child's
// arguments, how the program is found, exit codes, waiting on a process, and
// the service control manager's answer for a service that does not exist.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kernel_helpers.h"

namespace {

namespace fs = std::filesystem;

// Starts real child processes through CreateProcessW and checks what reaches them and what their
// handles report. Most tests go through Run, which launches a command line, waits for the end and
// folds exit code and launch error into one number; the child's output comes back through a file
// that Lines reads. Tests that need the handles while the child lives, or a special environment or
// folder, call CreateProcessW themselves and close both handles. Each test has its own scratch
// folder, made in SetUp and deleted in TearDown. The last tests cover CommandLineToArgvW, the
// system directory and service lookup, and start no child.
class ProcessCreateTest : public kt::KernelTest {
protected:
    void SetUp() override
    {
        scratch = fs::temp_directory_path() / ("vzproc_" + root.Unique("p"));
        fs::create_directories(scratch);
    }
    void TearDown() override
    {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        fs::remove_all(scratch, ec);
    }

    static std::string Child() { return vzt::ProgramPath("argv_child"); }

    // The child at PATH too (a link, or a copy where links need privilege).
    static void PlaceChild(const fs::path& path)
    {
        // Neither the copy nor the link creates missing folders, so the parent must exist first.
        // Both throw when PATH is already taken, so a test can place the child only once per path.
        fs::create_directories(path.parent_path());
#ifdef _WIN32
        fs::copy_file(Child(), path);
#else
        fs::create_symlink(Child(), path);
#endif
    }

    // Runs LINE (with APPLICATION when given) to its end: its exit code, or
    // the error of CreateProcessW as a negative number.
    static long long Run(const std::wstring& line, const wchar_t* application = nullptr, DWORD wait = 20000)
    {
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        // CreateProcessW may write into the command line it is given, so it gets a private copy
        // and LINE stays untouched.
        std::wstring buffer = line;
        // Negating keeps errors apart from exit codes: ERROR_FILE_NOT_FOUND is 2 and comes back as
        // -2, while a child that exits with 2 gives 2. A failed launch opens no handles, so
        // returning here leaves nothing to close.
        if (!CreateProcessW(application, buffer.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
            return -static_cast<long long>(GetLastError());
        EXPECT_NE(0u, pi.dwProcessId);
        // The wait has to come before the exit code is read; a child still running would report
        // STILL_ACTIVE (259) instead of its own code.
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(pi.hProcess, wait));
        DWORD code = 0xDEAD;
        EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        return code;
    }

    // One entry per line, with blank lines kept so that an empty argument shows up as "". A file
    // that cannot be opened gives an empty vector, not an error.
    std::vector<std::string> Lines(const fs::path& file)
    {
        std::vector<std::string> lines;
        std::ifstream in(file, std::ios::binary);
        std::string line;
        while (std::getline(in, line)) {
            // Binary mode leaves line ends as written, so "one\r\n" arrives here as "one\r" and is
            // trimmed to "one".
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            lines.push_back(line);
        }
        return lines;
    }

    fs::path scratch;
};

// Adds the quotes but escapes nothing: PATH must hold no quote and must not end in a backslash,
// which would turn the closing quote into a literal one.
std::wstring Quoted(const std::string& path)
{
    return L"\"" + kt::Wide(path) + L"\"";
}

// What a command line's tail becomes, by the platform's documented rules.
struct SplitCase {
    // The text after the program, the mode word and the output file; ARGS is what the child should
    // receive from it alone.
    const wchar_t* tail;
    std::vector<std::string> args;
};

TEST_F(ProcessCreateTest, CommandLineReachesTheChildAsWindowsSplitsIt)
{
    // Backslashes count only in front of a quote. In the fifth case two of them precede it: they
    // become one, and the quote opens a stretch in which the blank no longer separates, giving a\b
    // c. In the last case no quote follows, so both stay.
    const SplitCase cases[] = {
        {L"a b\tc", {"a", "b", "c"}},
        {L"\"with blanks\" x", {"with blanks", "x"}},
        {L"\"x y\"z", {"x yz"}},
        {L"a\\\"b", {"a\"b"}},                 // an odd run escapes the quote
        {L"a\\\\\"b c\"", {"a\\b c"}},          // an even run halves and the quote delimits
        {L"C:\\dir\\file.txt", {"C:\\dir\\file.txt"}}, // backslashes alone are literal
        {L"\"\" end", {"", "end"}},
        {L"\"say \\\"hi\\\"\" 'single'", {"say \"hi\"", "'single'"}},
        {L"trailing\\\\", {"trailing\\\\"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "arguments: " << c.args.size() << " first: " << (c.args.empty() ? "" : c.args[0]));
        fs::path out = scratch / "args.txt";
        std::error_code ec;
        // Every case writes the same file; without this a child that wrote nothing could be judged
        // by the previous case's output.
        fs::remove(out, ec);
        std::wstring line = Quoted(Child()) + L" write " + Quoted(out.string()) + L" " + c.tail;
        // In write mode the exit code is expected to be the number of arguments after the file
        // name, 3 for the first case. It is checked apart from the file's content.
        EXPECT_EQ(static_cast<long long>(c.args.size()), Run(line));
        EXPECT_EQ(c.args, Lines(out));
    }
}

TEST_F(ProcessCreateTest, ProgramPathWithBlanksRunsThatProgram)
{
    fs::path program = scratch / "dir with blanks" / "argv child.exe";
    PlaceChild(program);
    fs::path out = scratch / "out.txt";
    // Quoted on the command line alone, and named by lpApplicationName.
    EXPECT_EQ(1, Run(Quoted(program.string()) + L" write " + Quoted(out.string()) + L" one"));
    EXPECT_EQ(std::vector<std::string>{"one"}, Lines(out));
    std::wstring app = kt::Wide(program.string());
    // With lpApplicationName set, the first word of the line no longer picks the program. It still
    // fills argv[0], so "anything" must be there for "write" to land where the child looks for its
    // mode.
    EXPECT_EQ(2, Run(L"anything write " + Quoted(out.string()) + L" two three", app.c_str()));
    EXPECT_EQ((std::vector<std::string>{"two", "three"}), Lines(out));
}

TEST_F(ProcessCreateTest, ExitCodesAndMissingPrograms)
{
    EXPECT_EQ(0, Run(Quoted(Child()) + L" exit 0"));
    EXPECT_EQ(42, Run(Quoted(Child()) + L" exit 42"));
    // Above 127 on purpose: a status read as a signed byte would come back as -56.
    EXPECT_EQ(200, Run(Quoted(Child()) + L" exit 200"));
    // The program named with or without ".exe", found either way.
    std::string base = vzt::ExeDir() + "/argv_child";
    EXPECT_EQ(5, Run(Quoted(base + ".exe") + L" exit 5"));
    EXPECT_EQ(6, Run(Quoted(base) + L" exit 6"));
    EXPECT_EQ(-static_cast<long long>(ERROR_FILE_NOT_FOUND), Run(Quoted((scratch / "missing.exe").string())));
#ifndef _WIN32
    // Windows tries each blank-ended prefix of an unquoted program path in
    // turn; here the first blank ends the name, so what runs never depends
    // on which files happen to exist.
    fs::path program = scratch / "dir x" / "argv_child.exe";
    // The program really exists behind the blank, so a search that tried longer prefixes would run
    // it and return 1 instead of -2.
    PlaceChild(program);
    EXPECT_EQ(-static_cast<long long>(ERROR_FILE_NOT_FOUND),
              Run(kt::Wide((scratch / "dir").string()) + L" x/argv_child.exe exit 1"));
#endif
}

TEST_F(ProcessCreateTest, EnvironmentAndWorkingFolderAreTheCallersOrTheGivenOnes)
{
    auto runIn = [&](void* environment, DWORD flags, const wchar_t* folder) {
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        // The output name is relative, so the file turns up in scratch only if the child was
        // started in the folder passed to CreateProcessW.
        std::wstring line = Quoted(Child()) + L" env VZ_PROC_TEST env.txt";
        std::wstring here = kt::Wide(scratch.string());
        EXPECT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, flags, environment,
                                   folder ? folder : here.c_str(), &si, &pi));
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(pi.hProcess, 20000));
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        auto lines = Lines(scratch / "env.txt");
        return lines.empty() ? std::string("<none>") : lines[0];
    };
#ifdef _WIN32
    SetEnvironmentVariableA("VZ_PROC_TEST", "inherited");
#else
    setenv("VZ_PROC_TEST", "inherited", 1);
#endif
    EXPECT_EQ("inherited", runIn(nullptr, 0, nullptr));
    // The block ends with an empty string: the written \0 closes OTHER=1 and the literal's own
    // terminator supplies the second zero.
    wchar_t wide[] = L"VZ_PROC_TEST=wide value\0OTHER=1\0";
    // The flag announces wide characters; without it the block would be taken as narrow text.
    EXPECT_EQ("wide value", runIn(wide, CREATE_UNICODE_ENVIRONMENT, nullptr));
    char narrow[] = "OTHER=1\0";
    // A given block replaces the caller's environment and is not merged with it, so the variable
    // is gone although this process still has it set to "inherited".
    EXPECT_EQ("<unset>", runIn(narrow, 0, nullptr));
#ifdef _WIN32
    SetEnvironmentVariableA("VZ_PROC_TEST", nullptr);
#else
    unsetenv("VZ_PROC_TEST");
#endif

    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::wstring line = Quoted(Child()) + L" exit 0";
    std::wstring missing = kt::Wide((scratch / "no such folder").string());
    // Cleared so that an error left by an earlier call cannot satisfy the check below.
    SetLastError(0);
    EXPECT_FALSE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, missing.c_str(), &si, &pi));
    EXPECT_EQ(static_cast<DWORD>(ERROR_DIRECTORY), GetLastError());
}

TEST_F(ProcessCreateTest, ProcessHandleSignalsWhenTheProcessEnds)
{
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::wstring line = Quoted(Child()) + L" sleep 400";
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    // A zero timeout only polls. The child's 400 ms sleep is what makes it still running here and
    // at the exit code query that follows.
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(pi.hProcess, 0));
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(STILL_ACTIVE, code);
    // With another object in one wait, and the primary thread's handle too.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The event is never set, so only the process at index 1 can end the wait, which makes the
    // result WAIT_OBJECT_0 + 1.
    HANDLE both[2] = {event, pi.hProcess};
    EXPECT_EQ(WAIT_OBJECT_0 + 1, WaitForMultipleObjects(2, both, FALSE, 20000));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(pi.hThread, 20000));
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(0u, code);
    CloseHandle(event);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
}

TEST_F(ProcessCreateTest, TerminateProcessGivesItsExitCode)
{
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // The sleep is far longer than the 20 second wait below, so that wait can succeed only through
    // the termination.
    std::wstring line = Quoted(Child()) + L" sleep 60000";
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    EXPECT_TRUE(TerminateProcess(pi.hProcess, 77));
    // TerminateProcess may return before the process is gone, so the exit code is read only after
    // the handle signals.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(pi.hProcess, 20000));
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(77u, code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
}

TEST_F(ProcessCreateTest, CommandLineToArgvWFollowsTheSameRules)
{
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(L"\"C:\\Program Files\\x.exe\" a\\\\\"b c\" \"d\\\"e\" f\\g", &count);
    ASSERT_NE(nullptr, argv);
    ASSERT_EQ(4, count);
    EXPECT_STREQ(L"C:\\Program Files\\x.exe", argv[0]);
    EXPECT_STREQ(L"a\\b c", argv[1]);
    EXPECT_STREQ(L"d\"e", argv[2]);
    EXPECT_STREQ(L"f\\g", argv[3]);
    // The pointer array and its strings are one allocation, so a single LocalFree releases both;
    // argv is reused only after that.
    LocalFree(argv);

    // The process's own command line names its program first.
    argv = CommandLineToArgvW(GetCommandLineW(), &count);
    ASSERT_NE(nullptr, argv);
    ASSERT_GE(count, 1);
    std::wstring first = argv[0];
    // Tied to the name of the test executable: renaming that program breaks this check.
    EXPECT_NE(std::wstring::npos, first.find(L"platform_conformance"));
    LocalFree(argv);
}

TEST_F(ProcessCreateTest, SystemDirectoryIsAFolder)
{
    wchar_t dir[MAX_PATH];
    UINT n = GetSystemDirectoryW(dir, MAX_PATH);
    ASSERT_GT(n, 0u);
    ASSERT_LT(n, static_cast<UINT>(MAX_PATH));
    EXPECT_TRUE(fs::is_directory(fs::path(dir)));
    // Too small a buffer: the size needed.
    EXPECT_EQ(n + 1, GetSystemDirectoryW(dir, 1));
}

TEST_F(ProcessCreateTest, UnknownServiceDoesNotExist)
{
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    ASSERT_NE(nullptr, manager);
    SetLastError(0);
    // The manager opens with connect rights alone, and the failure must come from the unknown
    // name.
    EXPECT_EQ(nullptr, OpenServiceW(manager, kt::Wide(root.Unique("VzNoSuchService")).c_str(), SERVICE_QUERY_STATUS));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST), GetLastError());
    EXPECT_TRUE(CloseServiceHandle(manager));
    SetLastError(0);
    // The handle was closed just above, so a second close has to be refused.
    EXPECT_FALSE(CloseServiceHandle(manager));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
}

} // namespace
