/* Starts a command line as Windows hands it over, in a given start folder:
 * CreateProcess with that exact string and lpCurrentDirectory, as Explorer
 * starts a batch file that something is dropped on, or one run as
 * administrator (in C:\Windows\System32) or from a network folder (in
 * C:\Windows). Neither is parsed or quoted again on the way.
 *     content-repair-start < INPUT
 * INPUT, in UTF-8, is the start folder, a line feed, then the command line.
 * The program started inherits the standard handles; this one waits for it
 * and exits with its exit status, or 125 when it could not start it. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

static wchar_t* wide(const char* text, int length) {
    int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, length, NULL, 0);
    wchar_t* result = size > 0 ? calloc((size_t)size + 1, sizeof *result) : NULL;
    if (result != NULL &&
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, length, result, size) != size) {
        free(result);
        result = NULL;
    }
    return result;
}

int main(void) {
    static char input[65536];
    DWORD length = 0;
    DWORD got = 0;
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    while (length < sizeof input - 1 &&
           ReadFile(in, input + length, (DWORD)(sizeof input - 1 - length), &got, NULL) &&
           got > 0) {
        length += got;
    }
    char* feed = memchr(input, '\n', length);
    if (feed == NULL) {
        (void)fputs("content-repair-start: expected a start folder and a command line\n", stderr);
        return 125;
    }
    wchar_t* folder = wide(input, (int)(feed - input));
    wchar_t* command = wide(feed + 1, (int)(input + length - (feed + 1)));
    if (folder == NULL || command == NULL) {
        (void)fputs("content-repair-start: the input is not UTF-8\n", stderr);
        return 125;
    }
    HANDLE handles[] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                        GetStdHandle(STD_ERROR_HANDLE)};
    for (size_t i = 0; i < sizeof handles / sizeof handles[0]; ++i) {
        (void)SetHandleInformation(handles[i], HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
    STARTUPINFOW startup = {sizeof startup};
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = handles[0];
    startup.hStdOutput = handles[1];
    startup.hStdError = handles[2];
    PROCESS_INFORMATION process;
    if (!CreateProcessW(NULL, command, NULL, NULL, TRUE, 0, NULL, folder, &startup, &process)) {
        (void)fprintf(stderr, "content-repair-start: cannot start it: Windows error %lu\n",
                      GetLastError());
        return 125;
    }
    DWORD status = 125;
    if (WaitForSingleObject(process.hProcess, INFINITE) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(process.hProcess, &status)) {
        status = 125;
    }
    (void)CloseHandle(process.hThread);
    (void)CloseHandle(process.hProcess);
    return (int)status;
}
