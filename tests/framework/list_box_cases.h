// One run of a list box's messages, with the answers Win32 documents; run
// on the headless model and on a real list box, so that the two agree.
#pragma once

#include "vzafxdlg.h"

#include <gtest/gtest.h>

#include <string>

inline void ExerciseListBox(CListBox& list)
{
    EXPECT_EQ(list.GetCurSel(), LB_ERR);
    EXPECT_EQ(list.AddString("<None>"), 0);
    EXPECT_EQ(list.AddString("Vantrel Serial Port Device (COM5)"), 1);
    EXPECT_EQ(list.AddString("USB Serial Port (COM12)"), 2); // unsorted: in order of adding
    list.SetItemData(1, 5);
    list.SetItemData(2, 12);
    EXPECT_EQ(list.SetItemData(3, 1), LB_ERR);
    EXPECT_EQ(list.GetItemData(2), 12u);
    EXPECT_EQ(list.GetItemData(0), 0u);
    EXPECT_EQ(list.GetItemData(9), static_cast<DWORD_PTR>(LB_ERR));

    EXPECT_EQ(list.InsertString(1, "Communications Port (COM1)"), 1);
    EXPECT_EQ(list.GetItemData(2), 5u); // data moves with its line
    EXPECT_EQ(list.InsertString(-1, "last"), 4);
    EXPECT_EQ(list.InsertString(9, "beyond"), LB_ERR);
    EXPECT_EQ(list.GetCount(), 5);

    EXPECT_EQ(list.SetCurSel(3), 3);
    EXPECT_EQ(list.DeleteString(1), 4); // answers the lines left
    EXPECT_EQ(list.GetCurSel(), 2);     // the selected line moved up
    std::string text;
    list.GetText(2, text);
    EXPECT_EQ(text, "USB Serial Port (COM12)");
    EXPECT_EQ(list.DeleteString(2), 3);
    EXPECT_EQ(list.GetCurSel(), LB_ERR); // its line is gone
    EXPECT_EQ(list.DeleteString(7), LB_ERR);

    EXPECT_EQ(list.FindStringExact(-1, "<none>"), 0);       // case does not count
    EXPECT_EQ(list.FindStringExact(0, "<None>"), 0);        // wraps round to the start
    EXPECT_EQ(list.FindStringExact(-1, "Vantrel"), LB_ERR); // whole lines only
    EXPECT_EQ(list.SetCurSel(1), 1);
    EXPECT_EQ(list.SetCurSel(-1), LB_ERR);
    EXPECT_EQ(list.GetCurSel(), LB_ERR);
    char buf[64];
    EXPECT_EQ(list.GetText(5, buf), LB_ERR);

    list.SetCurSel(0);
    list.ResetContent();
    EXPECT_EQ(list.GetCount(), 0);
    EXPECT_EQ(list.GetCurSel(), LB_ERR);
}
