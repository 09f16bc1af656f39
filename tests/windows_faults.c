/* Windows' own errors and limits for the programs' calls, where Wine cannot
 * produce them.
 *
 * Linked into content-repair-faults.exe and content-repair-all-faults.exe
 * with each program's own sources, never into the programs. Before main, it
 * puts stand-ins for Win32 calls into the import tables of the executable
 * and of msvcrt.dll, so that the program's own calls and those msvcrt makes
 * for its streams (fread, fseek, _write, fclose) meet them alike.
 *
 *     CONTENT_REPAIR_FAULT=FUNCTION[@TARGET]:N:ERROR
 *
 * fails FUNCTION's N-th call on TARGET (N may be *: every such call) with
 * the Windows error ERROR, as Windows would, and passes every other call
 * through:
 *   GetFileAttributesW, CreateFileW: calls on a path whose last component is
 *     TARGET (Content.vrax when none is given);
 *   FindFirstFileW: calls that list the folder TARGET;
 *   ReadFile, WriteFile, SetFilePointer (with SetFilePointerEx), CloseHandle:
 *     calls on handles of disk files other than the standard ones, so that
 *     the messages do not count (TARGET is not taken). WriteFile with ERROR
 *     0 succeeds having written nothing;
 *   GetFileInformationByHandleEx (its FileIdInfo calls only) and
 *     GetFileInformationByHandle: calls on any handle, or with @output only
 *     on standard output's;
 *   FormatMessageW: any call.
 *
 *     CONTENT_REPAIR_WIN32_PATHS=1
 *
 * makes GetFileAttributesW, CreateFileW and FindFirstFileW take a path
 * without the \\?\ prefix as Win32 takes it on Windows, and Wine does not:
 * one of MAX_PATH characters or more (with the working folder, for a
 * relative one) fails with ERROR_FILENAME_EXCED_RANGE; each component loses
 * its trailing dots and spaces; and one whose last component is a DOS
 * device's name (con, nul, aux, prn, com1-9, lpt1-9, with any extension)
 * names that device, which the stand-ins give as ERROR_FILE_NOT_FOUND.
 *
 * Without either variable it runs as the program. A fault it cannot set up
 * ends the run with exit status 3 and a line on standard error, so that no
 * test passes untested. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

static char faultyFunction[64];
static wchar_t faultTarget[MAX_PATH] = L"Content.vrax";
static int targetsOutput;
static long failingCall; /* 0: every call */
static DWORD faultError;
static long callsSeen;
static int win32Paths;

static void giveUp(const char* why) {
    (void)fprintf(stderr, "content-repair-faults: %s\n", why);
    exit(3);
}

/* True when this call is the one to fail. */
static int failsNow(void) {
    ++callsSeen;
    if (failingCall != 0 && callsSeen != failingCall) {
        return 0;
    }
    SetLastError(faultError);
    return 1;
}

static int isFaulty(const char* function) {
    return strcmp(faultyFunction, function) == 0;
}

/* The last component of `path`, and how long it is without a trailing
 * "\*" (for FindFirstFileW's pattern). */
static const wchar_t* lastComponent(const wchar_t* path, int pattern, size_t* length) {
    size_t end = wcslen(path);
    size_t start = 0;
    if (pattern && end >= 2 && path[end - 1] == L'*' && path[end - 2] == L'\\') {
        end -= 2;
    }
    start = end;
    while (start > 0 && path[start - 1] != L'\\' && path[start - 1] != L'/') {
        --start;
    }
    *length = end - start;
    return path + start;
}

static int namesTarget(const wchar_t* path, int pattern) {
    size_t length = 0;
    const wchar_t* component = NULL;
    if (path == NULL) {
        return 0;
    }
    component = lastComponent(path, pattern, &length);
    return length == wcslen(faultTarget) && wcsncmp(component, faultTarget, length) == 0;
}

/* A disk file other than a standard stream: what the program opened. */
static int isDiskFile(HANDLE handle) {
    return GetFileType(handle) == FILE_TYPE_DISK && handle != GetStdHandle(STD_INPUT_HANDLE) &&
           handle != GetStdHandle(STD_OUTPUT_HANDLE) && handle != GetStdHandle(STD_ERROR_HANDLE);
}

