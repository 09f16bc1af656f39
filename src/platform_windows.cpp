// The Windows side of the programs: file handles, names as Windows stores
// them, folders and the console, which the C library does not reach.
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

// A search handle of FindFirstFileW, which FindClose closes.
class Search {
public:
    explicit Search(HANDLE handle) : handle_(handle) {}
    ~Search() {
        if (handle_ != INVALID_HANDLE_VALUE) {
            FindClose(handle_);
        }
    }
    Search(const Search&) = delete;
    Search& operator=(const Search&) = delete;

    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

constexpr const wchar_t* contentFileName = L"Content.vrax";

// ---- Words for errors ----

// The system's own text for an error, in English like the programs' messages
// where Windows has it, else in the system's language, as UTF-8, without the
// closing period and line end; "Windows error N" where it has none.
const char* systemText(DWORD error) {
    constexpr DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    constexpr DWORD longestText = 255;
    wchar_t wide[longestText + 1];
    DWORD length =
        FormatMessageW(flags, nullptr, error, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), wide,
                       longestText, nullptr);
    if (length == 0) {
        length = FormatMessageW(flags, nullptr, error, 0, wide, longestText, nullptr);
    }
    while (length > 0 && (wide[length - 1] == L'\r' || wide[length - 1] == L'\n' ||
                          wide[length - 1] == L'.' || wide[length - 1] == L' ')) {
        --length;
    }
    static char text[4 * longestText + 1];
    const int bytes = length == 0 ? 0
                                  : WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length),
                                                        text, sizeof text - 1, nullptr, nullptr);
    if (bytes > 0) {
        text[bytes] = '\0';
        return text;
    }
    // "Windows error N", composed without a printf that would bring MinGW's own.
    constexpr char prefix[] = "Windows error ";
    constexpr DWORD decimal = 10;
    static char numbered[sizeof prefix + 3 * sizeof error];
    char* end = numbered + sizeof numbered - 1;
    *end = '\0';
    do {
        *--end = static_cast<char>('0' + error % decimal);
        error /= decimal;
    } while (error > 0);
    end -= sizeof prefix - 1;
    memcpy(end, prefix, sizeof prefix - 1);
    return end;
}

constexpr const char* inUse = "the file is in use by another program";
constexpr const char* folderInUse = "the folder is in use by another program";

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

// ...and for one that a call on a folder met.
const char* describeFolderError(DWORD error) {
    return error == ERROR_SHARING_VIOLATION ? folderInUse : describe(error);
}

