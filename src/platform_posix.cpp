// The POSIX side of the run: descriptors and signals, which the C library
// does not reach.
#include "platform.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class Descriptor {
public:
    explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
    Descriptor(Descriptor&& other) noexcept : descriptor_(other.release()) {}
    Descriptor& operator=(Descriptor&&) = delete;
    ~Descriptor() {
        if (descriptor_ >= 0) {
            static_cast<void>(::close(descriptor_));
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return descriptor_; }
    int release() {
        const int released = descriptor_;
        descriptor_ = -1;
        return released;
    }

private:
    int descriptor_;
};

// A closed standard descriptor is the lowest free one, so the next open
// would hand it to the content file, and the messages meant for that stream
// would be written into the file. The null device is opened until it gets a
// descriptor above 2: an open takes the lowest free descriptor, so 0, 1 and 2
// are all taken then, whatever else the system says of them.
bool takeStandardDescriptors() {
    for (;;) {
        const int descriptor = ::open("/dev/null", O_RDWR | O_NOCTTY);
        if (descriptor < 0) {
            return false;
        }
        if (descriptor > STDERR_FILENO) {
            static_cast<void>(::close(descriptor));
            return true;
        }
    }
}

// Open for certain: a closed descriptor, or a call refused, says otherwise.
bool isOpen(int descriptor) {
    return ::fcntl(descriptor, F_GETFD) != -1;
}

// The C library's text, but where that would not tell a user what happened:
// an open that must not wait meets another program's lease on the file (a
// file server's, for a client's cached copy).
const char* describe(int error) {
    if (error == EWOULDBLOCK || error == EAGAIN) {
        return "the file is in use by another program";
    }
    return strerror(error);
}

// Why a lookup or an open failed, or nullptr where the error says only that
// no regular file has the name: nothing there or a link to nothing, or
// (having taken the name after the check) a directory, a socket or a device
// without a driver. A loop of links is no such certainty: ELOOP also ends a
// chain of links too long to follow, which does name a file.
const char* refusal(int error) {
    const bool noRegularFile =
        error == ENOENT || error == ENOTDIR || error == EISDIR || error == ENXIO || error == ENODEV;
    return noRegularFile ? nullptr : describe(error);
}

// The file that a standard stream writes into: its device and inode.
struct StreamFile {
    bool told = false; // false: it could not be told, so any file may be it
    dev_t device = 0;
    ino_t inode = 0;
};

// Standard output's and standard error's, taken once by guardProcess, so
// that an open costs no call of its own for them. Until then, any file may
// be either: a guard that cannot be sure fails closed.
StreamFile standardOutputFile;
StreamFile standardErrorFile;

StreamFile fileOf(int standard) {
    struct stat status {};
    if (::fstat(standard, &status) != 0) {
        return StreamFile{};
    }
    return StreamFile{true, status.st_dev, status.st_ino};
}

// Whether the stream writes into `file`, by whatever name it was opened.
bool writesInto(const StreamFile& stream, const struct stat& file) {
    return !stream.told || (stream.device == file.st_dev && stream.inode == file.st_ino);
}

// Checked before the open, so that no device or FIFO is opened at all, and
// again on what was opened, since another file may have taken the name in
// between. open rather than fopen: fopen cannot ask for an open that never
// waits. Without O_NONBLOCK a FIFO's open waits for a writer, and a leased
// file's open for the holder of the lease; for a regular file it changes
// nothing else.
Descriptor openRegularFile(const char* name, int flags, FileAccess& access) {
    access = FileAccess{};
    struct stat status {};
    if (::stat(name, &status) != 0) {
        access.failure = refusal(errno);
        return Descriptor(-1);
    }
    if (!S_ISREG(status.st_mode)) {
        return Descriptor(-1);
    }
    Descriptor descriptor(::open(name, flags | O_NONBLOCK | O_NOCTTY));
    if (descriptor.get() < 0) {
        access.failure = refusal(errno);
        return descriptor;
    }
    if (::fstat(descriptor.get(), &status) != 0) {
        access.failure = describe(errno);
        return Descriptor(-1);
    }
    if (!S_ISREG(status.st_mode)) {
        return Descriptor(-1);
    }
    access.isStandardOutput = writesInto(standardOutputFile, status);
    access.isStandardError = writesInto(standardErrorFile, status);
    if (access.isStandardStream()) {
        return Descriptor(-1);
    }
    return descriptor;
}

} // namespace

const char* guardProcess() {
    // Without a null device the run can still go on when all three are
    // certainly open already.
    if (!takeStandardDescriptors()) {
        const int error = errno;
        if (!isOpen(STDIN_FILENO) || !isOpen(STDOUT_FILENO) || !isOpen(STDERR_FILENO)) {
            errno = error;
            return "Cannot open /dev/null";
        }
    }
    // A reader that has gone and a file size limit end a process by default;
    // ignored, they turn into failed writes, which the run handles.
    if (signal(SIGPIPE, SIG_IGN) == SIG_ERR || signal(SIGXFSZ, SIG_IGN) == SIG_ERR) {
        return "Cannot ignore SIGPIPE and SIGXFSZ";
    }
    standardOutputFile = fileOf(STDOUT_FILENO);
    standardErrorFile = fileOf(STDERR_FILENO);
    return nullptr;
}

size_t readRegularFileStart(const char* name, unsigned char* bytes, size_t count,
                            FileAccess& access) {
    const Descriptor descriptor = openRegularFile(name, O_RDONLY, access);
    size_t obtained = 0;
    while (descriptor.get() >= 0 && obtained < count) {
        const ssize_t got = ::read(descriptor.get(), bytes + obtained, count - obtained);
        if (got < 0) {
            access.failure = describe(errno);
            break;
        }
        if (got == 0) {
            break; // the end of the file
        }
        obtained += static_cast<size_t>(got);
    }
    return obtained;
}

FileStream openRegularFileForUpdate(const char* name, FileAccess& access) {
    Descriptor descriptor = openRegularFile(name, O_RDWR, access);
    if (descriptor.get() < 0) {
        return FileStream();
    }
    FileStream stream(::fdopen(descriptor.get(), "r+b"));
    if (stream.get() == nullptr) {
        access.failure = describe(errno);
        return stream;
    }
    descriptor.release();
    return stream;
}

int writeByteOnce(FILE* stream, unsigned char byte) {
    return static_cast<int>(::write(fileno(stream), &byte, 1));
}

void clearStreamFailure() {
    errno = 0;
}

const char* streamFailure() {
    return errno != 0 ? describe(errno) : "unknown error";
}
