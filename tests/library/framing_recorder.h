// Stands in for the framing's handlers: records, in order, everything the
// framing hands over, as short texts ("a", "b:<payload>", "signal b 1").
// A report handler accepts its payload unless it starts with '!'.
#pragma once

#include <string>
#include <vector>

#include "VyrFraming.h"
#include "VyrLink.h"

namespace framingtest {

inline std::vector<std::string>& Events()
{
    static std::vector<std::string> events;
    return events;
}

inline bool Report(char letter, const char* payload)
{
    Events().push_back(std::string(1, letter) + ":" + payload);
    return payload[0] != '!';
}

inline const FRAMING_HANDLERS kRecordingHandlers = {
    [] { Events().push_back("a"); },
    [](const char* p) { return Report('b', p); },
    [](const char* p) { return Report('e', p); },
    [](const char* p) { return Report('k', p); },
    [](const char* p) { Events().push_back(std::string("h:") + p); },
    [] { Events().push_back("g"); },
    [] { Events().push_back("i"); },
    [](char letter, bool accepted) {
        Events().push_back(std::string("signal ") + letter + (accepted ? " 1" : " 0"));
    },
};

// Installs a handler table and starts the framing idle; puts the library's
// table back when it goes.
class HandlerScope {
public:
    explicit HandlerScope(const FRAMING_HANDLERS* table = &kRecordingHandlers)
    {
        g_pFramingHandlers = table;
        ResetFraming();
        Events().clear();
    }
    ~HandlerScope()
    {
        g_pFramingHandlers = &g_libraryFramingHandlers;
        ResetFraming();
    }
    HandlerScope(const HandlerScope&) = delete;
    HandlerScope& operator=(const HandlerScope&) = delete;
};

inline void Feed(const std::string& bytes) { FeedReceivedBytes(bytes.data(), static_cast<DWORD>(bytes.size())); }

// Everything handed over so far, one event a line, and forget it.
inline std::string Take()
{
    std::string all;
    for (const auto& e : Events())
        all += e + "\n";
    Events().clear();
    return all;
}

} // namespace framingtest