static int isTargetHandle(HANDLE handle) {
    return !targetsOutput || handle == GetStdHandle(STD_OUTPUT_HANDLE);
}

/* ---- Win32's path rules ---- */

static int isDeviceName(const wchar_t* name, size_t length) {
    static const wchar_t* const devices[] = {L"CON", L"NUL", L"AUX", L"PRN"};
    size_t base = 0;
    size_t i = 0;
    while (base < length && name[base] != L'.') {
        ++base;
    }
    for (i = 0; i < sizeof devices / sizeof devices[0]; ++i) {
        if (base == 3 && _wcsnicmp(name, devices[i], 3) == 0) {
            return 1;
        }
    }
    return base == 4 && (_wcsnicmp(name, L"COM", 3) == 0 || _wcsnicmp(name, L"LPT", 3) == 0) &&
           name[3] >= L'1' && name[3] <= L'9';
}

/* The path as Win32 takes it: `rewritten` receives it, or the call fails
 * with the error returned (0: none). */
static DWORD asWin32Takes(const wchar_t* path, int pattern, wchar_t* rewritten, size_t size) {
    size_t length = wcslen(path);
    size_t out = 0;
    size_t i = 0;
    size_t lastLength = 0;
    const int qualified = (length >= 3 && path[1] == L':' && path[2] == L'\\') ||
                          (length >= 2 && path[0] == L'\\' && path[1] == L'\\');
    if (!win32Paths || wcsncmp(path, L"\\\\?\\", 4) == 0) {
        return wcslen(path) < size && wcscpy(rewritten, path) != NULL ? 0 : ERROR_INVALID_PARAMETER;
    }
    if (!qualified) {
        length += GetCurrentDirectoryW(0, NULL);
    }
    if (length >= MAX_PATH) {
        return ERROR_FILENAME_EXCED_RANGE;
    }
    /* Each component without its trailing dots and spaces ("." and ".."
     * stay, as the parts of a path Win32 resolves). */
    for (i = 0; path[i] != L'\0' && out + 1 < size;) {
        size_t end = i;
        size_t kept = 0;
        while (path[end] != L'\0' && path[end] != L'\\' && path[end] != L'/') {
            ++end;
        }
        kept = end;
        if (!(end - i <= 2 && wcsspn(path + i, L".") >= end - i)) {
            while (kept > i && (path[kept - 1] == L'.' || path[kept - 1] == L' ')) {
                --kept;
            }
        }
        while (i < kept && out + 1 < size) {
            rewritten[out++] = path[i++];
        }
        i = end;
        if (path[i] != L'\0' && out + 1 < size) {
            rewritten[out++] = path[i++];
        }
    }
    rewritten[out] = L'\0';
    {
        const wchar_t* last = lastComponent(rewritten, pattern, &lastLength);
        if (!pattern && isDeviceName(last, lastLength)) {
            return ERROR_FILE_NOT_FOUND;
        }
    }
    return 0;
}

/* ---- The stand-ins ---- */

static FARPROC realFunction;
static FARPROC realGetFileAttributesW;
static FARPROC realCreateFileW;
static FARPROC realFindFirstFileW;
static FARPROC realSetFilePointerEx;

typedef DWORD(WINAPI* GetFileAttributesWType)(LPCWSTR);
typedef HANDLE(WINAPI* CreateFileWType)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD,
                                        HANDLE);
