// The POSIX side of the programs: descriptors, signals and folders, which the
// C library does not reach.
#include "platform.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <strings.h>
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

constexpr const char* contentFileName = "Content.vrax";

// ---- Standard output and error ----

// Each stream collects a line in a buffer of its own and writes it at once
// when the line is flushed; musl's standard error has no buffer to collect
// in otherwise.
char outputBuffer[BUFSIZ];
char errorBuffer[BUFSIZ];
int lastWriteError = 0;

FILE* fileOf(StandardStream stream) {
    return stream == StandardStream::output ? stdout : stderr;
}

// The forms of a UTF-8 sequence longer than a byte: the range of its lead
// byte, the bits of the lead that belong to the character, its length, and
// the smallest character it may encode (a smaller one is an overlong form).
struct Utf8Form {
    unsigned char firstLead;
    unsigned char lastLead;
    unsigned char leadBits;
    size_t length;
    unsigned long smallest;
};
constexpr Utf8Form utf8Forms[] = {
    {0xC2, 0xDF, 0x1F, 2, 0x80},
    {0xE0, 0xEF, 0x0F, 3, 0x800},
    {0xF0, 0xF4, 0x07, 4, 0x10000},
};
constexpr unsigned char asciiEnd = 0x80;
constexpr unsigned char continuationMask = 0xC0;
constexpr unsigned char continuationMark = 0x80;
constexpr unsigned char continuationBits = 0x3F;
constexpr unsigned continuationShift = 6;
constexpr unsigned long firstSurrogate = 0xD800;
constexpr unsigned long lastSurrogate = 0xDFFF;
constexpr unsigned long lastCharacter = 0x10FFFF;

// The length of the UTF-8 sequence at `bytes` and the character it encodes;
// 0 where the bytes are no such sequence (a stray byte, an overlong form, a
// surrogate, or beyond U+10FFFF).
size_t decodeUtf8(const unsigned char* bytes, unsigned long& character) {
    if (bytes[0] < asciiEnd) {
        character = bytes[0];
        return 1;
    }
    for (const Utf8Form& form : utf8Forms) {
        if (bytes[0] < form.firstLead || bytes[0] > form.lastLead) {
            continue;
        }
        character = bytes[0] & form.leadBits;
        for (size_t i = 1; i < form.length; ++i) {
            if ((bytes[i] & continuationMask) != continuationMark) {
                return 0; // the zero at the end of the name included
            }
            character = (character << continuationShift) | (bytes[i] & continuationBits);
        }
        const bool surrogate = character >= firstSurrogate && character <= lastSurrogate;
        return character < form.smallest || character > lastCharacter || surrogate ? 0
                                                                                   : form.length;
    }
    return 0;
}

// What a terminal would act on rather than show: C0, DEL and C1 controls.
bool isControl(unsigned long character) {
    constexpr unsigned long firstPrintable = 0x20;
    constexpr unsigned long delete_ = 0x7F;
    constexpr unsigned long afterC1 = 0xA0;
    return character < firstPrintable || (character >= delete_ && character < afterC1);
}

// A name as bytes a user can read: printable UTF-8 as it is; every byte of a
// control character or of what is no UTF-8 as \xHH; a backslash doubled, so
// that an escape cannot be mistaken for part of a name.
void putDisplayName(FILE* out, const char* name) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(name);
    while (*bytes != 0) {
        unsigned long character = 0;
        const size_t length = decodeUtf8(bytes, character);
        if (length == 0 || isControl(character)) {
            constexpr const char* hexDigits = "0123456789ABCDEF";
            constexpr unsigned digitBits = 4;
            constexpr unsigned digitMask = 0xF;
            for (size_t i = 0; i < (length == 0 ? 1 : length); ++i) {
                const char escape[] = {'\\', 'x', hexDigits[bytes[i] >> digitBits],
                                       hexDigits[bytes[i] & digitMask]};
                static_cast<void>(fwrite(escape, 1, sizeof escape, out));
            }
        } else if (character == '\\') {
            static_cast<void>(fputs("\\\\", out));
        } else {
            static_cast<void>(fwrite(bytes, 1, length, out));
        }
        bytes += length == 0 ? 1 : length;
    }
}

// Forgets an earlier failure on `out`: a line's failure is its own.
void startWrite(FILE* out) {
    clearerr(out);
    errno = 0;
}

bool flushed(FILE* out) {
    const bool written = fflush(out) == 0 && ferror(out) == 0;
    if (!written) {
        lastWriteError = errno != 0 ? errno : EIO;
    }
    return written;
}

