// Runs the built content-repair executable as a separate process, the way a
// user or a script starts it, and collects what it leaves behind.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// What one of the tool's standard streams is connected to.
enum class StreamSetup {
    // A pipe to the test: what the tool writes is collected; as standard
    // input, a pipe that never delivers a byte.
    pipe,
    // Nothing: a closed descriptor (POSIX), a null handle (Windows).
    closed,
    // Output: a pipe whose reader has gone, so that every write fails.
    readerGone,
    // Output: a pipe filled before the start, so that the tool's first write
    // waits until wait() drains it (POSIX).
    blocked,
    // Output: /dev/full, where every write fails with ENOSPC (POSIX).
    fullDevice,
    // Output: a full pipe in non-blocking mode, where every write fails with
    // EAGAIN (POSIX).
    fullNonBlocking,
    // Output: the working directory's Content.vrax itself (or the name
    // RunOptions::streamFileName), opened for reading and writing without
    // truncation (a shell's 1<>Content.vrax).
    contentFile,
    // Output: the same file opened for appending (>>Content.vrax), made
    // when it is missing as a shell makes it.
    contentFileAppended,
    // Error: the pipe of standard output, as 2>&1 shares it.
    sameAsOutput,
};

struct RunOptions {
    // The program beside the test program to run; the tool when empty.
    std::string program;
    std::vector<std::string> arguments;
    StreamSetup input = StreamSetup::pipe;
    StreamSetup output = StreamSetup::pipe;
    StreamSetup error = StreamSetup::pipe;
    // The name in the working directory that contentFile and
    // contentFileAppended open: another name of the file, or the file's own.
    std::string streamFileName = "Content.vrax";
    // Without administrator rights, so that permission bits and read-only
    // attributes bind (a root run ignores them).
    bool unprivileged = false;
    // A file size limit of zero, with SIGXFSZ at its default: the signal ends
    // the tool unless it ignores it (POSIX).
    bool noFileGrowth = false;
    // An empty /dev, so that there is no null device (POSIX, root only).
    bool withoutDevices = false;
    // When not 0, every fcntl on descriptors 0, 1 and 2 fails with this error,
    // as a sandbox's seccomp filter may make it (Linux).
    int refusedStandardFcntl = 0;
    // The tool runs under strace with these options, to inject faults
    // (-e inject=...) or to record its calls (-o FILE); strace's own notices
    // are left out of the standard error collected (POSIX).
    std::vector<std::string> strace;
    // The tool runs under strace, which holds its N-th open of Content.vrax
    // (1: the first) for two seconds: see waitUntilHeldAtOpen (POSIX).
    int holdOpen = 0;
    // ...holding it once it has returned, rather than before it begins.
    bool holdOpenAfterItReturns = false;
    // The working directory on a read-only bind mount of its own, in a mount
    // namespace of the run's own (Linux, root only).
    bool readOnlyWorkDirectory = false;
    // The tool's whole environment, as NAME=value; unset: the test's own.
    std::optional<std::vector<std::string>> environment;
    // The fault that content-repair-faults.exe gives a Win32 call,
    // FUNCTION:N:ERROR (tests/windows_faults.c); none when empty (Windows).
    std::string windowsFault;
};

struct RunResult {
    bool timedOut = false;
    int exitStatus = -1; // meaningful only when the process exited by itself
    int signal = 0;      // the signal that ended the process, if one did (POSIX)
    std::string standardOutput;
    std::string standardError;
};

// The platform's line end on a text-mode standard output.
extern const char* const newline;

// One run of the tool, started with `workDirectory` as its working directory.
// It is ended after ten seconds: a tool that waits for input or hangs comes
// back as timedOut. `outputDirectory` holds what the run needs outside the
// working directory.
class ToolRun {
public:
    ToolRun(const std::filesystem::path& workDirectory,
            const std::filesystem::path& outputDirectory, const RunOptions& options = {});
    ~ToolRun();
    ToolRun(const ToolRun&) = delete;
    ToolRun& operator=(const ToolRun&) = delete;

    // Waits for the run to end and collects its output; call it once.
    RunResult wait();

#ifndef _WIN32
    // Returns once the tool has begun the open of Content.vrax that strace
    // then holds for two seconds (RunOptions::holdOpen).
    void waitUntilHeldAtOpen();

    // Returns once the tool holds `file` open for writing.
    void waitUntilOpenForWriting(const std::filesystem::path& file);

    // Which of the tool's descriptors 0, 1 and 2 name `file` now.
    std::vector<int> standardDescriptorsOn(const std::filesystem::path& file) const;

    // Lowers the tool's limit of open descriptors to `limit` (RLIMIT_NOFILE)
    // while strace holds it, once its start-up (a dynamic loader's included)
    // is behind it.
    void limitDescriptors(unsigned limit);
#endif

private:
    struct Process;
    std::unique_ptr<Process> process_;
};

// Makes `file` belong to the user that an unprivileged run is made as, so
// that its owner's permissions are the ones that bind that run (POSIX, when
// root runs the tests; elsewhere the file is the test's user's already).
void giveToUnprivilegedUser(const std::filesystem::path& file);

inline RunResult runTool(const std::filesystem::path& workDirectory,
                         const std::filesystem::path& outputDirectory,
                         const RunOptions& options = {}) {
    return ToolRun(workDirectory, outputDirectory, options).wait();
}

// What content-repair-error-text, a program built like the tool, prints for
// `arguments`: the one line, without its end.
inline std::string helperText(const std::vector<std::string>& arguments) {
    RunOptions helper;
    helper.program = CONTENT_REPAIR_ERROR_TEXT_NAME;
    helper.arguments = arguments;
    const std::filesystem::path directory = std::filesystem::temp_directory_path();
    const RunResult result = runTool(directory, directory, helper);
    std::string text = result.standardOutput.substr(0, result.standardOutput.find_first_of("\r\n"));
    if (result.exitStatus != 0 || text.empty()) {
        throw std::runtime_error("no error text for " + arguments.back());
    }
    return text;
}

// The text that the C library the tool is built with gives for `error`
// (strerror): musl's texts differ from glibc's, which the tests use, and
// msvcrt's from both.
inline std::string errorText(int error) {
    return helperText({std::to_string(error)});
}

// Windows' own text for a Windows error, as the tool gives it: in US
// English where Windows has it, without the closing period and line end.
inline std::string windowsErrorText(unsigned long error) {
    return helperText({"--windows", std::to_string(error)});
}
