// vzdev: the device records of a machine root (serial port devices as the
// device installer lists them): add, remove and list.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "devrec.h"
#include "vz/text.h"

namespace {

// The USAGE delimiter is needed because the text contains a closing parenthesis followed by a
// quote, in "TEXT (COMN)", which would end a plain raw string.
const char kUsage[] = R"USAGE(Usage: vzdev [--root DIR] COMMAND ...

Serial port device records of a machine root (default: $VYRZIDI_ROOT, else /),
as the device installer lists them: HKLM\SYSTEM\CurrentControlSet\Enum\ROOT\...
with FriendlyName, Service, Mfg, DeviceDesc, the Ports class, and PortName in
"Device Parameters". Hardware ports (sysfs) are listed too but cannot be
added or removed.

  vzdev list [--present]
      One line per device of the Ports class: instance ID, friendly name,
      port name, service and "present" or "absent", separated by tabs.
  vzdev add --port N [--name TEXT] [--friendly TEXT] [--service NAME]
            [--mfg TEXT] [--no-port-name] [--absent] [--device NAME]
      Adds a record for COMN: friendly name "TEXT (COMN)" (TEXT defaults to
      "Vantrel Serial Port Device"; --friendly gives the whole name), PortName
      COMN unless --no-port-name, service "Serial" and manufacturer "Vantrel"
      unless given; --absent makes a device that is not present. The record
      is ROOT\NAME\NNNN (NAME defaults to VYRZIDI_PORT). Prints its instance ID.
  vzdev remove ID...
      Removes the devices with these instance IDs.
  vzdev remove --port N
      Removes every record whose PortName is COMN.

Exit status 0 on success, 1 on failure, 2 on a usage error.
)USAGE";

// Command line text is UTF-8; the device records hold wide strings.
std::wstring Widen(const std::string& text)
{
    // The loop relies on DecodeUtf8 moving p forward past the bytes it has read.
    std::wstring out;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end)
        out += static_cast<wchar_t>(vz::DecodeUtf8(p, end));
    return out;
}

std::string Narrow(const std::wstring& text)
{
    std::string out;
    for (wchar_t w : text)
        vz::EncodeUtf8(static_cast<char32_t>(w), out);
    return out;
}

// Returns the usage status, so a command can report the problem and leave in one statement.
int Usage(const char* why)
{
    std::fprintf(stderr, "vzdev: %s (see --help)\n", why);
    return 2;
}

// Accepts the text only if strtol consumed all of it: "12x" stops at the x, and an empty text is
// caught by the first test. Values too large for a long come back clamped and fail the range
// check. NUMBER is left alone on failure.
bool PortNumber(const char* text, int& number)
{
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (!*text || *end || value < 1 || value > 255)
        return false;
    number = static_cast<int>(value);
    return true;
}

int List(const std::vector<std::string>& args)
{
    bool presentOnly = false;
    for (const std::string& arg : args) {
        if (arg != "--present")
            return Usage(("unexpected argument " + arg).c_str());
        presentOnly = true;
    }
    // The qualified name is needed, since the List of this program hides the library's.
    for (const auto& r : vz::devrec::List(presentOnly)) {
        std::printf("%s\t%s\t%s\t%s\t%s\n", Narrow(r.instanceId).c_str(), Narrow(r.friendlyName).c_str(),
                    Narrow(r.portName).c_str(), Narrow(r.service).c_str(), r.present ? "present" : "absent");
    }
    return 0;
}