// ---- The content file ----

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
    int error = 0;     // why not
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
        return StreamFile{false, errno, 0, 0};
    }
    return StreamFile{true, 0, status.st_dev, status.st_ino};
}

// Whether the stream writes into `file`, by whatever name it was opened.
StreamOnFile writesInto(const StreamFile& stream, const struct stat& file, FileAccess& access) {
    if (!stream.told) {
        access.untold = strerror(stream.error);
        return StreamOnFile::cannotTell;
    }
    return stream.device == file.st_dev && stream.inode == file.st_ino ? StreamOnFile::yes
                                                                       : StreamOnFile::no;
}

// Checked before the open, so that no device or FIFO is opened at all, and
// again on what was opened, since another file may have taken the name in
// between. open rather than fopen: fopen cannot ask for an open that never
// waits, nor one relative to a folder's descriptor. Without O_NONBLOCK a
// FIFO's open waits for a writer, and a leased file's open for the holder
// of the lease; for a regular file it changes nothing else.
Descriptor openRegularFile(const ContentFile& file, int flags, FileAccess& access) {
    access = FileAccess{};
    struct stat status {};
    if (::fstatat(file.folder, contentFileName, &status, 0) != 0) {
        access.failure = refusal(errno);
        return Descriptor(-1);
    }
    if (!S_ISREG(status.st_mode)) {
        return Descriptor(-1);
    }
    Descriptor descriptor(::openat(file.folder, contentFileName, flags | O_NONBLOCK | O_NOCTTY));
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
    access.output = writesInto(standardOutputFile, status, access);
    access.error = writesInto(standardErrorFile, status, access);
    if (access.reachesStandardStream()) {
        return Descriptor(-1);
    }
    return descriptor;
}

// ---- Folders ----

int descriptorOf(FolderHandle folder) {
    return static_cast<int>(folder);
}

// A folder's descriptor, opened relative to `parent` without waiting (a
// FIFO that took the name is refused, not waited for); -1, with errno saying
// why.
int openFolderAt(int parent, const char* name, int flags) {
    return ::openat(parent, name,
                    O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags);
}

// Where a folder's entries are read into, a block at a time: a folder of a
// few hundred entries at once.
constexpr size_t listingBlockSize = 32768;
alignas(dirent64) char listingBlock[listingBlockSize];

// Notes the entry `name` of type `type` (DT_*) of the folder `descriptor`:
// a Content.vrax, whatever it is; a folder to walk; a link to a folder,
// passed over. nullptr, or why it failed.
const char* note(int descriptor, const char* name, unsigned char type, Buffer<char>& names,
                 Buffer<size_t>& folders, Listing& listing) {
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
        return nullptr;
    }
    if (strcmp(name, contentFileName) == 0) {
        listing.holdsContentFile = true;
    }
    struct stat status {};
    // Some file systems leave the type to a lookup; one that fails means the
    // entry has gone since.
    if (type == DT_UNKNOWN) {
        if (::fstatat(descriptor, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
            return nullptr;
        }
        type = S_ISDIR(status.st_mode) ? DT_DIR : S_ISLNK(status.st_mode) ? DT_LNK : DT_REG;
    }
    if (type == DT_LNK) {
        if (::fstatat(descriptor, name, &status, 0) == 0 && S_ISDIR(status.st_mode)) {
            ++listing.passedOver;
        }
        return nullptr;
    }
    if (type != DT_DIR) {
        return nullptr;
    }
    const size_t offset = names.size();
    if (!names.append(name, strlen(name) + 1) || !folders.append(offset)) {
        return outOfMemory;
    }
    return nullptr;
}

// Appends `name`'s components to `path`, each after a slash, leaving out
// empty ones and "." (a name's ".." stays: only the system can tell where a
// link leads).
bool appendComponents(Buffer<char>& path, const char* name) {
    for (const char* component = name; *component != '\0';) {
        const size_t length = strcspn(component, "/");
        if (length > 0 && !(length == 1 && component[0] == '.')) {
            const bool separated = path.size() == 0 || path.data()[path.size() - 1] == '/';
            if ((!separated && !path.append('/')) || !path.append(component, length)) {
                return false;
            }
        }
        component += length;
        if (*component == '/') {
            ++component;
        }
    }
    return true;
}

// The full path that the walk names `name` by: below the working folder when
// it is relative, or as given where the working folder cannot be told.
bool fullPathOf(const char* name, Buffer<char>& path) {
    path.truncate(0);
    char workingFolder[PATH_MAX];
    const bool relative = name[0] != '/';
    if (!relative || ::getcwd(workingFolder, sizeof workingFolder) != nullptr) {
        if (!path.append('/') || (relative && !appendComponents(path, workingFolder))) {
            return false;
        }
    }
    return appendComponents(path, name) && (path.size() > 0 || path.append('.'));
}

