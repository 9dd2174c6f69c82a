// Basic Win32 types, constants and records for the Linux build.
//
// Written from the API's documented types and values. Sizes follow the x64
// Windows ABI where a record crosses a process, a file or the wire; WCHAR is
// wchar_t (32 bits here), except in records whose layout is fixed, which keep
// 16-bit code units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cwchar>

#define WINAPI
#define CALLBACK
#define APIENTRY
#define VOID void
#define CONST const

// An int, so a true result may be some other nonzero value than TRUE; test it against FALSE or as
// a condition.
typedef int BOOL;
typedef unsigned char BYTE;
typedef unsigned char UCHAR;
// One byte, unlike the four of BOOL; swapping the two in a record would move the members after it.
typedef unsigned char BOOLEAN;
typedef std::uint16_t WORD;
typedef std::uint16_t USHORT;
// A fixed width is needed here: unsigned long is 64 bits on x64 Linux, and using it would double
// this member in the records below. The same holds for LONG and ULONG.
typedef std::uint32_t DWORD;
typedef std::uint32_t UINT;
typedef std::uint32_t ULONG;
typedef std::int32_t LONG;
typedef std::int32_t INT;
typedef std::int16_t SHORT;
typedef std::int64_t LONGLONG;
typedef std::uint64_t ULONGLONG;
typedef std::uint64_t DWORD64;
typedef std::uint64_t DWORDLONG;
typedef std::intptr_t INT_PTR;
typedef std::uintptr_t UINT_PTR;
typedef std::intptr_t LONG_PTR;
typedef std::uintptr_t ULONG_PTR;
typedef std::uintptr_t DWORD_PTR;
typedef std::size_t SIZE_T;
typedef std::intptr_t SSIZE_T;
typedef float FLOAT;
typedef char CHAR;
typedef wchar_t WCHAR;
typedef BYTE* PBYTE;
typedef BYTE* LPBYTE;
typedef const BYTE* LPCBYTE;
typedef WORD* LPWORD;
typedef DWORD* LPDWORD;
typedef DWORD* PDWORD;
typedef LONG* PLONG;
typedef LONG* LPLONG;
typedef BOOL* LPBOOL;
typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef CHAR* LPSTR;
typedef const CHAR* LPCSTR;
typedef WCHAR* LPWSTR;
typedef WCHAR* PWSTR;
typedef const WCHAR* LPCWSTR;
typedef const WCHAR* PCWSTR;
typedef ULONG_PTR* PULONG_PTR;
typedef ULONG_PTR KAFFINITY;

#ifdef UNICODE
typedef WCHAR TCHAR;
typedef LPWSTR LPTSTR;
typedef LPCWSTR LPCTSTR;
// The ## pastes the argument before it is expanded, so TEXT(NAME) gives LNAME and not the wide
// form of what NAME stands for. A literal has to be passed directly.
#define TEXT(s) L##s
#else
typedef CHAR TCHAR;
typedef LPSTR LPTSTR;
typedef LPCSTR LPCTSTR;
#define TEXT(s) s
#endif
// The extra step lets the argument expand first: with NAME defined as "x", _T(NAME) becomes L"x"
// under UNICODE, where TEXT(NAME) would not compile as meant.
#define _T(s) TEXT(s)

typedef LONG HRESULT;
typedef DWORD ACCESS_MASK;
typedef DWORD REGSAM;
typedef std::intptr_t LRESULT;
typedef std::uintptr_t WPARAM;
typedef std::intptr_t LPARAM;

typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef HANDLE* LPHANDLE;
// Declared but not defined, so that module, key and window handles are distinct pointer types and
// the compiler refuses one in place of another. They still convert silently to HANDLE, which is a
// plain void pointer.
struct HINSTANCE__;
typedef HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
struct HKEY__;
typedef HKEY__* HKEY;
typedef HKEY* PHKEY;
struct HWND__;
typedef HWND__* HWND;
typedef void* HLOCAL;
typedef void* PSID;
typedef void* PSECURITY_DESCRIPTOR;

// A generic function pointer; cast it to the function's real signature before calling through it.
typedef INT_PTR (*FARPROC)();

#ifndef FALSE
#define FALSE 0
#endif
#ifndef TRUE
#define TRUE 1
#endif

// This failure value is not null, so a plain "if (handle)" would take a failed open for a good
// one. OpenCommPort returns it on failure, for instance.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)))
#define INFINITE 0xFFFFFFFFu
#define MAXDWORD 0xFFFFFFFFu
#define MAX_PATH 260

