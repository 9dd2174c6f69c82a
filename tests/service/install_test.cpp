// The installer's command line, split back as the installer's runtime
// splits it (CommandLineToArgvW): the service's path, quoted and alone inside
// the value, and each further argument after the installer's options come
// back exactly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "InstallCommand.h"
#include "vyr_platform.h"

namespace {

std::vector<std::wstring> Split(const std::wstring& line)
{
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(line.c_str(), &count);
    std::vector<std::wstring> args;
    // An empty list makes the caller's size check fail, where a null array would be read through.
    if (!argv)
        return args;
    for (int i = 0; i < count; ++i)
        args.emplace_back(argv[i]);
    // The pointers and their strings are one block, freed in one call; args holds its own copies
    // by now.
    LocalFree(reinterpret_cast<HLOCAL>(argv));
    return args;
}

TEST(InstallCommand, SplitsBackIntoTheInstallersArguments)
{
    const std::wstring installers[] = {L"C:\\Windows\\system32\\sc.exe", L"C:\\Program Files\\sys\\sc.exe"};
    const std::wstring paths[] = {L"C:\\Program Files\\Vantrel\\VyrZidiService.exe", L"C:\\vz\\VyrZidiService.exe",
                                  L"/opt/vyr zidi/bin/VyrZidiService"};
    const std::vector<std::wstring> extraSets[] = {
        {},
        {L"-debug"},
        {L"two words", L"x"},
        {L"quote\"inside", L"trail\\", L"trail with blank\\"},
        {L"", L"back\\\\slash\\\"q", L"tab\there"},
    };
    for (const std::wstring& installer : installers) {
        for (const std::wstring& path : paths) {
            for (const auto& extras : extraSets) {
                std::vector<wchar_t*> extraPtrs;
                std::vector<std::wstring> copies = extras;
                for (std::wstring& e : copies)
                    extraPtrs.push_back(e.data());
                const std::wstring line =
                    VyrInstallCommandLine(installer, path, static_cast<int>(extraPtrs.size()), extraPtrs.data());
                const auto args = Split(line);
                ASSERT_EQ(args.size(), 9u + extras.size());
                EXPECT_EQ(args[0], installer);
                EXPECT_EQ(args[1], L"create");
                EXPECT_EQ(args[2], L"VyrZidi_x64");
                EXPECT_EQ(args[3], L"binPath=");
                EXPECT_EQ(args[5], L"start=");
                EXPECT_EQ(args[6], L"auto");
                EXPECT_EQ(args[7], L"DisplayName=");
                EXPECT_EQ(args[8], L"VYR Zidi Time Synchronization");
                // The value is the quoted path alone, so that no part of a
                // path with blanks is taken for the program, and the service
                // starts with no argument (any would mean "not a service").
                EXPECT_EQ(args[4], L"\"" + path + L"\"");
                for (size_t i = 0; i < extras.size(); ++i)
                    EXPECT_EQ(args[9 + i], extras[i]);
            }
        }
    }
}

} // namespace
