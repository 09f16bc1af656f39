// content-repair: raises the version byte of the working folder's
// Content.vrax from 2 to 3 in place.
#include "command_line.h"
#include "platform.h"
#include "repair_run.h"

#include <stdlib.h>

namespace {

constexpr const char* usage =
    "Usage: content-repair\n"
    "\n"
    "Raises the version byte of the file Content.vrax in the current folder from\n"
    "2 to 3, when its first nine bytes are the expected header at version 2, and\n"
    "leaves any other file exactly as it is.\n"
    "\n"
    "It prints \"Attempting to repair\" (the header matched) or \"Not a valid input\"\n"
    "(there is nothing to repair) and exits with status 0. When it cannot read or\n"
    "repair the file, it says why on standard error and exits with status 1.\n"
    "Other arguments are ignored.\n"
    "\n"
#ifdef _WIN32
    "  -h, --help, /?  print this help and exit\n"
    "  --version       print the version and exit\n"
    "\n"
    "The manual is content-repair.txt, beside content-repair.exe.\n";
#else
    "  -h, --help  print this help and exit\n"
    "  --version   print the version and exit\n"
    "\n"
    "The manual: man content-repair\n";
#endif

// What the command line asks for: help when any argument asks for it, else
// the version when any does. Every other argument is ignored.
Request requestIn(int argc, char** argv) {
    Request request = Request::run;
    for (int i = 1; i < argc; ++i) {
        const Request option = optionIn(argv[i]);
        if (option == Request::help) {
            return Request::help;
        }
        if (option == Request::version) {
            request = Request::version;
        }
    }
    return request;
}

} // namespace

int main(int argc, char** argv) {
    if (const char* failure = guardOutput(); failure != nullptr) {
        reportUnguarded(failure);
        return EXIT_FAILURE;
    }
    // Asked for help or the version, it touches no file. Any other argument
    // is ignored: find -execdir passes ./Content.vrax, and scripts may pass
    // anything.
    switch (requestIn(argc, argv)) {
    case Request::help:
        return answer("Cannot write the help", usage);
    case Request::version:
        return answer("Cannot write the version", "content-repair " CONTENT_REPAIR_VERSION "\n");
    case Request::run:
    case Request::unknownOption:
        break;
    }
    if (const char* failure = guardProcess(); failure != nullptr) {
        reportUnguarded(failure);
        return EXIT_FAILURE;
    }
    return reachedVerdict(repairContentFile(contentFileInWorkingFolder(), nullptr)) ? EXIT_SUCCESS
                                                                                    : EXIT_FAILURE;
}