// Both arguments are cut to a byte first, so stray high bits cannot spill over: MAKEWORD(0x102,
// 0x01) gives 0x0102.
#define MAKEWORD(a, b) (static_cast<WORD>((static_cast<BYTE>(a)) | (static_cast<WORD>(static_cast<BYTE>(b)) << 8)))
#define LOWORD(l) (static_cast<WORD>(static_cast<DWORD_PTR>(l) & 0xFFFF))
// The argument is widened to 64 bits before the shift, and the mask then drops everything above
// the second word, including a sign extension: HIWORD(0x12345678) is 0x1234 and HIWORD(-1) is
// 0xFFFF.
#define HIWORD(l) (static_cast<WORD>((static_cast<DWORD_PTR>(l) >> 16) & 0xFFFF))
#define LOBYTE(w) (static_cast<BYTE>(static_cast<DWORD_PTR>(w) & 0xFF))
#define HIBYTE(w) (static_cast<BYTE>((static_cast<DWORD_PTR>(w) >> 8) & 0xFF))

// The sign bit alone decides, so positive codes other than S_OK count as success too.
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)
// The cast turns the top bit into a negative value, which FAILED looks for. The low word, 0x57, is
// 87, the ERROR_INVALID_PARAMETER below.
#define E_INVALIDARG (static_cast<HRESULT>(0x80070057u))
#define E_FAIL (static_cast<HRESULT>(0x80004005u))
#define S_OK (static_cast<HRESULT>(0))

// System error codes the system produces or inspects.
#define ERROR_SUCCESS 0L
// The L suffix makes these codes signed longs, 64 bits wide on x64 Linux. A conditional expression
// that mixes one with a DWORD therefore has type long, which matters where a lambda's return type
// is deduced from it.
#define NO_ERROR 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_TOO_MANY_OPEN_FILES 4L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_BAD_FORMAT 11L
#define ERROR_INVALID_DATA 13L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_NOT_READY 21L
#define ERROR_GEN_FAILURE 31L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_HANDLE_EOF 38L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_FILE_EXISTS 80L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_BROKEN_PIPE 109L
#define ERROR_BUFFER_OVERFLOW 111L
#define ERROR_CALL_NOT_IMPLEMENTED 120L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_BUSY 170L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_ENVVAR_NOT_FOUND 203L
#define ERROR_PIPE_BUSY 231L
#define ERROR_NO_DATA 232L
#define ERROR_PIPE_NOT_CONNECTED 233L
#define ERROR_MORE_DATA 234L
#define WAIT_TIMEOUT 258L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_NOT_OWNER 288L
#define ERROR_TOO_MANY_POSTS 298L
#define ERROR_OPERATION_ABORTED 995L
#define ERROR_IO_INCOMPLETE 996L
#define ERROR_IO_PENDING 997L
#define ERROR_NOACCESS 998L
#define ERROR_BADDB 1009L
#define ERROR_BADKEY 1010L
#define ERROR_CANTOPEN 1011L
#define ERROR_CANTREAD 1012L
#define ERROR_CANTWRITE 1013L
#define ERROR_REGISTRY_CORRUPT 1015L
#define ERROR_REGISTRY_IO_FAILED 1016L
#define ERROR_KEY_DELETED 1018L
#define ERROR_SERVICE_REQUEST_TIMEOUT 1053L
#define ERROR_SERVICE_NO_THREAD 1054L
#define ERROR_SERVICE_ALREADY_RUNNING 1056L
#define ERROR_SERVICE_DISABLED 1058L
#define ERROR_SERVICE_DOES_NOT_EXIST 1060L
#define ERROR_SERVICE_CANNOT_ACCEPT_CTRL 1061L
#define ERROR_SERVICE_NOT_ACTIVE 1062L
#define ERROR_FAILED_SERVICE_CONTROLLER_CONNECT 1063L
#define ERROR_PROCESS_ABORTED 1067L
#define ERROR_INVALID_SERVICE_CONTROL 1052L
#define ERROR_NO_UNICODE_TRANSLATION 1113L
#define ERROR_DLL_INIT_FAILED 1114L
#define ERROR_INVALID_FLAGS 1004L
#define ERROR_SEM_TIMEOUT 121L
#define ERROR_ALREADY_INITIALIZED 1247L
#define ERROR_PRIVILEGE_NOT_HELD 1314L
#define ERROR_INVALID_SECURITY_DESCR 1338L
#define ERROR_NOT_ALL_ASSIGNED 1300L
#define ERROR_INVALID_WINDOW_HANDLE 1400L
#define ERROR_TIMEOUT 1460L
#define ERROR_INVALID_ACL 1336L
#define ERROR_INVALID_SID 1337L
#define ERROR_PIPE_CONNECTED 535L
#define ERROR_PIPE_LISTENING 536L
#define ERROR_IO_DEVICE 1117L
#define ERROR_COUNTER_TIMEOUT 1121L
#define ERROR_DEVICE_NOT_CONNECTED 1167L
#define ERROR_NOT_FOUND 1168L
#define ERROR_CANCELLED 1223L

