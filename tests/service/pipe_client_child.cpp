// A pipe client in a process of its own, for the tests that need another
// user: "pipe_client_child UID COMMAND DATALEN" takes user UID (-1: stays
// who it is), sends one request of COMMAND with DATALEN bytes of data (a
// date and time, then zeros) and prints "reply COMMAND LENGTH" or
// "error CODE".
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "pipe_client.h"

int main(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    const long uid = std::strtol(argv[1], nullptr, 10);
    if (uid >= 0 && (setgid(static_cast<gid_t>(uid)) != 0 || setuid(static_cast<uid_t>(uid)) != 0)) {
        std::printf("error setuid\n");
        return 1;
    }
    const DWORD command = static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10));
    const DWORD length = static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10));
    svct::PipeClient client;
    if (const DWORD dwError = client.Open()) {
        std::printf("error %lu\n", static_cast<unsigned long>(dwError));
        return 1;
    }
    std::vector<BYTE> data(length, 0);
    const WORD when[8] = {2027, 3, 0, 4, 5, 6, 7, 89};
    if (length)
        std::memcpy(data.data(), when, length < sizeof when ? length : sizeof when);
    const std::vector<BYTE> reply = client.Ask(command, data);
    if (reply.size() < 8) {
        std::printf("error %lu\n", static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    std::printf("reply %lu %lu %zu\n", static_cast<unsigned long>(svct::U32(reply, 0)),
                static_cast<unsigned long>(svct::U32(reply, 4)), reply.size());
    return 0;
}