// Collects the options first and builds the record afterwards, so their order on the command line
// does not matter and a repeated option takes its last value.
int Add(const std::vector<std::string>& args)
{
    int port = 0;
    std::wstring name = L"Vantrel Serial Port Device", friendly, service = L"Serial", mfg = L"Vantrel";
    std::wstring device = L"VYRZIDI_PORT";
    bool portName = true, present = true, haveFriendly = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--no-port-name") {
            portName = false;
            continue;
        }
        if (arg == "--absent") {
            present = false;
            continue;
        }
        // The two options without a value are dealt with above, so whatever reaches this point
        // needs a following argument. In "--port 8 --name" the last word has none and is refused.
        if (i + 1 >= args.size())
            return Usage(("missing value or unknown option " + arg).c_str());
        const std::string& value = args[++i];
        if (arg == "--port") {
            if (!PortNumber(value.c_str(), port))
                return Usage("--port needs a number from 1 to 255");
        } else if (arg == "--name") {
            name = Widen(value);
        } else if (arg == "--friendly") {
            friendly = Widen(value);
            // A separate flag, because --friendly "" is a valid request: it leaves the friendly
            // name out, which an empty string alone could not tell from the option being absent.
            haveFriendly = true;
        } else if (arg == "--service") {
            service = Widen(value);
        } else if (arg == "--mfg") {
            mfg = Widen(value);
        } else if (arg == "--device") {
            device = Widen(value);
        } else {
            return Usage(("unknown option " + arg).c_str());
        }
    }
    // PortNumber refuses 0, so 0 can only mean that --port was not given. It is required even
    // together with --friendly or --no-port-name.
    if (port == 0)
        return Usage("add needs --port");
    vz::devrec::Record record = vz::devrec::CardPort(port, name);
    if (haveFriendly) {
        record.friendlyName = friendly;
        // CardPort has set the description from name. Cleared, it is derived by the library from
        // the new friendly name: "Foo (COM8)" gives "Foo".
        record.description.clear();
    }
    // An empty port name makes the library skip the hardware key.
    if (!portName)
        record.portName.clear();
    record.service = service;
    record.mfg = mfg;
    record.present = present;
    DWORD error = 0;
    if (!vz::devrec::Add(record, device, &error)) {
        std::fprintf(stderr, "vzdev: cannot add the record: error %lu\n", static_cast<unsigned long>(error));
        return 1;
    }
    std::printf("%s\n", Narrow(record.instanceId).c_str());
    return 0;
}

// Both forms first fill a list of instance IDs and then share one removal loop. With --port the
// search is finished before the first removal, so the device list does not change while it is
// read.
int Remove(const std::vector<std::string>& args)
{
    if (args.empty())
        return Usage("remove needs instance IDs or --port N");
    std::vector<std::wstring> ids;
    if (args[0] == "--port") {
        int port = 0;
        if (args.size() != 2 || !PortNumber(args[1].c_str(), port))
            return Usage("--port needs a number from 1 to 255");
        std::wstring name = L"COM" + std::to_wstring(port);
        for (const auto& r : vz::devrec::List())
            if (r.portName == name && r.instanceId.rfind(L"ROOT\\", 0) == 0)
                ids.push_back(r.instanceId);
        if (ids.empty()) {
            std::fprintf(stderr, "vzdev: no record has the port name %s\n", Narrow(name).c_str());
            return 1;
        }
    } else {
        for (const std::string& arg : args)
            ids.push_back(Widen(arg));
    }
    // One failure does not stop the rest: the remaining IDs are still tried, and the status is 1
    // if at least one could not be removed.
    int status = 0;
    for (const std::wstring& id : ids) {
        DWORD error = 0;
        if (!vz::devrec::Remove(id, &error)) {
            std::fprintf(stderr, "vzdev: cannot remove %s: error %lu\n", Narrow(id).c_str(),
                         static_cast<unsigned long>(error));
            status = 1;
        }
    }
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    // Help is looked for among all the arguments and before anything else, so "add --port 8
    // --help" prints the text and adds nothing.
    for (const std::string& arg : args) {
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    if (args.size() >= 2 && args[0] == "--root") {
        // The device calls find the machine root through this variable, so it is set before a
        // command runs. It replaces a value inherited from the shell.
        setenv("VYRZIDI_ROOT", args[1].c_str(), 1);
        args.erase(args.begin(), args.begin() + 2);
    }
    // A lone --root has no directory and is not taken as an option above; it ends as an unknown
    // command.
    if (args.empty())
        return Usage("no command");
    std::string command = args[0];
    args.erase(args.begin());
    if (command == "list")
        return List(args);
    if (command == "add")
        return Add(args);
    if (command == "remove")
        return Remove(args);
    return Usage(("unknown command " + command).c_str());
}
