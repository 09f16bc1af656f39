#include "file_holds.h"
#include "tool_process.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <windows.h>

namespace fs = std::filesystem;

const char* const newline = "\r\n";

namespace {

constexpr DWORD timeoutMilliseconds = 10000;

[[noreturn]] void throwLastError(const std::string& what) {
    throw std::runtime_error(what + " failed with Windows error " + std::to_string(GetLastError()));
}

class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        std::swap(handle_, other.handle_);
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }

    HANDLE get() const { return handle_; }
    void reset() {
        if (handle_ != nullptr) {
            CloseHandle(handle_);
            handle_ = nullptr;
        }
    }

private:
    HANDLE handle_ = nullptr;
};

// One end goes to the child (inheritable), the other stays here.
struct Pipe {
    Handle readEnd;
    Handle writeEnd;
};

Pipe makePipe(bool childReads) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (CreatePipe(&readEnd, &writeEnd, &inheritable, 0) == FALSE) {
        throwLastError("CreatePipe");
    }
    Pipe pipe{Handle(readEnd), Handle(writeEnd)};
    HANDLE kept = childReads ? writeEnd : readEnd;
    if (SetHandleInformation(kept, HANDLE_FLAG_INHERIT, 0) == FALSE) {
        throwLastError("SetHandleInformation");
    }
    return pipe;
}

// Nothing when there is no pipe to read.
std::string readAll(HANDLE readEnd) {
    std::string text;
    if (readEnd == nullptr) {
        return text;
    }
    char buffer[4096];
    DWORD count = 0;
    while (ReadFile(readEnd, buffer, sizeof buffer, &count, nullptr) != FALSE && count > 0) {
        text.append(buffer, count);
    }
    return text;
}

// A program built beside the test program: the tool when `name` is empty.
fs::path builtProgram(const std::string& name) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) {
            throwLastError("GetModuleFileNameW");
        }
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    return fs::path(path).parent_path() / (name.empty() ? CONTENT_REPAIR_TOOL_NAME : name);
}

// Quoted so that the child's C runtime splits it back into the same arguments.
void appendQuoted(std::wstring& commandLine, const std::wstring& argument) {
    commandLine += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t character : argument) {
        if (character == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are literal unless they precede a quote.
        commandLine.append(character == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        commandLine += character;
    }
    commandLine.append(backslashes * 2, L'\\');
    commandLine += L'"';
}

// One standard stream of the tool: the handle the tool gets (none when the
// stream is closed) and the end this process keeps.
struct Channel {
    Handle toolEnd;
    Handle testEnd;
};

// The working directory's Content.vrax as a standard stream of the tool:
// for reading and writing (1<>), or for appending (>>), as cmd opens it.
Handle openContentFileAsStream(const fs::path& streamFile, bool appended) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle file(
        CreateFileW(streamFile.c_str(), appended ? FILE_APPEND_DATA : GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inheritable,
                    appended ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == nullptr) {
        throwLastError("CreateFileW " + streamFile.string());
    }
    return file;
}

Channel makeChannel(StreamSetup setup, bool toolReads, const fs::path& streamFile) {
    switch (setup) {
    case StreamSetup::closed:
        return {};
    case StreamSetup::contentFile:
    case StreamSetup::contentFileAppended:
        return {openContentFileAsStream(streamFile, setup == StreamSetup::contentFileAppended),
                Handle()};
    case StreamSetup::pipe:
    case StreamSetup::readerGone: {
        Pipe pipe = makePipe(toolReads);
        Channel channel = toolReads ? Channel{std::move(pipe.readEnd), std::move(pipe.writeEnd)}
                                    : Channel{std::move(pipe.writeEnd), std::move(pipe.readEnd)};
        if (setup == StreamSetup::readerGone) {
            // With no reader left, every write to the pipe fails.
            channel.testEnd.reset();
        }
        return channel;
    }
    default:
        throw std::logic_error("this stream setup exists on POSIX only");
    }
}

// CONTENT_REPAIR_FAULT for the processes started while it lives; none when
// `fault` is empty.
class FaultVariable {
public:
    explicit FaultVariable(const std::string& fault) : set_(!fault.empty()) {
        if (set_ && SetEnvironmentVariableA("CONTENT_REPAIR_FAULT", fault.c_str()) == FALSE) {
            throwLastError("SetEnvironmentVariableA");
        }
    }
    ~FaultVariable() {
        if (set_) {
            SetEnvironmentVariableA("CONTENT_REPAIR_FAULT", nullptr);
        }
    }
    FaultVariable(const FaultVariable&) = delete;
    FaultVariable& operator=(const FaultVariable&) = delete;

private:
    bool set_;
};

} // namespace

struct ToolRun::Process {
    Channel input;
    Channel output;
    Channel error;
    Handle process;
    Handle thread;
};

void giveToUnprivilegedUser(const fs::path& /*file*/) {
    // Under Wine the whole suite runs unprivileged already (cmake/wine-run).
}

