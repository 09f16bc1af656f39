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
// standard stream, and a message that cannot be delivered is a failed write,
// not the end of the process. Call it before anything is opened. Returns
// nullptr, or what failed, with errno saying why.
const char* guardProcess();

#include <stddef.h>

// The opens below take the existing regular file `name` (or the one a link
// names). They never create or truncate it, take no lock, restrict no other
// process's access and never wait; what they opened is checked to be a
// regular file, before the open and again after it.
//
// Each sets `failure` to why the system refused, in words a user can act on,
// or to nullptr where it did not refuse. Finding no regular file by the name
// is no refusal: nothing there, a link to nothing or a loop of links, or a
// directory, FIFO or device in its place.

// Reads the first `count` bytes of the file through a descriptor (a handle on
// Windows) that cannot write, closed again before it returns. Returns how
// many it read: fewer when the file ends sooner or a read fails, none when no
// regular file has the name. A C stream would do the same with an allocation
// of its own, which costs more than the read.
size_t readRegularFileStart(const char* name, unsigned char* bytes, size_t count,
                            const char*& failure);

// Opens the file for update (reading and writing) as a binary stream.
// Returns an empty FileStream when no regular file has the name or the
// system refused.
FileStream openRegularFileForUpdate(const char* name, const char*& failure);

// Writes `byte` at the stream's position through the stream's descriptor, in
// one call, and returns what that call did: 1 (written), 0 (the system wrote
// nothing) or -1 (failed, with errno saying why). A stream's own write would
// try again for ever where the file system accepts no bytes and reports no
// error (glibc's and musl's both do). The stream must hold no buffered data:
// it has just been positioned.
int writeByteOnce(FILE* stream, unsigned char byte);
