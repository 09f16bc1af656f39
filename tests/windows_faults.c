/* Windows' own errors and limits for the programs' calls, where Wine cannot
 * produce them.
 *
 * Linked into content-repair-faults.exe and content-repair-all-faults.exe
 * with each program's own sources, never into the programs. Before main, it
 * puts stand-ins for Win32 calls into the import tables of the executable
 * and of msvcrt.dll, so that the program's own calls and those msvcrt makes
 * for its streams (fread, fseek, _write, fclose) meet them alike.
 *
 *     CONTENT_REPAIR_FAULT=FUNCTION[@TARGET]:N:ERROR[;FUNCTION[@TARGET]:N:ERROR]...
 *
 * fails FUNCTION's N-th call on TARGET (N may be *: every such call) with
 * the Windows error ERROR, as Windows would, and passes every other call
 * through (up to four faults, each counting its own calls):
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
 *     CONTENT_REPAIR_REPARSE=NAME:TAG[:open][;NAME:TAG[:open]]...
 *
 * makes each entry named NAME a reparse point with the tag TAG (a number,
 * 0x for hexadecimal), as junctions, links and cloud files are on Windows
 * and Wine cannot make them: in FindFirstFileW's and FindNextFileW's
 * entries (dwReserved0 and the reparse attribute), and in what
 * GetFileInformationByHandleEx's FileAttributeTagInfo says of a handle
 * CreateFileW opened on a path whose last component is NAME. With :open,
 * only the handle's information says so, as for a folder that became a
 * junction after the listing.
 *
 * Without any of them it runs as the program. A fault it cannot set up
 * ends the run with exit status 3 and a line on standard error, so that no
 * test passes untested. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

struct Fault {
    char function[64];
    wchar_t target[MAX_PATH];
    int targetsOutput;
    long failingCall; /* 0: every call */
    DWORD error;
    long callsSeen;
};

enum { mostFaults = 4 };
static struct Fault faults[mostFaults];
static int faultCount;
static DWORD lastFaultError;
static int win32Paths;

struct ReparsePoint {
    wchar_t name[MAX_PATH];
    DWORD tag;
    int onlyAtOpen;
};

enum { mostReparsePoints = 8, mostTaggedHandles = 64 };
static struct ReparsePoint reparsePoints[mostReparsePoints];
static int reparsePointCount;
/* The handles CreateFileW opened on a reparse point's name, and which. */
static struct {
    HANDLE handle;
    const struct ReparsePoint* point;
} taggedHandles[mostTaggedHandles];

static void giveUp(const char* why) {
    (void)fprintf(stderr, "content-repair-faults: %s\n", why);
    exit(3);
}

/* True, with the last error set, when this call of `function` is one that
 * a fault fails; `onTarget` says whether the call is on a fault's target.
 * Every fault of the function whose target the call is on counts it. */
static int failsNow(const char* function, int (*onTarget)(const struct Fault*, const void*),
                    const void* subject) {
    int fails = 0;
    for (int i = 0; i < faultCount; ++i) {
        struct Fault* const fault = &faults[i];
        if (strcmp(fault->function, function) != 0 || !onTarget(fault, subject)) {
            continue;
        }
        ++fault->callsSeen;
        if (!fails && (fault->failingCall == 0 || fault->callsSeen == fault->failingCall)) {
            lastFaultError = fault->error;
            fails = 1;
        }
    }
    if (fails) {
        SetLastError(lastFaultError);
    }
    return fails;
}

/* The last component of `path`, and how long it is without a trailing
 * "\\*" (for FindFirstFileW's pattern). */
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

static int namesTarget(const struct Fault* fault, const wchar_t* path, int pattern) {
    size_t length = 0;
    const wchar_t* component = NULL;
    if (path == NULL) {
        return 0;
    }
    component = lastComponent(path, pattern, &length);
    return length == wcslen(fault->target) && wcsncmp(component, fault->target, length) == 0;
}

static int onPath(const struct Fault* fault, const void* path) {
    return namesTarget(fault, (const wchar_t*)path, 0);
}

static int onPattern(const struct Fault* fault, const void* pattern) {
    return namesTarget(fault, (const wchar_t*)pattern, 1);
}

