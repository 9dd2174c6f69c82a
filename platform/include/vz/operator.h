// Message boxes that must reach the operator (Linux build).
//
// On Windows a service's message box (and any box with
// MB_SERVICE_NOTIFICATION or MB_DEFAULT_DESKTOP_ONLY) appears on the
// interactive desktop and the call returns when someone dismisses it. Here
// such a box becomes a pending record, <root>/run/vyrzidi/messagebox/<id>.json
// {"id","time","pid","program","caption","text","type","buttons"}; its text
// is written to the terminal of every logged-in user (utmp: <root>/run/utmp
// when present, else /run/utmp) and shown as a desktop notification to every
// user with a session bus (<root>/run/user/<uid>/bus when <root>/run/user
// exists, else /run/user/<uid>/bus). The call waits until the operator
// answers (`vzmsg ack ID`, `vzmsg answer ID WORD`, or the notification's
// button), then the box goes to the history file
// <root>/var/log/vyrzidi/messagebox.jsonl with its answer.
#pragma once

#include <string>
#include <vector>

namespace vz {

// Makes this process a service process: from now on every message box it
// shows reaches the operator and waits for the answer. The service host
// calls it when the service control dispatcher starts.
void MarkServiceProcess();
bool IsServiceProcess();

// A pending box as its record says.
struct PendingBox {
    std::string id;
    std::string time; // UTC, ISO 8601
    long pid = 0;
    bool processAlive = false; // the showing process still runs
    std::string program;
    std::string caption;
    std::string text;
    unsigned type = 0;                // the MB_ flags
    std::vector<std::string> buttons; // answer words, "ok", "yes", ...
    std::vector<long> notified;       // users whose desktops the showing process told itself
    std::string json;                 // the record itself
};

// The folder of pending boxes in the current root.
std::string MessageBoxDir();

// The answer words of a box of TYPE, in button order ("ok"; "yes", "no";
// ...), and the result (IDOK, IDYES, ...) a word stands for, 0 for none.
std::vector<std::string> BoxButtons(unsigned type);
int BoxResult(const std::string& word);

// Pending boxes, oldest first.
std::vector<PendingBox> ListPendingBoxes();
bool ReadPendingBox(const std::string& id, PendingBox& box);

// True when the calling process may answer boxes: root, or the owner of the
// machine root's folder.
bool IsOperator();

enum class AnswerStatus {
    Answered,
    UnknownBox,      // no pending box with that id
    NotAButton,      // the word is none of the box's buttons
    NotOperator,     // the caller may not answer
    AlreadyAnswered, // an answer is there already
    Failed,          // the answer could not be written (errno kept)
};

// Answers pending box ID with WORD (one of its buttons). BY names who
// answered, for the history ("vzmsg", "desktop").
AnswerStatus AnswerMessageBox(const std::string& id, const std::string& word, const std::string& by = "vzmsg");

} // namespace vz
