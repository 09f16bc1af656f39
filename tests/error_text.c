/* Prints the C library's text for an error number, as the tool would print
 * it: built with the tool's C library, so that the tests, which use the
 * system's, can expect the tool's exact words.
 *     content-repair-error-text NUMBER */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fputs("usage: content-repair-error-text NUMBER\n", stderr);
        return 2;
    }
    return puts(strerror(atoi(argv[1]))) == EOF ? 1 : 0;
}
