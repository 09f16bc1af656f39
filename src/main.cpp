// content-repair: raises a content file's version byte from 2 to 3 in place.
#include "content_header.h"
#include "platform.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr const char* contentFileName = "Content.vrax";

FileStream openContentFileForUpdate() {
    FileStream content = openRegularFileForUpdate(contentFileName);
    if (content.get() != nullptr) {
        // Nine bytes are read and one is written: a buffer would only read a
        // block ahead, and read it again when the stream repositions for the
        // write. Should this fail, the buffered stream does the same work.
        static_cast<void>(setvbuf(content.get(), nullptr, _IONBF, 0));
    }
    return content;
}

// Through a descriptor that cannot write, closed again on return.
bool readHeaderWithoutWriteAccess(ContentHeader& header) {
    unsigned char bytes[headerSize] = {};
    if (!readRegularFileStart(contentFileName, bytes, sizeof bytes)) {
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

    ContentHeader header{};
    bool complete = readHeaderWithoutWriteAccess(header);
    // Only a file whose header matched is opened for writing; one that may be
    // read but not written fails to open here.
    FileStream content = isRepairable(header, complete) ? openContentFileForUpdate() : FileStream();
    if (content.get() == nullptr) {
        report("Not a valid input");
        return EXIT_SUCCESS;
    }

    // The file is touched only once the attempt has been announced.
    report("Attempting to repair");

    // The announcement may have waited (a full pipe, a paused terminal) while
    // another program changed the file: the byte is written only after the
    // header has been read again, through the stream that writes it.
    errno = 0;
    complete = readContentHeader(content.get(), header);
    if (isAlreadyRepaired(header, complete)) {
        return EXIT_SUCCESS; // another run got there first
    }
    if (!isRepairable(header, complete)) {
        return repairFailed(ferror(content.get()) != 0
                                ? reasonFor(errno)
                                : "the file changed while it was being repaired");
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