typedef HANDLE(WINAPI* FindFirstFileWType)(LPCWSTR, LPWIN32_FIND_DATAW);
typedef BOOL(WINAPI* ReadFileType)(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
typedef BOOL(WINAPI* WriteFileType)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
typedef DWORD(WINAPI* SetFilePointerType)(HANDLE, LONG, PLONG, DWORD);
typedef BOOL(WINAPI* SetFilePointerExType)(HANDLE, LARGE_INTEGER, PLARGE_INTEGER, DWORD);
typedef BOOL(WINAPI* CloseHandleType)(HANDLE);
typedef BOOL(WINAPI* GetFileInformationByHandleExType)(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID,
                                                        DWORD);
typedef BOOL(WINAPI* GetFileInformationByHandleType)(HANDLE, LPBY_HANDLE_FILE_INFORMATION);
typedef DWORD(WINAPI* FormatMessageWType)(DWORD, LPCVOID, DWORD, DWORD, LPWSTR, DWORD, va_list*);

static wchar_t rewrittenPath[32768];

static DWORD WINAPI faultyGetFileAttributesW(LPCWSTR path) {
    const DWORD refused = asWin32Takes(path, 0, rewrittenPath, 32768);
    if (refused != 0) {
        SetLastError(refused);
        return INVALID_FILE_ATTRIBUTES;
    }
    if (isFaulty("GetFileAttributesW") && namesTarget(path, 0) && failsNow()) {
        return INVALID_FILE_ATTRIBUTES;
    }
    return ((GetFileAttributesWType)(void*)realGetFileAttributesW)(rewrittenPath);
}

static HANDLE WINAPI faultyCreateFileW(LPCWSTR path, DWORD access, DWORD share,
                                       LPSECURITY_ATTRIBUTES security, DWORD disposition,
                                       DWORD flags, HANDLE pattern) {
    const DWORD refused = asWin32Takes(path, 0, rewrittenPath, 32768);
    if (refused != 0) {
        SetLastError(refused);
        return INVALID_HANDLE_VALUE;
    }
    if (isFaulty("CreateFileW") && namesTarget(path, 0) && failsNow()) {
        return INVALID_HANDLE_VALUE;
    }
    return ((CreateFileWType)(void*)realCreateFileW)(rewrittenPath, access, share, security,
                                                     disposition, flags, pattern);
}

static HANDLE WINAPI faultyFindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW found) {
    const DWORD refused = asWin32Takes(pattern, 1, rewrittenPath, 32768);
    if (refused != 0) {
        SetLastError(refused);
        return INVALID_HANDLE_VALUE;
    }
    if (isFaulty("FindFirstFileW") && namesTarget(pattern, 1) && failsNow()) {
        return INVALID_HANDLE_VALUE;
    }
    return ((FindFirstFileWType)(void*)realFindFirstFileW)(rewrittenPath, found);
}

static BOOL WINAPI faultyReadFile(HANDLE file, LPVOID bytes, DWORD count, LPDWORD got,
                                  LPOVERLAPPED overlapped) {
    if (isDiskFile(file) && failsNow()) {
        if (got != NULL) {
            *got = 0;
        }
        return FALSE;
    }
    return ((ReadFileType)(void*)realFunction)(file, bytes, count, got, overlapped);
}

/* With ERROR 0, the write succeeds and stores nothing, as a file system
 * that takes no byte and reports no error does. */
static BOOL WINAPI faultyWriteFile(HANDLE file, LPCVOID bytes, DWORD count, LPDWORD written,
                                   LPOVERLAPPED overlapped) {
    if (isDiskFile(file) && failsNow()) {
        if (written != NULL) {
            *written = 0;
        }
        return faultError == 0;
    }
    return ((WriteFileType)(void*)realFunction)(file, bytes, count, written, overlapped);
}

static DWORD WINAPI faultySetFilePointer(HANDLE file, LONG low, PLONG high, DWORD method) {
    if (isDiskFile(file) && failsNow()) {
        return INVALID_SET_FILE_POINTER;
    }
    return ((SetFilePointerType)(void*)realFunction)(file, low, high, method);
}

static BOOL WINAPI faultySetFilePointerEx(HANDLE file, LARGE_INTEGER distance,
                                          PLARGE_INTEGER position, DWORD method) {
    if (isDiskFile(file) && failsNow()) {
        return FALSE;
    }
    return ((SetFilePointerExType)(void*)realSetFilePointerEx)(file, distance, position, method);
}

/* A close that fails has still closed the handle, as CloseHandle does when
 * a network file's write-back fails. */
