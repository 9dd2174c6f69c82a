// Inside the layer: the message boxes that reach the operator (vz/operator.h).
#pragma once

#include <string>
#include <sys/types.h>

#include "vz/operator.h"

namespace vz {

// Box ids are lower-case hex digits, so that an id never names another file.
bool ValidBoxId(const std::string& id);
bool ParseBoxRecord(const std::string& text, PendingBox& box);
// Root, or the owner of the machine root's folder.
bool IsOperatorUid(uid_t uid);
std::string AnswerPath(const std::string& id);

// Records the box, tells the operator on every terminal and desktop, and
// waits for the answer; *RESULT is the button's result (IDOK, IDNO, ...).
// False, at once, when the box cannot even be recorded: nobody could answer.
bool ShowServiceBox(const std::string& text, const std::string& caption, unsigned type, int* result);

} // namespace vz
