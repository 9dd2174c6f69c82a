// Windows command lines as argument vectors and back, by the rules the
// platform documents for CommandLineToArgvW and the C runtime: arguments are
// separated by blanks and tabs; "..." groups blanks into one argument; 2n
// backslashes before a quote give n backslashes and the quote delimits, 2n+1
// give n backslashes and a literal quote; other backslashes are literal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vz {

// PROGRAM_RULE: the first argument is the program name, taken as
// CommandLineToArgvW does (up to the closing quote when it starts with one,
// else up to the first blank; no backslash escapes). Without it every
// argument follows the general rules, so a quote in a program path can be
// written \".
std::vector<std::wstring> SplitCommandLine(std::wstring_view line, bool programRule);

// ARG quoted so that SplitCommandLine gives it back unchanged; an argument
// with no blank, tab or quote is left as it is.
std::wstring QuoteArgument(std::wstring_view arg);

// The arguments quoted and joined by one blank.
std::wstring JoinCommandLine(const std::vector<std::wstring>& args);

// The executable NAME in the folders of PATH (or /usr/local/bin:/usr/bin:/bin
// when PATH is unset or empty), as execvp looks for it; empty when there is
// none. Empty entries of PATH are skipped.
std::string FindProgram(const char* name);

} // namespace vz