// Whether the error says only that no regular file has the name: nothing
// there, or no folder on the way. ERROR_CANT_RESOLVE_FILENAME (a loop of
// links, or a chain too long to follow) is no such certainty.
bool meansNoFile(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// Why CreateFile failed on `path`, or nullptr where the error says only that
// no regular file has the name. CreateFile reports a read-only attribute, a
// directory and a denied access all as "access denied", so the attributes
// tell them apart: a directory that took the name is no regular file, as the
// lookup takes it; the read-only attribute is the reason only where the open
// asked to write, since a file that may not be read says so first.
const char* openRefusal(DWORD error, const wchar_t* path, bool forWriting) {
    if (meansNoFile(error)) {
        return nullptr;
    }
    if (error == ERROR_ACCESS_DENIED) {
        const DWORD attributes = GetFileAttributesW(path);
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

// ---- Identities ----

// FileIdInfo and its record, which Windows 8 added: the headers declare them
// only for a program that needs Windows 8, and this one falls back where
// they are missing.
constexpr int fileIdInfoClass = 18;
constexpr auto fileIdInfo = static_cast<FILE_INFO_BY_HANDLE_CLASS>(fileIdInfoClass);
constexpr size_t fileIdBytes = 16;
struct FileIdInformation {
    ULONGLONG volumeSerialNumber;
    BYTE fileId[fileIdBytes];
};

// Whether GetFileInformationByHandleEx has no FileIdInfo for the handle:
// Windows before 8 does not know the class, and some file systems do not
// give it.
bool lacksFileIdInfo(DWORD error) {
    return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
           error == ERROR_INVALID_FUNCTION;
}

// The identity of the file a handle names: the low 32 bits of its volume's
// serial number, all that the older call gives, and its index there, as
// FileIdInfo gives it (128 bits, Windows 8 and later), else as the older
// file information does (64 bits, the same number on NTFS, whose FileIdInfo
// index is that number widened). On any other failure it cannot be told, and
// the last error says why.
bool identify(HANDLE handle, FileIdentity& identity) {
    FileIdInformation information{};
    if (GetFileInformationByHandleEx(handle, fileIdInfo, &information, sizeof information) !=
        FALSE) {
        uint64_t halves[2] = {};
        static_assert(sizeof halves == sizeof information.fileId, "128 bits");
        memcpy(halves, information.fileId, sizeof halves);
        constexpr ULONGLONG lowHalf = 0xFFFFFFFFU; // all the older call gives of the serial
        identity = FileIdentity{information.volumeSerialNumber & lowHalf, halves[1], halves[0]};
        return true;
    }
    if (!lacksFileIdInfo(GetLastError())) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION older{};
    if (GetFileInformationByHandle(handle, &older) == FALSE) {
        return false;
    }
    ULARGE_INTEGER index{};
    index.HighPart = older.nFileIndexHigh;
    index.LowPart = older.nFileIndexLow;
    identity = FileIdentity{older.dwVolumeSerialNumber, 0, index.QuadPart};
    return true;
}

// ---- Standard output and error ----

// What a standard stream is, as guardOutput and guardProcess found it.
struct StreamState {
    HANDLE handle = nullptr;
    // A console, which takes the line as UTF-16 through WriteConsoleW;
    // anything else takes UTF-8 through msvcrt's stream.
    bool console = false;
    bool diskFile = false;
    // A disk file's identity, or why it could not be told.
    bool told = false;
    DWORD error = 0;
    FileIdentity identity{};
};

StreamState standardOutput;
StreamState standardError;
const char* lastWriteFailure = "unknown error";

StreamState& stateOf(StandardStream stream) {
    return stream == StandardStream::output ? standardOutput : standardError;
}

FILE* fileOf(StandardStream stream) {
    return stream == StandardStream::output ? stdout : stderr;
}

bool startsWith(const wchar_t* text, const wchar_t* start) {
    return wcsncmp(text, start, wcslen(start)) == 0;
}

constexpr const wchar_t* longPrefix = L"\\\\?\\";
constexpr const wchar_t* longSharePrefix = L"\\\\?\\UNC\\";

constexpr wchar_t firstHighSurrogate = 0xD800;
constexpr wchar_t lastHighSurrogate = 0xDBFF;
constexpr wchar_t firstLowSurrogate = 0xDC00;
constexpr wchar_t lastLowSurrogate = 0xDFFF;

// What a terminal would act on rather than show: C0, DEL and C1 controls.
bool isControl(wchar_t unit) {
    constexpr wchar_t firstPrintable = 0x20;
    constexpr wchar_t delete_ = 0x7F;
    constexpr wchar_t afterC1 = 0xA0;
    return unit < firstPrintable || (unit >= delete_ && unit < afterC1);
}

// <U+XXXX>, in the same UTF-16 as the name around it.
bool appendEscape(Buffer<wchar_t>& line, wchar_t unit) {
    constexpr const wchar_t* hexDigits = L"0123456789ABCDEF";
    constexpr unsigned digitBits = 4;
    constexpr unsigned digitMask = 0xF;
    wchar_t escape[] = {L'<', L'U', L'+', L'0', L'0', L'0', L'0', L'>'};
    unsigned value = unit;
    // The four digits after "<U+", the last one first.
    for (size_t digit = sizeof escape / sizeof escape[0] - 2; digit >= 3; --digit) {
        escape[digit] = hexDigits[value & digitMask];
        value >>= digitBits;
    }
    return line.append(escape, sizeof escape / sizeof escape[0]);
}

// A path as a user reads it, in UTF-16: without the \\?\ prefix, and with
// every control character and unpaired surrogate shown as <U+XXXX>, which no
// Windows name can hold (< and > are not allowed in one).
bool appendDisplayName(Buffer<wchar_t>& line, const wchar_t* path) {
    if (startsWith(path, longSharePrefix)) {
        path += wcslen(longSharePrefix);
        if (!line.append(L"\\\\", 2)) {
            return false;
        }
    } else if (startsWith(path, longPrefix)) {
        path += wcslen(longPrefix);
    }
    for (; *path != L'\0'; ++path) {
        const wchar_t unit = *path;
        const bool high = unit >= firstHighSurrogate && unit <= lastHighSurrogate;
        const bool low = unit >= firstLowSurrogate && unit <= lastLowSurrogate;
        if (high && path[1] >= firstLowSurrogate && path[1] <= lastLowSurrogate) {
            if (!line.append(path, 2)) {
                return false;
            }
            ++path;
            continue;
        }
        if (!(high || low || isControl(unit) ? appendEscape(line, unit) : line.append(unit))) {
            return false;
        }
    }
    return true;
}

// Appends UTF-8 text as UTF-16.
bool appendUtf8(Buffer<wchar_t>& line, const char* text) {
    const int length = static_cast<int>(strlen(text));
    if (length == 0) {
        return true;
    }
    const int units = MultiByteToWideChar(CP_UTF8, 0, text, length, nullptr, 0);
    const size_t start = line.size();
    if (units <= 0 || !line.resize(start + static_cast<size_t>(units))) {
        return false;
    }
    return MultiByteToWideChar(CP_UTF8, 0, text, length, line.data() + start, units) == units;
}

// A console takes the line as UTF-16, so that every name shows as stored,
// whatever the console's code page. WriteConsoleW may write less than asked.
bool writeConsole(HANDLE console, const Buffer<wchar_t>& text) {
    const wchar_t* rest = text.data();
    size_t left = text.size();
    while (left > 0) {
        DWORD written = 0;
        if (WriteConsoleW(console, rest, static_cast<DWORD>(left), &written, nullptr) == FALSE ||
            written == 0) {
            lastWriteFailure = describe(GetLastError());
            return false;
        }
        rest += written;
        left -= written;
    }
    return true;
}

// Elsewhere (a file, a pipe) the line goes as UTF-8 through msvcrt's stream,
// which ends it with "\r\n".
// Forgets an earlier failure on `out`: a line's failure is its own.
void startWrite(FILE* out) {
    clearerr(out);
    errno = 0;
    _doserrno = 0;
}

bool flushed(FILE* out) {
    const bool written = fflush(out) == 0 && ferror(out) == 0;
    if (!written) {
        lastWriteFailure = _doserrno != 0 ? describe(_doserrno)
                           : errno != 0   ? strerror(errno)
                                          : "unknown error";
    }
    return written;
}

// The display name holds no unpaired surrogate, so it converts to UTF-8 whole.
bool putDisplayName(FILE* out, const wchar_t* path) {
    Buffer<wchar_t> name;
    if (!appendDisplayName(name, path)) {
        return false;
    }
    if (name.size() == 0) {
        return true;
    }
    const int units = static_cast<int>(name.size());
    const int bytes =
        WideCharToMultiByte(CP_UTF8, 0, name.data(), units, nullptr, 0, nullptr, nullptr);
    Buffer<char> utf8;
    if (bytes <= 0 || !utf8.resize(static_cast<size_t>(bytes)) ||
        WideCharToMultiByte(CP_UTF8, 0, name.data(), units, utf8.data(), bytes, nullptr, nullptr) !=
            bytes) {
        return false;
    }
    return fwrite(utf8.data(), 1, utf8.size(), out) == utf8.size();
}

// ---- The content file ----

// The standard stream's relation to the file of identity `file` (told
// false: it could not be told, and the last error says why). A console or a
// pipe cannot be the file. Wine gives a standard handle that it made from a
// Linux descriptor no volume (a serial number of 0), and there the index
// alone decides.
StreamOnFile relationOf(const StreamState& stream, bool told, const FileIdentity& file,
                        DWORD fileError, FileAccess& access) {
    if (!stream.diskFile) {
        return StreamOnFile::no;
    }
    if (!stream.told || !told) {
        access.untold = describe(stream.told ? fileError : stream.error);
        return StreamOnFile::cannotTell;
    }
    const bool sameIndex = stream.identity.high == file.high && stream.identity.low == file.low;
    const bool sameVolume = stream.identity.volume == 0 || stream.identity.volume == file.volume;
    return sameIndex && sameVolume ? StreamOnFile::yes : StreamOnFile::no;
}

// Notes which standard streams write into `file`. Only a disk file can, so
// for a console or a pipe the file's identity is not asked for.
void noteStandardStreamsOn(HANDLE file, FileAccess& access) {
    if (!standardOutput.diskFile && !standardError.diskFile) {
        return;
    }
    FileIdentity identity{};
    const bool told = identify(file, identity);
    const DWORD error = told ? ERROR_SUCCESS : GetLastError();
    access.output = relationOf(standardOutput, told, identity, error, access);
    access.error = relationOf(standardError, told, identity, error, access);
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
// name in between. GetFileAttributesW rather than msvcrt's stat, which says
// ENOENT for every lookup that failed, a denied one included. CreateFileW
// rather than fopen: fopen would keep other processes from deleting or
// renaming the file while it is open, and cannot take a \\?\ path.
Handle openRegularFile(const ContentFile& file, DWORD access, FileAccess& result) {
    result = FileAccess{};
    const DWORD attributes = GetFileAttributesW(file.path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        result.failure = meansNoFile(error) ? nullptr : describe(error);
        return Handle(INVALID_HANDLE_VALUE);
    }
    if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
        return Handle(INVALID_HANDLE_VALUE);
    }
    Handle opened(CreateFileW(file.path, access,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (opened.get() == INVALID_HANDLE_VALUE) {
        result.failure = openRefusal(GetLastError(), file.path, (access & GENERIC_WRITE) != 0);
        return opened;
    }
    if (!isRegularFile(opened)) {
        return Handle(INVALID_HANDLE_VALUE);
    }
    noteStandardStreamsOn(opened.get(), result);
    if (result.reachesStandardStream()) {
        return Handle(INVALID_HANDLE_VALUE);
    }
    return opened;
}

// ---- Folders ----

// A name compared with an ASCII one as Windows compares names by default:
// without regard to case. For the letters of Content.vrax, the file
// systems' upcase tables map no other character onto them.
bool equalsIgnoringCase(const wchar_t* name, const wchar_t* ascii) {
    const auto upper = [](wchar_t unit) {
        return unit >= L'a' && unit <= L'z' ? static_cast<wchar_t>(unit - L'a' + L'A') : unit;
    };
    for (; *name != L'\0' && *ascii != L'\0'; ++name, ++ascii) {
        if (upper(*name) != upper(*ascii)) {
            return false;
        }
    }
    return *name == *ascii;
}

// The start of a path's last component, after its last backslash.
const wchar_t* lastComponent(const wchar_t* path) {
    const wchar_t* const separator = wcsrchr(path, L'\\');
    return separator != nullptr ? separator + 1 : path;
}

bool append(Buffer<wchar_t>& path, const wchar_t* text) {
    return path.append(text, wcslen(text));
}

// A name that Win32 would take as it is, only longer than it allows: a
// drive's or a share's full path, with backslashes only and no "." or ".."
// component to resolve.
bool isPlainFullPath(const wchar_t* name) {
    const bool onDrive =
        ((name[0] >= L'A' && name[0] <= L'Z') || (name[0] >= L'a' && name[0] <= L'z')) &&
        name[1] == L':' && name[2] == L'\\';
    const bool onShare = name[0] == L'\\' && name[1] == L'\\' && name[2] != L'?' &&
                         name[2] != L'.' && name[2] != L'\0';
    if (!onDrive && !onShare) {
        return false;
    }
    for (const wchar_t* component = name; *component != L'\0';) {
        const size_t length = wcscspn(component, L"\\");
        if ((length == 1 && component[0] == L'.') ||
            (length == 2 && component[0] == L'.' && component[1] == L'.')) {
            return false;
        }
        component += length;
        if (*component == L'\\') {
            ++component;
        }
    }
    return wcschr(name, L'/') == nullptr;
}

// The \\?\ path of `name`, through which the wide calls take every name as
// it is stored, trailing dots and spaces, device names such as con and paths
// beyond MAX_PATH included. A full path is taken as it stands, as Explorer
// gives dropped items; anything else (a relative name, forward slashes, "."
// or "..") is resolved by Win32's rules first, as a user typing it expects.
bool toLongPath(const wchar_t* name, Buffer<wchar_t>& path) {
    path.truncate(0);
    if (startsWith(name, longPrefix) || startsWith(name, L"\\\\.\\")) {
        return append(path, name);
    }
    Buffer<wchar_t> resolved;
    const wchar_t* full = name;
    if (!isPlainFullPath(name)) {
        const DWORD size = GetFullPathNameW(name, 0, nullptr, nullptr);
        if (size == 0 || !resolved.resize(size)) {
            return false;
        }
        const DWORD length = GetFullPathNameW(name, size, resolved.data(), nullptr);
        if (length == 0 || length >= size) {
            return false;
        }
        resolved.truncate(length);
        full = resolved.data();
    }
    const bool onShare = full[0] == L'\\' && full[1] == L'\\';
    if (!(onShare ? append(path, longSharePrefix) && append(path, full + 2)
                  : append(path, longPrefix) && append(path, full))) {
        return false;
    }
    // No separator at the end, but a drive's root keeps its own.
    const size_t rootLength = wcslen(L"\\\\?\\C:\\");
    while (path.size() > rootLength && path.data()[path.size() - 1] == L'\\' &&
           path.data()[path.size() - 2] != L':') {
        path.truncate(path.size() - 1);
    }
    return true;
}

// A folder's handle, with the access that makes Windows hold others to the
// share mode (listing its entries, which is reading its data) and a share
// mode without deletion: while the walk holds it, no other program can
// rename or remove the folder, nor swap it for a link (Microsoft documents
// that a rename or a deletion needs delete access, which a handle that does
// not share it refuses). `followLink` false opens a link or junction itself.
HANDLE openFolderHandle(const wchar_t* path, bool followLink) {
    return CreateFileW(path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS |
                           (followLink ? 0 : static_cast<DWORD>(FILE_FLAG_OPEN_REPARSE_POINT)),
                       nullptr);
}

// A link or junction to another folder, or a reparse point that cannot be
// told apart from one: Microsoft marks every such tag a name surrogate. Wine
// gives a Linux link the reparse attribute with a tag of 0. Other reparse
// points (a cloud file's placeholder, a deduplicated file) are the folder
// itself.
bool isLinkTag(DWORD tag) {
    return tag == 0 || IsReparseTagNameSurrogate(tag);
}

// Whether the Windows folder is `path` or holds it: compared by their full
// paths, without regard to the case of ASCII letters, as the Windows folder's
// own name is ASCII.
bool liesInWindowsFolder(const wchar_t* path) {
    wchar_t windows[MAX_PATH + 1];
    const UINT length = GetSystemWindowsDirectoryW(windows, MAX_PATH + 1);
    Buffer<wchar_t> windowsPath;
    if (length == 0 || length > MAX_PATH || !toLongPath(windows, windowsPath)) {
        return true; // a guard that cannot be sure fails closed
    }
    const size_t windowsLength = windowsPath.size();
    const auto upper = [](wchar_t unit) {
        return unit >= L'a' && unit <= L'z' ? static_cast<wchar_t>(unit - L'a' + L'A') : unit;
    };
    for (size_t i = 0; i < windowsLength; ++i) {
        if (upper(path[i]) != upper(windowsPath.data()[i])) {
            return false;
        }
    }
    return path[windowsLength] == L'\0' || path[windowsLength] == L'\\';
}

// The folder that holds the running program.
bool programFolder(Buffer<wchar_t>& folder) {
    Buffer<wchar_t> module;
    for (DWORD size = MAX_PATH;; size *= 2) {
        if (!module.resize(size)) {
            return false;
        }
        const DWORD length = GetModuleFileNameW(nullptr, module.data(), size);
        if (length == 0) {
            return false;
        }
        if (length < size) {
            module.truncate(length);
            break;
        }
    }
    wchar_t* const separator = wcsrchr(module.data(), L'\\');
    if (separator == nullptr) {
        return false;
    }
    *separator = L'\0';
    return toLongPath(module.data(), folder);
}

// A folder's HANDLE, which the walk keeps as an integer.
HANDLE handleOf(FolderHandle folder) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    return reinterpret_cast<HANDLE>(folder);
}

FolderHandle folderOf(HANDLE handle) {
    return reinterpret_cast<FolderHandle>(handle);
}

} // namespace

// ---- The process ----

const char* guardOutput() {
    const StandardStream streams[] = {StandardStream::output, StandardStream::error};
    for (const StandardStream stream : streams) {
        StreamState& state = stateOf(stream);
        state.handle =
            GetStdHandle(stream == StandardStream::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
        DWORD mode = 0;
        state.console = state.handle != nullptr && state.handle != INVALID_HANDLE_VALUE &&
                        GetConsoleMode(state.handle, &mode) != FALSE;
        // One write per line, at the flush that ends it.
        static_cast<void>(setvbuf(fileOf(stream), nullptr, _IOFBF, BUFSIZ));
    }
    // Windows ends no process for a failed write.
    return nullptr;
}

// Whether the stream writes into a disk file, and which.
void noteDiskFile(StreamState& state) {
    state.diskFile = !state.console && state.handle != nullptr &&
                     state.handle != INVALID_HANDLE_VALUE &&
                     GetFileType(state.handle) == FILE_TYPE_DISK;
    if (state.diskFile) {
        state.told = identify(state.handle, state.identity);
        state.error = state.told ? ERROR_SUCCESS : GetLastError();
    }
}

const char* guardProcess() {
    // The C runtime keeps descriptors 0-2 for the standard streams even when
    // the process has no standard handles, so no file can take their place.
    // What remains is to know which disk files the streams write into, once.
    noteDiskFile(standardOutput);
    noteDiskFile(standardError);
    return nullptr;
}

// ---- Standard output and error ----

bool writeLine(StandardStream stream, const NativeChar* folder, const char* text,
               const char* detail, const char* reason) {
    const StreamState& state = stateOf(stream);
    if (state.console) {
        Buffer<wchar_t> line;
        bool composed = folder == nullptr || appendDisplayName(line, folder);
        const char* const parts[] = {text, detail, reason};
        for (const char* part : parts) {
            if (part != nullptr) {
                composed =
                    composed && (line.size() == 0 || append(line, L": ")) && appendUtf8(line, part);
            }
        }
        if (!composed || !line.append(L'\n')) {
            lastWriteFailure = outOfMemory;
            return false;
        }
        return writeConsole(state.handle, line);
    }
    FILE* const out = fileOf(stream);
    startWrite(out);
    bool first = true;
    if (folder != nullptr) {
        static_cast<void>(putDisplayName(out, folder));
        first = false;
    }
    const char* const parts[] = {text, detail, reason};
    for (const char* part : parts) {
        if (part != nullptr) {
            static_cast<void>(fputs(first ? "" : ": ", out));
            static_cast<void>(fputs(part, out));
            first = false;
        }
    }
    static_cast<void>(fputc('\n', out));
    return flushed(out);
}

bool writeHeadedLine(StandardStream stream, const NativeChar* heading, const char* text) {
    const StreamState& state = stateOf(stream);
    if (state.console) {
        Buffer<wchar_t> lines;
        if (!appendDisplayName(lines, heading) || !lines.append(L'\n') ||
            !appendUtf8(lines, text) || !lines.append(L'\n')) {
            lastWriteFailure = outOfMemory;
            return false;
        }
        return writeConsole(state.handle, lines);
    }
    FILE* const out = fileOf(stream);
    startWrite(out);
    static_cast<void>(putDisplayName(out, heading));
    static_cast<void>(fputc('\n', out));
    static_cast<void>(fputs(text, out));
    static_cast<void>(fputc('\n', out));
    return flushed(out);
}

bool writeText(StandardStream stream, const char* text) {
    const StreamState& state = stateOf(stream);
    if (state.console) {
        Buffer<wchar_t> wide;
        if (!appendUtf8(wide, text)) {
            lastWriteFailure = outOfMemory;
            return false;
        }
        return writeConsole(state.handle, wide);
    }
    FILE* const out = fileOf(stream);
    startWrite(out);
    static_cast<void>(fputs(text, out));
    return flushed(out);
}

const char* writeFailure() {
    return lastWriteFailure;
}

// ---- The content file ----

ContentFile contentFileInWorkingFolder() {
    return ContentFile{contentFileName};
}

size_t readRegularFileStart(const ContentFile& file, unsigned char* bytes, size_t count,
                            FileAccess& access) {
    const Handle opened = openRegularFile(file, GENERIC_READ, access);
    size_t obtained = 0;
    while (opened.get() != INVALID_HANDLE_VALUE && obtained < count) {
        DWORD got = 0;
        if (ReadFile(opened.get(), bytes + obtained, static_cast<DWORD>(count - obtained), &got,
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

FileStream openRegularFileForUpdate(const ContentFile& file, FileAccess& access) {
    Handle opened = openRegularFile(file, GENERIC_READ | GENERIC_WRITE, access);
    if (opened.get() == INVALID_HANDLE_VALUE) {
        return FileStream();
    }
    Descriptor descriptor(_open_osfhandle(reinterpret_cast<intptr_t>(opened.get()), _O_BINARY));
    if (descriptor.get() < 0) {
        access.failure = strerror(errno);
        return FileStream();
    }
    opened.release(); // the descriptor closes it now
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

// ---- Walking a tree of folders ----

void Folder::close() {
    if (handle_ != noFolder) {
        CloseHandle(handleOf(release()));
    }
}

NamedKind openNamedFolder(const NativeChar* name, Folder& folder, Buffer<NativeChar>& path,
                          const char*& failure) {
    if (!toLongPath(name, path)) {
        failure = describe(GetLastError());
        return NamedKind::failed;
    }
    const DWORD attributes = GetFileAttributesW(path.data());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        failure = describe(GetLastError());
        return NamedKind::failed;
    }
    NamedKind kind = NamedKind::tree;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        if (!equalsIgnoringCase(lastComponent(path.data()), contentFileName)) {
            failure = "neither a folder nor a Content.vrax file";
            return NamedKind::failed;
        }
        // Its folder, whose \\?\ path keeps the separator of a drive's root.
        const size_t parent = static_cast<size_t>(lastComponent(path.data()) - path.data());
        path.truncate(path.data()[parent - 2] == L':' ? parent : parent - 1);
        kind = NamedKind::folderOfContentFile;
    }
    // A link or junction that the user named is followed: it is the folder meant.
    const HANDLE opened = openFolderHandle(path.data(), true);
    if (opened == INVALID_HANDLE_VALUE) {
        failure = describeFolderError(GetLastError());
        return NamedKind::failed;
    }
    folder = Folder(folderOf(opened));
    return kind;
}

bool openStartFolder(Folder& folder, Buffer<NativeChar>& path, const char*& failure) {
    Buffer<wchar_t> working;
    const DWORD size = GetCurrentDirectoryW(0, nullptr);
    if (size == 0 || !working.resize(size)) {
        failure = describe(GetLastError());
        return false;
    }
    const DWORD length = GetCurrentDirectoryW(size, working.data());
    if (length == 0 || length >= size || !toLongPath(working.data(), path)) {
        failure = describe(GetLastError());
        return false;
    }
    // A program run as administrator starts in System32, where the user
    // meant the folder it lies in.
    if (liesInWindowsFolder(path.data())) {
        if (!programFolder(path)) {
            failure = describe(GetLastError());
            return false;
        }
        if (liesInWindowsFolder(path.data())) {
            failure = "it does not walk the Windows folder; drop the folder to repair on "
                      "content-repair-all.exe";
            return false;
        }
    }
    const HANDLE opened = openFolderHandle(path.data(), true);
    if (opened == INVALID_HANDLE_VALUE) {
        failure = describeFolderError(GetLastError());
        return false;
    }
    folder = Folder(folderOf(opened));
    return true;
}

SubfolderOpen openSubfolder(FolderHandle /*parent*/, const NativeChar* /*name*/,
                            const NativeChar* path, Folder& folder, const char*& failure) {
    // The link itself, if one took the folder's name since the listing: its
    // attributes say so, and it is passed over. (Wine opens what a Linux link
    // names instead.)
    const HANDLE handle = openFolderHandle(path, false);
    if (handle == INVALID_HANDLE_VALUE) {
        failure = describeFolderError(GetLastError());
        return SubfolderOpen::failed;
    }
    Folder opened(folderOf(handle));
    FILE_ATTRIBUTE_TAG_INFO information{};
    if (GetFileInformationByHandleEx(handleOf(opened.get()), FileAttributeTagInfo, &information,
                                     sizeof information) == FALSE) {
        failure = describeFolderError(GetLastError());
        return SubfolderOpen::failed;
    }
    if ((information.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
        isLinkTag(information.ReparseTag)) {
        return SubfolderOpen::passedOver;
    }
    if ((information.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        failure = "it is no folder any more";
        return SubfolderOpen::failed;
    }
    folder = static_cast<Folder&&>(opened);
    return SubfolderOpen::opened;
}

const char* listFolder(FolderHandle /*folder*/, const NativeChar* path, Buffer<NativeChar>& names,
                       Buffer<size_t>& folders, Listing& listing) {
    Buffer<wchar_t> pattern;
    if (!append(pattern, path) ||
        !(pattern.data()[pattern.size() - 1] == L'\\' || pattern.append(L'\\')) ||
        !pattern.append(L'*')) {
        return outOfMemory;
    }
    WIN32_FIND_DATAW entry{};
    const Search search(FindFirstFileW(pattern.data(), &entry));
    if (search.get() == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND ? nullptr : describeFolderError(error);
    }
    do {
        const wchar_t* const name = entry.cFileName;
        if (wcscmp(name, L".") == 0 || wcscmp(name, L"..") == 0) {
            continue;
        }
        if (equalsIgnoringCase(name, contentFileName)) {
            listing.holdsContentFile = true;
        }
        const DWORD attributes = entry.dwFileAttributes;
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            continue;
        }
        // For a reparse point, FindFirstFileW gives its tag in dwReserved0.
        const bool link =
            (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && isLinkTag(entry.dwReserved0);
        // System Volume Information, $RECYCLE.BIN: Windows' own, not the user's.
        const bool windowsOwn =
            (attributes & FILE_ATTRIBUTE_HIDDEN) != 0 && (attributes & FILE_ATTRIBUTE_SYSTEM) != 0;
        if (link || windowsOwn) {
            ++listing.passedOver;
            continue;
        }
        const size_t offset = names.size();
        if (!names.append(name, wcslen(name) + 1) || !folders.append(offset)) {
            return outOfMemory;
        }
    } while (FindNextFileW(search.get(), &entry) != FALSE);
    const DWORD error = GetLastError();
    return error == ERROR_NO_MORE_FILES ? nullptr : describeFolderError(error);
}

bool identifyFolder(FolderHandle folder, FileIdentity& identity) {
    return identify(handleOf(folder), identity);
}

ContentFile contentFileIn(FolderHandle /*folder*/, const NativeChar* path,
                          Buffer<NativeChar>& scratch) {
    scratch.truncate(0);
    const bool composed = append(scratch, path) &&
                          (scratch.data()[scratch.size() - 1] == L'\\' || scratch.append(L'\\')) &&
                          append(scratch, contentFileName);
    // Without memory for the path, a name that names no file: "Not a valid
    // input" would be untrue, so it is the empty name, which Windows refuses
    // with an error of its own.
    return ContentFile{composed ? scratch.data() : L""};
}

StreamHazard streamHazard(StandardStream stream, const char*& detail) {
    const StreamState& state = stateOf(stream);
    if (state.handle == nullptr || state.handle == INVALID_HANDLE_VALUE || state.console) {
        return StreamHazard::none;
    }
    const DWORD type = GetFileType(state.handle);
    if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) {
        detail = describe(GetLastError());
        return StreamHazard::untold;
    }
    if (type != FILE_TYPE_DISK) {
        return StreamHazard::none;
    }
    // Wine gives these classes for a handle made from a Linux descriptor,
    // though not the older file information.
    FILE_STANDARD_INFO standard{};
    if (GetFileInformationByHandleEx(state.handle, FileStandardInfo, &standard, sizeof standard) ==
        FALSE) {
        detail = describe(GetLastError());
        return StreamHazard::untold;
    }
    if (standard.NumberOfLinks > 1) {
        return StreamHazard::severalNames;
    }
    Buffer<unsigned char> information;
    constexpr size_t longestPath = 32768;
    if (!information.resize(sizeof(FILE_NAME_INFO) + longestPath * sizeof(wchar_t))) {
        detail = outOfMemory;
        return StreamHazard::nameUntold;
    }
    if (GetFileInformationByHandleEx(state.handle, FileNameInfo, information.data(),
                                     static_cast<DWORD>(information.size())) == FALSE) {
        detail = describe(GetLastError());
        return StreamHazard::nameUntold;
    }
    FILE_NAME_INFO header{};
    memcpy(&header, information.data(), sizeof header);
    Buffer<wchar_t> name;
    if (!name.append(reinterpret_cast<const wchar_t*>(information.data() +
                                                      offsetof(FILE_NAME_INFO, FileName)),
                     header.FileNameLength / sizeof(wchar_t))) {
        detail = outOfMemory;
        return StreamHazard::nameUntold;
    }
    if (equalsIgnoringCase(lastComponent(name.data()), contentFileName)) {
        return StreamHazard::namedContentFile;
    }
    LARGE_INTEGER position{};
    if (SetFilePointerEx(state.handle, LARGE_INTEGER{}, &position, FILE_CURRENT) == FALSE) {
        detail = describe(GetLastError());
        return StreamHazard::untold;
    }
    return position.QuadPart < standard.EndOfFile.QuadPart ? StreamHazard::wouldOverwrite
                                                           : StreamHazard::none;
}

// Only the process that started with the console is attached to it: cmd,
// PowerShell or a terminal running the program are attached too.
bool ownsConsole() {
    DWORD processes[2] = {};
    DWORD mode = 0;
    return GetConsoleProcessList(processes, 2) == 1 &&
           GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != FALSE &&
           GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != FALSE;
}

void pauseForKey() {
    static_cast<void>(writeText(StandardStream::output, "Press any key to close this window."));
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    static_cast<void>(FlushConsoleInputBuffer(input));
    for (;;) {
        INPUT_RECORD record{};
        DWORD read = 0;
        if (ReadConsoleInputW(input, &record, 1, &read) == FALSE || read == 0 ||
            (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown != FALSE)) {
            return;
        }
    }
}
