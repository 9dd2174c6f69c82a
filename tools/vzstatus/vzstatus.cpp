// vzstatus: the time synchronization service's state for people, asked over
// the service's named pipe (VYRSYNC_PIPE).
#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "vzstatus_core.h"

namespace {

std::atomic<bool> g_stop{false};

void Emit(const std::string& out, const std::string& err)
{
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
    std::fputs(err.c_str(), stderr);
    std::fflush(stderr);
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    vzstatus::Options options;
    std::string out, err;
    const int parsed = vzstatus::ParseArgs(args, options, out, err);
    if (parsed >= 0) {
        Emit(out, err);
        return parsed;
    }
    if (!options.watch) {
        const int code = vzstatus::Execute(options, out, err);
        Emit(out, err);
        return code;
    }
    std::signal(SIGINT, [](int) { g_stop = true; });
    std::signal(SIGTERM, [](int) { g_stop = true; });
    int code = vzstatus::kExitOk;
    for (bool first = true; !g_stop; first = false) {
        out.clear();
        err.clear();
        code = vzstatus::Execute(options, out, err);
        // Text answers stand apart; JSON is one line per answer.
        if (!first && !options.json)
            std::fputs("\n", stdout);
        Emit(out, err);
        for (int i = 0; i < 10 && !g_stop; ++i)
            Sleep(100);
    }
    return code;
}
