// Black-box runs of the built tool in scratch directories: what a run prints,
// its exit status, and what it does to the files it finds.
#include "file_holds.h"
#include "header_cases.h"
#include "scratch_dir.h"
#include "tool_process.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#ifndef _WIN32
#include "folder_watch.h"

#include <cerrno>
#include <fstream>
#include <regex>

#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

constexpr std::size_t versionByte = 8;

// A message as the tool prints it: one line.
std::string line(const char* message) {
    return std::string(message) + newline;
}

Bytes withVersion(Bytes bytes, unsigned char version) {
    bytes.at(versionByte) = version;
    return bytes;
}

Bytes repaired(const Bytes& bytes) {
    return withVersion(bytes, 0x03);
}

// A repairable header followed by every byte value, line ends and end-of-file
// marks included, so that any translation or stray write shows.
Bytes repairableFile(std::size_t size) {
    Bytes bytes = repairableHeader();
    for (std::size_t i = bytes.size(); i < size; ++i) {
        bytes.push_back(static_cast<unsigned char>((i * 7U + i / 256U) & 0xFFU));
    }
    return bytes;
}

class RepairRun : public ::testing::Test {
protected:
    RunResult run(const RunOptions& options = {}) {
        return runTool(scratch.work(), scratch.root(), options);
    }

    void writeContentFile(const Bytes& bytes) { writeBytes(scratch.contentFile(), bytes); }
    Bytes contentFile() const { return readBytes(scratch.contentFile()); }

#ifndef _WIN32
    // A run during which `replacement` takes the file's name, while strace
    // holds the tool's `open`-th open of the file (1: the first).
    RunResult runSwappingIn(const fs::path& replacement, int open) {
        RunOptions holding;
        holding.holdOpen = open;
        ToolRun running(scratch.work(), scratch.root(), holding);
        running.waitUntilHeldAtOpen();
        fs::rename(replacement, scratch.contentFile());
        return running.wait();
    }
#endif

    // The run left nothing in the working directory but these names.
    void expectWorkEntries(const std::vector<std::string>& names) const {
        EXPECT_EQ(scratch.workEntries(), names);
    }

    ScratchDir scratch;
};

void expectNotAValidInput(const RunResult& result) {
    ASSERT_FALSE(result.timedOut) << "the tool hung";
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.standardOutput, line("Not a valid input"));
    EXPECT_EQ(result.standardError, "");
}

void expectRepairAttempted(const RunResult& result) {
    ASSERT_FALSE(result.timedOut) << "the tool hung";
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.standardOutput, line("Attempting to repair"));
    EXPECT_EQ(result.standardError, "");
}

// Every header case, end to end: the message, the exit status, and the file's
// bytes and length afterwards (only the version byte may change, 2 to 3).
class HeaderCaseRun : public RepairRun, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(HeaderCaseRun, RepairsExactlyTheRepairableHeaders) {
    const HeaderCase& headerCase = GetParam();
    writeContentFile(headerCase.bytes);

    const RunResult result = run();

    if (headerCase.verdict == Verdict::repairable) {
        expectRepairAttempted(result);
        EXPECT_EQ(contentFile(), repaired(headerCase.bytes));
    } else {
        expectNotAValidInput(result);
        EXPECT_EQ(contentFile(), headerCase.bytes);
    }
    expectWorkEntries({"Content.vrax"});
}

INSTANTIATE_TEST_SUITE_P(HeaderCases, HeaderCaseRun, ::testing::ValuesIn(headerCases()),
                         CaseName());

TEST_F(RepairRun, MissingFileIsNotValidAndNothingIsCreated) {
    expectNotAValidInput(run());
    expectWorkEntries({});
}

TEST_F(RepairRun, LargeFileChangesOnlyTheVersionByte) {
    const Bytes original = repairableFile(3 * 1024 * 1024 + 17);
    writeContentFile(original);

    expectRepairAttempted(run());

    EXPECT_EQ(contentFile(), repaired(original));
}

// A hard link sees the new byte only if the tool patched the file itself
// rather than writing a new one in its place.
TEST_F(RepairRun, PatchesTheFileInPlace) {
    writeContentFile(repairableFile(4096));
    const fs::path otherName = scratch.root() / "other-name.vrax";
    fs::create_hard_link(scratch.contentFile(), otherName);

    expectRepairAttempted(run());

    EXPECT_EQ(readBytes(otherName), repaired(repairableFile(4096)));
}

