/* Holds a file open for reading and writing, sharing only reading, until its
 * standard input ends: another Windows program that has the file open, as a
 * game or an editor may, for the tests run from the Linux side of Wine.
 *     content-repair-hold-file FILE
 * It prints "held" once the file is open. */
#include <stdio.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        (void)fputs("usage: content-repair-hold-file FILE\n", stderr);
        return 2;
    }
    HANDLE file = CreateFileA(argv[1], GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, NULL,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        (void)fprintf(stderr, "cannot open %s: Windows error %lu\n", argv[1], GetLastError());
        return 1;
    }
    if (puts("held") == EOF || fflush(stdout) == EOF) {
        (void)CloseHandle(file);
        return 1;
    }
    while (getchar() != EOF) {
    }
    return CloseHandle(file) ? 0 : 1;
}
