// The configuration program's dialogs as its design lists them: caption,
// frame and every control in order (id, kind, caption). Written from the
// design, apart from the templates, so that each backend's dialogs can be
// held against it.
#pragma once

#include "resource.h"
#include "vzafxdefs.h"

#include <string>
#include <vector>

namespace expected {

// Keeps the dialogs' design as data and gives tests two ways to hold a window against it.
// Dialogs() hands out one shared read-only table, in which a Dialog carries an ordered list of
// Control entries. For a control's Kind, ClassOf gives the Windows class name to expect and
// StyleIsKind judges the window's style, while the flags say where a control departs from a plain,
// visible one. Many controls share the id -1, so a test pairs entries with windows by position,
// and the order of the rows is part of the data.
enum class Kind { DefPushButton, PushButton, GroupBox, Text, CenteredText, Line, CheckBox, RadioButton, ListBox, Icon };

// Bits to be combined with |: the check box 1021 has 1 | 2 | 4 = 7. The enum is unscoped so that
// such a sum converts to the unsigned flags field without a cast. A further flag needs a bit of
// its own, the next being 8.
enum Flags : unsigned { kPlain = 0, kMultiLine = 1, kHidden = 2, kDisabled = 4 };

struct Control {
    // -1 stands for a control without an id of its own and may repeat. The other ids are unique
    // within their dialog but not across dialogs: 1258 is a check box in the NMEA configuration
    // and the 9600 button in the port settings.
    int id;
    Kind kind;
    const char* caption; // nullptr: not checked
    unsigned flags = kPlain;
};

struct Dialog {
    unsigned id;
    const char* caption;
    bool sizingBorder; // else a fixed modal frame
    std::vector<Control> controls;
};

// Check boxes, radio buttons and group boxes share "Button" with the push buttons, and texts,
// lines and icons share "Static". The class alone can't tell them apart, so StyleIsKind has to
// settle the rest. A new kind that isn't a button needs its own case, or the default gives it
// "Button".
inline const char* ClassOf(Kind kind)
{
    switch (kind) {
    case Kind::Text:
    case Kind::CenteredText:
    case Kind::Line:
    case Kind::Icon:
        return "Static";
    case Kind::ListBox:
        return "ListBox";
    default:
        return "Button";
    }
}

// Whether a window style is that of the kind (the low style bits).
inline bool StyleIsKind(DWORD style, Kind kind)
{
    // The low style bits mean different things in different classes: 0 is both BS_PUSHBUTTON and
    // SS_LEFT. The answer therefore counts only for a window whose class is already known to be
    // ClassOf(kind).
    switch (kind) {
    case Kind::DefPushButton:
        // The mask drops bits such as BS_MULTILINE, so a multi-line check box is still seen as a
        // check box: 0x2003 becomes 3. Button types are numbers and not single bits, hence the
        // comparison with ==.
        return (style & BS_TYPEMASK) == BS_DEFPUSHBUTTON;
    case Kind::PushButton:
        return (style & BS_TYPEMASK) == BS_PUSHBUTTON;
    case Kind::GroupBox:
        return (style & BS_TYPEMASK) == BS_GROUPBOX;
    case Kind::CheckBox:
        // The auto type, which Windows toggles by itself on a click. A plain BS_CHECKBOX leaves
        // that to its parent and fails here.
        return (style & BS_TYPEMASK) == BS_AUTOCHECKBOX;
    case Kind::RadioButton:
        return (style & BS_TYPEMASK) == BS_AUTORADIOBUTTON;
    case Kind::Text:
        return (style & 0x1F) == SS_LEFT;
    case Kind::CenteredText:
        return (style & 0x1F) == SS_CENTER;
    case Kind::Line:
        // SS_ETCHEDHORZ is 0x10, so the mask needs its fifth bit: with 0xF the line would read as
        // 0, which is SS_LEFT.
        return (style & 0x1F) == SS_ETCHEDHORZ;
    case Kind::Icon:
        return (style & 0x1F) == 0x3; // SS_ICON
    case Kind::ListBox:
        // List boxes have no type number, so single bits are tested. LBS_NOTIFY makes the box
        // report selection changes to its parent. LBS_SORT has to be off so that lines stay in the
        // order they were added and an index keeps its meaning.
        return (style & LBS_NOTIFY) && !(style & LBS_SORT);
    }
    return false;
}

inline const std::vector<Dialog>& Dialogs()
{
    using K = Kind;
    // Built once, at the first call, so it can be used during static initialisation without
    // depending on the order in which source files are set up. The reference returned stays valid
    // until the program ends.
    static const std::vector<Dialog> dialogs = {
        {IDD_VYRZIDICONFIG_DIALOG,
         "VYR Zidi Config",
         true,
         {
             {1, K::DefPushButton, "Apply"},
             {2, K::PushButton, "Cancel"},
             {1001, K::PushButton, "&VYR Zidi Configuration"},
             {-1, K::GroupBox, ""},
             {-1, K::Text, "Change settings such as date availability,"},
             {-1, K::Text, "time zone, time conversion, and alarms."},
         }},
        {IDD_ABOUTBOX,
         "About VYR Zidi Config",
         false,
         {
             {-1, K::Icon, nullptr},
             {-1, K::Text, "VYR Zidi Config, Version 1.1.1"},
             {-1, K::Text, nullptr},
             {1, K::DefPushButton, "OK"},
         }},
        {IDD_TC_SOURCE,
         "Time Code Source",
         false,
         {
             {1, K::DefPushButton, "Next >>>"},
             {2, K::PushButton, "Cancel"},
             {-1, K::CenteredText,
              "Select the information included in your time code. See the VYR_PCIe/VYR_PCI66 user manual for more "
              "information."},
             {-1, K::GroupBox, "SMPTE Time Code Settings"},
             {-1, K::Text, "Drop frame is not supported."},
             {1017, K::CheckBox, "Ignore Date on incoming time code"},
             {1019, K::CheckBox, "Date in incoming time code uses Leitch date encoding format", kMultiLine},
             {-1, K::GroupBox, "SMPTE 309M date encoding (either MMDDYY or MJD)"},
             {-1, K::Text,
              "Select one of these if incoming time code uses SMPTE309M encoding. Time precision class is ignored."},
             {1018, K::CheckBox, "Date uses SMPTE 309M encoding.\r\n(Time Zone information is included)", kMultiLine},
             {1020, K::CheckBox, "Date uses SMPTE 309m encoding.\r\n(Time Zone information is not included)",
              kMultiLine},
             {-1, K::GroupBox, "IRIG-B Time Code Settings"},
             {1023, K::CheckBox, "Incoming time code has both Day of Year and Year encoding (IEEE1344 year encoding).",
              kMultiLine},
             {1022, K::CheckBox, "Incoming time code has Day of Year encoding only.", kMultiLine},
             {1021, K::CheckBox,
              "Ignore Day of Year and Year on incoming time code. (Time code is IRIG-B with no day of year and no "
              "year encoding.)",
              kMultiLine | kHidden | kDisabled},
         }},
        {IDD_TC_CONFIG,
         "Incoming Time Code Configuration",
         false,
         {
             {1, K::DefPushButton, "Next >>>"},
             {2, K::PushButton, "Cancel"},
             {1014, K::PushButton, "<<<  &Previous"},
             {-1, K::Text, "Select the configuration which describes your incoming time code encoding and"},
             {-1, K::Text, "time zone configuration.  Note: this may be different from your local time zone."},
             {-1, K::Line, nullptr},
             {1011, K::CheckBox, "Date and Time in time code is &adjusted for daylight savings time (during DST)"},
             {1003, K::RadioButton, "&UTC (GMT)"},
             {1004, K::RadioButton, "&Other (select time zone below)"},
             {1006, K::Text, "Select Time Zone:"},
             {1005, K::ListBox, nullptr},
             {-1, K::Text, "DST starts:"},
             {1010, K::Text, nullptr},
             {-1, K::Text, "DST ends:"},
             {1009, K::Text, nullptr},
         }},
        {IDD_TC_OPTIONS,
         "Additional Time Code Options",
         false,
         {
             {1, K::DefPushButton, "Next >>>"},
             {2, K::PushButton, "Cancel"},
             {1014, K::PushButton, "<<<  &Previous"},
             {-1, K::Text, "Specify any additional desired time code handling parameters."},
             {-1, K::Line, nullptr},
             {1002, K::CheckBox, "Pop-up &notifications for time code loss (recommended)"},
         }},
        {IDD_SELECT_COM_PORT,
         "Select Serial Port",
         false,
         {
             {1, K::DefPushButton, "Next >>>"},
             {2, K::PushButton, "Cancel"},
             {1020, K::PushButton, "Previous <<<"},
             {-1, K::Text, "Select port"},
             {1018, K::ListBox, nullptr},
             {1019, K::CheckBox, "Only present ports"},
             {-1, K::Text,
              "By default the PCIe card should always select the correct COM port. If you are not connecting to the "
              "PCIe card, you may manually select the COM port. Please contact Vantrel, Inc support before making a "
              "manual selection."},
         }},
        {IDD_NMEA_CONFIG,
         "NMEA configuration",
         false,
         {
             {1, K::DefPushButton, "Next >>>"},
             {2, K::PushButton, "Cancel"},
             {1014, K::PushButton, "<<<  &Previous"},
             {-1, K::GroupBox, "Nmea Messages to Output"},
             {-1, K::Text, "If no boxes are checked, outputting NMEA messages is disabled."},
             {1442, K::CheckBox, "ZDA"},
             {1258, K::CheckBox, "GSV"},
             {1331, K::CheckBox, "GGA"},
             {1328, K::CheckBox, "GLL"},
             {1417, K::CheckBox, "GSA"},
             {1439, K::CheckBox, "RMC"},
             {1440, K::CheckBox, "VTG"},
             {1443, K::CheckBox, "GST"},
             {1441, K::PushButton, "NMEA COM Port Settings"},
         }},
        {IDD_NMEA_PORT_SETTINGS,
         "COM port settings for NMEA output",
         false,
         {
             {1, K::DefPushButton, "OK"},
             {2, K::PushButton, "Cancel"},
             {-1, K::Text, "Select the COM port to output the NMEA messages on."},
             {1024, K::ListBox, nullptr},
             {1025, K::CheckBox, "Only present ports"},
             {-1, K::GroupBox, "Baud Rate"},
             {1436, K::RadioButton, "4800"},
             {1258, K::RadioButton, "9600"},
             {1331, K::RadioButton, "19200"},
             {1328, K::RadioButton, "38400"},
             {1417, K::RadioButton, "57600"},
             {1492, K::RadioButton, "115200"},
             {-1, K::GroupBox, "Parity"},
             {1429, K::RadioButton, "None"},
             {1430, K::RadioButton, "Odd"},
             {1431, K::RadioButton, "Even"},
             {-1, K::GroupBox, "Number of Data Bits"},
             {1432, K::RadioButton, "7"},
             {1433, K::RadioButton, "8"},
             {-1, K::GroupBox, "Number of Stop Bits"},
             {1434, K::RadioButton, "1"},
             {1435, K::RadioButton, "2"},
         }},
    };
    return dialogs;
}

} // namespace expected