ToolRun::ToolRun(const fs::path& workDirectory, const fs::path& /*outputDirectory*/,
                 const RunOptions& options)
    : process_(std::make_unique<Process>()) {
    if (options.noFileGrowth || options.withoutDevices || options.refusedStandardFcntl != 0 ||
        options.holdOpen > 0 || !options.strace.empty() || options.environment) {
        throw std::logic_error("Windows has no such switch");
    }
    // Run as an administrator, a Windows program is still bound by the
    // read-only attribute; under Wine the suite runs unprivileged (cmake/wine-run).
    const fs::path program = builtProgram(options.program);
    std::wstring commandLine;
    appendQuoted(commandLine, program.wstring());
    for (const std::string& argument : options.arguments) {
        commandLine += L' ';
        appendQuoted(commandLine, fs::path(argument).wstring());
    }

    Process& process = *process_;
    const fs::path streamFile = workDirectory / options.streamFileName;
    process.input = makeChannel(options.input, true, streamFile);
    process.output = makeChannel(options.output, false, streamFile);
    if (options.error == StreamSetup::sameAsOutput) {
        HANDLE shared = nullptr;
        if (DuplicateHandle(GetCurrentProcess(), process.output.toolEnd.get(), GetCurrentProcess(),
                            &shared, 0, TRUE, DUPLICATE_SAME_ACCESS) == FALSE) {
            throwLastError("DuplicateHandle");
        }
        process.error.toolEnd = Handle(shared);
    } else {
        process.error = makeChannel(options.error, false, streamFile);
    }

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = process.input.toolEnd.get();
    startup.hStdOutput = process.output.toolEnd.get();
    startup.hStdError = process.error.toolEnd.get();
    // Without any standard handle, it starts as a program started from a
    // service or an installer does: without a console.
    const bool noStandardHandles = startup.hStdInput == nullptr && startup.hStdOutput == nullptr &&
                                   startup.hStdError == nullptr;
    PROCESS_INFORMATION started{};
    // The child takes a copy of this process's environment as it starts.
    const FaultVariable fault(options.windowsFault);
    if (CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                       noStandardHandles ? DETACHED_PROCESS : 0, nullptr, workDirectory.c_str(),
                       &startup, &started) == FALSE) {
        throwLastError("CreateProcessW");
    }
    process.process = Handle(started.hProcess);
    process.thread = Handle(started.hThread);
    // Only the child holds these ends now, so the pipes end with it.
    for (Channel* channel : {&process.input, &process.output, &process.error}) {
        channel->toolEnd.reset();
    }
}

ToolRun::~ToolRun() {
    if (process_->process.get() != nullptr) {
        TerminateProcess(process_->process.get(), 1);
        WaitForSingleObject(process_->process.get(), INFINITE);
    }
}

// The tool's output is far smaller than a pipe's buffer, so it is read once
// the process has ended.
RunResult ToolRun::wait() {
    Process& process = *process_;
    RunResult result;
    if (WaitForSingleObject(process.process.get(), timeoutMilliseconds) != WAIT_OBJECT_0) {
        TerminateProcess(process.process.get(), 1);
        WaitForSingleObject(process.process.get(), INFINITE);
        result.timedOut = true;
    }
    DWORD exitCode = 0;
    if (!result.timedOut && GetExitCodeProcess(process.process.get(), &exitCode) != FALSE) {
        result.exitStatus = static_cast<int>(exitCode);
    }
    process.process.reset();
    process.thread.reset();
    result.standardOutput = readAll(process.output.testEnd.get());
    result.standardError = readAll(process.error.testEnd.get());
    return result;
}

namespace {

// Shares everything: only a process that does not share in return is refused.
Handle openShared(const fs::path& file, DWORD access) {
    Handle handle(CreateFileW(file.c_str(), access,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (handle.get() == nullptr) {
        throwLastError("CreateFileW");
    }
    return handle;
}

} // namespace

struct OpenFile::Hold {
    Handle file;
};

OpenFile::OpenFile(const fs::path& file) : hold_(std::make_unique<Hold>()) {
    hold_->file = openShared(file, GENERIC_READ | GENERIC_WRITE | DELETE);
}

OpenFile::~OpenFile() = default;

struct SharedFile::Hold {
    Handle file;
};

struct LockedFile::Hold {
    Handle file;
    OVERLAPPED region{};
};

LockedFile::LockedFile(const fs::path& file) : hold_(std::make_unique<Hold>()) {
    hold_->file = openShared(file, GENERIC_READ | GENERIC_WRITE);
    if (LockFileEx(hold_->file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                   MAXDWORD, MAXDWORD, &hold_->region) == FALSE) {
        throwLastError("LockFileEx");
    }
}

static_assert(shareRead == FILE_SHARE_READ && shareWrite == FILE_SHARE_WRITE &&
                  shareDelete == FILE_SHARE_DELETE,
              "Share holds Windows' own values");

SharedFile::SharedFile(const fs::path& file, unsigned long share)
    : hold_(std::make_unique<Hold>()) {
    hold_->file = Handle(CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (hold_->file.get() == nullptr) {
        throwLastError("CreateFileW");
    }
}

SharedFile::~SharedFile() = default;

LockedFile::~LockedFile() {
    UnlockFileEx(hold_->file.get(), 0, MAXDWORD, MAXDWORD, &hold_->region);
}
