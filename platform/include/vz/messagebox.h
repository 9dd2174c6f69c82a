// Where a desktop program's message boxes go (Linux build).
//
// Without a handler, MessageBoxA/W of an ordinary process record the box in
// <root>/var/log/vyrzidi/messagebox.jsonl, echo it on stderr and answer with
// its default button: the process has no desktop to show it on. A program
// that shows real windows puts its own handler in place, so that boxes shown
// by code below it (the configuration store's "Application Error") reach the
// user like its own. The box is still recorded. A service's boxes are not
// affected (see vz/operator.h).
#pragma once

#include "win32/types.h"

namespace vz {

// Answers the button the user pressed (IDOK, IDCANCEL, ...).
using MessageBoxHandler = int (*)(HWND hWnd, const char* text, const char* caption, UINT type);

// nullptr returns to the recording default.
void SetMessageBoxHandler(MessageBoxHandler handler);

} // namespace vz
