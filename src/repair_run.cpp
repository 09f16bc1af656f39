#include "repair_run.h"

#include "content_header.h"

#include <stdio.h>

namespace {

constexpr const char* fileChanged = "the file changed while it was being repaired";

// The line is a report, never a precondition: whether it reaches anyone
// changes neither what the run does to the file nor its outcome. The
// folder's own line goes with it, so that a folder is named where the run
// says something, and never before a refusal that writes nothing.
void report(const NativeChar* folder, const char* message) {
    static_cast<void>(folder != nullptr ? writeHeadedLine(StandardStream::output, folder, message)
                                        : writeLine(StandardStream::output, nullptr, message));
}

RepairOutcome fail(RepairOutcome outcome, const NativeChar* folder, const char* failure,
                   const char* reason) {
    static_cast<void>(writeLine(StandardStream::error, folder, failure, reason));
    return outcome;
}

FileStream openForUpdate(const ContentFile& file, FileAccess& access) {
    FileStream content = openRegularFileForUpdate(file, access);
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
bool readHeaderWithoutWriteAccess(const ContentFile& file, ContentHeader& header,
                                  FileAccess& access) {
    unsigned char bytes[headerSize] = {};
    if (readRegularFileStart(file, bytes, sizeof bytes, access) != sizeof bytes) {
        return false;
    }
    header = decodeContentHeader(bytes);
    return true;
}

// A message to a stream that writes into the content file would damage the
// file, as cat refuses to copy a file onto itself: nothing is written to the
// file, and the refusal goes to `to`, the stream that is certainly not the
// file, if any. It names `stream`, the one that writes into the file or may.
void refuseOn(StandardStream to, const NativeChar* folder, StandardStream stream,
              const FileAccess& access) {
    const bool output = stream == StandardStream::output;
    const StreamOnFile onFile = output ? access.output : access.error;
    if (onFile == StreamOnFile::yes) {
        static_cast<void>(writeLine(to, folder, "Nothing done",
                                    output ? "standard output is Content.vrax itself"
                                           : "standard error is Content.vrax itself"));
        return;
    }
    static_cast<void>(writeLine(to, folder, "Nothing done",
                                output ? "cannot tell whether standard output is Content.vrax"
                                       : "cannot tell whether standard error is Content.vrax",
                                access.untold));
}

RepairOutcome refuseStreamOnFile(const FileAccess& access, const NativeChar* folder) {
    if (access.error == StreamOnFile::no) {
        refuseOn(StandardStream::error, folder, StandardStream::output, access);
    } else if (access.output == StreamOnFile::no) {
        refuseOn(StandardStream::output, folder, StandardStream::error, access);
    }
    return RepairOutcome::streamOnFile;
}

} // namespace

RepairOutcome repairContentFile(const ContentFile& file, const NativeChar* folder) {
    // A file that could not be read is no file judged: the line says what
    // the run can say of it, and the outcome that no verdict was reached.
    FileAccess access;
    ContentHeader header{};
    bool complete = readHeaderWithoutWriteAccess(file, header, access);
    if (access.reachesStandardStream()) {
        return refuseStreamOnFile(access, folder);
    }
    if (!isRepairable(header, complete)) {
        report(folder, "Not a valid input");
        if (access.failure != nullptr) {
            return fail(RepairOutcome::cannotRead, folder, "Cannot read Content.vrax",
                        access.failure);
        }
        return isAlreadyRepaired(header, complete) ? RepairOutcome::alreadyRepaired
                                                   : RepairOutcome::notValid;
    }

    // Only a file whose header matched is opened for writing, and only once
    // the attempt has been announced.
    report(folder, "Attempting to repair");
    constexpr const char* repairFailed = "Repair failed";
    FileStream content = openForUpdate(file, access);
    if (access.reachesStandardStream()) {
        return refuseStreamOnFile(access, folder);
    }
    if (content.get() == nullptr) {
        return fail(RepairOutcome::repairFailed, folder, repairFailed,
                    access.failure != nullptr ? access.failure : fileChanged);
    }

    // The announcement may have waited (a full pipe, a paused terminal) while
    // another program changed the file: the byte is written only after the
    // header has been read again, through the stream that writes it.
    clearStreamFailure();
    complete = readContentHeader(content.get(), header);
    if (isAlreadyRepaired(header, complete)) {
        return RepairOutcome::repaired; // another run got there first
    }
    if (!isRepairable(header, complete)) {
        return fail(RepairOutcome::repairFailed, folder, repairFailed,
                    ferror(content.get()) != 0 ? streamFailure() : fileChanged);
    }

    clearStreamFailure();
    if (fseek(content.get(), versionOffset, SEEK_SET) != 0) {
        return fail(RepairOutcome::repairFailed, folder, repairFailed, streamFailure());
    }
    clearStreamFailure();
    const int written = writeByteOnce(content.get(), repairedVersion);
    if (written != 1) {
        return fail(RepairOutcome::repairFailed, folder, repairFailed,
                    written == 0 ? "no byte was written" : streamFailure());
    }
    // A file system may report at the close that the byte never reached the file.
    clearStreamFailure();
    if (!content.close()) {
        return fail(RepairOutcome::repairFailed, folder, repairFailed, streamFailure());
    }
    return RepairOutcome::repaired;
}
