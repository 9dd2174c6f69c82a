// COM port names and the port each names, as every program reads them: the
// platform's CreateFile and comm configuration calls, the library's card
// port discovery and the configuration program's port list.
#pragma once

#include <string>

namespace vzt {

struct ComPortNameCase {
    const char* name;
    unsigned number; // 0: no COM port's name
};

inline constexpr ComPortNameCase kComPortNames[] = {
    {"COM1", 1},          //
    {"com3", 3},          // the letters in any case
    {"cOm5", 5},          //
    {"COM12", 12},        //
    {"COM256", 256},      //
    {"COM05", 0},         // another name than COM5
    {"COM012", 0},        //
    {"COM0", 0},          //
    {"COM", 0},           //
    {"COM1x", 0},         // nothing may follow the number
    {"COM5 ", 0},         //
    {"COM+5", 0},         //
    {"COM4294967301", 0}, // past 32 bits: no wrap round to COM5
    {"CON5", 0},          //
    {"LPT1", 0},          //
    {"XCOM7", 0},         //
};

inline std::wstring Widened(const char* text)
{
    return std::wstring(text, text + std::char_traits<char>::length(text));
}

} // namespace vzt
