// A second process for the process tests: what it was started with, and how
// it ends.
//
//   argv_child write FILE ARGS...   writes each of ARGS as one line into FILE
//                                   and the count of them as its exit code
//   argv_child exit CODE            exits with CODE
//   argv_child sleep MS             sleeps, then exits with 0
//   argv_child env NAME FILE        writes the variable NAME's value (or
//                                   "<unset>") into FILE, a relative path
//                                   being the working folder's
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "vyr_platform.h"

int main(int argc, char** argv)
{
    if (argc < 2)
        return 100;
    std::string mode = argv[1];
    if (mode == "write" && argc >= 3) {
        std::ofstream out(argv[2], std::ios::binary);
        for (int i = 3; i < argc; ++i)
            out << argv[i] << '\n';
        return argc - 3;
    }
    if (mode == "exit" && argc >= 3)
        return static_cast<int>(std::strtoul(argv[2], nullptr, 0));
    if (mode == "sleep" && argc >= 3) {
        Sleep(static_cast<DWORD>(std::strtoul(argv[2], nullptr, 0)));
        return 0;
    }
    if (mode == "env" && argc >= 4) {
        const char* value = std::getenv(argv[2]);
        std::ofstream out(argv[3], std::ios::binary);
        out << (value ? value : "<unset>") << '\n';
        return 0;
    }
    return 101;
}
