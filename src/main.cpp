// content-repair: raises a content file's version byte from 2 to 3 in place.
#include "content_header.h"
#include "platform.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr const char* contentFileName = "Content.vrax";
constexpr const char* fileChanged = "the file changed while it was being repaired";

FileStream openContentFileForUpdate(FileAccess& access) {
    FileStream content = openRegularFileForUpdate(contentFileName, access);
    if (content.get() != nullptr) {
        // Nine bytes are read and one is written: a buffer would only read a
        // block ahead, and read it again when the stream repositions for the
        // write. Should this fail, the buffered stream does the same work.
        static_cast<void>(setvbuf(content.get(), nullptr, _IONBF, 0));
    }
    return content;
}

// Through a descriptor that cannot write, closed again on return. False for
// a file of fewer than nine bytes, for no file, and where `access` says why
// the file could not be read.
bool readHeaderWithoutWriteAccess(ContentHeader& header, FileAccess& access) {
    unsigned char bytes[headerSize] = {};
    if (readRegularFileStart(contentFileName, bytes, sizeof bytes, access) != sizeof bytes) {
        return false;
    }
    header = decodeContentHeader(bytes);
    return true;
}

// The line is a report, never a precondition: whether it reaches anyone
// changes neither what the run does to the file nor its exit status. Each
// line is flushed as it is written, so standard output needs no line
// buffering, and the C library need not ask whether it is a terminal.
void report(const char* message) {
    static_cast<void>(puts(message));
    static_cast<void>(fflush(stdout));
}

// On standard error, unless that is where the failure must not go.
void reportFailure(const char* failure, const char* reason, FILE* stream = stderr) {
    static_cast<void>(fprintf(stream, "%s: %s\n", failure, reason));
    static_cast<void>(fflush(stream));
}

int repairFailed(const char* reason) {
    reportFailure("Repair failed", reason);
    return EXIT_FAILURE;
}

// A message to a stream that writes into the content file would damage the
// file, as cat refuses to copy a file onto itself: nothing is written to the
// file, and the refusal goes to the stream that is not the file, if any.
int refuseStandardStreamOnFile(const FileAccess& access) {
    constexpr const char* refused = "Nothing done";
    if (!access.isStandardError) {
        reportFailure(refused, "standard output is Content.vrax itself");
    } else if (!access.isStandardOutput) {
        reportFailure(refused, "standard error is Content.vrax itself", stdout);
    }
    return EXIT_FAILURE;
}

} // namespace

int main() {
    static_cast<void>(setvbuf(stdout, nullptr, _IOFBF, BUFSIZ));
    if (const char* failure = guardProcess(); failure != nullptr) {
        reportFailure(failure, errno != 0 ? strerror(errno) : "unknown error");
        return EXIT_FAILURE;
    }

    // A file that could not be read is no file judged: the line says what
    // the run can say of it, and the exit status that no verdict was reached.
    FileAccess access;
    ContentHeader header{};
    bool complete = readHeaderWithoutWriteAccess(header, access);
    if (access.isStandardStream()) {
        return refuseStandardStreamOnFile(access);
    }
    if (!isRepairable(header, complete)) {
        report("Not a valid input");
        if (access.failure != nullptr) {
            reportFailure("Cannot read Content.vrax", access.failure);
            return EXIT_FAILURE;
        }
        return EXIT_SUCCESS;
    }

    // Only a file whose header matched is opened for writing, and only once
    // the attempt has been announced.
    report("Attempting to repair");
    FileStream content = openContentFileForUpdate(access);
    if (access.isStandardStream()) {
        return refuseStandardStreamOnFile(access);
    }
    if (content.get() == nullptr) {
        return repairFailed(access.failure != nullptr ? access.failure : fileChanged);
    }

    // The announcement may have waited (a full pipe, a paused terminal) while
    // another program changed the file: the byte is written only after the
    // header has been read again, through the stream that writes it.
    clearStreamFailure();
    complete = readContentHeader(content.get(), header);
    if (isAlreadyRepaired(header, complete)) {
        return EXIT_SUCCESS; // another run got there first
    }
    if (!isRepairable(header, complete)) {
        return repairFailed(ferror(content.get()) != 0 ? streamFailure() : fileChanged);
    }

    clearStreamFailure();
    if (fseek(content.get(), versionOffset, SEEK_SET) != 0) {
        return repairFailed(streamFailure());
    }
    clearStreamFailure();
    const int written = writeByteOnce(content.get(), repairedVersion);
    if (written != 1) {
        return repairFailed(written == 0 ? "no byte was written" : streamFailure());
    }
    // A file system may report at the close that the byte never reached the file.
    clearStreamFailure();
    if (!content.close()) {
        return repairFailed(streamFailure());
    }
    return EXIT_SUCCESS;
}
