// A second process for the message box tests: shows one box and prints
// "result N" when MessageBoxW returns.
//
//   servicebox_child service TYPE   marks itself a service process first
//   servicebox_child flag TYPE      adds MB_SERVICE_NOTIFICATION
//   servicebox_child plain TYPE     an ordinary program's box
//
// A further "UID GID GROUP,GROUP..." makes it that account, with those
// supplementary groups (numbers), first.
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "vyr_platform.h"
#include "vz/operator.h"

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    std::string mode = argv[1];
    UINT type = static_cast<UINT>(std::strtoul(argv[2], nullptr, 0));
    if (argc >= 6) {
        std::vector<gid_t> groups;
        std::istringstream list(argv[5]);
        for (std::string g; std::getline(list, g, ',');)
            groups.push_back(static_cast<gid_t>(std::strtoul(g.c_str(), nullptr, 10)));
        if (setgroups(groups.size(), groups.data()) != 0 ||
            setgid(static_cast<gid_t>(std::strtoul(argv[4], nullptr, 10))) != 0 ||
            setuid(static_cast<uid_t>(std::strtoul(argv[3], nullptr, 10))) != 0) {
            std::printf("error account\n");
            return 3;
        }
    }
    if (mode == "service")
        vz::MarkServiceProcess();
    else if (mode == "flag")
        type |= MB_SERVICE_NOTIFICATION;
    std::printf("showing\n");
    std::fflush(stdout);
    int result = MessageBoxW(nullptr,
                             L"VyrZidi has not received a time notification from time code reader card for more "
                             L"than three minutes.\r\nA permanent time synchronization failure may have occured.",
                             L"TIME SYNCHRONIZATION FAILURE", type);
    std::printf("result %d\n", result);
    return 0;
}
