// The Windows side of the run: file handles, which the C library does not
// reach.
#include "platform.h"

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace {

class Handle {
public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    Handle(Handle&& other) noexcept : handle_(other.release()) {}
    Handle& operator=(Handle&&) = delete;
    ~Handle() {
        if (handle_ != INVALID_HANDLE_VALUE) {
            CloseHandle(handle_);
        }
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    HANDLE get() const { return handle_; }
    HANDLE release() {
        HANDLE released = handle_;
        handle_ = INVALID_HANDLE_VALUE;
        return released;
    }

private:
    HANDLE handle_;
};

class Descriptor {
public:
    explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
    ~Descriptor() {
        if (descriptor_ >= 0) {
            _close(descriptor_);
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

// The system's own text for an error, in English like the tool's messages
// where Windows has it, without the closing period and line end.
const char* systemText(DWORD error) {
    constexpr size_t longestText = 255;
    constexpr DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    static char text[longestText + 1];
    DWORD length =
        FormatMessageA(flags, nullptr, error, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), text,
                       sizeof text, nullptr);
    if (length == 0) {
        length = FormatMessageA(flags, nullptr, error, 0, text, sizeof text, nullptr);
    }
    if (length == 0) {
        static_cast<void>(snprintf(text, sizeof text, "Windows error %lu", error));
        return text;
    }
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' ||
                          text[length - 1] == '.' || text[length - 1] == ' ')) {
        --length;
    }
    text[length] = '\0';
    return text;
}

// Why CreateFile or ReadFile failed on `name`, or nullptr where the error
// says only that no regular file has the name. CreateFile reports a
// read-only attribute, a directory and a denied access all as "access
// denied", so the attributes tell them apart.
const char* refusal(DWORD error, const char* name, bool forWriting) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_CANT_RESOLVE_FILENAME: // a loop of links
        return nullptr;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return "the file is in use by another program";
    case ERROR_ACCESS_DENIED: {
        const DWORD attributes = GetFileAttributesA(name);
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            return nullptr;
        }
        if (forWriting && attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
            return "the file is read-only";
        }
        return "Permission denied";
    }
    default:
        return systemText(error);
    }
}

// A plain file: a disk file that is neither a directory nor a device. A block
// device also counts as a disk file under Wine, but has no file information.
bool isRegularFile(const Handle& file) {
    BY_HANDLE_FILE_INFORMATION information{};
    return GetFileType(file.get()) == FILE_TYPE_DISK &&
           GetFileInformationByHandle(file.get(), &information) != FALSE &&
           (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

// Checked before the open, so that no device or pipe is opened at all, and
// again on what was opened, since another file may have taken the name in
// between. CreateFile rather than fopen: fopen would keep other processes
// from deleting or renaming the file while it is open.
Handle openRegularFile(const char* name, DWORD access, const char*& failure) {
    failure = nullptr;
    struct stat status {};
    if (::stat(name, &status) != 0) {
        failure = errno == ENOENT ? nullptr : strerror(errno);
        return Handle(INVALID_HANDLE_VALUE);
    }
    if (!S_ISREG(status.st_mode)) {
        return Handle(INVALID_HANDLE_VALUE);
    }
    Handle file(CreateFileA(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        failure = refusal(GetLastError(), name, (access & GENERIC_WRITE) != 0);
        return file;
    }
    if (!isRegularFile(file)) {
        return Handle(INVALID_HANDLE_VALUE);
    }
    return file;
}

} // namespace

const char* guardProcess() {
    // Nothing to do: the C runtime keeps descriptors 0-2 for the standard
    // streams even when the process has no standard handles, so no file can
    // take their place; and Windows ends no process for a failed write.
    return nullptr;
}

size_t readRegularFileStart(const char* name, unsigned char* bytes, size_t count,
                            const char*& failure) {
    const Handle file = openRegularFile(name, GENERIC_READ, failure);
    size_t obtained = 0;
    while (file.get() != INVALID_HANDLE_VALUE && obtained < count) {
        DWORD got = 0;
        if (ReadFile(file.get(), bytes + obtained, static_cast<DWORD>(count - obtained), &got,
                     nullptr) == FALSE) {
            failure = refusal(GetLastError(), name, false);
            break;
        }
        if (got == 0) {
            break; // the end of the file
        }
        obtained += got;
    }
    return obtained;
}

FileStream openRegularFileForUpdate(const char* name, const char*& failure) {
    Handle file = openRegularFile(name, GENERIC_READ | GENERIC_WRITE, failure);
    if (file.get() == INVALID_HANDLE_VALUE) {
        return FileStream();
    }
    Descriptor descriptor(_open_osfhandle(reinterpret_cast<intptr_t>(file.get()), _O_BINARY));
    if (descriptor.get() < 0) {
        failure = strerror(errno);
        return FileStream();
    }
    file.release(); // the descriptor closes it now
    FileStream stream(_fdopen(descriptor.get(), "r+b"));
    if (stream.get() == nullptr) {
        failure = strerror(errno);
        return stream;
    }
    descriptor.release();
    return stream;
}

int writeByteOnce(FILE* stream, unsigned char byte) {
    return _write(_fileno(stream), &byte, 1);
}
