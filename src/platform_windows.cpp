// The Windows side of the run: file handles, which the C library does not
// reach.
#include "platform.h"

#include <fcntl.h>
#include <io.h>
#include <stdint.h>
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

bool isRegularFile(const char* name) {
    struct stat status {};
    return ::stat(name, &status) == 0 && S_ISREG(status.st_mode);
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
Handle openRegularFile(const char* name, DWORD access) {
    if (!isRegularFile(name)) {
        return Handle(INVALID_HANDLE_VALUE);
    }
    Handle file(CreateFileA(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() != INVALID_HANDLE_VALUE && !isRegularFile(file)) {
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

bool readRegularFileStart(const char* name, unsigned char* bytes, size_t count) {
    const Handle file = openRegularFile(name, GENERIC_READ);
    size_t obtained = 0;
    while (file.get() != INVALID_HANDLE_VALUE && obtained < count) {
        DWORD got = 0;
        if (ReadFile(file.get(), bytes + obtained, static_cast<DWORD>(count - obtained), &got,
                     nullptr) == FALSE ||
            got == 0) {
            break; // an error, or the end of the file
        }
        obtained += got;
    }
    return obtained == count;
}

FileStream openRegularFileForUpdate(const char* name) {
    Handle file = openRegularFile(name, GENERIC_READ | GENERIC_WRITE);
    if (file.get() == INVALID_HANDLE_VALUE) {
        return FileStream();
    }
    Descriptor descriptor(_open_osfhandle(reinterpret_cast<intptr_t>(file.get()), _O_BINARY));
    if (descriptor.get() < 0) {
        return FileStream();
    }
    file.release(); // the descriptor closes it now
    FileStream stream(_fdopen(descriptor.get(), "r+b"));
    if (stream.get() != nullptr) {
        descriptor.release();
    }
    return stream;
}

int writeByteOnce(FILE* stream, unsigned char byte) {
    return _write(_fileno(stream), &byte, 1);
}
