// The Windows side of the run: file handles, which the C library does not
// reach.
#include "platform.h"

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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

constexpr const char* inUse = "the file is in use by another program";

// The words for an error that a call on the content file met. A sharing or
// lock violation and a denied access have words of their own, the same as
// the C library's on POSIX; anything else, such as a full disk,
// write-protected media or a network connection lost before the close, is
// Windows' own text, which says more than the errno that msvcrt would map
// it to.
const char* describe(DWORD error) {
    switch (error) {
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return inUse;
    case ERROR_ACCESS_DENIED:
        return "Permission denied";
    default:
        return systemText(error);
    }
}

// Whether the error says only that no regular file has the name: nothing
// there, or no folder on the way. ERROR_CANT_RESOLVE_FILENAME (a loop of
// links, or a chain too long to follow) is no such certainty.
bool meansNoFile(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// Why CreateFile failed on `name`, or nullptr where the error says only that
// no regular file has the name. CreateFile reports a read-only attribute, a
// directory and a denied access all as "access denied", so the attributes
// tell them apart.
const char* openRefusal(DWORD error, const char* name, bool forWriting) {
    if (meansNoFile(error)) {
        return nullptr;
    }
    if (error == ERROR_ACCESS_DENIED) {
        const DWORD attributes = GetFileAttributesA(name);
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            return nullptr;
        }
        if (forWriting && attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
            return "the file is read-only";
        }
    }
    return describe(error);
}

