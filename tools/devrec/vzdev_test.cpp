// vzdev end to end: the program is run in a private machine root; what it
// adds is checked through the device installer, and what it lists against
// records made in the test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devrec.h"
#include "vzt.h"

namespace {

using vzt::Outcome;

// Runs the built vzdev program as a separate process, so each test sees its exit status and output
// lines as a user would.
Outcome Vzdev(const std::vector<std::string>& args)
{
    return vzt::RunProgram("vzdev", args);
}

// Returns a pointer into the caller's vector, so that vector must outlive the result. Null means
// no match; an empty port finds a record that has no port name.
const vz::devrec::Record* ByPort(const std::vector<vz::devrec::Record>& records, const std::wstring& port)
{
    for (const auto& r : records)
        if (r.portName == port)
            return &r;
    return nullptr;
}

TEST(Vzdev, AddedRecordsAreListedByTheDeviceInstaller)
{
    // Made before the first command, so that everything the test adds lands in this root.
    vzt::TempRoot root;
    Outcome card = Vzdev({"add", "--port", "8"});
    ASSERT_EQ(0, card.status);
    ASSERT_EQ(1u, card.lines.size());
    // rfind with position 0 can only match at the start, which makes this a prefix test; the rest
    // of the instance ID is left open.
    EXPECT_EQ(0u, card.lines[0].rfind("ROOT\\VYRZIDI_PORT\\", 0));
    Outcome other = Vzdev({"add", "--port", "4", "--friendly", "Standard Serial over Bluetooth link (COM4)",
                           "--service", "BTHMODEM", "--mfg", "Microsoft", "--absent", "--no-port-name"});
    ASSERT_EQ(0, other.status);

    // Read through the library in the test's own process, not through vzdev's list command, so a
    // mistake shared by add and list would still show.
    auto all = vz::devrec::List();
    ASSERT_EQ(2u, all.size());
    const auto* cardRecord = ByPort(all, L"COM8");
    ASSERT_NE(nullptr, cardRecord);
    EXPECT_EQ(L"Vantrel Serial Port Device (COM8)", cardRecord->friendlyName);
    EXPECT_EQ(L"Serial", cardRecord->service);
    EXPECT_EQ(L"Vantrel", cardRecord->mfg);
    EXPECT_EQ(L"Vantrel Serial Port Device", cardRecord->description);
    EXPECT_TRUE(cardRecord->present);
    // --no-port-name left this record without a port, so the empty string finds it although its
    // friendly name says COM4.
    const auto* bluetooth = ByPort(all, L"");
    ASSERT_NE(nullptr, bluetooth);
    EXPECT_EQ(L"Standard Serial over Bluetooth link (COM4)", bluetooth->friendlyName);
    EXPECT_EQ(L"BTHMODEM", bluetooth->service);
    EXPECT_FALSE(bluetooth->present);
    // With true the list leaves out the --absent record: one of the two remains.
    EXPECT_EQ(1u, vz::devrec::List(true).size());
}

TEST(Vzdev, ListShowsRecordsOfTheGivenRoot)
{
    vzt::TempRoot root;
    vz::devrec::Record card = vz::devrec::CardPort(7);
    ASSERT_TRUE(vz::devrec::Add(card));
    Outcome list = Vzdev({"--root", root.Path(), "list"});
    ASSERT_EQ(0, list.status);
    ASSERT_EQ(1u, list.lines.size());
    // The text starts with a tab because another column comes before it; that column is not
    // checked here.
    EXPECT_NE(std::string::npos, list.lines[0].find("\tVantrel Serial Port Device (COM7)\tCOM7\tSerial\tpresent"))
        << list.lines[0];
}

TEST(Vzdev, RemoveByPortOrByInstanceId)
{
    vzt::TempRoot root;
    vz::devrec::Record a = vz::devrec::CardPort(5), b = vz::devrec::CardPort(6);
    ASSERT_TRUE(vz::devrec::Add(a));
    ASSERT_TRUE(vz::devrec::Add(b));
    EXPECT_EQ(0, Vzdev({"remove", "--port", "5"}).status);
    auto left = vz::devrec::List();
    ASSERT_EQ(1u, left.size());
    EXPECT_EQ(L"COM6", left[0].portName);
    // Narrowed character by character, which is enough for an ID of plain ASCII. The copy also
    // outlives the record, so it can be used again after the removal.
    std::string id(left[0].instanceId.begin(), left[0].instanceId.end());
    EXPECT_EQ(0, Vzdev({"remove", id}).status);
    EXPECT_TRUE(vz::devrec::List().empty());
    // Nothing left to remove is a failure.
    EXPECT_EQ(1, Vzdev({"remove", "--port", "6"}).status);
    EXPECT_EQ(1, Vzdev({"remove", id}).status);
}

TEST(Vzdev, UsageErrors)
{
    vzt::TempRoot root;
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {}, {"frobnicate"}, {"add"}, {"add", "--port", "0"}, {"add", "--port", "x"}, {"remove"}}) {
        // The first argument labels a failure; the empty command line has none, hence the guard.
        EXPECT_EQ(2, Vzdev(args).status) << (args.empty() ? "" : args[0]);
    }
    EXPECT_EQ(0, Vzdev({"--help"}).status);
}

} // namespace
