// Every template, as the headless backend builds it, against the design's
// list of controls; and the layout: inside the dialog, nothing overlapping.
#include "expected_templates.h"
#include "headless_fixture.h"

#include <string>

namespace {

// Runs each test in this suite once per dialog in the design's list, with the headless backend
// installed by the base fixture around every run.
class TemplateTest : public HeadlessTest, public ::testing::WithParamInterface<expected::Dialog> {};

TEST_P(TemplateTest, ControlsAreTheDesigns)
{
    const expected::Dialog& want = GetParam();
    std::vector<vzafx::HeadlessControl> got;
    std::string caption;
    DWORD style = 0;
    // The script runs while DoModal holds the dialog open. It copies what the checks need into
    // locals, since they run after the dialog has closed, and its EndDialog gives the IDOK
    // asserted below.
    backend.PushScript([&](vzafx::HeadlessDialog& d) {
        got = d.Controls();
        caption = d.Caption();
        style = d.Style();
        d.Dialog().EndDialog(IDOK);
    });
    CDialog dlg(want.id);
    ASSERT_EQ(dlg.DoModal(), IDOK);

    EXPECT_EQ(caption, want.caption);
    EXPECT_TRUE(style & WS_CAPTION);
    EXPECT_TRUE(style & WS_SYSMENU);
    // Exactly one frame is expected: a sizing border where the design asks for it, otherwise the
    // modal frame.
    EXPECT_EQ((style & WS_THICKFRAME) != 0, want.sizingBorder);
    EXPECT_EQ((style & DS_MODALFRAME) != 0, !want.sizingBorder);
    const vzafx::DialogTemplate* tmpl = vzafx::FindDialogTemplate(want.id);
    ASSERT_NE(tmpl, nullptr);
    EXPECT_EQ(tmpl->wPointSize, 8);
    EXPECT_STREQ(tmpl->pszFont, "MS Shell Dlg");

    // Must be fatal: the loop indexes both lists by the same i, so a shorter design list would be
    // read past its end.
    ASSERT_EQ(got.size(), want.controls.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        const auto& g = got[i];
        const auto& w = want.controls[i];
        SCOPED_TRACE("control " + std::to_string(i) + " id " + std::to_string(w.id));
        EXPECT_EQ(g.nID, w.id);
        EXPECT_EQ(g.className, expected::ClassOf(w.kind));
        EXPECT_TRUE(expected::StyleIsKind(g.style, w.kind)) << std::hex << g.style;
        // A null caption in the design means the text is not compared.
        if (w.caption) {
            EXPECT_EQ(g.text, w.caption);
        }
        EXPECT_EQ((g.style & BS_MULTILINE) != 0, (w.flags & expected::kMultiLine) != 0);
        EXPECT_EQ(g.visible, !(w.flags & expected::kHidden));
        EXPECT_EQ(g.enabled, !(w.flags & expected::kDisabled));
    }
}

// Controls lie inside the dialog and do not overlap, except that a group
// box holds the controls it frames.
TEST_P(TemplateTest, LayoutHasNoOverlaps)
{
    const vzafx::DialogTemplate* tmpl = vzafx::FindDialogTemplate(GetParam().id);
    ASSERT_NE(tmpl, nullptr);
    // Shared edges count as inside, so a control may touch the frame of its group box.
    auto inside = [](const vzafx::ControlTemplate& inner, const vzafx::ControlTemplate& outer) {
        return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.cx <= outer.x + outer.cx &&
               inner.y + inner.cy <= outer.y + outer.cy;
    };
    // The comparisons are strict, so controls that only touch do not overlap: with x 0 and width
    // 10 beside x 10, the test 10 < 10 fails.
    auto overlap = [](const vzafx::ControlTemplate& a, const vzafx::ControlTemplate& b) {
        return a.x < b.x + b.cx && b.x < a.x + a.cx && a.y < b.y + b.cy && b.y < a.y + a.cy;
    };
    for (std::size_t i = 0; i < tmpl->nControls; ++i) {
        const auto& a = tmpl->pControls[i];
        EXPECT_GE(a.x, 0);
        EXPECT_GE(a.y, 0);
        EXPECT_LE(a.x + a.cx, tmpl->cx) << "control " << i;
        EXPECT_LE(a.y + a.cy, tmpl->cy) << "control " << i;
        // Starting at i + 1 visits each pair once and never sets a control against itself.
        for (std::size_t j = i + 1; j < tmpl->nControls; ++j) {
            const auto& b = tmpl->pControls[j];
            // As a pair is seen once, the group box may be either of the two. A control only
            // partly within the box is not framed and still fails.
            const bool framed = (a.kind == vzafx::ControlKind::GroupBox && inside(b, a)) ||
                                (b.kind == vzafx::ControlKind::GroupBox && inside(a, b));
            EXPECT_TRUE(framed || !overlap(a, b)) << "controls " << i << " and " << j;
        }
    }
}

// The dialog's id becomes the test's name suffix, so ids in the list must be unique.
INSTANTIATE_TEST_SUITE_P(EveryDialog, TemplateTest, ::testing::ValuesIn(expected::Dialogs()),
                         [](const auto& p) { return std::to_string(p.param.id); });

TEST_F(HeadlessTest, EveryTemplateIsListed)
{
    const vzafx::ResourceTable* res = vzafx::GetResources();
    // The tests above go from the list to the table; equal counts also catch a template that the
    // list lacks.
    EXPECT_EQ(res->nDialogs, expected::Dialogs().size());
    std::string about;
    EXPECT_TRUE(AfxLoadString(IDS_ABOUTBOX, about));
    EXPECT_EQ(about, "&About VYR Zidi Config...");
    EXPECT_EQ(res->nIconID, 128u);
}

} // namespace
