// The wizard pages on their own: what they show of the record and what they
// leave in it.
#include "Pages.h"
#include "configtool_fixture.h"

#include <string>

namespace {

using vzafx::HeadlessDialog;

// Opens single wizard pages with chosen values in the record, clicks through them by script and
// compares the record and the wizard result once DoModal returns. The time code source page shows
// a stored code as one checked box in each of two groups, and the options page holds a single
// flag. Clicks change only the boxes; the button that closes the page decides whether they reach
// the record.
struct SourceCase {
    DWORD smpte, irig;
    int smpteBox, irigBox; // the box shown checked, 0 for none
};

class TcSourceOpenTest : public ConfigToolTest, public ::testing::WithParamInterface<SourceCase> {};

// Looks at all seven boxes, not just the expected one, so a second checked box in a group fails
// too. An expected id of 0 matches none of them, which means the whole group must be clear.
TEST_P(TcSourceOpenTest, OneBoxPerGroupShowsTheStoredCode)
{
    const SourceCase c = GetParam();
    CSWTcSource page;
    page.m_pSoftwareConfig->srMyKeys.timeCodeSourceSmpte = c.smpte;
    page.m_pSoftwareConfig->srMyKeys.timeCodeSourceIrig = c.irig;
    backend.PushScript([c](HeadlessDialog& dlg) {
        for (int id : {IDC_SMPTE_IGNORE_DATE, IDC_SMPTE_LEITCH, IDC_SMPTE_309M_ZONE, IDC_SMPTE_309M_NO_ZONE,
                       IDC_IRIG_IEEE1344, IDC_IRIG_IGNORE_DATE, IDC_IRIG_DAY_OF_YEAR})
            EXPECT_EQ(dlg.Control(id)->check, id == c.smpteBox || id == c.irigBox ? BST_CHECKED : BST_UNCHECKED) << id;
        dlg.Click(IDCANCEL);
    });
    page.DoModal();
    EXPECT_EQ(page.m_nWizardResult, WIZARD_CANCEL);
}

// The two groups are read separately: code 7 has a box in both, SMPTE in the second case and IRIG
// in the third. Codes without a box, such as 99 or 0, leave their group empty rather than falling
// back to a default.
INSTANTIATE_TEST_SUITE_P(Codes, TcSourceOpenTest,
                         ::testing::Values(SourceCase{8, 14, IDC_SMPTE_LEITCH, IDC_IRIG_IEEE1344},
                                           SourceCase{7, 15, IDC_SMPTE_IGNORE_DATE, IDC_IRIG_DAY_OF_YEAR},
                                           SourceCase{12, 7, IDC_SMPTE_309M_ZONE, IDC_IRIG_IGNORE_DATE},
                                           SourceCase{13, 99, IDC_SMPTE_309M_NO_ZONE, 0}, SourceCase{0, 0, 0, 0}));

TEST_F(ConfigToolTest, TcSourceBoxesActAsOneChoiceAndOnlyNextStores)
{
    // The same clicks run twice on a fresh page, so the closing button is the only difference
    // between a changed and an untouched record.
    for (bool next : {true, false}) {
        CSWTcSource page;
        page.m_pSoftwareConfig->srMyKeys.timeCodeSourceSmpte = 8;
        page.m_pSoftwareConfig->srMyKeys.timeCodeSourceIrig = 7; // its box is hidden
        backend.PushScript([next](HeadlessDialog& dlg) {
            // Clicking the checked box keeps it checked.
            ASSERT_TRUE(dlg.Click(IDC_SMPTE_LEITCH));
            EXPECT_EQ(dlg.Control(IDC_SMPTE_LEITCH)->check, BST_CHECKED);
            ASSERT_TRUE(dlg.Click(IDC_SMPTE_309M_ZONE));
            EXPECT_EQ(dlg.Control(IDC_SMPTE_LEITCH)->check, BST_UNCHECKED);
            EXPECT_EQ(dlg.Control(IDC_SMPTE_309M_ZONE)->check, BST_CHECKED);
            EXPECT_FALSE(dlg.Click(IDC_IRIG_IGNORE_DATE)); // hidden and disabled
            ASSERT_TRUE(dlg.Click(IDC_IRIG_DAY_OF_YEAR));
            // The hidden box takes no clicks but still belongs to its group: it held the stored 7
            // and has to be cleared when another box is chosen.
            EXPECT_EQ(dlg.Control(IDC_IRIG_IGNORE_DATE)->check, BST_UNCHECKED);
            dlg.Click(next ? IDOK : IDCANCEL);
        });
        page.DoModal();
        EXPECT_EQ(page.m_nWizardResult, next ? WIZARD_NEXT : WIZARD_CANCEL);
        // Next turns 8 into 12, the code of the 309M box with zone, and 7 into 15, the day of year
        // code. Cancel leaves 8 and 7.
        EXPECT_EQ(page.m_pSoftwareConfig->srMyKeys.timeCodeSourceSmpte, next ? 12u : 8u);
        EXPECT_EQ(page.m_pSoftwareConfig->srMyKeys.timeCodeSourceIrig, next ? 15u : 7u);
    }
}

// Going back keeps the change just as going forward does; only Cancel drops it.
TEST_F(ConfigToolTest, TcOptionsStoresOnNextAndPreviousNotCancel)
{
    const struct {
        int button;
        int result;
        DWORD stored;
    } cases[] = {{IDOK, WIZARD_NEXT, 1}, {IDC_PREVIOUS, WIZARD_PREVIOUS, 1}, {IDCANCEL, WIZARD_CANCEL, 0}};
    for (const auto& c : cases) {
        CTcOptions page;
        // Starting from 0, one click checks the box, so a stored 1 can only come from that click.
        page.m_pSoftwareConfig->srMyKeys.timeCodeLossNotify = 0;
        backend.PushScript([&c](HeadlessDialog& dlg) {
            EXPECT_EQ(dlg.Control(IDC_LOSS_NOTIFY)->check, BST_UNCHECKED);
            ASSERT_TRUE(dlg.Click(IDC_LOSS_NOTIFY));
            ASSERT_TRUE(dlg.Click(c.button));
        });
        page.DoModal();
        EXPECT_EQ(page.m_nWizardResult, c.result);
        EXPECT_EQ(page.m_pSoftwareConfig->srMyKeys.timeCodeLossNotify, c.stored);
    }
}

} // namespace
