/* Prints the C library's text for an error number, as the tool would print
 * it: built with the tool's C library, so that the tests, which use the
 * system's, can expect the tool's exact words.
 *     content-repair-error-text NUMBER */
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
    char* end = NULL;
    const long error = argc == 2 ? strtol(argv[1], &end, 10) : -1;
    if (argc != 2 || *argv[1] == '\0' || *end != '\0' || error < 0 || error > INT_MAX) {
        (void)fputs("usage: content-repair-error-text NUMBER\n", stderr);
        return 2;
    }
    return puts(strerror((int)error)) == EOF ? 1 : 0;
}
