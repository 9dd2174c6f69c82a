#include "InstallCommand.h"

std::wstring VyrQuoteArgument(const std::wstring& arg, bool force)
{
    if (!force && !arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos)
        return arg;
    std::wstring quoted = L"\"";
    for (size_t i = 0;; ++i) {
        size_t backslashes = 0;
        while (i < arg.size() && arg[i] == L'\\') {
            ++backslashes;
            ++i;
        }
        if (i == arg.size()) {
            // Doubled, so that the closing quote stays a quote.
            quoted.append(backslashes * 2, L'\\');
            break;
        }
        if (arg[i] == L'"') {
            quoted.append(backslashes * 2 + 1, L'\\');
            quoted.push_back(L'"');
        } else {
            quoted.append(backslashes, L'\\');
            quoted.push_back(arg[i]);
        }
    }
    quoted.push_back(L'"');
    return quoted;
}

std::wstring VyrInstallCommandLine(const std::wstring& installer, const std::wstring& servicePath, int extraCount,
                                   wchar_t** extra)
{
    // The service's path is quoted inside the value: unquoted, a path with
    // blanks would let the system try its leading words as programs.
    const std::wstring binPath = VyrQuoteArgument(servicePath, true);
    std::wstring line = VyrQuoteArgument(installer, false);
    line += L" create " VYR_SERVICE_NAME L" binPath= ";
    line += VyrQuoteArgument(binPath, true);
    line += L" start= auto DisplayName= ";
    line += VyrQuoteArgument(VYR_SERVICE_DISPLAY_NAME, true);
    // Last, so that an option given here overrides the one above.
    for (int i = 0; i < extraCount; ++i)
        line += L" " + VyrQuoteArgument(extra[i], false);
    return line;
}
