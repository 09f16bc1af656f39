// What the run needs of the operating system beyond the C and C++ libraries:
// one implementation per platform, platform_posix.cpp and platform_windows.cpp.
#pragma once

#include <cstdio>
#include <memory>

struct StreamCloser {
    void operator()(std::FILE* stream) const noexcept { static_cast<void>(std::fclose(stream)); }
};
using FileStream = std::unique_ptr<std::FILE, StreamCloser>;

// Makes the process safe to open files and to write its messages, whatever
// it was started with: afterwards no file it opens can take the place of a
// standard stream, and a message that cannot be delivered is a failed write,
// not the end of the process. Call it before anything is opened. Returns
// nullptr, or what failed, with errno saying why.
const char* guardProcess();

enum class FileAccess { read, update };

// Opens the existing regular file `name` (or the one a link names) as a
// binary stream: for reading, or for update (reading and writing). The open
// never creates or truncates the file, takes no lock, restricts no other
// process's access and never waits; what it opened is checked to be a
// regular file. Returns nullptr when any of this fails.
FileStream openRegularFile(const char* name, FileAccess access);
