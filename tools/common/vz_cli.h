// The command line of a tool whose options CLI11 reads: the same answers
// for help and for bad usage in every tool.
#pragma once

#include <cstdio>

#include <CLI/CLI.hpp>

namespace vztool {

// Parses ARGV with APP. Returns -1 to go on, or the exit code to end with:
// 0 after --help (the usage on standard output), 2 for bad usage (the
// complaint and the usage on standard error).
inline int ParseCommandLine(CLI::App& app, int argc, char** argv)
{
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "%s: %s\n\n%s", app.get_name().c_str(), e.what(), app.help().c_str());
        return 2;
    }
    return -1;
}

} // namespace vztool
