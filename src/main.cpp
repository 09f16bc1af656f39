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

FileStream openContentFileForUpdate(const char*& failure) {
    FileStream content = openRegularFileForUpdate(contentFileName, failure);
    if (content.get() != nullptr) {
        // Nine bytes are read and one is written: a buffer would only read a
        // block ahead, and read it again when the stream repositions for the
        // write. Should this fail, the buffered stream does the same work.
        static_cast<void>(setvbuf(content.get(), nullptr, _IONBF, 0));
    }
    return content;
}

// Through a descriptor that cannot write, closed again on return. False for
// a file of fewer than nine bytes, for no file, and when `failure` says why
// the file could not be read.
bool readHeaderWithoutWriteAccess(ContentHeader& header, const char*& failure) {
    unsigned char bytes[headerSize] = {};
    if (readRegularFileStart(contentFileName, bytes, sizeof bytes, failure) != sizeof bytes) {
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

const char* reasonFor(int error) {
    return error != 0 ? strerror(error) : "unknown error";
}

void reportFailure(const char* failure, const char* reason) {
    static_cast<void>(fprintf(stderr, "%s: %s\n", failure, reason));
}

int repairFailed(const char* reason) {
    reportFailure("Repair failed", reason);
    return EXIT_FAILURE;
}

} // namespace

int main() {
    static_cast<void>(setvbuf(stdout, nullptr, _IOFBF, BUFSIZ));
    if (const char* failure = guardProcess(); failure != nullptr) {
        reportFailure(failure, reasonFor(errno));
        return EXIT_FAILURE;
    }

    // A file that could not be read is no file judged: the line says what
    // the run can say of it, and the exit status that no verdict was reached.
    const char* failure = nullptr;
    ContentHeader header{};
    bool complete = readHeaderWithoutWriteAccess(header, failure);
    if (!isRepairable(header, complete)) {
        report("Not a valid input");
        if (failure != nullptr) {
            reportFailure("Cannot read Content.vrax", failure);
            return EXIT_FAILURE;
        }
        return EXIT_SUCCESS;
    }

    // Only a file whose header matched is opened for writing, and only once
    // the attempt has been announced.
    report("Attempting to repair");
    FileStream content = openContentFileForUpdate(failure);
    if (content.get() == nullptr) {
        return repairFailed(failure != nullptr ? failure : fileChanged);
    }

    // The announcement may have waited (a full pipe, a paused terminal) while
    // another program changed the file: the byte is written only after the
    // header has been read again, through the stream that writes it.
    errno = 0;
    complete = readContentHeader(content.get(), header);
    if (isAlreadyRepaired(header, complete)) {
        return EXIT_SUCCESS; // another run got there first
    }
    if (!isRepairable(header, complete)) {
        return repairFailed(ferror(content.get()) != 0 ? reasonFor(errno) : fileChanged);
    }

    if (fseek(content.get(), versionOffset, SEEK_SET) != 0) {
        return repairFailed(reasonFor(errno));
    }
    const int written = writeByteOnce(content.get(), repairedVersion);
    if (written != 1) {
        return repairFailed(written == 0 ? "no byte was written" : reasonFor(errno));
    }
    // A file system may report at the close that the byte never reached the file.
    if (!content.close()) {
        return repairFailed(reasonFor(errno));
    }
    return EXIT_SUCCESS;
}
