/*
 * Test support for Linux that starts the tool under test as a forked child and watches how it
 * behaves. Each of its three standard streams can be a file, a pipe in a chosen state, /dev/full,
 * or closed. The child may also run under strace, as the user nobody, with private mounts, a
 * file-size limit or a seccomp filter. A run begins in the ToolRun constructor, which forks and
 * execs. It ends in wait(), which drains the output and error pipes and then reaps the child under
 * one shared deadline, or in the destructor, which kills the child's process group if wait() has
 * not reaped it. The remaining classes arrange files for the tool: one held open, one locked, one
 * under a lease, a filled FIFO, an inotify watch on a folder, and a loop-device node.
 */
#include "descriptor.h"
#include "file_holds.h"
#include "folder_watch.h"
#include "scratch_dir.h"
#include "tool_process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

const char* const newline = "\n";

namespace {

using Clock = std::chrono::steady_clock;
// One deadline per run, counted from the fork; collect, waitForExit, tool() and both waitUntil
// methods all measure against it.
constexpr std::chrono::seconds timeout{10};
constexpr std::chrono::milliseconds pollInterval{1};
// How long strace holds the first open: ample time for the test to act once
// it has seen the open begin.
constexpr const char* heldOpenMicroseconds = "2000000";

// errno must still describe the failed call, so each caller throws straight after that call;
// runCommand sets errno from posix_spawn's return value first.
[[noreturn]] void throwSystemError(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// A program built beside the test program: the tool when `name` is empty.
fs::path builtProgram(const std::string& name) {
    // /proc/self/exe names the running test binary, so the program is looked up in that binary's
    // directory, not the current one.
    return fs::read_symlink("/proc/self/exe").parent_path() /
           (name.empty() ? CONTENT_REPAIR_TOOL_NAME : name);
}

// Entries are tried in PATH order and the first executable match wins; an unset PATH falls back to
// /usr/bin:/bin, and an empty entry yields the bare name, checked against the current directory.
fs::path findProgram(const std::string& name) {
    const char* const path = std::getenv("PATH");
    std::istringstream directories(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string directory; std::getline(directories, directory, ':');) {
        fs::path candidate = fs::path(directory) / name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    throw std::runtime_error(name + " not found on PATH");
}

Descriptor openOrThrow(const fs::path& path, int flags) {
    // Close-on-exec keeps every harness descriptor out of the tool; only the dup2 copies made in
    // startChild, which lack the flag, survive exec.
    Descriptor descriptor(::open(path.c_str(), flags | O_CLOEXEC));
    if (!descriptor.valid()) {
        throwSystemError("open " + path.string());
    }
    return descriptor;
}

// Strings, and the array of pointers to them, ending in a null pointer, that
// exec and posix_spawn take.
class StringArray {
public:
    // The pointers refer to the buffers inside strings_, which are never changed afterwards;
    // copying is deleted because a copy's pointers would still point into this object's strings.
    explicit StringArray(std::vector<std::string> strings) : strings_(std::move(strings)) {
        std::transform(strings_.begin(), strings_.end(), std::back_inserter(pointers_),
                       [](std::string& text) { return text.data(); });
        pointers_.push_back(nullptr);
    }
    StringArray(const StringArray&) = delete;
    StringArray& operator=(const StringArray&) = delete;

    char* const* get() const { return pointers_.data(); }

private:
    std::vector<std::string> strings_;
    std::vector<char*> pointers_;
};

struct Pipe {
    Descriptor readEnd;
    Descriptor writeEnd;
};

// Both ends are close-on-exec from creation; the tool receives one end only through dup2 in
// startChild.
Pipe makePipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        throwSystemError("pipe");
    }
    return {Descriptor(ends[0]), Descriptor(ends[1])};
}

// Fills an empty pipe to its capacity and returns how many bytes that took.
std::size_t fill(const Descriptor& writeEnd) {
    // On an empty pipe a single write of exactly the capacity completes in full, so that count is
    // what sits in the pipe; wait() later strips that many bytes from the output.
    const int capacity = ::fcntl(writeEnd.get(), F_GETPIPE_SZ);
    if (capacity <= 0) {
        throwSystemError("F_GETPIPE_SZ");
    }
    const std::string filler(static_cast<std::size_t>(capacity), '.');
    if (::write(writeEnd.get(), filler.data(), filler.size()) != capacity) {
        throwSystemError("fill a pipe");
    }
    return filler.size();
}

// One standard stream of the tool: the end that the tool gets (none when the
// stream is closed) and the end that this process keeps, to read the tool's
// output or to keep its input open without ever writing to it.
struct Channel {
    Descriptor toolEnd;
    Descriptor testEnd;
    std::size_t filler = 0; // bytes in the pipe before the tool started
    // Left full until the tool has ended, so that every write it tries fails.
    bool readAfterExit = false;
};

// For an input channel the pipe branch returns before readerGone, blocked and fullNonBlocking are
// checked, so those setups take effect only on output and error. A closed stream yields an invalid
// toolEnd, which becomes -1 in ChildSetup::streams.
Channel makeChannel(StreamSetup setup, bool toolReads, const fs::path& streamFile) {
    Channel channel;
    if (setup == StreamSetup::closed) {
        return channel;
    }
    if (setup == StreamSetup::contentFile) {
        channel.toolEnd = openOrThrow(streamFile, O_RDWR);
        return channel;
    }
    if (setup == StreamSetup::contentFileAppended) {
        channel.toolEnd =
            Descriptor(::open(streamFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
        if (!channel.toolEnd.valid()) {
            throwSystemError("open " + streamFile.string() + " for appending");
        }
        return channel;
    }
    if (setup == StreamSetup::fullDevice) {
        channel.toolEnd = openOrThrow("/dev/full", O_WRONLY);
        return channel;
    }
    Pipe pipe = makePipe();
    if (toolReads) {
        channel.toolEnd = std::move(pipe.readEnd);
        channel.testEnd = std::move(pipe.writeEnd);
        return channel;
    }
    channel.toolEnd = std::move(pipe.writeEnd);
    channel.testEnd = std::move(pipe.readEnd);
    if (setup == StreamSetup::readerGone) {
        // With no read end left anywhere, each write by the tool gets EPIPE, and SIGPIPE too,
        // since startChild restores its default action.
        channel.testEnd.reset();
    }
    if (setup == StreamSetup::blocked || setup == StreamSetup::fullNonBlocking) {
        // A blocked pipe is full, so the tool's first write waits until wait() starts draining it.
        channel.filler = fill(channel.toolEnd);
    }
    if (setup == StreamSetup::fullNonBlocking) {
        // The flag belongs to the pipe's open description, which the tool shares.
        if (::fcntl(channel.toolEnd.get(), F_SETFL, O_NONBLOCK) != 0) {
            throwSystemError("F_SETFL");
        }
        channel.readAfterExit = true;
    }
    return channel;
}

struct Account {
    uid_t user;
    gid_t group;
};

// A nonzero return is a lookup error, for instance a buffer too small for the entry; a null result
// with zero return means no such user.
Account unprivilegedAccount() {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> strings(16384);
    if (::getpwnam_r("nobody", &entry, strings.data(), strings.size(), &found) != 0 ||
        found == nullptr) {
        throw std::runtime_error("no user 'nobody' to run as");
    }
    return {entry.pw_uid, entry.pw_gid};
}

// Everything the child needs, prepared before the fork.
struct ChildSetup {
    // These pointers refer to memory in the parent; after fork the child has its own copy of it,
    // so they remain valid until execve.
    const char* program;
    char* const* argv;
    const char* workDirectory;
    char* const* environment;
    int streams[3]; // the tool's standard descriptors' sources; -1: closed
    // Read in the child to decide on the file-size limit, the mounts and the seccomp filter.
    const RunOptions* options;
    const Account* account; // null: keep this process's rights
};

bool restoreDefaultSignals() {
    // exec keeps the signal mask and any ignored dispositions, so without this the tool could
    // inherit an ignored SIGPIPE or SIGXFSZ from the test process and those tests would not see
    // the signal; other ignored signals stay ignored.
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigset_t none;
    return sigemptyset(&none) == 0 && ::sigprocmask(SIG_SETMASK, &none, nullptr) == 0 &&
           ::sigaction(SIGPIPE, &defaultAction, nullptr) == 0 &&
           ::sigaction(SIGXFSZ, &defaultAction, nullptr) == 0;
}

// A mount namespace of the child's own, whose mounts no other process sees.
bool ownMounts() {
    // unshare needs CAP_SYS_ADMIN. Marking every mount private keeps the mounts made next from
    // propagating back to other namespaces. When both mount options are set, this runs twice, and
    // the second namespace starts as a copy of the first.
    return ::unshare(CLONE_NEWNS) == 0 &&
           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// An empty /dev.
bool hideDevices() {
    // Device files such as /dev/null and /dev/urandom are then absent for the tool.
    return ownMounts() && ::mount("none", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, nullptr) == 0;
}

// The directory bound read-only onto itself; the child then works in the
// read-only one.
bool mountReadOnly(const char* directory) {
    // A bind mount cannot be made read-only in the same call, hence the remount; the chdir is
    // needed because the working directory still refers to the directory beneath the new mount.
    return ownMounts() && ::mount(directory, directory, nullptr, MS_BIND, nullptr) == 0 &&
           ::mount(nullptr, directory, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0 &&
           ::chdir(directory) == 0;
}

#if defined(__x86_64__)
// seccomp_data.arch tells which call numbering applies; on any architecture not listed,
// thisArchitecture is undefined and the filter does not compile.
constexpr std::uint32_t thisArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
constexpr std::uint32_t thisArchitecture = AUDIT_ARCH_I386;
#elif defined(__s390x__)
constexpr std::uint32_t thisArchitecture = AUDIT_ARCH_S390X;
#elif defined(__aarch64__)
constexpr std::uint32_t thisArchitecture = AUDIT_ARCH_AARCH64;
#endif
#ifdef __NR_fcntl64
// Where there is no fcntl64, both comparisons in the filter test the same number.
constexpr std::uint32_t fcntl64Call = __NR_fcntl64;
#else
constexpr std::uint32_t fcntl64Call = __NR_fcntl;
#endif

// A seccomp filter under which fcntl (fcntl64 on 32-bit systems) on
// descriptors 0-2 fails with `error`; every other call goes through.
bool refuseStandardFcntl(int error) {
    // The low half of the first argument, the descriptor.
    constexpr std::uint32_t descriptorArgument =
        offsetof(seccomp_data, args) +
        (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? sizeof(std::uint32_t) : 0);
    // Traced for fcntl(1, F_GETFL): the architecture matches, the number matches, 1 is not greater
    // than 2, so the call fails with `error`; fcntl(5, ...) passes. The comparison is unsigned, so
    // a descriptor of -1 reads as 0xFFFFFFFF and passes too. Only the low 16 bits of `error`
    // become the errno.
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, thisArchitecture, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fcntl, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, fcntl64Call, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, descriptorArgument),
        BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, STDERR_FILENO, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K,
                 SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA)),
    };
    // The length counts BPF instructions. PR_SET_NO_NEW_PRIVS lets an unprivileged process install
    // the filter, which stays in force across execve.
    const sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// Between fork and exec only async-signal-safe calls are made; any failure
// ends the child with status 127, which no test expects.
[[noreturn]] void startChild(const ChildSetup& setup) {
    // Its own process group, so that a timeout ends whatever it started too.
    if (::setpgid(0, 0) != 0 || ::chdir(setup.workDirectory) != 0 || !restoreDefaultSignals()) {
        ::_exit(127);
    }
    // When a source is -1 the standard descriptor is closed; EBADF is accepted because it was
    // already closed.
    for (int standard = 0; standard < 3; ++standard) {
        const int source = setup.streams[standard];
        if (source >= 0 ? ::dup2(source, standard) < 0 : ::close(standard) != 0 && errno != EBADF) {
            ::_exit(127);
        }
    }
    const RunOptions& options = *setup.options;
    if (options.noFileGrowth) {
        // Any write that would grow a file beyond zero bytes then fails with EFBIG and raises
        // SIGXFSZ, whose default action, restored above, ends the tool unless it handles the
        // signal.
        const rlimit noGrowth{0, 0};
        if (::setrlimit(RLIMIT_FSIZE, &noGrowth) != 0) {
            ::_exit(127);
        }
    }
    // Mounting comes before dropping rights, since mount needs privileges the user nobody lacks.
    if (options.withoutDevices && !hideDevices()) {
        ::_exit(127);
    }
    if (options.readOnlyWorkDirectory && !mountReadOnly(setup.workDirectory)) {
        ::_exit(127);
    }
    const Account* account = setup.account;
    // Supplementary groups and the group are changed first, because once setuid has run they can
    // no longer be changed.
    if (account != nullptr && (::setgroups(0, nullptr) != 0 || ::setgid(account->group) != 0 ||
                               ::setuid(account->user) != 0)) {
        ::_exit(127);
    }
    // The filter is installed last so that none of the setup calls above run under it; execve
    // itself is allowed.
    if (options.refusedStandardFcntl != 0 && !refuseStandardFcntl(options.refusedStandardFcntl)) {
        ::_exit(127);
    }
    ::execve(setup.program, setup.argv, setup.environment);
    ::_exit(127);
}

// A single read, retried on EINTR; an empty result means end of file.
std::string readSome(int descriptor) {
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
        if (count >= 0) {
            return std::string(buffer, static_cast<std::size_t>(count));
        }
        if (errno != EINTR) {
            throwSystemError("read");
        }
    }
}

// Appends what a ready pipe holds; at its end, closes it.
void readReady(Descriptor& end, const pollfd& polled, std::string& text) {
    // POLLHUP alone still leads to a read, which returns nothing at end of file and closes the
    // end, so the loop in collect can finish.
    if (end.valid() && (polled.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const std::string chunk = readSome(end.get());
        if (chunk.empty()) {
            end.reset();
        }
        text += chunk;
    }
}

// Reads the tool's output and error streams until both end or the deadline
// passes; returns false at the deadline.
bool collect(Descriptor& output, Descriptor& error, RunResult& result, Clock::time_point deadline) {
    // End of file arrives only once every writer has closed, including processes the tool started
    // that inherited the pipe, so those can hold this loop until the deadline.
    while (output.valid() || error.valid()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        // poll skips the ends that are closed (-1).
        pollfd ends[] = {{output.get(), POLLIN, 0}, {error.get(), POLLIN, 0}};
        // A poll that times out returns 0 with no revents set, and the loop rechecks the deadline;
        // after EINTR the revents are still the zeros they started with.
        if (::poll(ends, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            throwSystemError("poll");
        }
        readReady(output, ends[0], result.standardOutput);
        readReady(error, ends[1], result.standardError);
    }
    return true;
}

// Polls without blocking every pollInterval; a result of 0 means still running, and ECHILD or any
// other error except EINTR throws.
std::optional<int> waitForExit(pid_t child, Clock::time_point deadline) {
    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(child, &status, WNOHANG);
        if (ended == child) {
            return status;
        }
        if (ended < 0 && errno != EINTR) {
            throwSystemError("waitpid");
        }
        if (Clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(pollInterval);
    }
}

// The negative pid signals the whole group; the second kill covers a child that has not yet joined
// its group. Errors are ignored, and the child is reaped so it leaves no zombie.
void killGroup(pid_t child) {
    ::kill(-child, SIGKILL);
    ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

// Runs a command to its end; returns its exit status (-1 for a signal) and
// what it wrote on standard output and error.
int runCommand(const std::vector<std::string>& command, std::string& output) {
    // Standard output and error share one pipe. The parent's write end is closed after the spawn,
    // so the read loop below ends only when the command and anything it started have closed
    // theirs. There is no deadline here.
    Pipe pipe = makePipe();
    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0) {
        throwSystemError("posix_spawn_file_actions_init");
    }
    ::posix_spawn_file_actions_adddup2(&actions, pipe.writeEnd.get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, pipe.writeEnd.get(), STDERR_FILENO);
    const StringArray argv(command);
    pid_t child = -1;
    const int spawned =
        ::posix_spawnp(&child, command[0].c_str(), &actions, nullptr, argv.get(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    pipe.writeEnd.reset();
    if (spawned != 0) {
        errno = spawned;
        throwSystemError("start " + command[0]);
    }
    output.clear();
    // The pipe is drained before waitpid, so a command that writes more than the pipe holds cannot
    // block forever waiting for a reader.
    for (std::string chunk = readSome(pipe.readEnd.get()); !chunk.empty();
         chunk = readSome(pipe.readEnd.get())) {
        output += chunk;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            throwSystemError("waitpid");
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The start of a command line that runs the tool under strace: with the
// options the test gave, and holding the tool's N-th open of Content.vrax
// when asked, with the trace written to `heldOpenTrace`.
std::vector<std::string> underStrace(const RunOptions& options, const fs::path& heldOpenTrace) {
    // LeakSanitizer, in a sanitizer build, cannot work under a tracer.
    const char* const sanitizerOptions = std::getenv("ASAN_OPTIONS");
    // -E sets the variable in the tool's environment only. detect_leaks=0 is appended after
    // whatever options are already set; when ASAN_OPTIONS is unset the value starts with a colon.
    std::vector<std::string> command = {"strace", "-E",
                                        std::string("ASAN_OPTIONS=") +
                                            (sanitizerOptions != nullptr ? sanitizerOptions : "") +
                                            ":detect_leaks=0"};
    // strace says nothing of its own on the standard error it shares with
    // the tool, so what the test reads there is the tool's, byte for byte.
    command.emplace_back("--quiet=all");
    // -P restricts the trace to calls naming Content.vrax. The injection delays a matching open by
    // the fixed time, either before the call runs or after it returns, and when= chooses which
    // occurrence from holdOpen. The trace goes to the FIFO that waitUntilHeldAtOpen reads.
    if (options.holdOpen > 0) {
        // glibc opens with openat, musl with open.
        const std::vector<std::string> holding = {
            "-o",
            heldOpenTrace.string(),
            "-P",
            "Content.vrax",
            "-e",
            "trace=open,openat",
            "-e",
            std::string("inject=open,openat:") +
                (options.holdOpenAfterItReturns ? "delay_exit=" : "delay_enter=") +
                heldOpenMicroseconds + ":when=" + std::to_string(options.holdOpen)};
        command.insert(command.end(), holding.begin(), holding.end());
    } else if (std::find(options.strace.begin(), options.strace.end(), "-o") ==
               options.strace.end()) {
        // The trace would otherwise share the tool's standard error.
        command.insert(command.end(), {"-o", "/dev/null"});
    }
    // The test's own strace options come after these; "--" ends strace's options, so the tool's
    // path and arguments follow unparsed.
    command.insert(command.end(), options.strace.begin(), options.strace.end());
    command.emplace_back("--");
    return command;
}

// How many calls of `name` a trace shows begun: each begins a line.
std::size_t callsBegun(const std::string& trace, const std::string& name) {
    std::istringstream lines(trace);
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line);) {
        // rfind from position 0 is a starts-with test; the "(" keeps "open" from matching lines
        // that begin with "openat".
        if (line.rfind(name + "(", 0) == 0) {
            ++count;
        }
    }
    return count;
}

} // namespace

struct ToolRun::Process {
    pid_t child = -1;
    Clock::time_point deadline;
    Channel input;
    Channel output;
    Channel error;
    // A FIFO that strace writes its trace to, created only when holdOpen is set and removed by the
    // destructor.
    fs::path traceFifo;
    Descriptor trace; // strace's output, read by waitUntilHeldAtOpen
    int heldOpen = 0;
    bool traced = false; // the child is strace, which runs the tool

    // The tool's process: the child, or the child's own once strace has
    // started it.
    pid_t tool() const {
        // Without strace, the forked child is itself the tool.
        if (!traced) {
            return child;
        }
        const std::string parent = std::to_string(child);
        while (Clock::now() < deadline) {
            for (const auto& entry : fs::directory_iterator("/proc")) {
                std::ifstream status(entry.path() / "stat");
                std::string line;
                if (!std::getline(status, line)) {
                    continue;
                }
                // pid (name) state ppid ...: the name may hold spaces and parentheses.
                std::istringstream fields(line.substr(line.rfind(')') + 1));
                std::string state;
                std::string parentOfEntry;
                if (fields >> state >> parentOfEntry && parentOfEntry == parent) {
                    // The first process found whose parent is the child is returned; /proc entries
                    // that are not processes have no stat file and are skipped.
                    return std::stoi(entry.path().filename().string());
                }
            }
            std::this_thread::sleep_for(pollInterval);
        }
        throw std::runtime_error("strace never started the tool");
    }
};

ToolRun::ToolRun(const fs::path& workDirectory, const fs::path& outputDirectory,
                 const RunOptions& options)
    : process_(std::make_unique<Process>()) {
    fs::path tool = builtProgram(options.program);
    // Rights are dropped only when running as root; otherwise the option has no effect.
    const bool dropRights = options.unprivileged && ::geteuid() == 0;
    Account account{};
    if (dropRights) {
        account = unprivilegedAccount();
        // The build tree may lie where the unprivileged user cannot reach it.
        const fs::path copy = outputDirectory / tool.filename();
        fs::copy_file(tool, copy, fs::copy_options::overwrite_existing);
        tool = copy;
    }

    Process& process = *process_;
    const fs::path streamFile = workDirectory / options.streamFileName;
    // Input is a pipe the tool reads from; output and error are pipes it writes to.
    process.input = makeChannel(options.input, true, streamFile);
    process.output = makeChannel(options.output, false, streamFile);
    if (options.error == StreamSetup::sameAsOutput) {
        // The error stream shares the output's open description, file offset and flags included.
        // If output is closed, get() is -1, fcntl fails and the constructor throws.
        process.error.toolEnd =
            Descriptor(::fcntl(process.output.toolEnd.get(), F_DUPFD_CLOEXEC, 0));
        if (!process.error.toolEnd.valid()) {
            throwSystemError("dup");
        }
    } else {
        process.error = makeChannel(options.error, false, streamFile);
    }

    fs::path program = tool;
    std::vector<std::string> argumentStorage{tool.string()};
    if (options.holdOpen > 0) {
        // Read without blocking, so that strace's open for writing does not wait.
        process.traceFifo = outputDirectory / "strace-output";
        // mkfifo fails with EEXIST if the FIFO is still present in outputDirectory.
        if (::mkfifo(process.traceFifo.c_str(), 0600) != 0) {
            throwSystemError("mkfifo");
        }
        process.trace = openOrThrow(process.traceFifo, O_RDONLY | O_NONBLOCK);
        process.heldOpen = options.holdOpen;
    }
    if (options.holdOpen > 0 || !options.strace.empty()) {
        program = findProgram("strace");
        const std::vector<std::string> tracer = underStrace(options, process.traceFifo);
        // argv then reads: the strace command line, "--", the tool's path, the tool's arguments;
        // argv[0] is "strace", matching program.
        argumentStorage.insert(argumentStorage.begin(), tracer.begin(), tracer.end());
        process.traced = true;
    }
    argumentStorage.insert(argumentStorage.end(), options.arguments.begin(),
                           options.arguments.end());
    const StringArray argv(std::move(argumentStorage));
    // A set environment replaces the inherited one entirely; when unset, this array is built but
    // environ is passed instead.
    const StringArray environment(options.environment.value_or(std::vector<std::string>{}));

    const ChildSetup setup{
        program.c_str(),
        argv.get(),
        workDirectory.c_str(),
        options.environment ? environment.get() : environ,
        {process.input.toolEnd.get(), process.output.toolEnd.get(), process.error.toolEnd.get()},
        &options,
        dropRights ? &account : nullptr};
    // The deadline is fixed before the fork, so the waitUntil methods and wait() share the same
    // ten seconds.
    process.deadline = Clock::now() + timeout;
    process.child = ::fork();
    if (process.child < 0) {
        throwSystemError("fork");
    }
    if (process.child == 0) {
        startChild(setup);
    }
    ::setpgid(process.child, process.child); // either side may get there first
    for (Channel* channel : {&process.input, &process.output, &process.error}) {
        // The parent must drop its copies of the tool's ends: an output write end left open here
        // would keep collect from ever seeing end of file, and a readerGone pipe would still have
        // a reader.
        channel->toolEnd.reset();
    }
}

ToolRun::~ToolRun() {
    // child is set to -1 once wait() has reaped it, so only a run still going gets killed.
    if (process_->child > 0) {
        killGroup(process_->child);
    }
    if (!process_->traceFifo.empty()) {
        std::error_code ignored;
        fs::remove(process_->traceFifo, ignored);
    }
}

RunResult ToolRun::wait() {
    Process& process = *process_;
    RunResult result;
    Descriptor none;
    // An invalid descriptor makes collect skip the output, leaving a fullNonBlocking pipe full
    // while the tool runs, so each of its writes fails with EAGAIN.
    Descriptor& output = process.output.readAfterExit ? none : process.output.testEnd;
    const bool ended = collect(output, process.error.testEnd, result, process.deadline);
    const std::optional<int> status =
        ended ? waitForExit(process.child, process.deadline) : std::nullopt;
    if (!status) {
        killGroup(process.child);
        process.child = -1;
        result.timedOut = true;
        return result;
    }
    process.child = -1;
    if (process.output.readAfterExit) {
        // After exit the full pipe is drained; its writers are gone, so the read reaches end of
        // file.
        collect(process.output.testEnd, none, result, process.deadline);
    }
    result.exitStatus = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    result.signal = WIFSIGNALED(*status) ? WTERMSIG(*status) : 0;
    // What this process put in a pipe before the start is not the tool's.
    result.standardOutput.erase(0, process.output.filler);
    return result;
}

void ToolRun::waitUntilHeldAtOpen() {
    // The trace string starts empty on each call, so this counts only what is read now; with
    // heldOpen at 0 it returns at once.
    Process& process = *process_;
    // strace writes a call to the trace as it begins, before it holds it.
    std::string trace;
    while (callsBegun(trace, "open") + callsBegun(trace, "openat") <
           static_cast<std::size_t>(process.heldOpen)) {
        if (Clock::now() >= process.deadline) {
            throw std::runtime_error("the tool never began the open of Content.vrax to hold: " +
                                     trace);
        }
        pollfd end{process.trace.get(), POLLIN, 0};
        // Until strace opens the FIFO for writing, poll shows nothing and the loop just waits for
        // the deadline.
        if (::poll(&end, 1, 10) > 0) {
            char buffer[256];
            const ssize_t count = ::read(process.trace.get(), buffer, sizeof buffer);
            if (count > 0) {
                trace.append(buffer, static_cast<std::size_t>(count));
            }
        }
    }
}

void ToolRun::waitUntilOpenForWriting(const fs::path& file) {
    // Under strace this is the traced tool's pid, not strace's.
    const fs::path descriptors = "/proc/" + std::to_string(process_->tool()) + "/fd";
    // canonical throws if the file does not exist, and the /proc links hold resolved paths, so
    // both sides compare alike.
    const fs::path target = fs::canonical(file);
    for (;;) {
        std::error_code ignored;
        // Errors, such as the process having gone, are ignored, and the loop keeps polling until
        // the deadline.
        for (const auto& entry : fs::directory_iterator(descriptors, ignored)) {
            if (fs::read_symlink(entry.path(), ignored) != target) {
                continue;
            }
            std::ifstream info(descriptors.parent_path() / "fdinfo" / entry.path().filename());
            for (std::string field; info >> field;) {
                int flags = 0;
                // fdinfo gives the open flags in octal; for "0100002" the access mode is 2,
                // O_RDWR, which counts as writing, like O_WRONLY.
                if (field == "flags:" && info >> std::oct >> flags &&
                    (flags & O_ACCMODE) != O_RDONLY) {
                    return;
                }
            }
        }
        if (Clock::now() >= process_->deadline) {
            throw std::runtime_error("the tool never opened " + file.string() + " for writing");
        }
        std::this_thread::sleep_for(pollInterval);
    }
}

void giveToUnprivilegedUser(const fs::path& file) {
    // Only root can give a file away; otherwise the tool runs as this same user and nothing needs
    // changing.
    if (::geteuid() == 0) {
        const Account account = unprivilegedAccount();
        if (::chown(file.c_str(), account.user, account.group) != 0) {
            throwSystemError("chown " + file.string());
        }
    }
}

void ToolRun::limitDescriptors(unsigned limit) {
    // Soft and hard limits are both set, so the tool cannot raise them back; descriptors it
    // already holds above the limit stay open, and only new ones fail with EMFILE.
    const rlimit limited{limit, limit};
    if (::prlimit(process_->tool(), RLIMIT_NOFILE, &limited, nullptr) != 0) {
        throwSystemError("prlimit");
    }
}

std::vector<int> ToolRun::standardDescriptorsOn(const fs::path& file) const {
    const std::string descriptors = "/proc/" + std::to_string(process_->tool()) + "/fd/";
    const fs::path target = fs::canonical(file);
    std::vector<int> found;
    // Results come in ascending order; a link that cannot be read gives an empty path, which never
    // equals the target.
    for (const int standard : {0, 1, 2}) {
        std::error_code ignored;
        if (fs::read_symlink(descriptors + std::to_string(standard), ignored) == target) {
            found.push_back(standard);
        }
    }
    return found;
}

struct OpenFile::Hold {
    Descriptor descriptor;
};

OpenFile::OpenFile(const fs::path& file) : hold_(std::make_unique<Hold>()) {
    // The descriptor stays open for as long as this object holds it.
    hold_->descriptor = openOrThrow(file, O_RDWR);
}

OpenFile::~OpenFile() = default;

struct LockedFile::Hold {
    Descriptor descriptor;
};

LockedFile::LockedFile(const fs::path& file) : hold_(std::make_unique<Hold>()) {
    hold_->descriptor = openOrThrow(file, O_RDWR);
    // Zero start and length lock the whole file.
    struct flock wholeFile {};
    wholeFile.l_type = F_WRLCK;
    wholeFile.l_whence = SEEK_SET;
    // flock and fcntl record locks are separate kinds of lock on Linux, so both are taken and a
    // tool that checks either finds the file locked; each fails at once, instead of waiting, if
    // the lock is held elsewhere.
    if (::flock(hold_->descriptor.get(), LOCK_EX | LOCK_NB) != 0 ||
        ::fcntl(hold_->descriptor.get(), F_SETLK, &wholeFile) != 0) {
        throwSystemError("lock " + file.string());
    }
}

LockedFile::~LockedFile() = default;

// A read lease needs a read-only descriptor and a write lease a read-write one; the kernel grants
// a lease only to the file's owner or a process with CAP_LEASE.
Lease::Lease(const fs::path& file, Kind kind)
    : descriptor_(openOrThrow(file, kind == Kind::read ? O_RDONLY : O_RDWR)),
      type_(kind == Kind::read ? F_RDLCK : F_WRLCK) {
    // A break is signalled with SIGURG, which is ignored by default: it shows
    // in intact() rather than ending the test.
    if (::fcntl(descriptor_.get(), F_SETSIG, SIGURG) != 0 ||
        ::fcntl(descriptor_.get(), F_SETLEASE, type_) != 0) {
        throwSystemError("lease " + file.string());
    }
}

Lease::~Lease() {
    ::fcntl(descriptor_.get(), F_SETLEASE, F_UNLCK);
}

bool Lease::intact() const {
    // Once a break begins, F_GETLEASE reports the type the lease is being lowered to, so this
    // returns false from then on.
    return ::fcntl(descriptor_.get(), F_GETLEASE) == type_;
}

FilledFifo::FilledFifo(const fs::path& fifo, const Bytes& bytes) {
    if (::mkfifo(fifo.c_str(), 0666) != 0) {
        throwSystemError("mkfifo " + fifo.string());
    }
    // On Linux, opening a FIFO read-write never blocks and leaves it with both a reader and a
    // writer, so the tool can open it without waiting and never sees end of file while this object
    // lives.
    descriptor_ = openOrThrow(fifo, O_RDWR | O_NONBLOCK);
    // The write is non-blocking: more bytes than the FIFO holds gives a short write, and the
    // constructor throws.
    if (!bytes.empty() && ::write(descriptor_.get(), bytes.data(), bytes.size()) !=
                              static_cast<ssize_t>(bytes.size())) {
        throwSystemError("write " + fifo.string());
    }
}

FilledFifo::~FilledFifo() = default;

Bytes FilledFifo::unread() {
    Bytes bytes;
    unsigned char buffer[256];
    ssize_t count = 0;
    // This process still holds a writer, so read never returns 0; the loop ends when read fails
    // with EAGAIN, and the result is what the tool left unread.
    while ((count = ::read(descriptor_.get(), buffer, sizeof buffer)) > 0) {
        bytes.insert(bytes.end(), buffer, buffer + count);
    }
    return bytes;
}

FolderWatch::FolderWatch(const fs::path& folder)
    : descriptor_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (!descriptor_.valid() || ::inotify_add_watch(descriptor_.get(), folder.c_str(),
                                                    IN_OPEN | IN_ACCESS | IN_MODIFY |
                                                        IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
        throwSystemError("watch " + folder.string());
    }
}

std::vector<FolderWatch::Event> FolderWatch::eventsOn(const std::string& name) {
    // Events are copied out with memcpy, and the name that follows each one is read in place.
    alignas(inotify_event) char buffer[16384];
    for (;;) {
        const ssize_t length = ::read(descriptor_.get(), buffer, sizeof buffer);
        if (length < 0 && errno == EAGAIN) {
            break;
        }
        if (length <= 0) {
            throwSystemError("read inotify events");
        }
        for (ssize_t at = 0; at < length;) {
            inotify_event event{};
            std::memcpy(&event, buffer + at, sizeof event);
            const char* const entry = buffer + at + sizeof event;
            if ((event.mask & IN_Q_OVERFLOW) != 0) {
                throw std::runtime_error("inotify dropped events");
            }
            // An event with no name refers to the folder itself and is stored with an empty name;
            // the kernel pads names with nulls, and the string stops at the first one.
            seen_.emplace_back(event.len > 0 ? std::string(entry) : std::string(), event.mask);
            at += static_cast<ssize_t>(sizeof event + event.len);
        }
    }
    std::vector<Event> events;
    // seen_ keeps every event since construction, so each call reports everything so far for
    // `name`, not just what arrived since the last call.
    for (const auto& [entry, mask] : seen_) {
        if (entry != name) {
            continue;
        }
        for (const auto& [bit, event] :
             {std::pair<std::uint32_t, Event>{IN_OPEN, Event::opened},
              std::pair<std::uint32_t, Event>{IN_ACCESS, Event::read},
              std::pair<std::uint32_t, Event>{IN_MODIFY, Event::written},
              std::pair<std::uint32_t, Event>{IN_CLOSE_WRITE, Event::closedAfterWriting},
              std::pair<std::uint32_t, Event>{IN_CLOSE_NOWRITE, Event::closedWithoutWriting}}) {
            // One mask can carry several bits, each giving its own Event in the fixed order
            // listed; IN_CLOSE_WRITE alone gives just closedAfterWriting.
            if ((mask & bit) != 0) {
                events.push_back(event);
            }
        }
    }
    return events;
}

std::size_t FolderWatch::count(const std::string& name, Event event) {
    // inotify merges identical consecutive events that are still unread, so a count can be lower
    // than the number of calls the tool made.
    const std::vector<Event> events = eventsOn(name);
    return static_cast<std::size_t>(std::count(events.begin(), events.end(), event));
}

std::unique_ptr<BlockDevice> BlockDevice::make(const fs::path& directory, const Bytes& bytes,
                                               std::string& whyNot) {
    if (::geteuid() != 0) {
        whyNot = "making a loop device needs root";
        return nullptr;
    }
    const fs::path backing = directory / "block-device-contents";
    // A device of 64 KiB at least, holding `bytes` at its start.
    Bytes contents(std::size_t{64} * 1024, 0x00);
    contents.resize(std::max(contents.size(), bytes.size()));
    std::copy(bytes.begin(), bytes.end(), contents.begin());
    writeBytes(backing, contents);
    std::string output;
    // --show prints the path of the loop device it attached; the first line is taken as that path.
    if (runCommand({"losetup", "--find", "--show", backing.string()}, output) != 0) {
        whyNot = "no loop device: losetup says " + output;
        return nullptr;
    }
    const std::string loopDevice = output.substr(0, output.find('\n'));
    // Made before the node exists, so every failure below destroys it, and its destructor detaches
    // the loop device.
    std::unique_ptr<BlockDevice> device(new BlockDevice(loopDevice, directory / "block-device"));
    struct stat status {};
    // The node in `directory` has the loop device's numbers, giving the tool a path to it there;
    // chmod follows because the umask can clear bits from mknod's mode.
    if (::stat(loopDevice.c_str(), &status) != 0 ||
        ::mknod(device->node_.c_str(), S_IFBLK | 0666, status.st_rdev) != 0 ||
        ::chmod(device->node_.c_str(), 0666) != 0) {
        whyNot = "no device node for " + loopDevice + ": " + std::strerror(errno);
        return nullptr;
    }
    return device;
}

BlockDevice::BlockDevice(std::string loopDevice, fs::path node)
    : loopDevice_(std::move(loopDevice)), node_(std::move(node)) {}

BlockDevice::~BlockDevice() {
    std::error_code ignored;
    // The node is removed before detaching; failures of either are ignored.
    fs::remove(node_, ignored);
    try {
        std::string output;
        static_cast<void>(runCommand({"losetup", "--detach", loopDevice_}, output));
    } catch (const std::exception&) {
        // A destructor cannot report it: the loop device stays attached.
    }
}

Bytes BlockDevice::start(std::size_t count) const {
    // Reads through the loop device's own path, the same device the node reaches, so the result
    // shows what was written through the node.
    const Descriptor device = openOrThrow(loopDevice_, O_RDONLY);
    Bytes bytes(count);
    // Zero-filled bytes come back unchanged for a count of 0; a short read throws.
    if (::pread(device.get(), bytes.data(), count, 0) != static_cast<ssize_t>(count)) {
        throwSystemError("read " + loopDevice_);
    }
    return bytes;
}
