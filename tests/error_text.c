/* Prints the C library's text for an error number, as the tool would print
 * it: built with the tool's C library, so that the tests, which use the
 * system's, can expect the tool's exact words. On Windows, with --windows,
 * Windows' own text for a Windows error instead, in US English where Windows
 * has it, without the closing period and line end.
 *     content-repair-error-text [--windows] NUMBER */
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

static int printWindowsText(unsigned long error) {
    char text[512];
    const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    DWORD length = FormatMessageA(flags, NULL, error, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                                  text, sizeof text, NULL);
    if (length == 0) {
        length = FormatMessageA(flags, NULL, error, 0, text, sizeof text, NULL);
    }
    while (length > 0 && strchr(".\r\n ", text[length - 1]) != NULL) {
        --length;
    }
    if (length == 0) {
        (void)fprintf(stderr, "Windows has no text for error %lu\n", error);
        return 1;
    }
    text[length] = '\0';
    return puts(text) == EOF ? 1 : 0;
}
#endif

int main(int argc, char** argv) {
    char* end = NULL;
    const int windows = argc == 3 && strcmp(argv[1], "--windows") == 0;
    const char* const number = argv[argc - 1];
    const long error = argc == 2 + windows ? strtol(number, &end, 10) : -1;
    if (argc != 2 + windows || *number == '\0' || *end != '\0' || error < 0 || error > INT_MAX) {
        (void)fputs("usage: content-repair-error-text [--windows] NUMBER\n", stderr);
        return 2;
    }
    if (windows) {
#ifdef _WIN32
        return printWindowsText((unsigned long)error);
#else
        (void)fputs("content-repair-error-text: --windows on Windows only\n", stderr);
        return 2;
#endif
    }
    return puts(strerror((int)error)) == EOF ? 1 : 0;
}
