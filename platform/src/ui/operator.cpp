// The pending message boxes of a machine root: the service-process mark,
// the records, and answering them (the showing side is servicebox.cpp).
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "eventlog/jsonl.h"
#include "kobject.h"
#include "ui/servicebox.h"
#include "vz/operator.h"
#include "win32/ui.h"

namespace vz {

namespace {

// Starts false; MarkServiceProcess sets it and nothing here clears it. ShowBox reads it through
// IsServiceProcess to choose ShowServiceBox, and the atomic lets another thread do so without a
// lock.
std::atomic<bool> serviceProcess{false};

struct Button {
    const char* word;
    int result;
};

// The buttons of each MB_TYPEMASK value, in the order Windows shows them.
const std::vector<Button>& ButtonsOf(unsigned type)
{
    // The row number is the masked type value, so the order must stay: value 4 takes row 4, yes
    // and no. The table is static, which keeps the returned reference valid after the call.
    static const std::vector<Button> sets[] = {
        {{"ok", IDOK}},
        {{"ok", IDOK}, {"cancel", IDCANCEL}},
        {{"abort", IDABORT}, {"retry", IDRETRY}, {"ignore", IDIGNORE}},
        {{"yes", IDYES}, {"no", IDNO}, {"cancel", IDCANCEL}},
        {{"yes", IDYES}, {"no", IDNO}},
        {{"retry", IDRETRY}, {"cancel", IDCANCEL}},
        {{"cancel", IDCANCEL}, {"tryagain", IDTRYAGAIN}, {"continue", IDCONTINUE}},
    };
    unsigned set = type & MB_TYPEMASK;
    // The mask leaves 0 to 15 but there are seven rows, so 7 to 15 get the single OK button.
    return set < std::size(sets) ? sets[set] : sets[0];
}

std::string Lower(std::string text)
{
    // Where char is signed, bytes above 0x7F are negative, and tolower is undefined for them
    // without the cast.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string ReadWholeFile(const std::string& path)
{
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof(buffer))) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    return text;
}

} // namespace

void MarkServiceProcess()
{
    serviceProcess = true;
}

bool IsServiceProcess()
{
    return serviceProcess;
}

std::string MessageBoxDir()
{
    return RootPath("run/vyrzidi/messagebox");
}

std::vector<std::string> BoxButtons(unsigned type)
{
    std::vector<std::string> words;
    for (const auto& b : ButtonsOf(type))
        words.emplace_back(b.word);
    return words;
}

int BoxResult(const std::string& word)
{
    static const Button all[] = {{"ok", IDOK},       {"cancel", IDCANCEL},     {"abort", IDABORT},
                                 {"retry", IDRETRY}, {"ignore", IDIGNORE},     {"yes", IDYES},
                                 {"no", IDNO},       {"tryagain", IDTRYAGAIN}, {"continue", IDCONTINUE}};
    std::string w = Lower(word);
    for (const auto& b : all)
        if (w == b.word)
            return b.result;
    return 0;
}

// The id becomes part of a file name. Lower-case hex digits leave out the slash and the dot, so
// "../x" is refused and the path stays inside MessageBoxDir.
bool ValidBoxId(const std::string& id)
{
    return !id.empty() && id.size() <= 32 &&
           std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool ParseBoxRecord(const std::string& text, PendingBox& box)
{
    const json::Json v = json::ParseText(text);
    if (!v.is_object())
        return false;
    box = PendingBox{};
    box.id = json::String(v, "id");
    if (!ValidBoxId(box.id))
        return false;
    box.time = json::String(v, "time");
    box.pid = static_cast<long>(json::Integer(v, "pid"));
    box.processAlive = box.pid > 0 && (kill(static_cast<pid_t>(box.pid), 0) == 0 || errno == EPERM);
    box.program = json::String(v, "program");
    box.caption = json::String(v, "caption");
    box.text = json::String(v, "text");
    box.type = static_cast<unsigned>(json::Integer(v, "type"));
    box.buttons = BoxButtons(box.type);
    if (auto notified = v.find("notified"); notified != v.end() && notified->is_array())
        for (const json::Json& uid : *notified)
            if (uid.is_number_integer())
                box.notified.push_back(uid.get<long>());
    box.json = text;
    while (!box.json.empty() && (box.json.back() == '\n' || box.json.back() == '\r'))
        box.json.pop_back();
    return true;
}

bool ReadPendingBox(const std::string& id, PendingBox& box)
{
    if (!ValidBoxId(id))
        return false;
    return ParseBoxRecord(ReadWholeFile(MessageBoxDir() + "/" + id + ".json"), box);
}

std::vector<PendingBox> ListPendingBoxes()
{
    std::vector<PendingBox> boxes;
    DIR* dir = opendir(MessageBoxDir().c_str());
    if (!dir)
        return boxes;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".json") != 0)
            continue;
        PendingBox box;
        if (ReadPendingBox(name.substr(0, name.size() - 5), box))
            boxes.push_back(std::move(box));
    }
    closedir(dir);
    std::sort(boxes.begin(), boxes.end(), [](const PendingBox& a, const PendingBox& b) {
        return a.time != b.time ? a.time < b.time : a.id < b.id;
    });
    return boxes;
}

bool IsOperatorUid(uid_t uid)
{
    // The operator is root or the owner of the machine root's directory. If that directory cannot
    // be examined, root alone qualifies.
    struct stat st {};
    return uid == 0 || (stat(RootDir().c_str(), &st) == 0 && st.st_uid == uid);
}

bool IsOperator()
{
    return IsOperatorUid(geteuid());
}

std::string AnswerPath(const std::string& id)
{
    return MessageBoxDir() + "/" + id + ".answer";
}

AnswerStatus AnswerMessageBox(const std::string& id, const std::string& word, const std::string& by)
{
    if (!IsOperator())
        return AnswerStatus::NotOperator;
    PendingBox box;
    if (!ReadPendingBox(id, box))
        return AnswerStatus::UnknownBox;
    std::string w = Lower(word);
    if (std::find(box.buttons.begin(), box.buttons.end(), w) == box.buttons.end())
        return AnswerStatus::NotAButton;

    const json::Json answer = {
        {"answer", w}, {"by", by}, {"uid", geteuid()}, {"time", json::FormatTime(json::NowMs())}};
    const std::string line = json::Dump(answer) + "\n";
    // Written aside and linked into place: the waiting side never reads half
    // an answer, and of two answers only the first gets in.
    std::string temp = MessageBoxDir() + "/." + id + "." + std::to_string(getpid()) + ".tmp";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return errno == EACCES || errno == EPERM ? AnswerStatus::NotOperator : AnswerStatus::Failed;
    bool written = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    close(fd);
    if (!written) {
        unlink(temp.c_str());
        return AnswerStatus::Failed;
    }
    int linked = link(temp.c_str(), AnswerPath(id).c_str());
    int linkError = errno;
    unlink(temp.c_str());
    if (linked != 0)
        return linkError == EEXIST ? AnswerStatus::AlreadyAnswered : AnswerStatus::Failed;
    return AnswerStatus::Answered;
}

} // namespace vz
