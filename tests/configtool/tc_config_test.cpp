// The Incoming Time Code Configuration page: UTC and Other modes, the
// daylight saving box and the transition texts, over a small catalogue.
#include "Pages.h"
#include "configtool_fixture.h"

#include <cstring>
#include <string>

namespace {

using vzafx::HeadlessDialog;

// Tests the page that picks the incoming time zone, and the function that puts a daylight saving
// transition into words. Date builds a transition in the Windows time zone form: with year 0 the
// day is the week within the month (5 meaning the last) and weekday 0 is Sunday, while any other
// year makes it a fixed date. The fixture fills the page's own catalogue with two zones and resets
// its record to defaults. Tests then adjust the record, queue a script, run the page and check
// what it stored.
SYSTEMTIME Date(WORD year, WORD month, WORD weekday, WORD day, WORD hour, WORD minute)
{
    SYSTEMTIME t{};
    t.wYear = year;
    t.wMonth = month;
    t.wDayOfWeek = weekday;
    t.wDay = day;
    t.wHour = hour;
    t.wMinute = minute;
    return t;
}

// The blanks at the end of the texts are part of the result and are compared as well.
TEST(TransitionText, RulesFixedDatesAndNone)
{
    EXPECT_EQ(TransitionText(Date(0, 3, 0, 2, 2, 0)), "Second Sunday of March, at 2:00        ");
    // Day 5 reads as "Last", not "Fifth", and weekday 6 is Saturday. The minute is padded to two
    // digits but the hour is not.
    EXPECT_EQ(TransitionText(Date(0, 10, 6, 5, 3, 5)), "Last Saturday of October, at 3:05        ");
    // A year other than 0 selects the fixed form: day 1 is the day of the month, and weekday 3
    // does not appear in the text.
    EXPECT_EQ(TransitionText(Date(2026, 4, 3, 1, 2, 0)), "Absolute, April 1 at 2:00     ");
    // Month 0 alone marks a transition as absent; the day and hour given here are ignored.
    EXPECT_EQ(TransitionText(Date(0, 0, 0, 2, 2, 0)), "* UNDEFINED *");
    // Week 0 lies outside 1 to 5 and is shown as dashes instead of failing.
    EXPECT_EQ(TransitionText(Date(0, 1, 0, 0, 0, 0)), "--- Sunday of January, at 0:00        ");
}

// Two zones: one with daylight time (second Sunday of March to first Sunday
// of November), one without.
class TcConfigTest : public ConfigToolTest {
protected:
    void SetUp() override
    {
        // The base fixture is set up first; the page already exists at this point as a member, so
        // its catalogue can be overwritten before any test opens it.
        ConfigToolTest::SetUp();
        CSoftwareConfig& config = *page.m_pSoftwareConfig;
        // Only the first two entries count, so the list has two lines and its line numbers equal
        // the indexes in tzEntries.
        config.wTimeZoneCount = 2;
        TIME_ZONE_ENTRY& east = config.tzEntries[0];
        std::memset(&east, 0, sizeof east);
        std::strcpy(east.keyName, "Eastern Standard Time");
        std::strcpy(east.displayName, "(UTC-05:00) Eastern Time");
        // Biases are minutes to add to local time to get UTC: 300 is five hours west, and with the
        // -60 below daylight time comes to 240, four hours west.
        east.rules.Bias = 300;
        east.rules.DaylightBias = -60;
        east.rules.StandardDate = Date(0, 11, 0, 1, 2, 0);
        east.rules.DaylightDate = Date(0, 3, 0, 2, 2, 0);
        TIME_ZONE_ENTRY& tokyo = config.tzEntries[1];
        // Zeroing the entry leaves month 0 in both transition dates, which is what marks this zone
        // as having no daylight time.
        std::memset(&tokyo, 0, sizeof tokyo);
        std::strcpy(tokyo.keyName, "Tokyo Standard Time");
        std::strcpy(tokyo.displayName, "(UTC+09:00) Tokyo");
        tokyo.rules.Bias = -540;
        // These two calls leave the record in the state that the page opens in UTC mode.
        config.GetKeyDefaults(&config.srMyKeys);
        config.SetTzDescToUTC(&config.srMyKeys);
    }
    // Puts the eastern zone into the record as if chosen earlier. The key must equal keyName of
    // entry 0 for the page to select that line, and the rules repeat that entry's. Call it before
    // DoModal, since the page reads the record when it opens.
    void StoreEastern()
    {
        REGISTRY_KEYS& keys = page.m_pSoftwareConfig->srMyKeys;
        std::strcpy(keys.registryTimeZoneKey, "Eastern Standard Time");
        keys.sourceTimeZone.Bias = 300;
        keys.sourceTimeZone.DaylightBias = -60;
        keys.sourceTimeZone.StandardDate = Date(0, 11, 0, 1, 2, 0);
        keys.sourceTimeZone.DaylightDate = Date(0, 3, 0, 2, 2, 0);
        keys.dstEncoded = 1;
    }
    CSWTcConfig page;
};

// Choosing Other without a zone would leave nothing valid to store, so both Next and Previous are
// blocked until a line is selected.
TEST_F(TcConfigTest, DefaultsOpenInUtcModeAndOtherWithoutZoneBlocksLeaving)
{
    backend.PushScript([](HeadlessDialog& dlg) {
        EXPECT_EQ(dlg.Control(IDC_UTC)->check, BST_CHECKED);
        EXPECT_FALSE(dlg.Control(IDC_TZ_LIST)->enabled);
        EXPECT_FALSE(dlg.Control(IDC_DST_ENCODED)->enabled);
        EXPECT_EQ(dlg.Control(IDC_TZ_LIST)->items.size(), 2u);
        EXPECT_EQ(dlg.Control(IDC_DST_START)->text, "* UNDEFINED *");
        ASSERT_TRUE(dlg.Click(IDC_OTHER_ZONE));
        EXPECT_FALSE(dlg.Control(IDOK)->enabled);
        EXPECT_FALSE(dlg.Control(IDC_PREVIOUS)->enabled);
        ASSERT_TRUE(dlg.Click(IDC_UTC));
        EXPECT_FALSE(dlg.Control(IDOK)->enabled); // UTC does not undo it
        // The list is disabled in UTC mode, so the script returns to Other before it picks a zone.
        ASSERT_TRUE(dlg.Click(IDC_OTHER_ZONE));
        ASSERT_TRUE(dlg.SelectLine(IDC_TZ_LIST, 0));
        EXPECT_TRUE(dlg.Control(IDOK)->enabled);
        EXPECT_TRUE(dlg.Control(IDC_PREVIOUS)->enabled);
        // Comes from the selected entry's DaylightDate: month 3, weekday 0, week 2, 2:00.
        EXPECT_EQ(dlg.Control(IDC_DST_START)->text, "Second Sunday of March, at 2:00        ");
        EXPECT_EQ(dlg.Control(IDC_DST_END)->text, "First Sunday of November, at 2:00        ");
        EXPECT_EQ(dlg.Control(IDC_DST_ENCODED)->check, BST_CHECKED);
        ASSERT_TRUE(dlg.Click(IDC_PREVIOUS));
    });
    page.DoModal();
    // Previous stores the choice too, so the checks below find the complete zone in the record.
    EXPECT_EQ(page.m_nWizardResult, WIZARD_PREVIOUS);
    const REGISTRY_KEYS& keys = page.m_pSoftwareConfig->srMyKeys;
    EXPECT_STREQ(keys.registryTimeZoneKey, "Eastern Standard Time");
    EXPECT_STREQ(keys.sourceTimeZoneDescription, "(UTC-05:00) Eastern Time");
    EXPECT_EQ(keys.sourceTimeZone.Bias, 300);
    EXPECT_EQ(keys.sourceTimeZone.DaylightDate.wMonth, 3);
    EXPECT_EQ(keys.dstEncoded, 1u);
}

// Switching to UTC has to wipe the whole stored zone, not just the key; otherwise old rules would
// remain beside a UTC description.
TEST_F(TcConfigTest, StoredZoneOpensInOtherModeAndUtcClearsIt)
{
    StoreEastern();
    backend.PushScript([](HeadlessDialog& dlg) {
        EXPECT_EQ(dlg.Control(IDC_OTHER_ZONE)->check, BST_CHECKED);
        EXPECT_EQ(dlg.Control(IDC_TZ_LIST)->curSel, 0);
        EXPECT_TRUE(dlg.Control(IDC_DST_ENCODED)->enabled);
        EXPECT_EQ(dlg.Control(IDC_DST_ENCODED)->check, BST_CHECKED);
        ASSERT_TRUE(dlg.Click(IDC_UTC));
        EXPECT_EQ(dlg.Control(IDC_DST_ENCODED)->check, BST_UNCHECKED);
        ASSERT_TRUE(dlg.Click(IDOK));
    });
    page.DoModal();
    const REGISTRY_KEYS& keys = page.m_pSoftwareConfig->srMyKeys;
    EXPECT_STREQ(keys.registryTimeZoneKey, "*N/A*");
    EXPECT_STREQ(keys.sourceTimeZoneDescription, "UTC/GMT");
    EXPECT_EQ(keys.dstEncoded, 0u);
    TIME_ZONE_INFORMATION zero{};
    // Comparing the whole structure covers the zone names as well as the biases and dates.
    EXPECT_EQ(std::memcmp(&keys.sourceTimeZone, &zero, sizeof zero), 0);
}

// The record starts with dstEncoded 1, so the final 0 shows that choosing a zone without
// transitions clears it.
TEST_F(TcConfigTest, ZoneWithoutDaylightTimeClearsTheFlag)
{
    StoreEastern();
    backend.PushScript([](HeadlessDialog& dlg) {
        ASSERT_TRUE(dlg.SelectLine(IDC_TZ_LIST, 1));
        EXPECT_EQ(dlg.Control(IDC_DST_START)->text, "* UNDEFINED *");
        EXPECT_EQ(dlg.Control(IDC_DST_END)->text, "* UNDEFINED *");
        EXPECT_EQ(dlg.Control(IDC_DST_ENCODED)->check, BST_UNCHECKED);
        EXPECT_FALSE(dlg.Control(IDC_DST_ENCODED)->enabled);
        ASSERT_TRUE(dlg.Click(IDOK));
    });
    page.DoModal();
    const REGISTRY_KEYS& keys = page.m_pSoftwareConfig->srMyKeys;
    EXPECT_STREQ(keys.registryTimeZoneKey, "Tokyo Standard Time");
    EXPECT_EQ(keys.sourceTimeZone.Bias, -540);
    EXPECT_EQ(keys.dstEncoded, 0u);
}

// With code 7 in both source fields the box may not be enabled, yet the flag still follows the
// zone: Tokyo unchecks it, going back to Eastern checks it again, and Next stores 1. Enabled state
// and check mark are therefore separate things.
TEST_F(TcConfigTest, FormatWithoutDaylightFlagLeavesTheBoxDisabledButChecked)
{
    StoreEastern();
    page.m_pSoftwareConfig->srMyKeys.timeCodeSourceSmpte = 7;
    page.m_pSoftwareConfig->srMyKeys.timeCodeSourceIrig = 7;
    backend.PushScript([](HeadlessDialog& dlg) {
        ASSERT_TRUE(dlg.SelectLine(IDC_TZ_LIST, 1)); // disables the box
        ASSERT_TRUE(dlg.SelectLine(IDC_TZ_LIST, 0));
        EXPECT_FALSE(dlg.Control(IDC_DST_ENCODED)->enabled);
        EXPECT_EQ(dlg.Control(IDC_DST_ENCODED)->check, BST_CHECKED);
        ASSERT_TRUE(dlg.Click(IDOK));
    });
    page.DoModal();
    EXPECT_EQ(page.m_pSoftwareConfig->srMyKeys.dstEncoded, 1u);
}

// A zone may be stored under a key the catalogue does not have. The page still opens in Other mode
// with no line selected, but unlike Other without any zone it lets the user leave, and Next must
// not replace the stored key or rules.
TEST_F(TcConfigTest, StoredKeyMissingFromCatalogueKeepsTheStoredZone)
{
    StoreEastern();
    std::strcpy(page.m_pSoftwareConfig->srMyKeys.registryTimeZoneKey, "Atlantis Standard Time");
    backend.PushScript([](HeadlessDialog& dlg) {
        EXPECT_EQ(dlg.Control(IDC_OTHER_ZONE)->check, BST_CHECKED);
        EXPECT_EQ(dlg.Control(IDC_TZ_LIST)->curSel, LB_ERR);
        EXPECT_FALSE(dlg.Control(IDC_DST_ENCODED)->enabled);
        EXPECT_TRUE(dlg.Control(IDOK)->enabled);
        // No line is selected, yet the transition text is shown; it matches the rules StoreEastern
        // put into the record.
        EXPECT_EQ(dlg.Control(IDC_DST_START)->text, "Second Sunday of March, at 2:00        ");
        ASSERT_TRUE(dlg.Click(IDOK));
    });
    page.DoModal();
    EXPECT_STREQ(page.m_pSoftwareConfig->srMyKeys.registryTimeZoneKey, "Atlantis Standard Time");
    EXPECT_EQ(page.m_pSoftwareConfig->srMyKeys.sourceTimeZone.Bias, 300);
}

} // namespace