// Nothing but the header is read or written, however large the file; a
// sparse file shows it without filling the disk.
TEST_F(RepairRun, HugeSparseFileChangesOnlyTheVersionByte) {
    constexpr std::uintmax_t size = std::uintmax_t{5} << 30U;
    const Bytes start = repairableFile(4096);
    writeContentFile(start);
    fs::resize_file(scratch.contentFile(), size);

    expectRepairAttempted(run());

    EXPECT_EQ(fs::file_size(scratch.contentFile()), size);
    EXPECT_EQ(readBytes(scratch.contentFile(), 0, start.size()), repaired(start));
    EXPECT_EQ(readBytes(scratch.contentFile(), size - 4096, 4096), Bytes(4096, 0x00));
}

TEST_F(RepairRun, SecondRunFindsNothingToRepair) {
    writeContentFile(repairableFile(64));

    expectRepairAttempted(run());
    expectNotAValidInput(run());

    EXPECT_EQ(contentFile(), repaired(repairableFile(64)));
}

// Another process may hold the file open for reading, writing and deleting
// meanwhile.
TEST_F(RepairRun, RepairsAFileThatAnotherProcessHoldsOpen) {
    writeContentFile(repairableFile(64));
    RunResult result;
    {
        const OpenFile heldOpen(scratch.contentFile());
        result = run();
    }

    expectRepairAttempted(result);
    EXPECT_EQ(contentFile(), repaired(repairableFile(64)));
}

// However two runs interleave, the file ends at version 3 with nothing else
// changed, and each run prints one of its two lines.
TEST_F(RepairRun, TwoRunsAtOnceLeaveTheFileRepairedOnce) {
    const Bytes original = repairableFile(4096);
    for (int round = 0; round < 10; ++round) {
        writeContentFile(original);
        ToolRun first(scratch.work(), scratch.root());
        ToolRun second(scratch.work(), scratch.root());
        const RunResult results[] = {first.wait(), second.wait()};

        int attempts = 0;
        for (const RunResult& result : results) {
            ASSERT_FALSE(result.timedOut);
            EXPECT_EQ(result.exitStatus, 0);
            EXPECT_TRUE(result.standardOutput == line("Attempting to repair") ||
                        result.standardOutput == line("Not a valid input"))
                << result.standardOutput;
            EXPECT_EQ(result.standardError, "");
            attempts += result.standardOutput == line("Attempting to repair") ? 1 : 0;
        }
        EXPECT_GE(attempts, 1);
        ASSERT_EQ(contentFile(), repaired(original)) << "round " << round;
    }
}

// The tool takes no lock, so another process's lock never holds it up.
TEST_F(RepairRun, FileLockedByAnotherProcessDoesNotHoldTheRunUp) {
    const Bytes original = repairableFile(64);
    writeContentFile(original);
    RunResult result;
    {
        const LockedFile locked(scratch.contentFile());
        result = run();
    }

#ifdef _WIN32
    // Windows enforces the lock on the header read too (Wine does not).
    if (result.standardOutput == line("Not a valid input")) {
        expectNotAValidInput(result);
        EXPECT_EQ(contentFile(), original);
        return;
    }
#endif
    // Advisory locks do not bind a program that takes none.
    expectRepairAttempted(result);
    EXPECT_EQ(contentFile(), repaired(original));
}

TEST_F(RepairRun, DirectoryInPlaceOfTheFileIsNotValid) {
    fs::create_directory(scratch.contentFile());

    expectNotAValidInput(run());

    EXPECT_TRUE(fs::is_directory(scratch.contentFile()));
    expectWorkEntries({"Content.vrax"});
}

// The rights check: an unprivileged run repairs a file it may write...
TEST_F(RepairRun, UnprivilegedRunRepairsAWritableFile) {
    writeContentFile(repairableFile(64));
    fs::permissions(scratch.contentFile(), fs::perms::owner_read | fs::perms::owner_write |
                                               fs::perms::group_read | fs::perms::group_write |
                                               fs::perms::others_read | fs::perms::others_write);
    RunOptions unprivileged;
    unprivileged.unprivileged = true;

    expectRepairAttempted(run(unprivileged));

    EXPECT_EQ(contentFile(), repaired(repairableFile(64)));
}

