// The start-up notice about administrator rights (Linux): shown first and
// once to a user who cannot store the configuration, never to one who can;
// the registry's own errors follow unchanged.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ProgramTexts.h"
#include "SoftwareConfig.h"
#include "vzt.h"

namespace {

// The boxes are read from the machine root's record, which these tests and
// their children ask for.
class RecordBoxes : public ::testing::Environment {
public:
    void SetUp() override { setenv("VYRZIDI_MESSAGEBOX_LOG", "1", 1); }
};
const ::testing::Environment* const g_recordBoxes = ::testing::AddGlobalTestEnvironment(new RecordBoxes);

// The framework's box as the child reports it.
std::string ChildBox(const char* caption, UINT type, const char* text)
{
    return std::string("\t") + caption + "\t" + std::to_string(type) + "\t" + text;
}

// Closing order of the walk: the wizard's pages, the port settings inside
// the NMEA page, then the main dialog.
const char* const kWalk = "135,133,134,137,136,131,102";

std::vector<std::string> Boxes(const vzt::TempRoot& root)
{
    std::ifstream in(root.Path() + "/var/log/vyrzidi/messagebox.jsonl");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string Contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Has(const std::string& line, const std::string& part)
{
    return line.find(part) != std::string::npos;
}

// A machine with the configuration key and a stored value of its own.
void StoreConfiguration()
{
    CSoftwareConfig config;
    HKEY hKey = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vantrel\\VyrZidiConfiguration\\Parameters", 0,
                                           KEY_SET_VALUE, &hKey));
    DWORD baud = 19200;
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetValueExA(hKey, "Nmea Baud Rate", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&baud), sizeof baud));
    RegCloseKey(hKey);
}

// The machine root belongs to whoever runs the test: their own machine.
TEST(RightsNotice, TheOwnerOfTheMachineSeesNoNotice)
{
    vzt::TempRoot root;
    StoreConfiguration();
    vzt::Child child(vzt::ProgramPath("configtool_rights_child"), {});
    ASSERT_TRUE(child.Started());
    EXPECT_EQ(std::string(kWalk) + " 0", child.Ask("run"));
    EXPECT_EQ(0, child.Wait());
    EXPECT_EQ(std::vector<std::string>(), Boxes(root));
}

TEST(RightsNotice, AnUnprivilegedUserIsToldFirstAndTheRegistryErrorsFollowUnchanged)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to start a child as another user";
    vzt::TempRoot root;
    ASSERT_EQ(0, chmod(root.Path().c_str(), 0755));
    StoreConfiguration();
    // The unprivileged user may add to the box record, as an installer
    // would allow for the real log.
    const std::string logDir = root.Path() + "/var/log/vyrzidi";
    ASSERT_EQ(0, system(("mkdir -p '" + logDir + "'").c_str()));
    ASSERT_EQ(0, chmod(logDir.c_str(), 0777));
    const std::string registry = root.Path() + "/var/lib/vyrzidi/registry.db";
    const std::string before = Contents(registry);
    ASSERT_FALSE(before.empty());

    vzt::Child child(vzt::ProgramPath("configtool_rights_child"), {});
    ASSERT_TRUE(child.Started());
    ASSERT_EQ("0", child.Ask("drop"));
    const std::string answer = child.Ask("run");
    EXPECT_EQ(0, child.Wait());
    // Apply's refused save is the program's own box, and the dialog stays.
    EXPECT_EQ(std::string(kWalk) + " 1" + ChildBox("VYR Zidi Config", MB_OK | MB_ICONERROR, kSaveFailedText), answer);

    const std::vector<std::string> boxes = Boxes(root);
    ASSERT_FALSE(boxes.empty());
    const std::string& notice = boxes.front();
    EXPECT_TRUE(Has(notice, "\"caption\":\"VYR Zidi Config\"")) << notice;
    EXPECT_TRUE(Has(notice, "\"type\":48}")) << "MB_OK | MB_ICONWARNING: " << notice;
    for (const char* part :
         {"without administrator rights", "cannot store settings or restart",
          "desktop menu entry \\\"VYR Zidi Config\\\"", "pkexec \\\"/", "configtool_rights_child\\\""})
        EXPECT_TRUE(Has(notice, part)) << part << " in " << notice;

    // One error for each configuration object built: start-up, the wizard's
    // start, Time Code Source (two), the next two pages, NMEA, its port
    // settings and Select Serial Port. Apply's refused save adds none of the
    // registry's: its key does not open for writing.
    EXPECT_EQ(boxes.size(), 1u + 9u);
    for (std::size_t i = 1; i < boxes.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string& line = boxes[i];
        EXPECT_TRUE(Has(line, "\"caption\":\"Application Error\"")) << line;
        EXPECT_TRUE(Has(line, "\"text\":\"Windows has returned the following error: Access is denied.")) << line;
        EXPECT_TRUE(Has(line, "\\r\\nTry using \\\"Run As Administrator\\\" to correct the problem.\"")) << line;
        EXPECT_TRUE(Has(line, "\"type\":16}")) << line;
    }
    EXPECT_TRUE(Contents(registry) == before) << "the registry changed";
}

