// The options both programs share: a request for help or for the version,
// which touches no file.
#pragma once

#include "platform.h"

#include <errno.h>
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

// Says why the process could not be made safe to run (guardOutput's or
// guardProcess's failure, with errno's words).
inline void reportUnguarded(const char* failure) {
    static_cast<void>(writeLine(StandardStream::error, nullptr, failure,
                                errno != 0 ? strerror(errno) : "unknown error"));
}

// What a stream's hazard is called in the refusal, and the system's words
// where it failed to tell.
inline const char* hazardReason(StandardStream stream, StreamHazard hazard) {
    const bool output = stream == StandardStream::output;
    switch (hazard) {
    case StreamHazard::none:
        break;
    case StreamHazard::untold:
        return output ? "cannot tell what standard output writes into"
                      : "cannot tell what standard error writes into";
    case StreamHazard::nameUntold:
        return output ? "cannot tell the name of the file standard output writes into"
                      : "cannot tell the name of the file standard error writes into";
    case StreamHazard::namedContentFile:
        return output ? "standard output is a file named Content.vrax"
                      : "standard error is a file named Content.vrax";
    case StreamHazard::severalNames:
        return output ? "standard output is a file with more than one name, which may be a "
                        "Content.vrax"
                      : "standard error is a file with more than one name, which may be a "
                        "Content.vrax";
    case StreamHazard::wouldOverwrite:
        return output ? "standard output would overwrite what its file holds"
                      : "standard error would overwrite what its file holds";
    }
    return nullptr;
}

// Whether the standard streams can take lines without damaging a file (see
// streamHazard): a walk writes many before it reaches the content files, and
// an answer to an option writes lines too, where neither run may write into a
// Content.vrax. A stream that may damage one stops the program before its
// first line, as the run itself refuses a stream that is its file; the
// refusal goes to the other stream, if that is safe.
inline bool streamsAreSafe() {
    const char* outputDetail = nullptr;
    const char* errorDetail = nullptr;
    const StreamHazard output = streamHazard(StandardStream::output, outputDetail);
    const StreamHazard error = streamHazard(StandardStream::error, errorDetail);
    constexpr const char* refused = "Nothing done";
    if (output != StreamHazard::none && error == StreamHazard::none) {
        static_cast<void>(writeLine(StandardStream::error, nullptr, refused,
                                    hazardReason(StandardStream::output, output), outputDetail));
    } else if (error != StreamHazard::none && output == StreamHazard::none) {
        static_cast<void>(writeLine(StandardStream::output, nullptr, refused,
                                    hazardReason(StandardStream::error, error), errorDetail));
    }
    return output == StreamHazard::none && error == StreamHazard::none;
}

// Prints the help or the version; the exit status says whether it reached
// standard output, and `failure` what did not. Nothing is written where it
// could damage a file.
inline int answer(const char* failure, const char* text) {
    if (!streamsAreSafe()) {
        return EXIT_FAILURE;
    }
    if (writeText(StandardStream::output, text)) {
        return EXIT_SUCCESS;
    }
    static_cast<void>(writeLine(StandardStream::error, nullptr, failure, writeFailure()));
    return EXIT_FAILURE;
}