// ...and leaves alone one it may only read.
TEST_F(RepairRun, ReadOnlyFileIsNotValidAndUnchanged) {
    writeContentFile(repairableFile(64));
    fs::permissions(scratch.contentFile(),
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    RunOptions unprivileged;
    unprivileged.unprivileged = true;

    expectNotAValidInput(run(unprivileged));

    EXPECT_EQ(contentFile(), repairableFile(64));
}

// The standard streams a run may be started with. Whether its line reaches
// anyone changes neither what it does to the file nor its exit status, and
// no file of the run takes the place of a stream that is closed.
struct StreamsCase {
    std::string name;
    StreamSetup input;
    StreamSetup output;
    StreamSetup error;
};

const std::vector<StreamsCase>& streamsCases() {
    using S = StreamSetup;
    static const std::vector<StreamsCase> cases = {
        {"InputClosed", S::closed, S::pipe, S::pipe},
        {"OutputClosed", S::pipe, S::closed, S::pipe},
        {"ErrorClosed", S::pipe, S::pipe, S::closed},
        {"AllClosed", S::closed, S::closed, S::closed},
        {"OutputReaderGone", S::pipe, S::readerGone, S::pipe},
        {"OutputAndErrorReaderGone", S::pipe, S::readerGone, S::readerGone},
#ifndef _WIN32
        {"OutputFullDevice", S::pipe, S::fullDevice, S::pipe},
        {"OutputFullDeviceErrorClosed", S::pipe, S::fullDevice, S::closed},
        {"OutputFullNonBlockingPipe", S::pipe, S::fullNonBlocking, S::pipe},
#endif
    };
    return cases;
}

void PrintTo(const StreamsCase& streams, std::ostream* out) {
    *out << streams.name;
}

class StreamsRun : public RepairRun,
                   public ::testing::WithParamInterface<std::tuple<StreamsCase, bool>> {};

TEST_P(StreamsRun, ChangeNothingButWhereTheLineGoes) {
    const StreamsCase& streams = std::get<0>(GetParam());
    const bool repairable = std::get<1>(GetParam());
    // Line ends and end-of-file marks after the header show any stray text.
    const Bytes original = repairable ? repairableFile(64) : repaired(repairableFile(64));
    writeContentFile(original);
    RunOptions options;
    options.input = streams.input;
    options.output = streams.output;
    options.error = streams.error;

    const RunResult result = run(options);

    ASSERT_FALSE(result.timedOut) << "the tool hung";
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(contentFile(), repaired(repairableFile(64)));
    const char* const message = repairable ? "Attempting to repair" : "Not a valid input";
    EXPECT_EQ(result.standardOutput, streams.output == StreamSetup::pipe ? line(message) : "");
    EXPECT_EQ(result.standardError, "");
    expectWorkEntries({"Content.vrax"});
}

INSTANTIATE_TEST_SUITE_P(
    StandardStreams, StreamsRun,
    ::testing::Combine(::testing::ValuesIn(streamsCases()), ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<StreamsCase, bool>>& testCase) {
        return std::get<0>(testCase.param).name +
               (std::get<1>(testCase.param) ? "_RepairableFile" : "_RepairedFile");
    });

// Whatever the command line holds, the tool works on Content.vrax alone.
class ArgumentsRun : public RepairRun,
                     public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(ArgumentsRun, ChangeNothing) {
    writeContentFile(repairableFile(64));
    writeBytes(scratch.work() / "other.vrax", repairableFile(64));
    RunOptions withArguments;
    withArguments.arguments = GetParam();

    expectRepairAttempted(run(withArguments));
    expectNotAValidInput(run(withArguments));

    EXPECT_EQ(contentFile(), repaired(repairableFile(64)));
    EXPECT_EQ(readBytes(scratch.work() / "other.vrax"), repairableFile(64));
    expectWorkEntries({"Content.vrax", "other.vrax"});
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, ArgumentsRun,
    ::testing::Values(std::vector<std::string>{"other.vrax"}, std::vector<std::string>{"--help"},
                      std::vector<std::string>{"-h", "--version", "/?"},
                      std::vector<std::string>{""},
                      std::vector<std::string>{"Content.vrax", "other.vrax", "-", "--", "x y"}));

#ifndef _WIN32

// Exit status 1 (not a signal) and this one line, whole, on stderr.
void expectFailure(const RunResult& result, const std::string& message) {
    ASSERT_FALSE(result.timedOut) << "the tool hung";
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardError, line(message.c_str()));
}