// Wait results.
#define WAIT_OBJECT_0 0x00000000u
// A wait adds the object's index to its base value. With at most 64 objects the signalled range is
// 0 to 63 and the abandoned one 0x80 to 0xBF, so they meet neither each other nor
// WAIT_IO_COMPLETION at 0xC0.
#define WAIT_ABANDONED 0x00000080u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_IO_COMPLETION 0x000000C0u
#define WAIT_FAILED 0xFFFFFFFFu
#define MAXIMUM_WAIT_OBJECTS 64

// Access rights.
#define DELETE 0x00010000u
#define READ_CONTROL 0x00020000u
#define WRITE_DAC 0x00040000u
#define WRITE_OWNER 0x00080000u
#define SYNCHRONIZE 0x00100000u
#define STANDARD_RIGHTS_REQUIRED 0x000F0000u
#define STANDARD_RIGHTS_READ READ_CONTROL
#define STANDARD_RIGHTS_WRITE READ_CONTROL
#define STANDARD_RIGHTS_EXECUTE READ_CONTROL
// STANDARD_RIGHTS_REQUIRED plus SYNCHRONIZE; the mutex and event "all access" values below add
// their own low bits to it.
#define STANDARD_RIGHTS_ALL 0x001F0000u
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u
#define MUTANT_QUERY_STATE 0x0001u
#define MUTEX_MODIFY_STATE 0x0001u
#define MUTEX_ALL_ACCESS 0x001F0001u
#define EVENT_MODIFY_STATE 0x0002u
#define EVENT_ALL_ACCESS 0x001F0003u
#define THREAD_ALL_ACCESS 0x001FFFFFu
#define PROCESS_ALL_ACCESS 0x001FFFFFu
#define DUPLICATE_CLOSE_SOURCE 0x00000001u
#define DUPLICATE_SAME_ACCESS 0x00000002u

// The halves overlay QuadPart in little-endian order, which is why LowPart comes first: LowPart 2
// with HighPart 1 reads as 4294967298. HighPart is signed here, as it carries the sign of the
// whole, and unsigned in the next union.
typedef union _LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    struct {
        DWORD LowPart;
        LONG HighPart;
    };
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
    struct {
        DWORD LowPart;
        DWORD HighPart;
    } u;
    struct {
        DWORD LowPart;
        DWORD HighPart;
    };
    ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

// Two DWORDs need an alignment of just 4, so a pointer to this record must not be used as a
// pointer to a 64-bit integer. Combine the halves instead: high shifted left by 32, or'ed with
// low.
typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;

typedef struct _SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
} SYSTEMTIME, *PSYSTEMTIME, *LPSYSTEMTIME;
static_assert(sizeof(SYSTEMTIME) == 16);

// The zone names are 16-bit code units, so that the record keeps its
// 172-byte layout (it is stored as a registry binary value).
typedef char16_t TZ_NAME_CHAR;
typedef struct _TIME_ZONE_INFORMATION {
    // Minutes to add to local time to get UTC, so zones east of Greenwich are negative: UTC+1 has
    // -60.
    LONG Bias;
    TZ_NAME_CHAR StandardName[32];
    // With wYear 0 this is a yearly rule and wDay counts weeks: wMonth 10, wDayOfWeek 0, wDay 5
    // means the last Sunday of October.
    SYSTEMTIME StandardDate;
    LONG StandardBias;
    TZ_NAME_CHAR DaylightName[32];
    SYSTEMTIME DaylightDate;
    LONG DaylightBias;
} TIME_ZONE_INFORMATION, *PTIME_ZONE_INFORMATION, *LPTIME_ZONE_INFORMATION;
// Two names of 64 bytes, two dates of 16 and three LONGs of 4 make 172. With a 32-bit wchar_t the
// names alone would take 256.
static_assert(sizeof(TIME_ZONE_INFORMATION) == 172);

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

// The caller owns this record and has to keep it in place until the operation completes: a port
// keeps the bare pointer and reports the result through it later, perhaps from another thread.
typedef struct _OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    // The two offset halves share their storage with Pointer, so setting one overwrites the other.
    union {
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        };
        PVOID Pointer;
    };
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

typedef struct _GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
} GUID;
