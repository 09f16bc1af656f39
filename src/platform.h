// What the programs need of the operating system beyond the C library: one
// implementation per platform, platform_posix.cpp and platform_windows.cpp.
#pragma once

#include "buffer.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef _WIN32
// Names as Windows stores them: UTF-16 code units.
using NativeChar = wchar_t;
#define NATIVE(text) L##text
#else
// Names as POSIX stores them: bytes.
using NativeChar = char;
#define NATIVE(text) text
#endif

// The longest name of a folder's entry, in NativeChar: Linux's NAME_MAX is
// 255 bytes, NTFS's 255 UTF-16 units, and FindFirstFileW's entry holds
// fewer than MAX_PATH (260).
constexpr size_t longestName = 260;

// What the programs say where they could have no memory for a path, a line
// or a listing: one phrase on every platform, musl's.
constexpr const char* outOfMemory = "Out of memory";

// ---- The process -----------------------------------------------------------

// Makes the process safe to write its messages, whatever it was started
// with: a message that cannot be delivered is a failed write, not the end of
// the process. Call it first. Returns nullptr, or what failed, with errno
// saying why.
const char* guardOutput();

// Makes the process safe to open files: afterwards no file it opens can take
// the place of a standard stream, and the opens know which files the
// standard streams write into. Call it after guardOutput, before anything is
// opened. Returns nullptr, or what failed, with errno saying why.
const char* guardProcess();

// ---- Standard output and error -------------------------------------------

enum class StandardStream { output, error };

// Writes one line and flushes it: `folder`, when given, as a user reads it
// (without Windows' \\?\ prefix, as UTF-8, and with what cannot be shown or
// could mislead escaped: control characters, bytes that are not UTF-8,
// unpaired surrogates), then each text given, UTF-8, all joined by ": ".
// False when the line was not written whole (writeFailure says why).
bool writeLine(StandardStream stream, const NativeChar* folder, const char* text,
               const char* detail = nullptr, const char* reason = nullptr);

// Writes `heading` (a folder's path, shown as writeLine shows one) on a line
// of its own, then `text` on the next, and flushes both at once.
bool writeHeadedLine(StandardStream stream, const NativeChar* heading, const char* text);

// Writes `text` (UTF-8, each line ending in "\n") and flushes it; false when
// it was not written whole.
bool writeText(StandardStream stream, const char* text);

// Why the last write of writeLine or writeText failed.
const char* writeFailure();

// ---- The content file ------------------------------------------------------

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

// The Content.vrax of one folder, as the opens below find it.
struct ContentFile {
#ifdef _WIN32
    // Its name relative to the working folder, or its \\?\ path.
    const wchar_t* path;
#else
    // The folder: a descriptor, or AT_FDCWD for the working folder.
    int folder;
#endif
};

// The Content.vrax of the working folder.
ContentFile contentFileInWorkingFolder();

// Whether a standard stream writes into a file that was opened.
enum class StreamOnFile {
    no,
    yes,
    // The stream's own file, or the file's identity, could not be told
    // (FileAccess::untold says why): it may be the file, so a guard that
    // cannot be sure fails closed.
    cannotTell,
};

// What the system said of an attempt on the content file, beyond the bytes.
struct FileAccess {
    // Why the system refused, in words a user can act on; nullptr where it
    // did not. Finding no regular file by the name is no refusal: nothing
    // there, a link to nothing, or a directory, FIFO or device in its place.
    const char* failure = nullptr;
    // Whether standard output or standard error writes into the file, so
    // that a message could land in it: then nothing was read or opened.
    StreamOnFile output = StreamOnFile::no;
    StreamOnFile error = StreamOnFile::no;
    // Why it could not be told, where it could not.
    const char* untold = nullptr;

    bool reachesStandardStream() const {
        return output != StreamOnFile::no || error != StreamOnFile::no;
    }
};

// The opens below take the existing regular file (or the one a link names).
// They never create or truncate it, take no lock, restrict no other
// process's access and never wait; what they opened is checked to be a
// regular file, before the open and again after it, and to be neither the
// standard output nor the standard error. Each fills `access` anew.

// Reads the first `count` bytes of the file through a descriptor (a handle on
// Windows) that cannot write, closed again before it returns. Returns how
// many it read: fewer when the file ends sooner or a read fails, none when no
// regular file has the name. A C stream would do the same with an allocation
// of its own, which costs more than the read.
size_t readRegularFileStart(const ContentFile& file, unsigned char* bytes, size_t count,
                            FileAccess& access);

// Opens the file for update (reading and writing) as a binary stream.
// Returns an empty FileStream when no regular file has the name, the system
// refused, or a standard stream writes into the file.
FileStream openRegularFileForUpdate(const ContentFile& file, FileAccess& access);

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

