// The Linux build's entry point for programs written with wmain: the
// arguments as wide strings (from UTF-8), and the way out through
// ExitProcess, as a Windows program leaves when wmain returns.
#include <string>
#include <vector>

#include "vyr_platform.h"
#include "vz/text.h"

int main(int argc, char** argv)
{
    std::vector<std::wstring> wide;
    wide.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) {
        std::wstring arg;
        const auto* p = reinterpret_cast<const unsigned char*>(argv[i]);
        const auto* end = p + std::char_traits<char>::length(argv[i]);
        while (p < end)
            arg += static_cast<wchar_t>(vz::DecodeUtf8(p, end));
        wide.push_back(std::move(arg));
    }
    std::vector<wchar_t*> pointers;
    for (auto& arg : wide)
        pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    ExitProcess(static_cast<UINT>(wmain(argc, pointers.data())));
}
