// Another process's hold on a file, kept until destroyed.
#pragma once

#include "scratch_dir.h"

#ifndef _WIN32
#include "descriptor.h"
#endif

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

// The file open for reading and writing and, on Windows, for deleting or
// renaming, with all of that shared with other processes.
class OpenFile {
public:
    explicit OpenFile(const std::filesystem::path& file);
    ~OpenFile();
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

private:
    struct Hold;
    std::unique_ptr<Hold> hold_;
};

// The file open for reading and writing, with the strongest lock the platform
// offers on all of it. On Linux the locks (flock and a POSIX record lock) are
// advisory; Windows enforces its byte-range lock on every other process's
// reads and writes.
class LockedFile {
public:
    explicit LockedFile(const std::filesystem::path& file);
    ~LockedFile();
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;

private:
    struct Hold;
    std::unique_ptr<Hold> hold_;
};

#ifdef _WIN32

// What a process that has a file open lets others do with it, as Windows'
// FILE_SHARE_READ, FILE_SHARE_WRITE and FILE_SHARE_DELETE.
enum Share : unsigned long { shareNothing = 0, shareRead = 1, shareWrite = 2, shareDelete = 4 };

// The file open for reading and writing by another process that shares
// only what `share` names: Windows refuses any open that asks for more.
class SharedFile {
public:
    SharedFile(const std::filesystem::path& file, unsigned long share);
    ~SharedFile();
    SharedFile(const SharedFile&) = delete;
    SharedFile& operator=(const SharedFile&) = delete;

private:
    struct Hold;
    std::unique_ptr<Hold> hold_;
};

#else

// A lease on the file, as a file server takes for a client's cached copy
// (Samba's kernel oplocks). Another process's open for writing breaks a read
// lease, and any other open a write lease; such an open waits until the
// holder gives the lease up, unless it must not wait.
class Lease {
public:
    enum class Kind { read, write };

    Lease(const std::filesystem::path& file, Kind kind);
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    // Still held, not broken.
    bool intact() const;

private:
    Descriptor descriptor_;
    int type_;
};

// A FIFO open for reading and writing, holding `bytes` that nobody has read
// yet. Neither a reader's open nor its read waits for a writer.
class FilledFifo {
public:
    FilledFifo(const std::filesystem::path& fifo, const Bytes& bytes);
    ~FilledFifo();
    FilledFifo(const FilledFifo&) = delete;
    FilledFifo& operator=(const FilledFifo&) = delete;

    // Takes what is still unread in the FIFO.
    Bytes unread();

private:
    Descriptor descriptor_;
};

// A block device that holds a copy of `bytes`: a loop device over a file of
// the test's, reached through a device node of the test's own that every user
// may read and write. Making one needs root and the kernel's loop devices.
class BlockDevice {
public:
    // Null, with the reason in `whyNot`, where no loop device can be made.
    static std::unique_ptr<BlockDevice> make(const std::filesystem::path& directory,
                                             const Bytes& bytes, std::string& whyNot);
    ~BlockDevice();
    BlockDevice(const BlockDevice&) = delete;
    BlockDevice& operator=(const BlockDevice&) = delete;

    const std::filesystem::path& node() const { return node_; }

    // The device's first `count` bytes, read through the device.
    Bytes start(std::size_t count) const;

private:
    BlockDevice(std::string loopDevice, std::filesystem::path node);

    std::string loopDevice_;
    std::filesystem::path node_;
};

#endif