// ---- Walking a tree of folders (content-repair-all) ----------------------

// What tells a folder from every other, whatever its name: device and inode
// on POSIX; volume serial number and file index on Windows.
struct FileIdentity {
    uint64_t volume;
    uint64_t high;
    uint64_t low;
};

inline bool operator==(const FileIdentity& a, const FileIdentity& b) {
    return a.volume == b.volume && a.high == b.high && a.low == b.low;
}

// A folder held open while it is walked: on POSIX a descriptor, through
// which everything in the folder is opened, so that no link swapped in on
// the way leads elsewhere; on Windows a handle that shares no deletion, so
// that the folder cannot be renamed or removed meanwhile, while its long
// (\\?\) path is what the walk opens and names. The calls below take it as
// a handle they do not own: the descriptor, or the HANDLE as an integer.
using FolderHandle = intptr_t;
constexpr FolderHandle noFolder = -1; // INVALID_HANDLE_VALUE on Windows

// The owner of an open folder, which closes it.
class Folder {
public:
    Folder() = default;
    explicit Folder(FolderHandle handle) : handle_(handle) {}
    Folder(Folder&& other) noexcept : handle_(other.release()) {}
    Folder& operator=(Folder&& other) noexcept {
        if (this != &other) {
            close();
            handle_ = other.release();
        }
        return *this;
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    ~Folder() { close(); }

    FolderHandle get() const { return handle_; }
    FolderHandle release() {
        const FolderHandle released = handle_;
        handle_ = noFolder;
        return released;
    }
    void close();

private:
    FolderHandle handle_ = noFolder;
};

#ifdef _WIN32
constexpr NativeChar pathSeparator = L'\\';
#else
constexpr NativeChar pathSeparator = '/';
#endif

// Why the name a user gave cannot be walked, or how it is to be: a folder's
// tree, or (for a Content.vrax file) only its folder.
enum class NamedKind { tree, folderOfContentFile, failed };

// Opens what `name` (a command-line argument) names. `path` receives the
// full path that the walk names the folder by (on Windows its \\?\ path).
// `failure` says why it failed.
NamedKind openNamedFolder(const NativeChar* name, Folder& folder, Buffer<NativeChar>& path,
                          const char*& failure);

// The folder to walk when no name was given: the working folder, or on
// Windows, when that is the Windows folder or lies in it (as for a program
// run as administrator), the folder the program lies in. False, with
// `failure`, when there is none to walk.
bool openStartFolder(Folder& folder, Buffer<NativeChar>& path, const char*& failure);

// How an attempt to open a folder found in a listing ended.
enum class SubfolderOpen { opened, passedOver, failed };

// Opens the folder `name` of `parent`, whose full path is `path`, without
// following a link: one that took the folder's name since the listing is
// passed over. `failure` says why it failed.
SubfolderOpen openSubfolder(FolderHandle parent, const NativeChar* name, const NativeChar* path,
                            Folder& folder, const char*& failure);

// What a folder holds, as far as the walk cares.
struct Listing {
    // Whether an entry is named Content.vrax, whatever it is.
    bool holdsContentFile = false;
    // Links to folders (and junctions), and on Windows folders that are both
    // hidden and system: the walk passes them over.
    size_t passedOver = 0;
};

// Lists the folder whose full path is `path`: appends the name of each
// folder in it to walk, with a zero after it, to `names`, and its offset
// there to `folders`. nullptr, or why it failed.
const char* listFolder(FolderHandle folder, const NativeChar* path, Buffer<NativeChar>& names,
                       Buffer<size_t>& folders, Listing& listing);

// The folder's identity; false where it cannot be told.
bool identifyFolder(FolderHandle folder, FileIdentity& identity);

// The Content.vrax of the folder whose full path is `path`, valid while
// `scratch` (on Windows, its path) is.
ContentFile contentFileIn(FolderHandle folder, const NativeChar* path, Buffer<NativeChar>& scratch);

// What writing many lines to a standard stream could do to a file, for a
// program that writes them before it reaches the content files.
enum class StreamHazard {
    none,
    // What the stream writes into could not be told.
    untold,
    // It is a regular file whose name could not be told.
    nameUntold,
    // It is a regular file named Content.vrax.
    namedContentFile,
    // It is a regular file with more than one name, any of which may be
    // Content.vrax.
    severalNames,
    // It is a regular file whose bytes its writes would overwrite (1<>).
    wouldOverwrite,
};

// `stream`'s hazard; `detail` is the system's words where it failed to tell.
StreamHazard streamHazard(StandardStream stream, const char*& detail);

// Whether the program has a console window of its own that closes as it
// exits (Windows: started from Explorer), with a key to read from it; never
// true on POSIX.
bool ownsConsole();

// Asks for a key and waits for it, on a console the program owns.
void pauseForKey();