// The part of `name` after its last slash, and how long the part before it is.
const char* lastComponent(const char* name, size_t& parentLength) {
    const char* const slash = strrchr(name, '/');
    parentLength = slash != nullptr ? static_cast<size_t>(slash - name) + 1 : 0;
    return name + parentLength;
}

} // namespace

// ---- The process ----

const char* guardOutput() {
    static_cast<void>(setvbuf(stdout, outputBuffer, _IOFBF, sizeof outputBuffer));
    static_cast<void>(setvbuf(stderr, errorBuffer, _IOFBF, sizeof errorBuffer));
    // A reader that has gone and a file size limit end a process by default;
    // ignored, they turn into failed writes, which the programs handle.
    if (signal(SIGPIPE, SIG_IGN) == SIG_ERR || signal(SIGXFSZ, SIG_IGN) == SIG_ERR) {
        return "Cannot ignore SIGPIPE and SIGXFSZ";
    }
    return nullptr;
}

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
    standardOutputFile = fileOf(STDOUT_FILENO);
    standardErrorFile = fileOf(STDERR_FILENO);
    return nullptr;
}

// ---- Standard output and error ----

bool writeLine(StandardStream stream, const NativeChar* folder, const char* text,
               const char* detail, const char* reason) {
    FILE* const out = fileOf(stream);
    startWrite(out);
    bool first = true;
    if (folder != nullptr) {
        putDisplayName(out, folder);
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
    FILE* const out = fileOf(stream);
    startWrite(out);
    putDisplayName(out, heading);
    static_cast<void>(fputc('\n', out));
    static_cast<void>(fputs(text, out));
    static_cast<void>(fputc('\n', out));
    return flushed(out);
}

bool writeText(StandardStream stream, const char* text) {
    FILE* const out = fileOf(stream);
    startWrite(out);
    static_cast<void>(fputs(text, out));
    return flushed(out);
}

const char* writeFailure() {
    return strerror(lastWriteError);
}

// ---- The content file ----

ContentFile contentFileInWorkingFolder() {
    return ContentFile{AT_FDCWD};
}

size_t readRegularFileStart(const ContentFile& file, unsigned char* bytes, size_t count,
                            FileAccess& access) {
    const Descriptor descriptor = openRegularFile(file, O_RDONLY, access);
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

FileStream openRegularFileForUpdate(const ContentFile& file, FileAccess& access) {
    Descriptor descriptor = openRegularFile(file, O_RDWR, access);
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

// ---- Walking a tree of folders ----

void Folder::close() {
    if (handle_ != noFolder) {
        static_cast<void>(::close(descriptorOf(release())));
    }
}

NamedKind openNamedFolder(const NativeChar* name, Folder& folder, Buffer<NativeChar>& path,
                          const char*& failure) {
    // A link that the user named is followed: it is the folder meant.
    if (const int opened = openFolderAt(AT_FDCWD, name, 0); opened >= 0) {
        folder = Folder(opened);
        return fullPathOf(name, path) ? NamedKind::tree
                                      : (failure = outOfMemory, NamedKind::failed);
    }
    if (errno != ENOTDIR) {
        failure = strerror(errno);
        return NamedKind::failed;
    }
    size_t parentLength = 0;
    if (strcmp(lastComponent(name, parentLength), contentFileName) != 0) {
        failure = "neither a folder nor a Content.vrax file";
        return NamedKind::failed;
    }
    Buffer<char> parent;
    if (!(parentLength == 0 ? parent.append('.') : parent.append(name, parentLength))) {
        failure = outOfMemory;
        return NamedKind::failed;
    }
    const int opened = openFolderAt(AT_FDCWD, parent.data(), 0);
    if (opened < 0) {
        failure = strerror(errno);
        return NamedKind::failed;
    }
    folder = Folder(opened);
    if (!fullPathOf(parent.data(), path)) {
        failure = outOfMemory;
        return NamedKind::failed;
    }
    return NamedKind::folderOfContentFile;
}

bool openStartFolder(Folder& folder, Buffer<NativeChar>& path, const char*& failure) {
    const int opened = openFolderAt(AT_FDCWD, ".", 0);
    if (opened < 0) {
        failure = strerror(errno);
        return false;
    }
    folder = Folder(opened);
    if (!fullPathOf(".", path)) {
        failure = outOfMemory;
        return false;
    }
    return true;
}

SubfolderOpen openSubfolder(FolderHandle parent, const NativeChar* name, const NativeChar* /*path*/,
                            Folder& folder, const char*& failure) {
    // Relative to the parent's descriptor and not through a link, so that no
    // folder swapped for a link since the listing leads out of the tree.
    const int folderDescriptor = descriptorOf(parent);
    const int opened = openFolderAt(folderDescriptor, name, O_NOFOLLOW);
    if (opened < 0) {
        // A link that took the folder's name fails such an open, with ELOOP
        // or, since a link is no directory, ENOTDIR: passed over, as links are.
        const int error = errno;
        struct stat status {};
        if ((error == ELOOP || error == ENOTDIR) &&
            ::fstatat(folderDescriptor, name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(status.st_mode)) {
            return SubfolderOpen::passedOver;
        }
        failure = strerror(error);
        return SubfolderOpen::failed;
    }
    folder = Folder(opened);
    return SubfolderOpen::opened;
}

// getdents64 rather than fdopendir and readdir: the walk reads each listing
// whole, at once, where a directory stream would allocate itself, and look
// at the descriptor the walk opened, for every folder.
const char* listFolder(FolderHandle folder, const NativeChar* /*path*/, Buffer<NativeChar>& names,
                       Buffer<size_t>& folders, Listing& listing) {
    const int descriptor = descriptorOf(folder);
    for (;;) {
        const ssize_t got = ::getdents64(descriptor, reinterpret_cast<dirent64*>(listingBlock),
                                         sizeof listingBlock);
        if (got < 0) {
            return strerror(errno);
        }
        if (got == 0) {
            return nullptr;
        }
        for (ssize_t at = 0; at < got;) {
            const auto* const entry = reinterpret_cast<const dirent64*>(listingBlock + at);
            at += entry->d_reclen;
            if (const char* failure =
                    note(descriptor, entry->d_name, entry->d_type, names, folders, listing);
                failure != nullptr) {
                return failure;
            }
        }
    }
}

bool identifyFolder(FolderHandle folder, FileIdentity& identity) {
    struct stat status {};
    if (::fstat(descriptorOf(folder), &status) != 0) {
        return false;
    }
    identity =
        FileIdentity{static_cast<uint64_t>(status.st_dev), 0, static_cast<uint64_t>(status.st_ino)};
    return true;
}

ContentFile contentFileIn(FolderHandle folder, const NativeChar* /*path*/,
                          Buffer<NativeChar>& /*scratch*/) {
    return ContentFile{descriptorOf(folder)};
}

StreamHazard streamHazard(StandardStream stream, const char*& detail) {
    const int descriptor = stream == StandardStream::output ? STDOUT_FILENO : STDERR_FILENO;
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        // A closed stream takes no line, so it can damage nothing.
        if (errno == EBADF) {
            return StreamHazard::none;
        }
        detail = strerror(errno);
        return StreamHazard::untold;
    }
    if (!S_ISREG(status.st_mode)) {
        return StreamHazard::none;
    }
    if (status.st_nlink > 1) {
        return StreamHazard::severalNames;
    }
    // The file's one name, as the kernel keeps it for the descriptor (a file
    // that has none left can be no Content.vrax). A name that fills the
    // buffer may have been cut short, so it tells nothing. The case of its
    // letters is ignored, as file systems from Windows (vfat, exFAT, NTFS)
    // ignore it; POSIX's strcasecmp does that, which the C library cannot.
    if (status.st_nlink == 1) {
        const char* const link =
            descriptor == STDOUT_FILENO ? "/proc/self/fd/1" : "/proc/self/fd/2";
        char target[PATH_MAX];
        const ssize_t length = ::readlink(link, target, sizeof target);
        if (length < 0 || static_cast<size_t>(length) == sizeof target) {
            detail = length < 0 ? strerror(errno) : strerror(ENAMETOOLONG);
            return StreamHazard::nameUntold;
        }
        target[length] = '\0';
        size_t parentLength = 0;
        if (strcasecmp(lastComponent(target, parentLength), contentFileName) == 0) {
            return StreamHazard::namedContentFile;
        }
    }
    const int flags = ::fcntl(descriptor, F_GETFL);
    const off_t position = ::lseek(descriptor, 0, SEEK_CUR);
    if (flags == -1 || position == -1) {
        detail = strerror(errno);
        return StreamHazard::untold;
    }
    if ((flags & O_APPEND) == 0 && position < status.st_size) {
        return StreamHazard::wouldOverwrite;
    }
    return StreamHazard::none;
}

bool ownsConsole() {
    return false;
}

void pauseForKey() {}
