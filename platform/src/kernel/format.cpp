// FormatMessage: the system's texts of the error codes the system meets, in
// English as Windows words them, and the insert sequences of message texts.
#include <algorithm>
#include <cstring>
#include <string>

#include "internal.h"

namespace {

// Builds message texts for the two exported FormatMessage calls, from the caller's own string or
// from a constant table of system error texts. Both calls turn their source into a wide string and
// hand it to BuildMessage, which picks the text, has Expand replace the percent sequences (with
// FormatInsert printing each argument) and settles the line ends. Only at the end does the narrow
// call convert back, so one expansion serves both character widths, and Deliver then copies the
// result into the caller's buffer or a newly allocated one. Apart from the last error, no state is
// kept between calls.
struct SystemMessage {
    DWORD code;
    // Held without a line end, because BuildMessage appends one to system texts. Percent sequences
    // in it are live: entries 193 and 317 contain inserts that Expand will act on.
    const char* text;
};

// Sorted by code.
const SystemMessage kSystemMessages[] = {
    {0, "The operation completed successfully."},
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {4, "The system cannot open the file."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory resources are available to process this command."},
    {11, "An attempt was made to load a program with an incorrect format."},
    {13, "The data is invalid."},
    {14, "Not enough memory resources are available to complete this operation."},
    {21, "The device is not ready."},
    {31, "A device attached to the system is not functioning."},
    {32, "The process cannot access the file because it is being used by another process."},
    {38, "Reached the end of the file."},
    {50, "The request is not supported."},
    {80, "The file exists."},
    {87, "The parameter is incorrect."},
    {109, "The pipe has been ended."},
    {111, "The file name is too long."},
    {121, "The semaphore timeout period has expired."},
    {122, "The data area passed to a system call is too small."},
    {123, "The filename, directory name, or volume label syntax is incorrect."},
    {126, "The specified module could not be found."},
    {127, "The specified procedure could not be found."},
    {170, "The requested resource is in use."},
    {183, "Cannot create a file when that file already exists."},
    {193, "%1 is not a valid Win32 application."},
    {203, "The system could not find the environment option that was entered."},
    {206, "The filename or extension is too long."},
    {231, "All pipe instances are busy."},
    {232, "The pipe is being closed."},
    {233, "No process is on the other end of the pipe."},
    {234, "More data is available."},
    {258, "The wait operation timed out."},
    {259, "No more data is available."},
    {267, "The directory name is invalid."},
    {288, "Attempt to release mutex not owned by caller."},
    {298, "Too many posts were made to a semaphore."},
    {317, "The system cannot find message text for message number 0x%1 in the message file for %2."},
    {487, "Attempt to access invalid address."},
    {535, "There is a process on other end of the pipe."},
    {536, "Waiting for a process to open the other end of the pipe."},
    {995, "The I/O operation has been aborted because of either a thread exit or an application request."},
    {996, "Overlapped I/O event is not in a signaled state."},
    {997, "Overlapped I/O operation is in progress."},
    {998, "Invalid access to memory location."},
    {1004, "Invalid flags."},
    {1009, "The configuration registry database is corrupt."},
    {1010, "The configuration registry key is invalid."},
    {1011, "The configuration registry key could not be opened."},
    {1012, "The configuration registry key could not be read."},
    {1013, "The configuration registry key could not be written."},
    {1015, "The registry is corrupted. The structure of one of the files containing registry data is corrupted, or "
           "the system's memory image of the file is corrupted, or the file could not be recovered because the "
           "alternate copy or log was absent or corrupted."},
    {1016, "An I/O operation initiated by the registry failed unrecoverably. The registry could not read in, or "
           "write out, or flush, one of the files that contain the system's image of the registry."},
    {1018, "Illegal operation attempted on a registry key that has been marked for deletion."},
    {1052, "The requested control is not valid for this service."},
    {1053, "The service did not respond to the start or control request in a timely fashion."},
    {1054, "A thread could not be created for the service."},
    {1056, "An instance of the service is already running."},
    {1057, "The account name is invalid or does not exist, or the password is invalid for the account name specified."},
    {1058, "The service cannot be started, either because it is disabled or because it has no enabled devices "
           "associated with it."},
    {1060, "The specified service does not exist as an installed service."},
    {1061, "The service cannot accept control messages at this time."},
    {1062, "The service has not been started."},
    {1063, "The service process could not connect to the service controller."},
    {1065, "The database specified does not exist."},
    {1066, "The service has returned a service-specific error code."},
    {1067, "The process terminated unexpectedly."},
    {1072, "The specified service has been marked for deletion."},
    {1073, "The specified service already exists."},
    {1077, "No attempts to start the service have been made since the last boot."},
    {1083, "The executable program that this service is configured to run in does not implement the service."},
    {1113, "No mapping for the Unicode character exists in the target multi-byte code page."},
    {1114, "A dynamic link library (DLL) initialization routine failed."},
    {1117, "The request could not be performed because of an I/O device error."},
    {1121, "A serial I/O operation completed because the timeout period expired. (The IOCTL_SERIAL_XOFF_COUNTER "
           "did not reach zero.)"},
    {1132, "The base address or the file offset specified does not have the proper alignment."},
    {1167, "The device is not connected."},
    {1168, "Element not found."},
    {1223, "The operation was canceled by the user."},
    {1247, "An attempt was made to perform an initialization operation when initialization has already been "
           "completed."},
    {1300, "Not all privileges or groups referenced are assigned to the caller."},
    {1305, "The revision level is unknown."},
    {1314, "A required privilege is not held by the client."},
    {1332, "No mapping between account names and security IDs was done."},
    {1336, "The access control list (ACL) structure is invalid."},
    {1337, "The security ID structure is invalid."},
    {1338, "The security descriptor structure is invalid."},
    {1400, "Invalid window handle."},
    {1460, "This operation returned because the timeout period expired."},
    {1722, "The RPC server is unavailable."},
};

// Null when the code is not listed, which BuildMessage turns into ERROR_MR_MID_NOT_FOUND.
const char* FindSystemMessage(DWORD code)
{
    // The binary search relies on the table's ascending order, so a new entry must go in at its
    // place or lookups may miss it and others.
    auto it = std::lower_bound(std::begin(kSystemMessages), std::end(kSystemMessages), code,
                               [](const SystemMessage& m, DWORD c) { return m.code < c; });
    // lower_bound gives the first entry not below the code, so a match still has to be confirmed:
    // code 7 lands on entry 8 and yields null. A code above the last entry lands on the end, which
    // must be tested before it is dereferenced.
    return (it != std::end(kSystemMessages) && it->code == code) ? it->text : nullptr;
}

// One insert argument, printed with its printf-style format (default "s").
std::wstring FormatInsert(const std::string& format, DWORD_PTR argument, bool wide)
{
    // The conversion is the last character of the format; what comes before it is parsed further
    // down, and only for conversions other than strings.
    char conversion = format.empty() ? 's' : format.back();
    if (conversion == 's' || conversion == 'S') {
        // "s" is the call's own character width, "S" the other one.
        bool wideText = wide == (conversion == 's');
        // For strings the argument is itself a pointer to terminated text. In the narrow call WIDE
        // is false, so "s" reads char text and "S" reads wchar_t text; in the wide call it is the
        // other way round.
        if (wideText)
            return std::wstring(reinterpret_cast<const wchar_t*>(argument));
        return vz::Widen(reinterpret_cast<const char*>(argument));
    }
    // Flags ('-', '0') and width, a size prefix (I64, I, ll, l, h), then
    // the conversion: d i u x X o c.
    bool left = false;
    bool zero = false;
    std::size_t i = 0;
    // Flags are taken before the width, so a leading 0 counts as the zero flag and not as a digit:
    // "08lX" sets ZERO here and leaves "8" for the width.
    for (; i < format.size() &&
           (format[i] == '-' || format[i] == '0' || format[i] == '+' || format[i] == ' ' || format[i] == '#');
         ++i) {
        left = left || format[i] == '-';
        zero = zero || format[i] == '0';
    }
    std::size_t width = 0;
    for (; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i)
        width = width * 10 + static_cast<std::size_t>(format[i] - '0');
    std::string size = format.substr(i, format.size() - 1 - i);
    bool wide64 = size == "I64" || size == "I" || size == "ll";
    // Without a 64-bit prefix only the low 32 bits of the pointer-sized argument count, so stray
    // upper bits do not reach the output. "l" belongs here too, since a Windows long has 32 bits.
    unsigned long long value =
        wide64 ? static_cast<unsigned long long>(argument) : static_cast<std::uint32_t>(argument);
    std::string digits;
    bool negative = false;
    switch (conversion) {
    case 'd':
    case 'i': {
        // The 32-bit case goes through int32_t so that the sign is found at bit 31: an argument of
        // 0xFFFFFFFF prints as -1 with "d" and as 4294967295 with "u".
        long long signedValue = wide64 ? static_cast<long long>(value) : static_cast<std::int32_t>(value);
        negative = signedValue < 0;
        // The magnitude is computed in unsigned arithmetic because negating the smallest signed
        // 64-bit value would overflow. The sign is put back when NUMBER is assembled.
        digits = std::to_string(negative ? 0ull - static_cast<unsigned long long>(signedValue)
                                         : static_cast<unsigned long long>(signedValue));
        break;
    }
    case 'u':
        digits = std::to_string(value);
        break;
    case 'x':
    case 'X':
    case 'o': {
        unsigned base = conversion == 'o' ? 8 : 16;
        const char* symbols = conversion == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
        // Digits come out lowest first and are inserted at the front: 26 in base 16 gives "a",
        // then "1a". The test stands at the end so that zero still prints one "0".
        do {
            digits.insert(digits.begin(), symbols[value % base]);
            value /= base;
        } while (value);
        break;
    }
    case 'c':
        // Returns at once, so a width has no effect on a character.
        return std::wstring(1, static_cast<wchar_t>(value));
    default:
        // An unknown conversion expands to nothing; it does not make the whole message fail.
        return L"";
    }
    std::string number = (negative ? "-" : "") + digits;
    // The width is a minimum, so longer numbers are never cut. The left flag wins over the zero
    // flag, and zeros go after the sign: -42 with "06d" has three characters, gets three zeros at
    // position 1 and becomes "-00042".
    if (number.size() < width) {
        std::size_t pad = width - number.size();
        if (left)
            number.append(pad, ' ');
        else if (zero)
            number.insert(negative ? 1 : 0, pad, '0');
        else
            number.insert(0, pad, ' ');
    }
    return vz::Widen(number.c_str());
}

// Expands %1..%99 (with !format!), %0, %n, %r, %t, %b, %% and friends.
// False when an insert is asked for that the arguments cannot supply.
bool Expand(const std::wstring& source, DWORD flags, const DWORD_PTR* arguments, bool wide, std::wstring& out)
{
    bool ignoreInserts = flags & FORMAT_MESSAGE_IGNORE_INSERTS;
    for (std::size_t i = 0; i < source.size(); ++i) {
        wchar_t c = source[i];
        // A percent sign that is the last character has nothing to introduce and is kept as it is.
        if (c != L'%' || i + 1 >= source.size()) {
            out += c;
            continue;
        }
        wchar_t next = source[i + 1];
        // Insert numbers start at 1. "%0" is left to the code below, where it ends the text.
        if (next >= L'1' && next <= L'9') {
            std::size_t start = i;
            std::size_t j = i + 1;
            unsigned index = 0;
            // Takes at most two digits, so "%123" is insert 12 followed by a literal "3".
            while (j < source.size() && j < i + 3 && source[j] >= L'0' && source[j] <= L'9')
                index = index * 10 + static_cast<unsigned>(source[j++] - L'0');
            std::string format = "s";
            // An exclamation mark right after the number always opens a format, and one that is
            // never closed fails the call. Text that wants a literal mark there has to write
            // "%1%!".
            if (j < source.size() && source[j] == L'!') {
                std::size_t end = source.find(L'!', j + 1);
                if (end == std::wstring::npos)
                    return false;
                format = vz::Narrow(source.substr(j + 1, end - j - 1).c_str());
                j = end + 1;
            }
            i = j - 1;
            if (ignoreInserts) {
                // Copied unchanged, format included, so that the caller can expand the result in a
                // later call. Only numbered inserts are spared: escapes such as "%n" are still
                // replaced.
                out += source.substr(start, j - start);
                continue;
            }
            // Reached for example by system code 193, whose text has "%1", when the caller gives
            // neither an argument array nor IGNORE_INSERTS. BuildMessage reports it as
            // ERROR_INVALID_PARAMETER.
            if (!arguments)
                return false;
            out += FormatInsert(format, arguments[index - 1], wide);
            continue;
        }
        // Consumes the character after the percent sign, so it is not looked at again: "%%1" gives
        // the literal "%1" and not an insert.
        ++i;
        if (next == L'0')
            return true; // the text ends here, without a line end
        static constexpr struct {
            wchar_t letter;
            const wchar_t* text;
        } kEscapes[] = {{L'n', L"\r\n"}, {L'r', L"\r"}, {L't', L"\t"}, {L'b', L" "}};
        const auto* escape = std::find_if(std::begin(kEscapes), std::end(kEscapes),
                                          [next](const auto& e) { return e.letter == next; });
        if (escape != std::end(kEscapes))
            out += escape->text;
        else
            out += next; // %%, %., %! and any other character stand for themselves
    }
    return true;
}

// The message text of the request, formatted; 0 (last error set) on failure.
bool BuildMessage(DWORD flags, const std::wstring* source, DWORD messageId, void* arguments, bool wide,
                  std::wstring& out)
{
    std::wstring text;
    bool fromSystem = false;
    // A caller's string takes precedence when both source flags are set, and it gets no line end
    // added.
    if (flags & FORMAT_MESSAGE_FROM_STRING) {
        if (!source) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        text = *source;
    } else if (flags & FORMAT_MESSAGE_FROM_SYSTEM) {
        const char* message = FindSystemMessage(messageId);
        if (!message) {
            SetLastError(ERROR_MR_MID_NOT_FOUND);
            return false;
        }
        text = vz::Widen(message);
        fromSystem = true;
    } else {
        // No message resources in modules here.
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return false;
    }
    // Without an argument array the arguments would be a va_list, which
    // this layer's callers never pass: inserts then need IGNORE_INSERTS.
    const auto* array = (flags & FORMAT_MESSAGE_ARGUMENT_ARRAY) ? static_cast<const DWORD_PTR*>(arguments) : nullptr;
    // The text is expanded before the line end is added and the lines are joined, so line breaks
    // that come from "%n" or from arguments are joined as well.
    if (!Expand(text, flags, array, wide, out)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // System texts end their line; a width limit of 0xFF joins all lines.
    if (fromSystem)
        out += L"\r\n";
    // Each CR LF pair becomes one space, including the one just added: "Access is denied." ends in
    // a space and has 18 characters instead of 19. A lone CR or LF stays. Other width values leave
    // the text unchanged.
    if ((flags & FORMAT_MESSAGE_MAX_WIDTH_MASK) == FORMAT_MESSAGE_MAX_WIDTH_MASK) {
        std::wstring joined;
        for (std::size_t i = 0; i < out.size(); ++i) {
            if (out[i] == L'\r' && i + 1 < out.size() && out[i + 1] == L'\n') {
                joined += L' ';
                ++i;
            } else {
                joined += out[i];
            }
        }
        out.swap(joined);
    }
    return true;
}

// SIZE and the result both count characters of type Char, and the result leaves out the
// terminator. Zero means failure to the callers.
template <class Char> DWORD Deliver(const std::basic_string<Char>& text, DWORD flags, Char* buffer, DWORD size)
{
    std::size_t length = text.size();
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        // BUFFER is really where the address of a LocalAlloc'd buffer goes.
        if (!buffer) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        // With ALLOCATE_BUFFER the size is a minimum for the allocation, not a limit, so the text
        // always fits.
        std::size_t chars = std::max<std::size_t>(length + 1, size);
        auto* allocated = static_cast<Char*>(LocalAlloc(LPTR, chars * sizeof(Char)));
        if (!allocated)
            return 0;
        // No terminator is written here: LPTR asks for zeroed memory, and the allocation has at
        // least one character more than the text.
        std::copy(text.begin(), text.end(), allocated);
        *reinterpret_cast<Char**>(buffer) = allocated;
        return static_cast<DWORD>(length);
    }
    // The terminator needs room too, so a text of 19 characters takes a size of 20. When it does
    // not fit, nothing is written, not even a shortened text.
    if (!buffer || length + 1 > size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::copy(text.begin(), text.end(), buffer);
    buffer[length] = 0;
    return static_cast<DWORD>(length);
}

} // namespace

extern "C" {

DWORD WINAPI FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId, LPWSTR lpBuffer,
                            DWORD nSize, void* Arguments)
{
    (void)dwLanguageId; // English is the one language here
    std::wstring source;
    // The pointer is read as text only under FROM_STRING, since with other flags it may be
    // something else, such as a module handle.
    if ((dwFlags & FORMAT_MESSAGE_FROM_STRING) && lpSource)
        source = static_cast<LPCWSTR>(lpSource);
    std::wstring text;
    // Null is passed on as null so that BuildMessage can tell a missing string, which is an error,
    // from an empty one.
    if (!BuildMessage(dwFlags, lpSource ? &source : nullptr, dwMessageId, Arguments, true, text))
        return 0;
    return Deliver(text, dwFlags, lpBuffer, nSize);
}

DWORD WINAPI FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId, LPSTR lpBuffer,
                            DWORD nSize, void* Arguments)
{
    (void)dwLanguageId;
    std::wstring source;
    if ((dwFlags & FORMAT_MESSAGE_FROM_STRING) && lpSource)
        source = vz::Widen(static_cast<LPCSTR>(lpSource));
    std::wstring text;
    if (!BuildMessage(dwFlags, lpSource ? &source : nullptr, dwMessageId, Arguments, false, text))
        return 0;
    // Narrowed before delivery, so that the size check and the returned length count bytes of the
    // final text and not wide characters.
    return Deliver(vz::Narrow(text.c_str()), dwFlags, lpBuffer, nSize);
}

} // extern "C"