std::string repairFailed(int error) {
    return "Repair failed: " + errorText(error);
}

// A file size limit makes the write fail; the signal it raises by default
// must not end the tool (nor leave a core file). On Windows the same case runs
// under Wine, from wine_cases.py.
TEST_F(RepairRun, FailedWriteIsReportedAndExitsWithOne) {
    writeContentFile(repairableFile(64));
    RunOptions noGrowth;
    noGrowth.noFileGrowth = true;

    const RunResult result = run(noGrowth);

    expectFailure(result, repairFailed(EFBIG));
    EXPECT_EQ(result.standardOutput, line("Attempting to repair"));
    EXPECT_EQ(contentFile(), repairableFile(64));
    expectWorkEntries({"Content.vrax"});
}

// A closed standard descriptor is the lowest free one: unless the tool fills
// it first, its content file takes it. The run is caught while its
// announcement waits on a full pipe, with the file open for writing.
TEST_F(RepairRun, ContentFileNeverTakesAStandardDescriptor) {
    writeContentFile(repairableFile(64));
    RunOptions options;
    options.input = StreamSetup::closed;
    options.output = StreamSetup::blocked;
    options.error = StreamSetup::closed;
    ToolRun running(scratch.work(), scratch.root(), options);

    running.waitUntilOpenForWriting(scratch.contentFile());
    EXPECT_EQ(running.standardDescriptorsOn(scratch.contentFile()), std::vector<int>{});
    const RunResult result = running.wait();

    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.standardOutput, line("Attempting to repair"));
    EXPECT_EQ(contentFile(), repaired(repairableFile(64)));
}

// The file changes while the announcement waits on a full pipe: the tool
// writes only into the header it has just read again.
struct ChangeCase {
    std::string name;
    Bytes changedTo;
    bool repairedElsewhere; // another run got there first: no failure
};

void PrintTo(const ChangeCase& change, std::ostream* out) {
    *out << change.name;
}

class ChangedFileRun : public RepairRun, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(ChangedFileRun, IsNotWrittenTo) {
    const ChangeCase& change = GetParam();
    writeContentFile(repairableFile(64));
    RunOptions blockedOutput;
    blockedOutput.output = StreamSetup::blocked;
    ToolRun running(scratch.work(), scratch.root(), blockedOutput);

    running.waitUntilOpenForWriting(scratch.contentFile());
    writeContentFile(change.changedTo);
    const RunResult result = running.wait();

    EXPECT_EQ(result.standardOutput, line("Attempting to repair"));
    if (change.repairedElsewhere) {
        ASSERT_FALSE(result.timedOut);
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_EQ(result.standardError, "");
    } else {
        expectFailure(result, "Repair failed: the file changed while it was being repaired");
    }
    EXPECT_EQ(contentFile(), change.changedTo);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ChangedFileRun,
    ::testing::Values(ChangeCase{"TruncatedToEmpty", {}, false},
                      ChangeCase{"TruncatedToEightBytes",
                                 {0x1C, 0x00, 0x00, 0x00, 0x56, 0x52, 0x41, 0x58},
                                 false},
                      ChangeCase{"RewrittenWithOtherBytes", Bytes(64, 0x41), false},
                      ChangeCase{"RewrittenAtVersion4", withVersion(repairableFile(64), 0x04),
                                 false},
                      ChangeCase{"RepairedByAnotherRun", repaired(repairableFile(64)), true}),
    CaseName());

// Another file takes the name between the type check and the open, while
// strace holds the open: the tool neither waits for a writer nor reads what
// a FIFO holds.
struct FifoCase {
    std::string name;
    Bytes held; // what the FIFO holds, with the test holding it open; empty: not open
};

void PrintTo(const FifoCase& fifo, std::ostream* out) {
    *out << fifo.name;
}

class FifoSwappedInRun : public RepairRun, public ::testing::WithParamInterface<FifoCase> {};