/* A disk file other than a standard stream: what the program opened. */
static int onDiskFile(const struct Fault* fault, const void* handle) {
    (void)fault;
    return GetFileType((HANDLE)handle) == FILE_TYPE_DISK &&
           handle != GetStdHandle(STD_INPUT_HANDLE) && handle != GetStdHandle(STD_OUTPUT_HANDLE) &&
           handle != GetStdHandle(STD_ERROR_HANDLE);
}

static int onTargetHandle(const struct Fault* fault, const void* handle) {
    return !fault->targetsOutput || handle == GetStdHandle(STD_OUTPUT_HANDLE);
}

static int onAnyCall(const struct Fault* fault, const void* subject) {
    (void)fault;
    (void)subject;
    return 1;
}

/* ---- Reparse points ---- */

static const struct ReparsePoint* reparsePointNamed(const wchar_t* path) {
    size_t length = 0;
    const wchar_t* component = NULL;
    if (path == NULL) {
        return NULL;
    }
    component = lastComponent(path, 0, &length);
    for (int i = 0; i < reparsePointCount; ++i) {
        if (length == wcslen(reparsePoints[i].name) &&
            wcsncmp(component, reparsePoints[i].name, length) == 0) {
            return &reparsePoints[i];
        }
    }
    return NULL;
}

/* A listing's entry as Windows gives a reparse point's. */
static void tagEntry(WIN32_FIND_DATAW* entry) {
    const struct ReparsePoint* const point = reparsePointNamed(entry->cFileName);
    if (point != NULL && !point->onlyAtOpen) {
        entry->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
        entry->dwReserved0 = point->tag;
    }
}

static void forgetHandle(HANDLE handle) {
    for (int i = 0; i < mostTaggedHandles; ++i) {
        if (taggedHandles[i].handle == handle) {
            taggedHandles[i].handle = NULL;
            taggedHandles[i].point = NULL;
        }
    }
}

static void rememberHandle(HANDLE handle, const struct ReparsePoint* point) {
    forgetHandle(handle);
    for (int i = 0; i < mostTaggedHandles; ++i) {
        if (taggedHandles[i].handle == NULL) {
            taggedHandles[i].handle = handle;
            taggedHandles[i].point = point;
            return;
        }
    }
    giveUp("too many handles on reparse points at once");
}