static BOOL WINAPI faultyCloseHandle(HANDLE handle) {
    const int fails = isDiskFile(handle) && failsNow();
    const BOOL closed = ((CloseHandleType)(void*)realFunction)(handle);
    if (fails) {
        SetLastError(faultError);
        return FALSE;
    }
    return closed;
}

/* FileIdInfo, which Windows 8 added, is class 18. */
static BOOL WINAPI faultyGetFileInformationByHandleEx(HANDLE handle,
                                                      FILE_INFO_BY_HANDLE_CLASS information,
                                                      LPVOID buffer, DWORD size) {
    if (information == (FILE_INFO_BY_HANDLE_CLASS)18 && isTargetHandle(handle) && failsNow()) {
        return FALSE;
    }
    return ((GetFileInformationByHandleExType)(void*)realFunction)(handle, information, buffer,
                                                                   size);
}

static BOOL WINAPI faultyGetFileInformationByHandle(HANDLE handle,
                                                    LPBY_HANDLE_FILE_INFORMATION information) {
    if (isTargetHandle(handle) && failsNow()) {
        return FALSE;
    }
    return ((GetFileInformationByHandleType)(void*)realFunction)(handle, information);
}

static DWORD WINAPI faultyFormatMessageW(DWORD flags, LPCVOID source, DWORD message,
                                         DWORD language, LPWSTR buffer, DWORD size,
                                         va_list* arguments) {
    if (failsNow()) {
        return 0;
    }
    return ((FormatMessageWType)(void*)realFunction)(flags, source, message, language, buffer,
                                                     size, arguments);
}

/* ---- Installing them ---- */

/* Points every slot of `module`'s import table that holds `real` at
 * `standIn`; returns how many it changed. */
static int patchImports(HMODULE module, FARPROC real, FARPROC standIn) {
    BYTE* const base = (BYTE*)module;
    const IMAGE_DOS_HEADER* const dos = (const IMAGE_DOS_HEADER*)base;
    const IMAGE_NT_HEADERS* const nt = (const IMAGE_NT_HEADERS*)(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY directory =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    int patched = 0;
    if (directory.VirtualAddress == 0) {
        return 0;
    }
    for (const IMAGE_IMPORT_DESCRIPTOR* library =
             (const IMAGE_IMPORT_DESCRIPTOR*)(base + directory.VirtualAddress);
         library->Name != 0; ++library) {
        for (FARPROC* slot = (FARPROC*)(base + library->FirstThunk); *slot != NULL; ++slot) {
            DWORD protection = 0;
            if (*slot != real) {
                continue;
            }
            if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &protection)) {
                giveUp("VirtualProtect failed");
            }
            *slot = standIn;
            VirtualProtect(slot, sizeof *slot, protection, &protection);
            ++patched;
        }
    }
    return patched;
}

/* Puts `standIn` in place of kernel32's `name` in both the executable and
 * msvcrt.dll, so that a call the first makes itself and one that msvcrt
 * makes for it meet the same stand-in; the real function goes to `real`. */
static int patchEverywhere(const char* name, FARPROC standIn, FARPROC* real) {
    HMODULE const kernel = GetModuleHandleA("kernel32.dll");
    HMODULE const modules[] = {GetModuleHandleA(NULL), GetModuleHandleA("msvcrt.dll")};
    int patched = 0;
    *real = kernel != NULL ? GetProcAddress(kernel, name) : NULL;
    if (*real == NULL) {
        giveUp("kernel32.dll exports no such function");
    }
    for (size_t i = 0; i < sizeof modules / sizeof modules[0]; ++i) {
        if (modules[i] != NULL) {
            patched += patchImports(modules[i], *real, standIn);
        }
    }
    return patched;
}