TEST_P(FifoSwappedInRun, IsNotValidAndNeverRead) {
    const FifoCase& fifoCase = GetParam();
    writeContentFile(repairableFile(64));
    const fs::path fifo = scratch.root() / "fifo";
    std::unique_ptr<FilledFifo> held;
    if (fifoCase.held.empty()) {
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    } else {
        held = std::make_unique<FilledFifo>(fifo, fifoCase.held);
    }

    expectNotAValidInput(runSwappingIn(fifo, 1));

    EXPECT_TRUE(fs::is_fifo(scratch.contentFile()));
    if (held) {
        EXPECT_EQ(held->unread(), fifoCase.held);
    }
}

INSTANTIATE_TEST_SUITE_P(Fifos, FifoSwappedInRun,
                         ::testing::Values(FifoCase{"WithoutWriter", {}},
                                           FifoCase{"HoldingARepairableHeader",
                                                    repairableFile(64)}),
                         CaseName());

// A file server's read lease: opening the file for writing would break it
// and wait for its holder. Only a matching file is opened for writing, and
// that open does not wait either; it fails, as for any file that may not be
// written now.
class LeasedFileRun : public RepairRun, public ::testing::WithParamInterface<bool> {};

TEST_P(LeasedFileRun, IsNotValidAtOnce) {
    const bool matching = GetParam();
    const Bytes original = matching ? repairableFile(64) : repaired(repairableFile(64));
    writeContentFile(original);
    const ReadLease lease(scratch.contentFile());

    expectNotAValidInput(run());

    EXPECT_EQ(contentFile(), original);
    if (!matching) {
        EXPECT_TRUE(lease.intact()) << "the file was opened for writing";
    }
}

INSTANTIATE_TEST_SUITE_P(Leases, LeasedFileRun, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& testCase) {
                             return testCase.param ? "MatchingFile" : "NonMatchingFile";
                         });

// Runs in a mount namespace of their own whose /dev is empty, so that there
// is no null device, on a repairable file.
class WithoutANullDeviceRun : public RepairRun {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "hiding /dev needs root";
        }
        writeContentFile(repairableFile(64));
        noDevices.withoutDevices = true;
    }

    RunOptions noDevices;
};

// A closed standard stream cannot be filled: the tool then stops before it
// opens anything. With its streams open it needs no null device.
TEST_F(WithoutANullDeviceRun, AClosedStreamStopsTheRun) {
    noDevices.output = StreamSetup::closed;

    expectFailure(run(noDevices), "Cannot open /dev/null: " + errorText(ENOENT));
    EXPECT_EQ(contentFile(), repairableFile(64));

    noDevices.output = StreamSetup::pipe;
    expectRepairAttempted(run(noDevices));
    EXPECT_EQ(contentFile(), repaired(repairableFile(64)));
}

// ...but only while it can tell that they are open: where a sandbox refuses
// fcntl, it cannot, and stops.
TEST_F(WithoutANullDeviceRun, StreamsThatCannotBeToldOpenStopTheRun) {
    noDevices.refusedStandardFcntl = EPERM;

    const RunResult result = run(noDevices);

    expectFailure(result, "Cannot open /dev/null: " + errorText(ENOENT));
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_EQ(contentFile(), repairableFile(64));
}

// A sandbox may refuse the calls that tell whether a descriptor is open. The
// content file still never takes a closed standard descriptor: were it to,
// the announcement would be written into it.
class RefusedFcntlRun : public RepairRun,
                        public ::testing::WithParamInterface<std::tuple<StreamsCase, int>> {};

TEST_P(RefusedFcntlRun, LeavesNoStandardDescriptorToTheFile) {
    const StreamsCase& streams = std::get<0>(GetParam());
    writeContentFile(repairableFile(64));
    RunOptions options;
    options.input = streams.input;
    options.output = streams.output;
    options.error = streams.error;
    options.refusedStandardFcntl = std::get<1>(GetParam());

    const RunResult result = run(options);

    ASSERT_FALSE(result.timedOut) << "the tool hung";
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.standardError, "");
    EXPECT_EQ(contentFile(), repaired(repairableFile(64)));
    EXPECT_EQ(result.standardOutput,
              streams.output == StreamSetup::pipe ? line("Attempting to repair") : "");
}

