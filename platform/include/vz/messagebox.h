// Where a desktop program's message boxes go (Linux build).
//
// Without a handler, MessageBoxA/W of an ordinary process echo the box on
// stderr and answer with its default button: the process has no desktop to
// show it on. A program that shows real windows puts its own handler in
// place, so that boxes shown by code below it (the configuration store's
// "Application Error") reach the user like its own. An ordinary process
// keeps no record of its boxes unless the environment variable
// VYRZIDI_MESSAGEBOX_LOG is set (and not "0"), as tests do: then each box
// is a line of <root>/var/log/vyrzidi/messagebox.jsonl. A service's boxes
// always go there (see vz/operator.h).
#pragma once

#include "win32/types.h"

namespace vz {

// Answers the button the user pressed (IDOK, IDCANCEL, ...).
using MessageBoxHandler = int (*)(HWND hWnd, const char* text, const char* caption, UINT type);

// nullptr returns to the recording default.
void SetMessageBoxHandler(MessageBoxHandler handler);

} // namespace vz
