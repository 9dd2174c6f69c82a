// A second process for the event log tests: writes COUNT entries from the
// source "VyrZidi Stress", each with the strings TAG, its index and a long
// filler (long lines show a torn append), then prints "done".
#include <cstdio>
#include <cstdlib>
#include <string>

#include "vyr_platform.h"

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    int count = std::atoi(argv[1]);
    std::string tag = argv[2];
    HANDLE source = RegisterEventSourceA(nullptr, "VyrZidi Stress");
    if (!source)
        return 1;
    std::string filler(3000, tag.empty() ? 'x' : tag[0]);
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        std::string index = std::to_string(i);
        LPCSTR strings[] = {tag.c_str(), index.c_str(), filler.c_str()};
        if (!ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 1008, nullptr, 3, 0, strings, nullptr))
            ++failed;
    }
    DeregisterEventSource(source);
    std::printf("done %d\n", failed);
    return 0;
}