// The identity of the file a handle names: its volume and its index there,
// as FileIdInfo gives them (Windows 8 and later), else as the older file
// information does.
bool identify(HANDLE handle, FILE_ID_INFO& identity) {
    identity = FILE_ID_INFO{};
    if (GetFileInformationByHandleEx(handle, FileIdInfo, &identity, sizeof identity) != FALSE) {
        return true;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (GetFileInformationByHandle(handle, &information) == FALSE) {
        return false;
    }
    const ULONGLONG index =
        (static_cast<ULONGLONG>(information.nFileIndexHigh) << 32U) | information.nFileIndexLow;
    identity.VolumeSerialNumber = information.dwVolumeSerialNumber;
    memcpy(identity.FileId.Identifier, &index, sizeof index);
    return true;
}

// The standard handle when it is a disk file, the only kind that can be the
// content file; nullptr for a console, a pipe or no handle.
HANDLE standardDiskFile(DWORD standard) {
    const HANDLE handle = GetStdHandle(standard);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
                   GetFileType(handle) == FILE_TYPE_DISK
               ? handle
               : nullptr;
}

// Whether the disk file `standard` is the file of identity `file`: the same
// index on the same volume. Wine gives a standard handle that it made from a
// Linux descriptor no volume (a serial number of 0), and there the index
// alone decides. A file that cannot be told (`file` null included) counts as
// the same: a guard that cannot be sure fails closed.
bool isSameFile(HANDLE standard, const FILE_ID_INFO* file) {
    FILE_ID_INFO identity{};
    if (file == nullptr || !identify(standard, identity)) {
        return true;
    }
    return memcmp(&identity.FileId, &file->FileId, sizeof file->FileId) == 0 &&
           (identity.VolumeSerialNumber == 0 ||
            identity.VolumeSerialNumber == file->VolumeSerialNumber);
}

// Notes which standard streams write into `file`. A console or a pipe
// cannot, so then the file's identity is not asked for.
void noteStandardStreamsOn(HANDLE file, FileAccess& result) {
    const HANDLE output = standardDiskFile(STD_OUTPUT_HANDLE);
    const HANDLE error = standardDiskFile(STD_ERROR_HANDLE);
    if (output == nullptr && error == nullptr) {
        return;
    }
    FILE_ID_INFO identity{};
    const FILE_ID_INFO* const told = identify(file, identity) ? &identity : nullptr;
    result.isStandardOutput = output != nullptr && isSameFile(output, told);
    result.isStandardError = error != nullptr && isSameFile(error, told);
}

// A plain file: a disk file that is neither a directory nor a device. A block
// device also counts as a disk file under Wine, but has no file information.
bool isRegularFile(const Handle& file) {
    BY_HANDLE_FILE_INFORMATION information{};
    return GetFileType(file.get()) == FILE_TYPE_DISK &&
           GetFileInformationByHandle(file.get(), &information) != FALSE &&
           (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

// Looked up before the open, so that no device or pipe is opened at all, and
// checked again on what was opened, since another file may have taken the
// name in between. GetFileAttributes rather than msvcrt's stat, which says
// ENOENT for every lookup that failed, a denied one included. CreateFile
// rather than fopen: fopen would keep other processes from deleting or
// renaming the file while it is open.
Handle openRegularFile(const char* name, DWORD access, FileAccess& result) {
    result = FileAccess{};
    const DWORD attributes = GetFileAttributesA(name);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        result.failure = meansNoFile(error) ? nullptr : describe(error);
        return Handle(INVALID_HANDLE_VALUE);
    }
    if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
        return Handle(INVALID_HANDLE_VALUE);
    }
    Handle file(CreateFileA(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        result.failure = openRefusal(GetLastError(), name, (access & GENERIC_WRITE) != 0);
        return file;
    }
    if (!isRegularFile(file)) {
        return Handle(INVALID_HANDLE_VALUE);
    }
    noteStandardStreamsOn(file.get(), result);
    if (result.isStandardStream()) {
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
                            FileAccess& access) {
    const Handle file = openRegularFile(name, GENERIC_READ, access);
    size_t obtained = 0;
    while (file.get() != INVALID_HANDLE_VALUE && obtained < count) {
        DWORD got = 0;
        if (ReadFile(file.get(), bytes + obtained, static_cast<DWORD>(count - obtained), &got,
                     nullptr) == FALSE) {
            access.failure = describe(GetLastError());
            break;
        }
        if (got == 0) {
            break; // the end of the file
        }
        obtained += got;
    }
    return obtained;
}

FileStream openRegularFileForUpdate(const char* name, FileAccess& access) {
    Handle file = openRegularFile(name, GENERIC_READ | GENERIC_WRITE, access);
    if (file.get() == INVALID_HANDLE_VALUE) {
        return FileStream();
    }
    Descriptor descriptor(_open_osfhandle(reinterpret_cast<intptr_t>(file.get()), _O_BINARY));
    if (descriptor.get() < 0) {
        access.failure = strerror(errno);
        return FileStream();
    }
    file.release(); // the descriptor closes it now
    FileStream stream(_fdopen(descriptor.get(), "r+b"));
    if (stream.get() == nullptr) {
        access.failure = strerror(errno);
        return stream;
    }
    descriptor.release();
    return stream;
}

// WriteFile on the stream's handle rather than msvcrt's _write, which gives a
// write that stored nothing as a failure with an errno of its own choosing
// (ENOSPC on Windows, EINVAL under Wine). A failure's Windows error goes
// where msvcrt keeps its own, for streamFailure().
int writeByteOnce(FILE* stream, unsigned char byte) {
    // msvcrt gives the descriptor's handle as an integer.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    HANDLE const file = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD written = 0;
    if (WriteFile(file, &byte, 1, &written, nullptr) == FALSE) {
        _doserrno = GetLastError();
        return -1;
    }
    return static_cast<int>(written);
}

// msvcrt maps the Windows error of a failed call to an errno, and keeps the
// error itself in _doserrno; a failure of msvcrt's own (no memory, a bad
// argument) leaves _doserrno as it was, here 0.
void clearStreamFailure() {
    errno = 0;
    _doserrno = 0;
}

const char* streamFailure() {
    if (_doserrno != 0) {
        return describe(_doserrno);
    }
    return errno != 0 ? strerror(errno) : "unknown error";
}