INSTANTIATE_TEST_SUITE_P(
    SeccompFilters, RefusedFcntlRun,
    ::testing::Combine(::testing::Values(StreamsCase{"InputClosed", StreamSetup::closed,
                                                     StreamSetup::pipe, StreamSetup::pipe},
                                         StreamsCase{"OutputClosed", StreamSetup::pipe,
                                                     StreamSetup::closed, StreamSetup::pipe},
                                         StreamsCase{"ErrorClosed", StreamSetup::pipe,
                                                     StreamSetup::pipe, StreamSetup::closed},
                                         StreamsCase{"AllClosed", StreamSetup::closed,
                                                     StreamSetup::closed, StreamSetup::closed}),
                       ::testing::Values(EPERM, ENOSYS)),
    [](const ::testing::TestParamInfo<std::tuple<StreamsCase, int>>& testCase) {
        return std::get<0>(testCase.param).name +
               (std::get<1>(testCase.param) == EPERM ? "_EPERM" : "_ENOSYS");
    });

// A failure that the system reports at one of the run's calls on the content
// file, injected by strace. What the run then says of the file is true.
enum class FileAfter { unchanged, unchangedOrRepaired };

struct FaultCase {
    std::string name;
    const char* calls;  // the kind of call, by strace's names for it
    int occurrence;     // which call of that kind on the content file fails (1: the first)
    const char* how;    // strace's fault: error=..., retval=...
    const char* report; // the line on standard output
    int error;          // the reason is the C library's text for it; 0: `reason`
    std::string reason; // after "Repair failed: "; empty: no failure
    FileAfter file;
};

void PrintTo(const FaultCase& fault, std::ostream* out) {
    *out << fault.name;
}

// The calls of each kind that the C libraries make, by their names on x86-64
// and i386 Linux: glibc opens with openat, musl with open; musl's streams
// read with readv; 32-bit systems reposition with _llseek.
constexpr const char* opens = "open,openat";
constexpr const char* reads = "read,readv";
constexpr const char* repositions = "lseek,?_llseek";
constexpr const char* writes = "write,writev,pwrite64";
constexpr const char* closes = "close";

class FaultRun : public RepairRun, public ::testing::WithParamInterface<FaultCase> {
protected:
    // strace's -e inject= expression that fails the fault's call. strace
    // counts each call name apart, and which name the N-th call of a kind
    // has depends on the C library (the header is read once by read, once
    // through a stream, which musl reads with readv), so a traced repair of
    // the same file shows it first.
    std::string injection(const FaultCase& fault) {
        const fs::path trace = scratch.root() / "calls";
        RunOptions traced;
        traced.strace = {"-o",           trace.string(), "-P",
                         "Content.vrax", "-e",           std::string("trace=") + fault.calls};
        static_cast<void>(run(traced));
        std::ifstream lines(trace);
        std::vector<std::string> names;
        for (std::string call; std::getline(lines, call);) {
            if (call.rfind("+++ ", 0) != 0) {
                names.push_back(call.substr(0, call.find('(')));
            }
        }
        if (fault.occurrence < 1 || names.size() < static_cast<std::size_t>(fault.occurrence)) {
            throw std::runtime_error("a repair makes no call " + std::to_string(fault.occurrence) +
                                     " of " + fault.calls);
        }
        const auto upTo = names.begin() + fault.occurrence;
        const std::string& name = *(upTo - 1);
        return name + ":" + fault.how +
               ":when=" + std::to_string(std::count(names.begin(), upTo, name));
    }
};

TEST_P(FaultRun, IsReportedTruthfully) {
    const FaultCase& fault = GetParam();
    const Bytes original = repairableFile(64);
    writeContentFile(original);
    RunOptions injected;
    injected.strace = {"-P", "Content.vrax", "-e", "inject=" + injection(fault)};
    writeContentFile(original);

    const RunResult result = run(injected);

    ASSERT_FALSE(result.timedOut) << "the tool hung";
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.standardOutput, line(fault.report));
    if (fault.reason.empty() && fault.error == 0) {
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_EQ(result.standardError, "");
    } else {
        expectFailure(result, fault.error != 0 ? repairFailed(fault.error)
                                               : "Repair failed: " + fault.reason);
    }
    if (fault.file == FileAfter::unchanged) {
        EXPECT_EQ(contentFile(), original);
    } else {
        EXPECT_TRUE(contentFile() == original || contentFile() == repaired(original))
            << "the file changed beyond its version byte";
    }
}

