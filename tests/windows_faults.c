/* Windows' own errors for the tool's calls, where Wine cannot produce them.
 *
 * Linked into content-repair-faults.exe with the tool's own sources, never
 * into the tool. Before main, it puts a stand-in for one Win32 call into the
 * import tables of the executable and of msvcrt.dll, so that the tool's own
 * calls and those msvcrt makes for its streams (fread, fseek, _write,
 * fclose) meet it alike. The stand-in fails the N-th call on the content
 * file with a Windows error, as Windows would, and passes every other call
 * through:
 *
 *     CONTENT_REPAIR_FAULT=FUNCTION:N:ERROR
 *
 * FUNCTION is GetFileAttributesA or CreateFileA (counted on the name
 * Content.vrax), ReadFile, WriteFile, SetFilePointer (with
 * SetFilePointerEx) or CloseHandle (counted on handles of disk files other
 * than the standard ones, so that the tool's messages do not count). Without
 * the variable, or with it empty, it runs as the tool. WriteFile with ERROR 0
 * succeeds having written nothing. A fault it cannot set up ends the run with
 * exit status 3 and a line on standard error, so that no test passes untested. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

static const char* faultyFunction;
static long failingCall;
static DWORD faultError;
static long callsSeen;

static FARPROC realFunction;
static FARPROC realSecondFunction; /* SetFilePointerEx beside SetFilePointer */

static void giveUp(const char* why) {
    (void)fprintf(stderr, "content-repair-faults: %s\n", why);
    exit(3);
}

/* True when this call is the one to fail. */
static int failsNow(void) {
    if (++callsSeen != failingCall) {
        return 0;
    }
    SetLastError(faultError);
    return 1;
}

static int namesContentFile(const char* name) {
    return name != NULL && strcmp(name, "Content.vrax") == 0;
}

/* A disk file other than a standard stream: what the tool opened. */
static int isDiskFile(HANDLE handle) {
    return GetFileType(handle) == FILE_TYPE_DISK && handle != GetStdHandle(STD_INPUT_HANDLE) &&
           handle != GetStdHandle(STD_OUTPUT_HANDLE) && handle != GetStdHandle(STD_ERROR_HANDLE);
}

typedef DWORD(WINAPI* GetFileAttributesAType)(LPCSTR);
typedef HANDLE(WINAPI* CreateFileAType)(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD,
                                        HANDLE);
typedef BOOL(WINAPI* ReadFileType)(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
typedef BOOL(WINAPI* WriteFileType)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
typedef DWORD(WINAPI* SetFilePointerType)(HANDLE, LONG, PLONG, DWORD);
typedef BOOL(WINAPI* SetFilePointerExType)(HANDLE, LARGE_INTEGER, PLARGE_INTEGER, DWORD);
typedef BOOL(WINAPI* CloseHandleType)(HANDLE);

static DWORD WINAPI faultyGetFileAttributesA(LPCSTR name) {
    if (namesContentFile(name) && failsNow()) {
        return INVALID_FILE_ATTRIBUTES;
    }
    return ((GetFileAttributesAType)(void*)realFunction)(name);
}

static HANDLE WINAPI faultyCreateFileA(LPCSTR name, DWORD access, DWORD share,
                                       LPSECURITY_ATTRIBUTES security, DWORD disposition,
                                       DWORD flags, HANDLE pattern) {
    if (namesContentFile(name) && failsNow()) {
        return INVALID_HANDLE_VALUE;
    }
    return ((CreateFileAType)(void*)realFunction)(name, access, share, security, disposition, flags,
                                                  pattern);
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
    return ((SetFilePointerExType)(void*)realSecondFunction)(file, distance, position, method);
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

struct StandIn {
    const char* name;
    FARPROC function;
};

static FARPROC standInFor(const char* name) {
    static const struct StandIn standIns[] = {
        {"GetFileAttributesA", (FARPROC)(void*)faultyGetFileAttributesA},
        {"CreateFileA", (FARPROC)(void*)faultyCreateFileA},
        {"ReadFile", (FARPROC)(void*)faultyReadFile},
        {"WriteFile", (FARPROC)(void*)faultyWriteFile},
        {"SetFilePointer", (FARPROC)(void*)faultySetFilePointer},
        {"SetFilePointerEx", (FARPROC)(void*)faultySetFilePointerEx},
        {"CloseHandle", (FARPROC)(void*)faultyCloseHandle},
    };
    for (size_t i = 0; i < sizeof standIns / sizeof standIns[0]; ++i) {
        if (strcmp(standIns[i].name, name) == 0) {
            return standIns[i].function;
        }
    }
    giveUp("no stand-in for that function");
    return NULL;
}

/* Both the executable and msvcrt.dll: a call the first makes itself and one
 * that msvcrt makes for it meet the same stand-in. */
static int patchEverywhere(const char* name, FARPROC* real) {
    HMODULE const kernel = GetModuleHandleA("kernel32.dll");
    HMODULE const modules[] = {GetModuleHandleA(NULL), GetModuleHandleA("msvcrt.dll")};
    int patched = 0;
    *real = kernel != NULL ? GetProcAddress(kernel, name) : NULL;
    if (*real == NULL) {
        giveUp("kernel32.dll exports no such function");
    }
    for (size_t i = 0; i < sizeof modules / sizeof modules[0]; ++i) {
        if (modules[i] != NULL) {
            patched += patchImports(modules[i], *real, standInFor(name));
        }
    }
    return patched;
}

static void installFault(void) __attribute__((constructor));

static void installFault(void) {
    static char function[64];
    const char* const fault = getenv("CONTENT_REPAIR_FAULT");
    const char* colon = NULL;
    char* end = NULL;
    int patched = 0;
    if (fault == NULL || *fault == '\0') {
        return;
    }
    colon = strchr(fault, ':');
    if (colon == NULL || (size_t)(colon - fault) >= sizeof function) {
        giveUp("CONTENT_REPAIR_FAULT is not FUNCTION:N:ERROR");
    }
    memcpy(function, fault, (size_t)(colon - fault));
    failingCall = strtol(colon + 1, &end, 10);
    if (end == colon + 1 || *end != ':' || failingCall < 1) {
        giveUp("CONTENT_REPAIR_FAULT is not FUNCTION:N:ERROR");
    }
    colon = end;
    faultError = (DWORD)strtoul(colon + 1, &end, 10);
    if (end == colon + 1 || *end != '\0') {
        giveUp("CONTENT_REPAIR_FAULT is not FUNCTION:N:ERROR");
    }
    faultyFunction = function;
    patched = patchEverywhere(faultyFunction, &realFunction);
    if (strcmp(faultyFunction, "SetFilePointer") == 0) {
        patched += patchEverywhere("SetFilePointerEx", &realSecondFunction);
    }
    if (patched == 0) {
        giveUp("no import table holds that function");
    }
}