// Either right missing is enough for the notice: the registry written by
// the user or not, the service theirs, another account's, or not there.
TEST(RightsNotice, TheRegistryAndTheServiceEachDecide)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to start a child as another user";
    struct Case {
        const char* label;
        bool registryTheirs;
        const wchar_t* service; // installed by root under this name, or none
        bool serviceTheirs;
        bool notice;
    };
    const Case cases[] = {
        {"registry theirs, no service", true, nullptr, false, false},
        {"registry theirs, service root's", true, L"VyrZidi_x64", false, true},
        {"registry theirs, the other name's service root's", true, L"VyrZidi_x86", false, true},
        {"registry and service theirs", true, L"VyrZidi_x64", true, false},
        {"registry root's, service theirs", false, L"VyrZidi_x64", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        vzt::TempRoot root;
        ASSERT_EQ(0, chmod(root.Path().c_str(), 0755));
        StoreConfiguration();
        const std::string logDir = root.Path() + "/var/log/vyrzidi";
        ASSERT_EQ(0, system(("mkdir -p '" + logDir + "'").c_str()));
        ASSERT_EQ(0, chmod(logDir.c_str(), 0777));
        if (c.service) {
            SC_HANDLE hManager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
            ASSERT_NE(nullptr, hManager);
            SC_HANDLE hService =
                CreateServiceW(hManager, c.service, L"Test service", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                               SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, L"/nonexistent/VyrZidiService", nullptr,
                               nullptr, nullptr, nullptr, nullptr);
            ASSERT_NE(nullptr, hService) << GetLastError();
            CloseServiceHandle(hService);
            CloseServiceHandle(hManager);
        }
        const std::string state = "'" + root.Path() + "/var/lib/vyrzidi";
        if (c.registryTheirs) {
            ASSERT_EQ(0, system(("chown 65534:65534 " + state + "' " + state + "/registry.db'*").c_str()));
        }
        if (c.serviceTheirs) {
            ASSERT_EQ(0, system(("chown -R 65534:65534 " + state + "/services'").c_str()));
        }

        vzt::Child child(vzt::ProgramPath("configtool_rights_child"), {});
        ASSERT_TRUE(child.Started());
        ASSERT_EQ("0", child.Ask("drop"));
        EXPECT_EQ("102 0", child.Ask("open"));
        EXPECT_EQ(0, child.Wait());
        const std::vector<std::string> boxes = Boxes(root);
        int notices = 0;
        for (const std::string& line : boxes)
            notices += Has(line, "without administrator rights") ? 1 : 0;
        EXPECT_EQ(c.notice ? 1 : 0, notices);
        if (c.notice) {
            ASSERT_FALSE(boxes.empty());
            EXPECT_TRUE(Has(boxes.front(), "\"caption\":\"VYR Zidi Config\"")) << boxes.front();
        }
        if (c.registryTheirs) {
            EXPECT_EQ(static_cast<std::size_t>(notices), boxes.size()) << "the registry took the configuration";
        }
    }
}

// A user who may store the settings but not control the service: Apply
// says the service was not restarted, and closes. Without a service there
// is nothing to say.
TEST(RightsNotice, ApplyTellsAUserWhoMayNotControlTheServiceThatItWasNotRestarted)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to start a child as another user";
    struct Case {
        const char* label;
        const wchar_t* service; // installed by root under this name, or none
        std::string answer;
    };
    const std::string notRestarted = ChildBox("VYR Zidi Config", MB_OK | MB_ICONWARNING, kNotRestartedText);
    const Case cases[] = {
        {"no service", nullptr, "102 0"},
        {"the service root's", L"VyrZidi_x64", "102 1" + notRestarted},
        {"the other name's service root's", L"VyrZidi_x86", "102 1" + notRestarted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        vzt::TempRoot root;
        ASSERT_EQ(0, chmod(root.Path().c_str(), 0755));
        StoreConfiguration();
        if (c.service) {
            SC_HANDLE hManager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
            ASSERT_NE(nullptr, hManager);
            SC_HANDLE hService =
                CreateServiceW(hManager, c.service, L"Test service", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                               SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, L"/nonexistent/VyrZidiService", nullptr,
                               nullptr, nullptr, nullptr, nullptr);
            ASSERT_NE(nullptr, hService) << GetLastError();
            CloseServiceHandle(hService);
            CloseServiceHandle(hManager);
        }
        const std::string state = "'" + root.Path() + "/var/lib/vyrzidi";
        ASSERT_EQ(0, system(("chown 65534:65534 " + state + "' " + state + "/registry.db'*").c_str()));

        vzt::Child child(vzt::ProgramPath("configtool_rights_child"), {});
        ASSERT_TRUE(child.Started());
        ASSERT_EQ("0", child.Ask("drop"));
        EXPECT_EQ(c.answer, child.Ask("apply"));
        EXPECT_EQ(0, child.Wait());
    }
}

} // namespace