INSTANTIATE_TEST_SUITE_P(
    InjectedFaults, FaultRun,
    ::testing::Values(FaultCase{"JudgingOpenRefused", opens, 1, "error=EACCES", "Not a valid input",
                                0, "", FileAfter::unchanged},
                      FaultCase{"JudgingReadFails", reads, 1, "error=EIO", "Not a valid input", 0,
                                "", FileAfter::unchanged},
                      FaultCase{"UpdateOpenRefused", opens, 2, "error=EACCES", "Not a valid input",
                                0, "", FileAfter::unchanged},
                      FaultCase{"SecondReadFails", reads, 2, "error=EIO", "Attempting to repair",
                                EIO, "", FileAfter::unchanged},
                      FaultCase{"RepositionFails", repositions, 1, "error=EIO",
                                "Attempting to repair", EIO, "", FileAfter::unchanged},
                      FaultCase{"WriteFails", writes, 1, "error=EIO", "Attempting to repair", EIO,
                                "", FileAfter::unchanged},
                      FaultCase{"WriteFindsNoSpace", writes, 1, "error=ENOSPC",
                                "Attempting to repair", ENOSPC, "", FileAfter::unchanged},
                      // A file system that accepts no bytes and reports no error: the write
                      // is not tried again, for ever.
                      FaultCase{"WriteMakesNoProgress", writes, 1, "retval=0",
                                "Attempting to repair", 0, "no byte was written",
                                FileAfter::unchanged},
                      // File systems over a network report write-back errors at the close,
                      // after the byte may have been stored.
                      FaultCase{"CloseFails", closes, 2, "error=EIO", "Attempting to repair", EIO,
                                "", FileAfter::unchangedOrRepaired}),
    CaseName());

// What the run does to the content file, call by call: the header is judged
// through a read-only descriptor, closed before the file is opened for
// writing; each descriptor reads the nine bytes of the header and no more;
// the one byte is written at offset 8.
std::vector<std::string> callsOnContentFile(const fs::path& trace) {
    static const std::regex open(R"re(^open(at)?\(.*"Content\.vrax", ([A-Z_|]+).*\) = \d+$)re");
    static const std::regex read(R"re(^read\(\d+, .*, (\d+)\) += (-?\d+)$)re");
    static const std::regex readVector(R"re(^readv\(\d+, \[(.*)\], \d+\) += (-?\d+)$)re");
    static const std::regex vectorLength(R"re(iov_len=(\d+))re");
    static const std::regex seek(
        R"re(^(lseek\(\d+, (\d+),|_llseek\(\d+, (\d+),).* SEEK_SET\) += \d+$)re");
    static const std::regex write(
        R"re(^(write|pwrite64)\(\d+, .*, (\d+)(, (\d+))?\) += (-?\d+)$)re");
    static const std::regex close(R"re(^close\(\d+\) += 0$)re");
    std::ifstream lines(trace);
    std::vector<std::string> calls;
    for (std::string call; std::getline(lines, call);) {
        std::smatch match;
        if (call.rfind("+++ ", 0) == 0) {
            continue; // the end of the process
        }
        if (std::regex_match(call, match, open)) {
            calls.push_back(match[2].str().find("O_RDWR") != std::string::npos ? "open read-write"
                                                                               : "open read-only");
        } else if (std::regex_match(call, match, read)) {
            calls.push_back("read " + match[1].str() + " = " + match[2].str());
        } else if (std::regex_match(call, match, readVector)) {
            const std::string vector = match[1].str();
            std::size_t asked = 0;
            for (std::sregex_iterator length(vector.begin(), vector.end(), vectorLength), end;
                 length != end; ++length) {
                asked += std::stoul((*length)[1].str());
            }
            calls.push_back("read " + std::to_string(asked) + " = " + match[2].str());
        } else if (std::regex_match(call, match, seek)) {
            calls.push_back("seek to " + (match[2].matched ? match[2] : match[3]).str());
        } else if (std::regex_match(call, match, write)) {
            calls.push_back("write " + match[2].str() +
                            (match[4].matched ? " at " + match[4].str() : "") + " = " +
                            match[5].str());
        } else if (std::regex_match(call, match, close)) {
            calls.emplace_back("close");
        } else {
            calls.push_back("unexpected: " + call);
        }
    }
    return calls;
}

