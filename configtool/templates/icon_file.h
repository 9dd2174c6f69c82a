// The program icon's .ico file, compiled in from configtool/res (the build
// writes its bytes out as an array), for backends that draw the icon
// themselves.
#pragma once

#include <cstddef>

extern const unsigned char kConfigToolIconFile[];
extern const std::size_t kConfigToolIconFileSize;
