// Every dialog template of the configuration program, defined once; each
// backend builds its dialogs from these. Positions and sizes in dialog units
// for 8-point "MS Shell Dlg".
#include "templates.h"
#include "icon_file.h"

#include <iterator>

using vzafx::ControlKind;
using vzafx::ControlTemplate;
using vzafx::DialogTemplate;
using vzafx::kDisabled;
using vzafx::kGroup;
using vzafx::kHidden;
using vzafx::kMultiLine;
using vzafx::kTabStop;

namespace {

constexpr int kNone = -1; // a control the program never addresses
// Dialog units scale with the dialog's font, so these two constants and all the coordinates below
// belong together. A change of either one rescales each dialog and can make text wrap or clip
// differently in its fixed box.
constexpr WORD kFontSize = 8;
constexpr const char* kFont = "MS Shell Dlg";

// The main dialog has a sizing border; the About dialog and the wizard have a
// fixed modal frame.
constexpr DWORD kMainStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME;
// Without WS_THICKFRAME the user cannot resize these dialogs, so their controls can stay at the
// fixed positions given below.
constexpr DWORD kModalStyle = DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU;

// Each row gives id, kind, text, x, y, width, height and flags. The dialogs keep a margin of 7
// units at the right and bottom: OK ends at 118 + 50 = 168 of 175 across and at 41 + 14 = 55 of 62
// down. Moving the lowest or rightmost control therefore means changing the dialog's size in
// kDialogs as well.
constexpr ControlTemplate kAbout[] = {
    {kNone, ControlKind::Icon, nullptr, 14, 14, 21, 20, 0},
    {kNone, ControlKind::Text, "VYR Zidi Config, Version 1.1.1", 42, 14, 126, 8, 0},
    {kNone, ControlKind::Text, "Copyright (C) Vantrel, Inc.", 42, 26, 126, 8, 0},
    {IDOK, ControlKind::DefPushButton, "OK", 118, 41, 50, 14, kGroup},
};

// Apply carries IDOK, so it reaches the dialog's OnOK as an ordinary OK button would, and as the
// default button it also answers Enter. The last two rows are one sentence split by hand, and each
// half has to fit its own 192 units.
constexpr ControlTemplate kMain[] = {
    {IDOK, ControlKind::DefPushButton, "Apply", 106, 86, 50, 14, 0},
    {IDCANCEL, ControlKind::PushButton, "Cancel", 163, 86, 50, 14, 0},
    {IDC_RUN_WIZARD, ControlKind::PushButton, "&VYR Zidi Configuration", 14, 18, 110, 14, 0},
    {kNone, ControlKind::GroupBox, nullptr, 7, 7, 206, 60, 0},
    {kNone, ControlKind::Text, "Change settings such as date availability,", 14, 38, 192, 8, 0},
    {kNone, ControlKind::Text, "time zone, time conversion, and alarms.", 14, 48, 192, 8, 0},
};

// This page has no Previous button, unlike the other pages with a Next button. Check boxes do not
// exclude one another the way radio buttons do, so a rule about which of them may be ticked
// together has to be kept by the page's code. The last row starts hidden and disabled: it holds
// its place in the IRIG-B box, from 210 to 228 down, but stays out of the user's reach until the
// program shows and enables it.
constexpr ControlTemplate kTcSource[] = {
    {IDOK, ControlKind::DefPushButton, "Next >>>", 195, 242, 56, 14, kGroup},
    {IDCANCEL, ControlKind::PushButton, "Cancel", 257, 242, 56, 14, 0},
    {kNone, ControlKind::CenteredText,
     "Select the information included in your time code. See the VYR_PCIe/VYR_PCI66 user manual for more "
     "information.",
     7, 7, 306, 18, 0},
    {kNone, ControlKind::GroupBox, "SMPTE Time Code Settings", 7, 30, 306, 128, kGroup},
    {kNone, ControlKind::Text, "Drop frame is not supported.", 14, 42, 200, 8, 0},
    {IDC_SMPTE_IGNORE_DATE, ControlKind::CheckBox, "Ignore Date on incoming time code", 14, 54, 290, 10, 0},
    {IDC_SMPTE_LEITCH, ControlKind::CheckBox, "Date in incoming time code uses Leitch date encoding format", 14, 66,
     290, 10, kMultiLine},
    {kNone, ControlKind::GroupBox, "SMPTE 309M date encoding (either MMDDYY or MJD)", 14, 80, 292, 72, 0},
    {kNone, ControlKind::Text,
     "Select one of these if incoming time code uses SMPTE309M encoding. Time precision class is ignored.", 21, 91, 278,
     16, 0},
    {IDC_SMPTE_309M_ZONE, ControlKind::CheckBox,
     "Date uses SMPTE 309M encoding.\r\n(Time Zone information is included)", 21, 110, 278, 18, kMultiLine},
    {IDC_SMPTE_309M_NO_ZONE, ControlKind::CheckBox,
     "Date uses SMPTE 309m encoding.\r\n(Time Zone information is not included)", 21, 131, 278, 18, kMultiLine},
    {kNone, ControlKind::GroupBox, "IRIG-B Time Code Settings", 7, 163, 306, 72, kGroup},
    {IDC_IRIG_IEEE1344, ControlKind::CheckBox,
     "Incoming time code has both Day of Year and Year encoding (IEEE1344 year encoding).", 14, 175, 290, 18,
     kMultiLine},
    {IDC_IRIG_DAY_OF_YEAR, ControlKind::CheckBox, "Incoming time code has Day of Year encoding only.", 14, 196, 290, 10,
     kMultiLine},
    {IDC_IRIG_IGNORE_DATE, ControlKind::CheckBox,
     "Ignore Day of Year and Year on incoming time code. (Time code is IRIG-B with no day of year and no year "
     "encoding.)",
     14, 210, 290, 18, kMultiLine | kHidden | kDisabled},
};

// Row order matters. The two radio buttons form one group because kGroup on the UTC row starts it
// and kGroup on the time zone label ends it; a radio button added after the label would fall
// outside. The list and the two DST values have ids but no text here, so the program has to fill
// them in.
constexpr ControlTemplate kTcConfig[] = {
    {IDOK, ControlKind::DefPushButton, "Next >>>", 195, 204, 56, 14, kGroup},
    {IDCANCEL, ControlKind::PushButton, "Cancel", 257, 204, 56, 14, 0},
    {IDC_PREVIOUS, ControlKind::PushButton, "<<<  &Previous", 133, 204, 56, 14, 0},
    {kNone, ControlKind::Text, "Select the configuration which describes your incoming time code encoding and", 7, 7,
     306, 8, 0},
    {kNone, ControlKind::Text, "time zone configuration.  Note: this may be different from your local time zone.", 7,
     17, 306, 8, 0},
    {kNone, ControlKind::EtchedLine, nullptr, 7, 29, 306, 2, 0},
    {IDC_DST_ENCODED, ControlKind::CheckBox,
     "Date and Time in time code is &adjusted for daylight savings time (during DST)", 7, 36, 306, 10, 0},
    {IDC_UTC, ControlKind::RadioButton, "&UTC (GMT)", 7, 52, 150, 10, kGroup | kTabStop},
    {IDC_OTHER_ZONE, ControlKind::RadioButton, "&Other (select time zone below)", 7, 64, 150, 10, 0},
    {IDC_TZ_LABEL, ControlKind::Text, "Select Time Zone:", 7, 78, 100, 8, kGroup},
    {IDC_TZ_LIST, ControlKind::ListBox, nullptr, 7, 88, 306, 80, 0},
    {kNone, ControlKind::Text, "DST starts:", 7, 174, 44, 8, 0},
    {IDC_DST_START, ControlKind::Text, nullptr, 55, 174, 258, 8, 0},
    {kNone, ControlKind::Text, "DST ends:", 7, 186, 44, 8, 0},
    {IDC_DST_END, ControlKind::Text, nullptr, 55, 186, 258, 8, 0},
};

// The buttons are 56 wide with gaps of 6, which puts them 62 apart: 73, 135 and 197. The last one
// ends at 253 of 260, leaving the usual margin.
constexpr ControlTemplate kTcOptions[] = {
    {IDOK, ControlKind::DefPushButton, "Next >>>", 135, 50, 56, 14, kGroup},
    {IDCANCEL, ControlKind::PushButton, "Cancel", 197, 50, 56, 14, 0},
    {IDC_PREVIOUS, ControlKind::PushButton, "<<<  &Previous", 73, 50, 56, 14, 0},
    {kNone, ControlKind::Text, "Specify any additional desired time code handling parameters.", 7, 7, 246, 8, 0},
    {kNone, ControlKind::EtchedLine, nullptr, 7, 19, 246, 2, 0},
    {IDC_LOSS_NOTIFY, ControlKind::CheckBox, "Pop-up &notifications for time code loss (recommended)", 7, 28, 246, 10,
     0},
};

// The button that goes back has an id of its own here, IDC_COM_PREVIOUS, so a handler mapped to
// IDC_PREVIOUS does not see it. The ids 1018 to 1020 also belong to check boxes of the time code
// source page. An id is therefore meaningful only together with its dialog.
constexpr ControlTemplate kSelectComPort[] = {
    {IDOK, ControlKind::DefPushButton, "Next >>>", 135, 145, 56, 14, kGroup},
    {IDCANCEL, ControlKind::PushButton, "Cancel", 197, 145, 56, 14, 0},
    {IDC_COM_PREVIOUS, ControlKind::PushButton, "Previous <<<", 73, 145, 56, 14, 0},
    {kNone, ControlKind::Text, "Select port", 7, 7, 100, 8, 0},
    {IDC_COM_PORT_LIST, ControlKind::ListBox, nullptr, 7, 17, 246, 70, 0},
    {IDC_COM_PRESENT_ONLY, ControlKind::CheckBox, "Only present ports", 7, 91, 120, 10, 0},
    {kNone, ControlKind::Text,
     "By default the PCIe card should always select the correct COM port. If you are not connecting to the PCIe "
     "card, you may manually select the COM port. Please contact Vantrel, Inc support before making a manual "
     "selection.",
     7, 105, 246, 34, 0},
};

// The check boxes are independent and may all be clear, which is how the output is turned off.
// Four of their ids are baud rate ids too: 1258 is GSV here and 9600 baud in the port settings
// dialog. A control must be looked up in the dialog it belongs to.
constexpr ControlTemplate kNmeaConfig[] = {
    {IDOK, ControlKind::DefPushButton, "Next >>>", 95, 138, 56, 14, kGroup},
    {IDCANCEL, ControlKind::PushButton, "Cancel", 157, 138, 56, 14, 0},
    {IDC_PREVIOUS, ControlKind::PushButton, "<<<  &Previous", 33, 138, 56, 14, 0},
    {kNone, ControlKind::GroupBox, "Nmea Messages to Output", 7, 7, 206, 100, kGroup},
    {kNone, ControlKind::Text, "If no boxes are checked, outputting NMEA messages is disabled.", 14, 18, 192, 16, 0},
    {IDC_NMEA_ZDA, ControlKind::CheckBox, "ZDA", 24, 40, 50, 10, 0},
    {IDC_NMEA_GSV, ControlKind::CheckBox, "GSV", 24, 54, 50, 10, 0},
    {IDC_NMEA_GGA, ControlKind::CheckBox, "GGA", 24, 68, 50, 10, 0},
    {IDC_NMEA_GLL, ControlKind::CheckBox, "GLL", 24, 82, 50, 10, 0},
    {IDC_NMEA_GSA, ControlKind::CheckBox, "GSA", 120, 40, 50, 10, 0},
    {IDC_NMEA_RMC, ControlKind::CheckBox, "RMC", 120, 54, 50, 10, 0},
    {IDC_NMEA_VTG, ControlKind::CheckBox, "VTG", 120, 68, 50, 10, 0},
    {IDC_NMEA_GST, ControlKind::CheckBox, "GST", 120, 82, 50, 10, 0},
    {IDC_NMEA_PORT_SETTINGS, ControlKind::PushButton, "NMEA COM Port Settings", 7, 114, 100, 14, kGroup},
};

// Four radio groups share this dialog: baud rate, parity, data bits and stop bits. The first
// button of each carries kGroup and kTabStop, so one choice in each group can stand and Tab stops
// once per group. A new button must follow its group's first row and come before the next kGroup
// row, or it would clear a choice of another kind.
constexpr ControlTemplate kNmeaPortSettings[] = {
    {IDOK, ControlKind::DefPushButton, "OK", 161, 158, 54, 14, kGroup},
    {IDCANCEL, ControlKind::PushButton, "Cancel", 219, 158, 54, 14, 0},
    {kNone, ControlKind::Text, "Select the COM port to output the NMEA messages on.", 7, 7, 150, 16, 0},
    {IDC_NMEA_PORT_LIST, ControlKind::ListBox, nullptr, 7, 27, 150, 80, 0},
    {IDC_NMEA_PRESENT_ONLY, ControlKind::CheckBox, "Only present ports", 7, 111, 100, 10, 0},
    {kNone, ControlKind::GroupBox, "Baud Rate", 164, 7, 109, 60, kGroup},
    {IDC_BAUD_4800, ControlKind::RadioButton, "4800", 171, 18, 46, 10, kGroup | kTabStop},
    {IDC_BAUD_9600, ControlKind::RadioButton, "9600", 171, 32, 46, 10, 0},
    {IDC_BAUD_19200, ControlKind::RadioButton, "19200", 171, 46, 46, 10, 0},
    {IDC_BAUD_38400, ControlKind::RadioButton, "38400", 220, 18, 46, 10, 0},
    {IDC_BAUD_57600, ControlKind::RadioButton, "57600", 220, 32, 46, 10, 0},
    {IDC_BAUD_115200, ControlKind::RadioButton, "115200", 220, 46, 46, 10, 0},
    {kNone, ControlKind::GroupBox, "Parity", 164, 70, 109, 26, kGroup},
    {IDC_PARITY_NONE, ControlKind::RadioButton, "None", 171, 81, 32, 10, kGroup | kTabStop},
    {IDC_PARITY_ODD, ControlKind::RadioButton, "Odd", 205, 81, 30, 10, 0},
    {IDC_PARITY_EVEN, ControlKind::RadioButton, "Even", 237, 81, 34, 10, 0},
    {kNone, ControlKind::GroupBox, "Number of Data Bits", 7, 126, 130, 26, kGroup},
    {IDC_DATA_BITS_7, ControlKind::RadioButton, "7", 14, 137, 30, 10, kGroup | kTabStop},
    {IDC_DATA_BITS_8, ControlKind::RadioButton, "8", 50, 137, 30, 10, 0},
    {kNone, ControlKind::GroupBox, "Number of Stop Bits", 143, 126, 130, 26, kGroup},
    {IDC_STOP_BITS_1, ControlKind::RadioButton, "1", 150, 137, 30, 10, kGroup | kTabStop},
    {IDC_STOP_BITS_2, ControlKind::RadioButton, "2", 186, 137, 30, 10, 0},
};

// Expands to two initializers, the table and its row count, so kAbout becomes kAbout, 4. The
// argument must be the array itself, since std::size does not accept a pointer.
#define VZ_CONTROLS(table) table, std::size(table)

// A row holds id, caption, position, size, style, font and the control table with its count. A
// control table reaches the framework only through its row here.
constexpr DialogTemplate kDialogs[] = {
    {IDD_ABOUTBOX, "About VYR Zidi Config", 0, 0, 175, 62, kModalStyle, kFontSize, kFont, VZ_CONTROLS(kAbout)},
    {IDD_VYRZIDICONFIG_DIALOG, "VYR Zidi Config", 0, 0, 220, 107, kMainStyle, kFontSize, kFont, VZ_CONTROLS(kMain)},
    {IDD_SELECT_COM_PORT, "Select Serial Port", 0, 0, 260, 166, kModalStyle, kFontSize, kFont,
     VZ_CONTROLS(kSelectComPort)},
    {IDD_TC_CONFIG, "Incoming Time Code Configuration", 0, 0, 320, 225, kModalStyle, kFontSize, kFont,
     VZ_CONTROLS(kTcConfig)},
    {IDD_TC_OPTIONS, "Additional Time Code Options", 0, 0, 260, 71, kModalStyle, kFontSize, kFont,
     VZ_CONTROLS(kTcOptions)},
    {IDD_TC_SOURCE, "Time Code Source", 0, 0, 320, 263, kModalStyle, kFontSize, kFont, VZ_CONTROLS(kTcSource)},
    {IDD_NMEA_CONFIG, "NMEA configuration", 0, 0, 220, 159, kModalStyle, kFontSize, kFont, VZ_CONTROLS(kNmeaConfig)},
    {IDD_NMEA_PORT_SETTINGS, "COM port settings for NMEA output", 0, 0, 280, 179, kModalStyle, kFontSize, kFont,
     VZ_CONTROLS(kNmeaPortSettings)},
};

// The ampersand marks A as the entry's keyboard mnemonic. The text's id is separate from
// IDM_ABOUTBOX, the id of the menu command.
constexpr vzafx::StringResource kStrings[] = {
    {IDS_ABOUTBOX, "&About VYR Zidi Config..."},
};

} // namespace

// The declaration in templates.h gives this constant external linkage; a const at namespace scope
// would otherwise be private to its source file and main could not link to it. It holds pointers
// to the tables above, which have static storage and so last as long as the program. The icon's
// size is defined elsewhere, so this table cannot be constexpr.
const vzafx::ResourceTable kConfigToolResources = {kDialogs,
                                                   std::size(kDialogs),
                                                   kStrings,
                                                   std::size(kStrings),
                                                   IDR_MAINFRAME,
                                                   kConfigToolIconFile,
                                                   kConfigToolIconFileSize};