TEST_F(RepairRun, CallsOnTheContentFileAreOnlyThoseTheRepairNeeds) {
    writeContentFile(repairableFile(4096));
    const fs::path trace = scratch.root() / "trace";
    RunOptions traced;
    traced.strace = {"-o",
                     trace.string(),
                     "-P",
                     "Content.vrax",
                     "-e",
                     std::string("trace=") + opens + "," + reads + ",pread64," + repositions + "," +
                         writes + ",close"};

    expectRepairAttempted(run(traced));

    EXPECT_EQ(callsOnContentFile(trace),
              (std::vector<std::string>{"open read-only", "read 9 = 9", "close", "open read-write",
                                        "read 9 = 9", "seek to 8", "write 1 = 1", "close"}));
    EXPECT_EQ(contentFile(), repaired(repairableFile(4096)));
}

// The kernel's own account of what happened to the file: a file whose header
// does not match is opened for reading only; a repairable one is written
// once. (Every open for writing shows as a close after writing, even one
// that wrote nothing.)
class WatchedHeaderCaseRun : public RepairRun, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(WatchedHeaderCaseRun, OnlyARepairableFileIsOpenedForWriting) {
    const HeaderCase& headerCase = GetParam();
    writeContentFile(headerCase.bytes);
    FolderWatch watch(scratch.work());

    static_cast<void>(run());

    using Event = FolderWatch::Event;
    const bool repairable = headerCase.verdict == Verdict::repairable;
    EXPECT_EQ(watch.count("Content.vrax", Event::written), repairable ? 1U : 0U);
    EXPECT_EQ(watch.count("Content.vrax", Event::closedAfterWriting), repairable ? 1U : 0U);
}

INSTANTIATE_TEST_SUITE_P(HeaderCases, WatchedHeaderCaseRun, ::testing::ValuesIn(headerCases()),
                         CaseName());

// A FIFO would block a stream's read forever; it and a link to it are no content file.
TEST_F(RepairRun, FifoInPlaceOfTheFileIsNotValidAndNeverOpened) {
    ASSERT_EQ(::mkfifo(scratch.contentFile().c_str(), 0666), 0);
    FolderWatch watch(scratch.work());

    expectNotAValidInput(run());

    EXPECT_TRUE(fs::is_fifo(scratch.contentFile()));
    EXPECT_EQ(watch.eventsOn("Content.vrax"), std::vector<FolderWatch::Event>{});
}

TEST_F(RepairRun, DirectoryInPlaceOfTheFileIsNeverOpened) {
    fs::create_directory(scratch.contentFile());
    FolderWatch watch(scratch.work());

    expectNotAValidInput(run());

    EXPECT_EQ(watch.eventsOn("Content.vrax"), std::vector<FolderWatch::Event>{});
}

// A block device that holds a repairable header takes the file's name while
// strace holds the update open: the tool writes nothing into it.
TEST_F(RepairRun, BlockDeviceSwappedInAtTheUpdateOpenIsNotWritten) {
    std::string whyNot;
    const std::unique_ptr<BlockDevice> device =
        BlockDevice::make(scratch.root(), repairableFile(64), whyNot);
    if (!device) {
        GTEST_SKIP() << whyNot;
    }
    writeContentFile(repairableFile(64));
    const fs::path link = scratch.root() / "link-to-device";
    fs::create_symlink(device->node(), link);

    // The first open is the read-only one that judges the header.
    expectNotAValidInput(runSwappingIn(link, 2));

    EXPECT_EQ(device->start(64), repairableFile(64));
}

TEST_F(RepairRun, LinkToAFifoIsNotValidAndDoesNotHang) {
    const fs::path fifo = scratch.root() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    fs::create_symlink(fifo, scratch.contentFile());

    expectNotAValidInput(run());
}

TEST_F(RepairRun, LinkToARepairableFileRepairsTheTarget) {
    const fs::path target = scratch.root() / "target.vrax";
    writeBytes(target, repairableFile(64));
    fs::create_symlink(target, scratch.contentFile());

    expectRepairAttempted(run());

    EXPECT_TRUE(fs::is_symlink(scratch.contentFile()));
    EXPECT_EQ(readBytes(target), repaired(repairableFile(64)));
}

TEST_F(RepairRun, DanglingLinkIsNotValidAndItsTargetIsNotCreated) {
    const fs::path target = scratch.root() / "missing.vrax";
    fs::create_symlink(target, scratch.contentFile());

    expectNotAValidInput(run());

    EXPECT_FALSE(fs::exists(target));
}

#endif

} // namespace
