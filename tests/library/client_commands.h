// What the test clients of the library share: the library loaded by name as
// any client loads it, its exports bound by name, and a loop that answers one
// line for each command line read from standard input.
#pragma once

#include <iostream>
#include <sstream>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include "vyr_platform.h"
#endif

namespace vzc {

inline HMODULE g_library = nullptr;

// An export of the loaded library, or null before "load".
template <typename Fn>
Fn Export(const char* name)
{
    return g_library ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(g_library, name))) : nullptr;
}

// "load" loads VyrZidi_x64 (ok | error N), "exit" answers "bye" and ends the
// loop; any other command goes to handle(cmd, words, out), which writes its
// answer and returns false for a command it does not know. onLoad runs after
// a load that succeeded, onExit after "bye".
inline void NoHook() {}

template <typename Handler, typename OnLoad = void (*)(), typename OnExit = void (*)()>
int RunCommands(Handler handle, OnLoad onLoad = NoHook, OnExit onExit = NoHook)
{
    std::string text;
    while (std::getline(std::cin, text)) {
        std::istringstream words(text);
        std::string cmd;
        words >> cmd;
        std::ostringstream out;
        if (cmd == "load") {
            g_library = LoadLibraryW(L"VyrZidi_x64.dll");
            if (g_library) {
                onLoad();
                out << "ok";
            } else {
                out << "error " << GetLastError();
            }
        } else if (cmd == "exit") {
            std::cout << "bye" << std::endl;
            onExit();
            return 0;
        } else if (!handle(cmd, words, out)) {
            out << "unknown";
        }
        std::cout << out.str() << std::endl;
    }
    return 0;
}

} // namespace vzc
