// Message boxes of an ordinary process answer with their default button;
// a test that asks for it gets one JSON line per box in the root's
// messagebox.jsonl, and nothing else writes there.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "vyr_platform.h"
#include "vz/messagebox.h"
#include "vzt.h"

namespace {

std::vector<std::string> Lines(const std::string& root)
{
    std::vector<std::string> lines;
    std::ifstream in(root + "/var/log/vyrzidi/messagebox.jsonl");
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The record this test asks for, for the time it runs.
class MessageBoxes : public ::testing::Test {
protected:
    void SetUp() override { setenv("VYRZIDI_MESSAGEBOX_LOG", "1", 1); }
    void TearDown() override { unsetenv("VYRZIDI_MESSAGEBOX_LOG"); }
};

// A desktop program, even one run as root, leaves no log of its boxes.
TEST(MessageBoxLog, AnOrdinaryProcessRecordsNothingUnlessAsked)
{
    for (const char* setting : {static_cast<const char*>(nullptr), "", "0"}) {
        SCOPED_TRACE(setting ? setting : "unset");
        vzt::TempRoot root;
        if (setting)
            setenv("VYRZIDI_MESSAGEBOX_LOG", setting, 1);
        else
            unsetenv("VYRZIDI_MESSAGEBOX_LOG");
        EXPECT_EQ(IDOK, MessageBoxA(nullptr, "Stored?", "VYR Zidi Config", MB_OK | MB_ICONWARNING));
        vz::SetMessageBoxHandler([](HWND, const char*, const char*, UINT) { return IDNO; });
        EXPECT_EQ(IDNO, MessageBoxA(nullptr, "Keep?", "VYR Zidi Config", MB_YESNO));
        vz::SetMessageBoxHandler(nullptr);
        unsetenv("VYRZIDI_MESSAGEBOX_LOG");
        EXPECT_EQ(std::vector<std::string>(), Lines(root.Path()));
    }
}

TEST_F(MessageBoxes, RecordsCaptionTextAndTypeAsJson)
{
    vzt::TempRoot root;
    EXPECT_EQ(IDOK, MessageBoxA(nullptr,
                                "Windows has returned the following error: Access is denied.\r\n"
                                "Try using \"Run As Administrator\" to correct the problem.",
                                "Application Error", MB_OK | MB_ICONERROR));
    EXPECT_EQ(IDOK, MessageBoxW(nullptr, L"Z\u00fcrich\ttab \\ slash", nullptr, MB_OK));

    auto lines = Lines(root.Path());
    ASSERT_EQ(2u, lines.size());
    const std::string& first = lines[0];
    EXPECT_EQ(0u, first.find("{\"time\":\"20")) << first;
    EXPECT_NE(std::string::npos, first.find("Z\",\"caption\":\"Application Error\",")) << first;
    EXPECT_NE(std::string::npos,
              first.find("\"text\":\"Windows has returned the following error: Access is denied.\\r\\n"
                         "Try using \\\"Run As Administrator\\\" to correct the problem.\",\"type\":16}"))
        << first;
    // Without a caption the box is titled "Error"; text is UTF-8.
    EXPECT_NE(std::string::npos,
              lines[1].find("\"caption\":\"Error\",\"text\":\"Z\xc3\xbcrich\\ttab \\\\ slash\",\"type\":0}"))
        << lines[1];
}

TEST_F(MessageBoxes, AnswersWithTheDefaultButton)
{
    vzt::TempRoot root;
    struct Case {
        UINT type;
        int answer;
    };
    const Case cases[] = {
        {MB_OK, IDOK},
        {MB_OKCANCEL | MB_DEFBUTTON2, IDCANCEL},
        {MB_YESNO | MB_ICONQUESTION, IDYES},
        {MB_YESNO | MB_DEFBUTTON2, IDNO},
        {MB_YESNOCANCEL | MB_DEFBUTTON3, IDCANCEL},
        {MB_RETRYCANCEL, IDRETRY},
        {MB_OK | MB_DEFBUTTON3, IDOK}, // no third button: the first
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.answer, MessageBoxA(nullptr, "text", "caption", c.type)) << c.type;
    EXPECT_EQ(sizeof(cases) / sizeof(cases[0]), Lines(root.Path()).size());
}

// A program with a desktop shows the boxes itself: its handler gets the box
// and answers it, and the box is still recorded when asked.
TEST_F(MessageBoxes, AHandlerShowsTheBoxAndItsAnswerIsReturned)
{
    vzt::TempRoot root;
    static std::vector<std::string> shown;
    shown.clear();
    vz::SetMessageBoxHandler([](HWND hWnd, const char* text, const char* caption, UINT type) {
        shown.push_back(std::string(caption) + "|" + text + "|" + std::to_string(type) + "|" +
                        std::to_string(reinterpret_cast<UINT_PTR>(hWnd)));
        return IDNO;
    });
    EXPECT_EQ(IDNO, MessageBoxA(reinterpret_cast<HWND>(7), "Store?", "VYR Zidi Config", MB_YESNO));
    EXPECT_EQ(IDNO, MessageBoxW(nullptr, L"Z\u00fcrich", nullptr, MB_OK));
    vz::SetMessageBoxHandler(nullptr);
    EXPECT_EQ(IDYES, MessageBoxA(nullptr, "Store?", "VYR Zidi Config", MB_YESNO)) << "back to the default";
    EXPECT_EQ(shown, (std::vector<std::string>{"VYR Zidi Config|Store?|4|7", "Error|Z\xc3\xbcrich|0|0"}));
    EXPECT_EQ(3u, Lines(root.Path()).size());
}

} // namespace
