// The options both programs share: a request for help or for the version,
// which touches no file.
#pragma once

#include "platform.h"

#include <stdlib.h>
#include <string.h>

enum class Request { run, help, version, unknownOption };

// The option that `argument` is, as a program reads it. Compared character by
// character, so that it serves narrow and wide command lines alike.
template <typename Char>
Request optionIn(const Char* argument) {
    const auto is = [argument](const char* option) {
        size_t i = 0;
        while (option[i] != '\0' && argument[i] == static_cast<Char>(option[i])) {
            ++i;
        }
        return option[i] == '\0' && argument[i] == Char{};
    };
#ifdef _WIN32
    if (is("/?")) {
        return Request::help;
    }
#endif
    if (is("--help") || is("-h")) {
        return Request::help;
    }
    if (is("--version")) {
        return Request::version;
    }
    return argument[0] == static_cast<Char>('-') ? Request::unknownOption : Request::run;
}

// Prints the help or the version; the exit status says whether it reached
// standard output, and `failure` what did not.
inline int answer(const char* failure, const char* text) {
    if (writeText(StandardStream::output, text)) {
        return EXIT_SUCCESS;
    }
    static_cast<void>(writeLine(StandardStream::error, nullptr, failure, writeFailure()));
    return EXIT_FAILURE;
}
