// What the run needs of the operating system beyond the C library: one
// implementation per platform, platform_posix.cpp and platform_windows.cpp.
#pragma once

#include <stdio.h>

// A C stream with one owner, which closes it.
class FileStream {
public:
    FileStream() = default;
    explicit FileStream(FILE* stream) : stream_(stream) {}
    FileStream(FileStream&& other) noexcept : stream_(other.release()) {}
    FileStream(const FileStream&) = delete;
    FileStream& operator=(const FileStream&) = delete;
    FileStream& operator=(FileStream&&) = delete;
    ~FileStream() {
        if (stream_ != nullptr) {
            static_cast<void>(close());
        }
    }

    FILE* get() const { return stream_; }
    FILE* release() {
        FILE* const released = stream_;
        stream_ = nullptr;
        return released;
    }

    // Closes the stream now; true when the close succeeded. A failed close
    // may still mean that written bytes never reached the file, so its
    // result counts.
    bool close() { return fclose(release()) == 0; }

private:
    FILE* stream_ = nullptr;
};

// Makes the process safe to open files and to write its messages, whatever
// it was started with: afterwards no file it opens can take the place of a
// standard stream, a message that cannot be delivered is a failed write,
// not the end of the process, and the opens know which files the standard
// streams write into. Call it before anything is opened. Returns
// nullptr, or what failed, with errno saying why.
const char* guardProcess();

#include <stddef.h>

// What the system said of an attempt on the content file, beyond the bytes.
struct FileAccess {
    // Why the system refused, in words a user can act on; nullptr where it
    // did not. Finding no regular file by the name is no refusal: nothing
    // there, a link to nothing, or a directory, FIFO or device in its place.
    const char* failure = nullptr;
    // The file is where standard output or standard error writes, so that a
    // message would land in it: then nothing was read or opened.
    bool isStandardOutput = false;
    bool isStandardError = false;

    bool isStandardStream() const { return isStandardOutput || isStandardError; }
};

// The opens below take the existing regular file `name` (or the one a link
// names). They never create or truncate it, take no lock, restrict no other
// process's access and never wait; what they opened is checked to be a
// regular file, before the open and again after it, and to be neither the
// standard output nor the standard error. Each fills `access` anew.

// Reads the first `count` bytes of the file through a descriptor (a handle on
// Windows) that cannot write, closed again before it returns. Returns how
// many it read: fewer when the file ends sooner or a read fails, none when no
// regular file has the name. A C stream would do the same with an allocation
// of its own, which costs more than the read.
size_t readRegularFileStart(const char* name, unsigned char* bytes, size_t count,
                            FileAccess& access);

// Opens the file for update (reading and writing) as a binary stream.
// Returns an empty FileStream when no regular file has the name, the system
// refused, or a standard stream writes into the file.
FileStream openRegularFileForUpdate(const char* name, FileAccess& access);

// Writes `byte` at the stream's position through the stream's descriptor, in
// one call, and returns what that call did: 1 (written), 0 (the system wrote
// nothing) or -1 (failed). A stream's own write would try again for ever
// where the file system accepts no bytes and reports no error (glibc's and
// musl's both do). The stream must hold no buffered data: it has just been
// positioned.
int writeByteOnce(FILE* stream, unsigned char byte);

// Forgets the error of an earlier call, so that streamFailure() tells only
// what the calls after it met.
void clearStreamFailure();

// Why a call on the update stream since clearStreamFailure() failed, in words
// a user can act on: the system's own error where the C library kept it (on
// Windows, msvcrt keeps it beside the errno it maps it to, and the errno
// alone would call a lock "Permission denied").
const char* streamFailure();