static const struct ReparsePoint* handleReparsePoint(HANDLE handle) {
    for (int i = 0; i < mostTaggedHandles; ++i) {
        if (taggedHandles[i].handle == handle && handle != NULL) {
            return taggedHandles[i].point;
        }
    }
    return NULL;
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

/* Copies `path` to `rewritten` with each component's trailing dots and
 * spaces dropped ("." and ".." stay, as parts of a path that Win32
 * resolves), as Win32 does to a path without \\?\. */
static void dropTrailingDotsAndSpaces(const wchar_t* path, wchar_t* rewritten, size_t size) {
    size_t out = 0;
    for (size_t i = 0; path[i] != L'\0' && out + 1 < size;) {
        size_t end = i + wcscspn(path + i, L"\\/");
        size_t kept = end;
        const int dotsOnly = end - i <= 2 && wcsspn(path + i, L".") >= end - i;
        while (!dotsOnly && kept > i && (path[kept - 1] == L'.' || path[kept - 1] == L' ')) {
            --kept;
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
}

/* The path as Win32 takes it: `rewritten` receives it, or the call fails
 * with the error returned (0: none). */
static DWORD asWin32Takes(const wchar_t* path, int pattern, wchar_t* rewritten, size_t size) {
    size_t length = wcslen(path);
    size_t lastLength = 0;
    const int qualified = (length >= 3 && path[1] == L':' && path[2] == L'\\') ||
                          (length >= 2 && path[0] == L'\\' && path[1] == L'\\');
    if (length >= size) {
        return ERROR_INVALID_PARAMETER;
    }
    if (!win32Paths || wcsncmp(path, L"\\\\?\\", 4) == 0) {
        wcscpy(rewritten, path);
        return 0;
    }
    if (!qualified) {
        length += GetCurrentDirectoryW(0, NULL);
    }
    if (length >= MAX_PATH) {
        return ERROR_FILENAME_EXCED_RANGE;
    }
    dropTrailingDotsAndSpaces(path, rewritten, size);
    {
        const wchar_t* last = lastComponent(rewritten, pattern, &lastLength);
        if (!pattern && isDeviceName(last, lastLength)) {
            return ERROR_FILE_NOT_FOUND;
        }
    }
    return 0;
}

/* ---- The stand-ins ---- */

typedef DWORD(WINAPI* GetFileAttributesWType)(LPCWSTR);
typedef HANDLE(WINAPI* CreateFileWType)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD,
                                        HANDLE);
typedef HANDLE(WINAPI* FindFirstFileWType)(LPCWSTR, LPWIN32_FIND_DATAW);
typedef BOOL(WINAPI* FindNextFileWType)(HANDLE, LPWIN32_FIND_DATAW);
typedef BOOL(WINAPI* ReadFileType)(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
typedef BOOL(WINAPI* WriteFileType)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
typedef DWORD(WINAPI* SetFilePointerType)(HANDLE, LONG, PLONG, DWORD);
typedef BOOL(WINAPI* SetFilePointerExType)(HANDLE, LARGE_INTEGER, PLARGE_INTEGER, DWORD);
typedef BOOL(WINAPI* CloseHandleType)(HANDLE);
typedef BOOL(WINAPI* GetFileInformationByHandleExType)(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID,
                                                       DWORD);
typedef BOOL(WINAPI* GetFileInformationByHandleType)(HANDLE, LPBY_HANDLE_FILE_INFORMATION);
typedef DWORD(WINAPI* FormatMessageWType)(DWORD, LPCVOID, DWORD, DWORD, LPWSTR, DWORD, va_list*);

/* Each stand-in's real function, filled as it is installed. */
enum StandIn {
    getFileAttributesW,
    createFileW,
    findFirstFileW,
    findNextFileW,
    readFile,
    writeFile,
    setFilePointer,
    setFilePointerEx,
    closeHandle,
    getFileInformationByHandleEx,
    getFileInformationByHandle,
    formatMessageW,
    standInCount
};
static FARPROC real[standInCount];

static wchar_t rewrittenPath[32768];

static DWORD WINAPI faultyGetFileAttributesW(LPCWSTR path) {
    const DWORD refused = asWin32Takes(path, 0, rewrittenPath, 32768);
    if (refused != 0) {
        SetLastError(refused);
        return INVALID_FILE_ATTRIBUTES;
    }
    if (failsNow("GetFileAttributesW", onPath, path)) {
        return INVALID_FILE_ATTRIBUTES;
    }
    return ((GetFileAttributesWType)(void*)real[getFileAttributesW])(rewrittenPath);
}

static HANDLE WINAPI faultyCreateFileW(LPCWSTR path, DWORD access, DWORD share,
                                       LPSECURITY_ATTRIBUTES security, DWORD disposition,
                                       DWORD flags, HANDLE pattern) {
    const DWORD refused = asWin32Takes(path, 0, rewrittenPath, 32768);
    if (refused != 0) {
        SetLastError(refused);
        return INVALID_HANDLE_VALUE;
    }
    if (failsNow("CreateFileW", onPath, path)) {
        return INVALID_HANDLE_VALUE;
    }
    const HANDLE opened = ((CreateFileWType)(void*)real[createFileW])(
        rewrittenPath, access, share, security, disposition, flags, pattern);
    if (opened != INVALID_HANDLE_VALUE) {
        const struct ReparsePoint* const point = reparsePointNamed(path);
        if (point != NULL) {
            rememberHandle(opened, point);
        } else {
            forgetHandle(opened); /* a handle's value, used again */
        }
    }
    return opened;
}

static HANDLE WINAPI faultyFindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW found) {
    const DWORD refused = asWin32Takes(pattern, 1, rewrittenPath, 32768);
    if (refused != 0) {
        SetLastError(refused);
        return INVALID_HANDLE_VALUE;
    }
    if (failsNow("FindFirstFileW", onPattern, pattern)) {
        return INVALID_HANDLE_VALUE;
    }
    const HANDLE search = ((FindFirstFileWType)(void*)real[findFirstFileW])(rewrittenPath, found);
    if (search != INVALID_HANDLE_VALUE) {
        tagEntry(found);
    }
    return search;
}

static BOOL WINAPI faultyFindNextFileW(HANDLE search, LPWIN32_FIND_DATAW found) {
    const BOOL next = ((FindNextFileWType)(void*)real[findNextFileW])(search, found);
    if (next) {
        tagEntry(found);
    }
    return next;
}

static BOOL WINAPI faultyReadFile(HANDLE file, LPVOID bytes, DWORD count, LPDWORD got,
                                  LPOVERLAPPED overlapped) {
    if (failsNow("ReadFile", onDiskFile, file)) {
        if (got != NULL) {
            *got = 0;
        }
        return FALSE;
    }
    return ((ReadFileType)(void*)real[readFile])(file, bytes, count, got, overlapped);
}

/* With ERROR 0, the write succeeds and stores nothing, as a file system
 * that takes no byte and reports no error does. */
static BOOL WINAPI faultyWriteFile(HANDLE file, LPCVOID bytes, DWORD count, LPDWORD written,
                                   LPOVERLAPPED overlapped) {
    if (failsNow("WriteFile", onDiskFile, file)) {
        if (written != NULL) {
            *written = 0;
        }
        return lastFaultError == 0;
    }
    return ((WriteFileType)(void*)real[writeFile])(file, bytes, count, written, overlapped);
}

/* SetFilePointer's faults count SetFilePointerEx's calls too. */
static DWORD WINAPI faultySetFilePointer(HANDLE file, LONG low, PLONG high, DWORD method) {
    if (failsNow("SetFilePointer", onDiskFile, file)) {
        return INVALID_SET_FILE_POINTER;
    }
    return ((SetFilePointerType)(void*)real[setFilePointer])(file, low, high, method);
}

static BOOL WINAPI faultySetFilePointerEx(HANDLE file, LARGE_INTEGER distance,
                                          PLARGE_INTEGER position, DWORD method) {
    if (failsNow("SetFilePointer", onDiskFile, file)) {
        return FALSE;
    }
    return ((SetFilePointerExType)(void*)real[setFilePointerEx])(file, distance, position, method);
}

/* A close that fails has still closed the handle, as CloseHandle does when
 * a network file's write-back fails. */
static BOOL WINAPI faultyCloseHandle(HANDLE handle) {
    const int fails = failsNow("CloseHandle", onDiskFile, handle);
    forgetHandle(handle);
    const BOOL closed = ((CloseHandleType)(void*)real[closeHandle])(handle);
    if (fails) {
        SetLastError(lastFaultError);
        return FALSE;
    }
    return closed;
}

/* Only FileIdInfo calls (class 18, which Windows 8 added) meet the fault. */
static BOOL WINAPI faultyGetFileInformationByHandleEx(HANDLE handle,
                                                      FILE_INFO_BY_HANDLE_CLASS information,
                                                      LPVOID buffer, DWORD size) {
    if (information == (FILE_INFO_BY_HANDLE_CLASS)18 &&
        failsNow("GetFileInformationByHandleEx", onTargetHandle, handle)) {
        return FALSE;
    }
    const BOOL told = ((GetFileInformationByHandleExType)(void*)real[getFileInformationByHandleEx])(
        handle, information, buffer, size);
    const struct ReparsePoint* const point = handleReparsePoint(handle);
    if (told && information == FileAttributeTagInfo && point != NULL) {
        FILE_ATTRIBUTE_TAG_INFO* const tagged = (FILE_ATTRIBUTE_TAG_INFO*)buffer;
        tagged->FileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
        tagged->ReparseTag = point->tag;
    }
    return told;
}

static BOOL WINAPI faultyGetFileInformationByHandle(HANDLE handle,
                                                    LPBY_HANDLE_FILE_INFORMATION information) {
    if (failsNow("GetFileInformationByHandle", onTargetHandle, handle)) {
        return FALSE;
    }
    return ((GetFileInformationByHandleType)(void*)real[getFileInformationByHandle])(handle,
                                                                                     information);
}

static DWORD WINAPI faultyFormatMessageW(DWORD flags, LPCVOID source, DWORD message, DWORD language,
                                         LPWSTR buffer, DWORD size, va_list* arguments) {
    if (failsNow("FormatMessageW", onAnyCall, NULL)) {
        return 0;
    }
    return ((FormatMessageWType)(void*)real[formatMessageW])(flags, source, message, language,
                                                             buffer, size, arguments);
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
static int patchEverywhere(const char* name, FARPROC standIn, FARPROC* realFunction) {
    HMODULE const kernel = GetModuleHandleA("kernel32.dll");
    HMODULE const modules[] = {GetModuleHandleA(NULL), GetModuleHandleA("msvcrt.dll")};
    int patched = 0;
    *realFunction = kernel != NULL ? GetProcAddress(kernel, name) : NULL;
    if (*realFunction == NULL) {
        giveUp("kernel32.dll exports no such function");
    }
    for (size_t i = 0; i < sizeof modules / sizeof modules[0]; ++i) {
        if (modules[i] != NULL) {
            patched += patchImports(modules[i], *realFunction, standIn);
        }
    }
    return patched;
}

static const struct {
    const char* name;
    FARPROC standIn;
    enum StandIn slot;
} standIns[] = {
    {"GetFileAttributesW", (FARPROC)(void*)faultyGetFileAttributesW, getFileAttributesW},
    {"CreateFileW", (FARPROC)(void*)faultyCreateFileW, createFileW},
    {"FindFirstFileW", (FARPROC)(void*)faultyFindFirstFileW, findFirstFileW},
    {"FindNextFileW", (FARPROC)(void*)faultyFindNextFileW, findNextFileW},
    {"ReadFile", (FARPROC)(void*)faultyReadFile, readFile},
    {"WriteFile", (FARPROC)(void*)faultyWriteFile, writeFile},
    {"SetFilePointer", (FARPROC)(void*)faultySetFilePointer, setFilePointer},
    {"SetFilePointerEx", (FARPROC)(void*)faultySetFilePointerEx, setFilePointerEx},
    {"CloseHandle", (FARPROC)(void*)faultyCloseHandle, closeHandle},
    {"GetFileInformationByHandleEx", (FARPROC)(void*)faultyGetFileInformationByHandleEx,
     getFileInformationByHandleEx},
    {"GetFileInformationByHandle", (FARPROC)(void*)faultyGetFileInformationByHandle,
     getFileInformationByHandle},
    {"FormatMessageW", (FARPROC)(void*)faultyFormatMessageW, formatMessageW},
};

/* Installs the stand-in for `name`, once; returns how many slots it took. */
static int install(const char* name) {
    for (size_t i = 0; i < sizeof standIns / sizeof standIns[0]; ++i) {
        if (strcmp(standIns[i].name, name) == 0) {
            return real[standIns[i].slot] != NULL
                       ? 1
                       : patchEverywhere(name, standIns[i].standIn, &real[standIns[i].slot]);
        }
    }
    giveUp("no stand-in for that function");
    return 0;
}

/* One fault of CONTENT_REPAIR_FAULT, from `text` up to `end`; exits with 3
 * where it is not FUNCTION[@TARGET]:N:ERROR. */
static void readFault(const char* text, const char* end, struct Fault* fault) {
    const char* const usage =
        "CONTENT_REPAIR_FAULT is not FUNCTION[@TARGET]:N:ERROR[;FUNCTION[@TARGET]:N:ERROR]...";
    const char* colon = memchr(text, ':', (size_t)(end - text));
    const char* at = memchr(text, '@', (size_t)(end - text));
    char* parsed = NULL;
    char number[32];
    wcscpy(fault->target, L"Content.vrax");
    if (colon == NULL) {
        giveUp(usage);
    }
    if (at == NULL || at > colon) {
        at = colon;
    }
    if ((size_t)(at - text) >= sizeof fault->function) {
        giveUp(usage);
    }
    memcpy(fault->function, text, (size_t)(at - text));
    if (at != colon) {
        const int length = MultiByteToWideChar(CP_UTF8, 0, at + 1, (int)(colon - at - 1),
                                               fault->target, MAX_PATH - 1);
        if (length <= 0) {
            giveUp(usage);
        }
        fault->target[length] = L'\0';
        fault->targetsOutput = wcscmp(fault->target, L"output") == 0;
    }
    if ((size_t)(end - colon) >= sizeof number) {
        giveUp(usage);
    }
    memcpy(number, colon + 1, (size_t)(end - colon - 1));
    number[end - colon - 1] = '\0';
    if (number[0] == '*' && number[1] == ':') {
        fault->failingCall = 0;
        parsed = number + 1;
    } else {
        fault->failingCall = strtol(number, &parsed, 10);
        if (parsed == number || *parsed != ':' || fault->failingCall < 1) {
            giveUp(usage);
        }
    }
    fault->error = (DWORD)strtoul(parsed + 1, &parsed, 10);
    if (*parsed != '\0') {
        giveUp(usage);
    }
}

/* One entry of CONTENT_REPAIR_REPARSE, from `text` up to `end`. */
static void readReparsePoint(const char* text, const char* end, struct ReparsePoint* point) {
    const char* const usage = "CONTENT_REPAIR_REPARSE is not NAME:TAG[:open][;NAME:TAG[:open]]...";
    const char* const colon = memchr(text, ':', (size_t)(end - text));
    char number[32];
    char* parsed = NULL;
    if (colon == NULL || colon == text || (size_t)(end - colon) >= sizeof number) {
        giveUp(usage);
    }
    const int length =
        MultiByteToWideChar(CP_UTF8, 0, text, (int)(colon - text), point->name, MAX_PATH - 1);
    if (length <= 0) {
        giveUp(usage);
    }
    point->name[length] = L'\0';
    memcpy(number, colon + 1, (size_t)(end - colon - 1));
    number[end - colon - 1] = '\0';
    point->tag = (DWORD)strtoul(number, &parsed, 0);
    if (parsed == number) {
        giveUp(usage);
    }
    point->onlyAtOpen = strcmp(parsed, ":open") == 0;
    if (*parsed != '\0' && !point->onlyAtOpen) {
        giveUp(usage);
    }
}

static void readFaultEntry(const char* text, const char* end) {
    if (faultCount == mostFaults) {
        giveUp("CONTENT_REPAIR_FAULT names more faults than it can set up");
    }
    readFault(text, end, &faults[faultCount++]);
}

static void readReparseEntry(const char* text, const char* end) {
    if (reparsePointCount == mostReparsePoints) {
        giveUp("CONTENT_REPAIR_REPARSE names more reparse points than it can set up");
    }
    readReparsePoint(text, end, &reparsePoints[reparsePointCount++]);
}

/* Hands each entry of a ';'-separated list to `readEntry`. */
static void readList(const char* list, void (*readEntry)(const char*, const char*)) {
    for (const char* text = list; text != NULL && *text != '\0';) {
        const char* end = strchr(text, ';');
        if (end == NULL) {
            end = text + strlen(text);
        }
        readEntry(text, end);
        text = *end == ';' ? end + 1 : end;
    }
}

static void installStandIns(void) __attribute__((constructor));

static void installStandIns(void) {
    const char* const paths = getenv("CONTENT_REPAIR_WIN32_PATHS");
    win32Paths = paths != NULL && strcmp(paths, "1") == 0;
    readList(getenv("CONTENT_REPAIR_FAULT"), readFaultEntry);
    readList(getenv("CONTENT_REPAIR_REPARSE"), readReparseEntry);
    if (reparsePointCount > 0 &&
        (install("FindNextFileW") == 0 || install("GetFileInformationByHandleEx") == 0 ||
         install("CloseHandle") == 0)) {
        giveUp("no import table holds a call that tells a reparse point");
    }
    /* The path calls go through their stand-ins always: they apply Win32's
     * rules, and the faults where some are asked for. */
    if (install("GetFileAttributesW") + install("CreateFileW") + install("FindFirstFileW") == 0) {
        giveUp("no import table holds a path call");
    }
    for (int i = 0; i < faultCount; ++i) {
        if (install(faults[i].function) == 0) {
            giveUp("no import table holds that function");
        }
        if (strcmp(faults[i].function, "SetFilePointer") == 0) {
            install("SetFilePointerEx");
        }
    }
}