/* The stand-ins that count calls on handles: one at a time, for the fault. */
static FARPROC handleStandInFor(const char* name) {
    static const struct {
        const char* name;
        FARPROC function;
    } standIns[] = {
        {"ReadFile", (FARPROC)(void*)faultyReadFile},
        {"WriteFile", (FARPROC)(void*)faultyWriteFile},
        {"SetFilePointer", (FARPROC)(void*)faultySetFilePointer},
        {"CloseHandle", (FARPROC)(void*)faultyCloseHandle},
        {"GetFileInformationByHandleEx", (FARPROC)(void*)faultyGetFileInformationByHandleEx},
        {"GetFileInformationByHandle", (FARPROC)(void*)faultyGetFileInformationByHandle},
        {"FormatMessageW", (FARPROC)(void*)faultyFormatMessageW},
    };
    for (size_t i = 0; i < sizeof standIns / sizeof standIns[0]; ++i) {
        if (strcmp(standIns[i].name, name) == 0) {
            return standIns[i].function;
        }
    }
    return NULL;
}

/* CONTENT_REPAIR_FAULT, parsed; exits with 3 where it is not FUNCTION[@TARGET]:N:ERROR. */
static void readFault(const char* fault) {
    const char* colon = strchr(fault, ':');
    const char* at = strchr(fault, '@');
    const char* number = NULL;
    char* end = NULL;
    const char* const usage = "CONTENT_REPAIR_FAULT is not FUNCTION[@TARGET]:N:ERROR";
    if (colon == NULL) {
        giveUp(usage);
    }
    if (at == NULL || at > colon) {
        at = colon;
    }
    if ((size_t)(at - fault) >= sizeof faultyFunction) {
        giveUp(usage);
    }
    memcpy(faultyFunction, fault, (size_t)(at - fault));
    if (at != colon) {
        const int length = MultiByteToWideChar(CP_UTF8, 0, at + 1, (int)(colon - at - 1),
                                               faultTarget, MAX_PATH - 1);
        if (length <= 0) {
            giveUp(usage);
        }
        faultTarget[length] = L'\0';
        targetsOutput = wcscmp(faultTarget, L"output") == 0;
    }
    number = colon + 1;
    if (number[0] == '*' && number[1] == ':') {
        failingCall = 0;
        end = (char*)number + 1;
    } else {
        failingCall = strtol(number, &end, 10);
        if (end == number || *end != ':' || failingCall < 1) {
            giveUp(usage);
        }
    }
    faultError = (DWORD)strtoul(end + 1, &end, 10);
    if (*end != '\0') {
        giveUp(usage);
    }
}

static void installStandIns(void) __attribute__((constructor));

static void installStandIns(void) {
    const char* const fault = getenv("CONTENT_REPAIR_FAULT");
    const char* const paths = getenv("CONTENT_REPAIR_WIN32_PATHS");
    int patched = 0;
    win32Paths = paths != NULL && strcmp(paths, "1") == 0;
    if (fault != NULL && *fault != '\0') {
        readFault(fault);
    }
    /* The path calls go through their stand-ins always: they apply Win32's
     * rules, and the fault where one is asked for. */
    patched += patchEverywhere("GetFileAttributesW", (FARPROC)(void*)faultyGetFileAttributesW,
                               &realGetFileAttributesW);
    patched += patchEverywhere("CreateFileW", (FARPROC)(void*)faultyCreateFileW, &realCreateFileW);
    patched += patchEverywhere("FindFirstFileW", (FARPROC)(void*)faultyFindFirstFileW,
                               &realFindFirstFileW);
    if (patched == 0) {
        giveUp("no import table holds a path call");
    }
    if (faultyFunction[0] == '\0' || isFaulty("GetFileAttributesW") || isFaulty("CreateFileW") ||
        isFaulty("FindFirstFileW")) {
        return;
    }
    {
        const FARPROC standIn = handleStandInFor(faultyFunction);
        if (standIn == NULL) {
            giveUp("no stand-in for that function");
        }
        patched = patchEverywhere(faultyFunction, standIn, &realFunction);
        if (strcmp(faultyFunction, "SetFilePointer") == 0) {
            patched += patchEverywhere("SetFilePointerEx", (FARPROC)(void*)faultySetFilePointerEx,
                                       &realSetFilePointerEx);
        }
        if (patched == 0) {
            giveUp("no import table holds that function");
        }
    }
}
