// Service records: reading and writing their files.
#include "records.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "kobject.h"

namespace vz {
namespace {

// Turns key/value records into text files and back, and tells whether a recorded process still
// runs. Values are escaped so that each stays on one line; the reader splits at the first '=' and
// unescapes, so both escape functions must stay exact inverses. Keys are written as they are and
// must hold no '=' or line end. A pid is paired with its start time because the kernel reuses
// pids.
std::string Escape(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string Unescape(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A lone backslash at the end of the text has nothing to escape and is kept.
        if (text[i] == '\\' && i + 1 < text.size()) {
            ++i;
            out += text[i] == 'n' ? '\n' : text[i];
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace

std::string RecordFile::Get(const std::string& key, const std::string& fallback) const
{
    auto it = values.find(key);
    return it == values.end() ? fallback : it->second;
}

DWORD RecordFile::GetNumber(const std::string& key, DWORD fallback) const
{
    auto it = values.find(key);
    if (it == values.end() || it->second.empty())
        return fallback;
    return static_cast<DWORD>(std::strtoul(it->second.c_str(), nullptr, 10));
}

void RecordFile::Set(const std::string& key, const std::string& value)
{
    // The map allows repeated keys, so emplace alone would add a second entry beside the old one.
    values.erase(key);
    values.emplace(key, value);
}

void RecordFile::SetNumber(const std::string& key, unsigned long long value)
{
    Set(key, std::to_string(value));
}

bool ReadRecordFile(const std::string& path, RecordFile& file)
{
    std::ifstream in(path);
    if (!in)
        return false;
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        // Lines without '=' are skipped; entries already in the caller's record are kept and added
        // to.
        if (eq == std::string::npos)
            continue;
        std::string key = line.substr(0, eq);
        std::string value = Unescape(line.substr(eq + 1));
        if (key == "Arg")
            file.args.push_back(std::move(value));
        else
            file.values.emplace(std::move(key), std::move(value));
    }
    return true;
}

bool WriteRecordFile(const std::string& path, const RecordFile& file)
{
    std::ostringstream out;
    for (const auto& [key, value] : file.values)
        out << key << '=' << Escape(value) << '\n';
    for (const auto& arg : file.args)
        out << "Arg=" << Escape(arg) << '\n';
    std::string text = out.str();
    std::string temp = path + ".new." + std::to_string(getpid());
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close comes first in the condition so that the descriptor is released even after a failed or
    // short write.
    ok = close(fd) == 0 && ok;
    // The temporary file lies in the same directory, so rename replaces the record in one step and
    // readers see the old or the new text.
    if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        return false;
    }
    return true;
}

std::string ServicesDir()
{
    return RootPath("var/lib/vyrzidi/services");
}

int ServiceControlSignal()
{
    return SIGRTMIN + 4;
}

namespace {

// Fields of /proc/PID/stat after the command name: state, and the start time.
bool ReadStat(pid_t pid, char& state, unsigned long long& startTime)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!in || !std::getline(in, text))
        return false;
    // The command name may itself hold spaces and ')', so the fields are counted from the last
    // ')'.
    auto close = text.rfind(')');
    if (close == std::string::npos)
        return false;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    // Field 3 is the state; field 22 the start time.
    for (int index = 3; fields >> field; ++index) {
        if (index == 3)
            state = field.empty() ? '?' : field[0];
        if (index == 22) {
            startTime = std::strtoull(field.c_str(), nullptr, 10);
            return true;
        }
    }
    return false;
}

} // namespace

unsigned long long ProcessStartTime(pid_t pid)
{
    char state = 0;
    unsigned long long start = 0;
    return ReadStat(pid, state, start) ? start : 0;
}

bool ProcessAlive(pid_t pid, unsigned long long startTime)
{
    if (pid <= 0)
        return false;
    char state = 0;
    unsigned long long start = 0;
    if (!ReadStat(pid, state, start))
        return false;
    if (state == 'Z' || state == 'X' || state == 'x')
        return false;
    // A reused pid has another start time; a startTime of 0 skips this check.
    return startTime == 0 || start == startTime;
}

} // namespace vz
