/* Starts a command line as Windows hands it over, in a given start folder:
 * CreateProcess with that exact string and lpCurrentDirectory, as Explorer
 * starts a batch file that something is dropped on, or one run as
 * administrator (in C:\Windows\System32) or from a network folder (in
 * C:\Windows). Neither is parsed or quoted again on the way.
 *     content-repair-start < INPUT
 * INPUT, in UTF-8, is the start folder, a line feed, then the command line.
 * A surrogate encoded on its own, as UTF-8 encodes any other character,
 * stands for that unpaired surrogate, which a Windows name may hold and
 * UTF-8 proper cannot carry. The program started inherits the standard
 * handles; this one waits for it and exits with its exit status, or 125
 * when it could not start it. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

/* The character encoded at `bytes` (`left` of them), as UTF-8 encodes any
 * code point, a surrogate's included; how many bytes it took, or 0 for
 * bytes that are no such encoding. */
static int decode(const unsigned char* bytes, int left, unsigned long* character) {
    const unsigned char lead = bytes[0];
    const int more = lead < 0x80 ? 0 : lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : -1;
    if (more < 0 || more >= left) {
        return 0;
    }
    *character = lead & (more == 0 ? 0x7F : 0x3F >> more);
    for (int i = 1; i <= more; ++i) {
        if ((bytes[i] & 0xC0) != 0x80) {
            return 0;
        }
        *character = (*character << 6) | (bytes[i] & 0x3F);
    }
    return more + 1;
}

/* UTF-8 as UTF-16, a surrogate encoded on its own as itself; NULL for
 * bytes that are no such encoding. */
static wchar_t* wide(const char* text, int length) {
    wchar_t* result = calloc((size_t)length + 1, sizeof *result);
    size_t units = 0;
    for (int at = 0; result != NULL && at < length;) {
        unsigned long character = 0;
        const int taken = decode((const unsigned char*)text + at, length - at, &character);
        if (taken == 0) {
            free(result);
            return NULL;
        }
        at += taken;
        if (character >= 0x10000) {
            character -= 0x10000;
            result[units++] = (wchar_t)(0xD800 + (character >> 10));
            result[units++] = (wchar_t)(0xDC00 + (character & 0x3FF));
        } else {
            result[units++] = (wchar_t)character;
        }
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
