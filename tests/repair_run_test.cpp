// Black-box runs of the built tool in scratch directories: what a run prints,
// its exit status, and what it does to the files it finds.
#include "file_holds.h"
#include "header_cases.h"
#include "scratch_dir.h"
#include "skip_policy.h"
#include "tool_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#ifndef _WIN32
#include "folder_watch.h"

#include <fstream>
#include <regex>

#include <locale.h>
#include <string.h>
#include <sys/mount.h>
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

#ifndef _WIN32
// The calls that a trace of strace's (-o FILE) holds, one a line, without
// the line that says how the process ended.
std::vector<std::string> tracedCalls(const fs::path& trace) {
    std::ifstream lines(trace);
    std::vector<std::string> calls;
    for (std::string call; std::getline(lines, call);) {
        if (call.rfind("+++ ", 0) != 0) {
            calls.push_back(call);
        }
    }
    return calls;
}
#endif

class RepairRun : public ::testing::Test {
protected:
    RunResult run(const RunOptions& options = {}) {
        return runTool(scratch.work(), scratch.root(), options);
    }

    void writeContentFile(const Bytes& bytes) { writeBytes(scratch.contentFile(), bytes); }
    Bytes contentFile() const { return readBytes(scratch.contentFile()); }

#ifndef _WIN32
    // A run during which `change` is made, while strace holds the tool's
    // `open`-th open of the file (1: the first, which judges the header; 2:
    // the one for the update).
    template <typename Change>
    RunResult runChangingAtOpen(int open, Change change) {
        RunOptions holding;
        holding.holdOpen = open;
        ToolRun running(scratch.work(), scratch.root(), holding);
        running.waitUntilHeldAtOpen();
        change();
        return running.wait();
    }

    // ...during which `replacement` takes the file's name.
    RunResult runSwappingIn(const fs::path& replacement, int open) {
        return runChangingAtOpen(open, [&] { fs::rename(replacement, scratch.contentFile()); });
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

// Exit status 1 (not a signal) and this one line, whole, on stderr.
void expectFailure(const RunResult& result, const std::string& message) {
    ASSERT_FALSE(result.timedOut) << "the tool hung";
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardError, line(message.c_str()));
}

// No verdict: the file is there, but could not be read.
void expectCannotRead(const RunResult& result, const std::string& reason) {
    expectFailure(result, "Cannot read Content.vrax: " + reason);
    EXPECT_EQ(result.standardOutput, line("Not a valid input"));
}

// The header matched, and the repair failed.
void expectRepairFailed(const RunResult& result, const std::string& reason) {
    expectFailure(result, "Repair failed: " + reason);
    EXPECT_EQ(result.standardOutput, line("Attempting to repair"));
}

constexpr const char* inUse = "the file is in use by another program";

// How a run ends, as its table rows name it.
enum class Outcome {
    repaired,     // "Attempting to repair", exit 0
    notValid,     // "Not a valid input", exit 0
    cannotRead,   // no verdict: "Cannot read Content.vrax: <reason>", exit 1
    repairFailed, // "Repair failed: <reason>", exit 1
};

void expectOutcome(const RunResult& result, Outcome outcome, const std::string& reason) {
    switch (outcome) {
    case Outcome::repaired:
        expectRepairAttempted(result);
        return;
    case Outcome::notValid:
        expectNotAValidInput(result);
        return;
    case Outcome::cannotRead:
        expectCannotRead(result, reason);
        return;
    case Outcome::repairFailed:
        expectRepairFailed(result, reason);
        return;
    }
}

// What the file holds after such a run: only a repair changes it.
Bytes bytesAfter(const Bytes& before, Outcome outcome) {
    return outcome == Outcome::repaired ? repaired(before) : before;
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
    if (result.exitStatus != 0) {
        expectCannotRead(result, inUse);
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

// What an unprivileged run may do with the file decides between a verdict,
// a file it could not read and a repair that failed; a file whose header does
// not match is a verdict whatever the run may do with it. The file belongs to
// the user the run is made as.

struct AccessCase {
    std::string name;
    fs::perms permissions;
    Bytes bytes;
    Outcome outcome;
};

void PrintTo(const AccessCase& access, std::ostream* out) {
    *out << access.name;
}

const std::vector<AccessCase>& accessCases() {
    using P = fs::perms;
    static const std::vector<AccessCase> cases = {
        {"Writable", P::owner_read | P::owner_write, repairableFile(64), Outcome::repaired},
        {"ReadOnly", P::owner_read, repairableFile(64), Outcome::repairFailed},
        {"ReadOnlyRepaired", P::owner_read, repaired(repairableFile(64)), Outcome::notValid},
        {"ReadOnlyOtherHeader", P::owner_read, Bytes(64, 0x41), Outcome::notValid},
#ifndef _WIN32
        // Windows has no file that may be written but not read.
        {"WriteOnly", P::owner_write, repairableFile(64), Outcome::cannotRead},
        {"WriteOnlyRepaired", P::owner_write, repaired(repairableFile(64)), Outcome::cannotRead},
        {"NoAccess", P::none, repairableFile(64), Outcome::cannotRead},
#endif
    };
    return cases;
}

class AccessRun : public RepairRun, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(AccessRun, DecidesBetweenVerdictAndFailure) {
    const AccessCase& access = GetParam();
    writeContentFile(access.bytes);
    giveToUnprivilegedUser(scratch.contentFile());
    // On Windows a file without write permission has the read-only attribute.
    fs::permissions(scratch.contentFile(), access.permissions);
    RunOptions unprivileged;
    unprivileged.unprivileged = true;

    const RunResult result = run(unprivileged);

    fs::permissions(scratch.contentFile(), fs::perms::owner_read | fs::perms::owner_write);
#ifdef _WIN32
    // Windows has only the read-only attribute, and it refuses writing only.
    const std::string reason = "the file is read-only";
#else
    const std::string reason = errorText(EACCES);
#endif
    expectOutcome(result, access.outcome, reason);
    EXPECT_EQ(contentFile(), bytesAfter(access.bytes, access.outcome));
}

INSTANTIATE_TEST_SUITE_P(Permissions, AccessRun, ::testing::ValuesIn(accessCases()), CaseName());

#ifdef _WIN32

// Another program holds the file open for reading and writing and shares
// less than the tool asks for: Windows then refuses the tool's open, and the
// tool says that the file is in use. The judging open needs a share of
// reading, the update's of reading and writing. A file whose header does not
// match is a verdict as long as its header could be read.
struct ShareCase {
    std::string name;
    unsigned long share;
    Bytes bytes;
    Outcome outcome;
};

void PrintTo(const ShareCase& share, std::ostream* out) {
    *out << share.name;
}

class SharedFileRun : public RepairRun, public ::testing::WithParamInterface<ShareCase> {};

TEST_P(SharedFileRun, IsReportedAsInUse) {
    const ShareCase& share = GetParam();
    writeContentFile(share.bytes);
    RunResult result;
    {
        const SharedFile held(scratch.contentFile(), share.share);
        result = run();
    }

    expectOutcome(result, share.outcome, inUse);
    EXPECT_EQ(contentFile(), bytesAfter(share.bytes, share.outcome));
}

INSTANTIATE_TEST_SUITE_P(
    ShareModes, SharedFileRun,
    ::testing::Values(ShareCase{"NoReadShare", shareWrite | shareDelete, repairableFile(64),
                                Outcome::cannotRead},
                      ShareCase{"NoWriteShare", shareRead | shareDelete, repairableFile(64),
                                Outcome::repairFailed},
                      ShareCase{"NoShare", shareNothing, repairableFile(64), Outcome::cannotRead},
                      ShareCase{"NoWriteShareOnARepairedFile", shareRead | shareDelete,
                                repaired(repairableFile(64)), Outcome::notValid},
                      ShareCase{"EverythingShared", shareRead | shareWrite | shareDelete,
                                repairableFile(64), Outcome::repaired}),
    CaseName());

// Windows' own errors at each call on the content file, which Wine does not
// give (it enforces no byte-range lock on a read or a write, fills no disk,
// loses no network): content-repair-faults.exe is the tool's own sources
// with a stand-in for one Win32 call that fails its N-th call on the file,
// for the tool's own calls and msvcrt's alike (tests/windows_faults.c).
struct WindowsFaultCase {
    std::string name;
    const char* fault; // FUNCTION:N:ERROR
    Outcome outcome;
    unsigned long error;     // the reason is Windows' own text for it; 0: `reason`
    std::string reason = {}; // the reason's own words
};

void PrintTo(const WindowsFaultCase& fault, std::ostream* out) {
    *out << fault.name;
}

// Windows' error codes (winerror.h), by the names Microsoft documents.
enum WindowsError : unsigned long {
    errorWriteProtect = 19,
    errorNetnameDeleted = 64,
    errorDiskFull = 112,
    errorCantResolveFilename = 1921,
};

class WindowsFaultRun : public RepairRun, public ::testing::WithParamInterface<WindowsFaultCase> {};

TEST_P(WindowsFaultRun, IsReportedInWordsAUserCanActOn) {
    const WindowsFaultCase& fault = GetParam();
    const Bytes original = repairableFile(64);
    writeContentFile(original);
    RunOptions faulty;
    faulty.program = CONTENT_REPAIR_FAULTS_NAME;
    faulty.windowsFault = fault.fault;

    const RunResult result = run(faulty);

    expectOutcome(result, fault.outcome,
                  fault.error != 0 ? windowsErrorText(fault.error) : fault.reason);
    // A close that failed may have stored the byte or not.
    EXPECT_TRUE(contentFile() == bytesAfter(original, fault.outcome) ||
                (std::string(fault.fault).rfind("CloseHandle", 0) == 0 &&
                 contentFile() == repaired(original)))
        << "the file changed beyond its version byte";
}

// GetFileAttributesW and CreateFileW are counted on the name Content.vrax,
// the others on handles of disk files: the first of each is the judging
// lookup, open, read or close, the second the update's.
INSTANTIATE_TEST_SUITE_P(
    InjectedWindowsErrors, WindowsFaultRun,
    ::testing::Values(
        // The lookup: only a name that is certainly not there is a verdict.
        WindowsFaultCase{"LookupFindsNoFile", "GetFileAttributesW:1:2", Outcome::notValid, 0},
        WindowsFaultCase{"LookupFindsNoPath", "GetFileAttributesW:1:3", Outcome::notValid, 0},
        WindowsFaultCase{"LookupDenied", "GetFileAttributesW:1:5", Outcome::cannotRead, 0,
                         "Permission denied"},
        WindowsFaultCase{"LookupCannotResolveTheName", "GetFileAttributesW:1:1921",
                         Outcome::cannotRead, errorCantResolveFilename},
        WindowsFaultCase{"LookupMeetsALostNetwork", "GetFileAttributesW:1:64", Outcome::cannotRead,
                         errorNetnameDeleted},
        // A Windows installed in another language has no US English text:
        // the system's own language gives it.
        WindowsFaultCase{"LookupFailureWordedWithoutUsEnglish",
                         "GetFileAttributesW:1:64;FormatMessageW:1:15100", Outcome::cannotRead,
                         errorNetnameDeleted},
        // An error with no text at all is named by its number.
        WindowsFaultCase{"LookupMeetsAnErrorWindowsHasNoTextFor", "GetFileAttributesW:1:536870913",
                         Outcome::cannotRead, 0, "Windows error 536870913"},
        WindowsFaultCase{"UpdateLookupDenied", "GetFileAttributesW:2:5", Outcome::repairFailed, 0,
                         "Permission denied"},
        // The opens.
        WindowsFaultCase{"JudgingOpenSharingViolation", "CreateFileW:1:32", Outcome::cannotRead, 0,
                         inUse},
        WindowsFaultCase{"JudgingOpenCannotResolveTheName", "CreateFileW:1:1921",
                         Outcome::cannotRead, errorCantResolveFilename},
        WindowsFaultCase{"UpdateOpenSharingViolation", "CreateFileW:2:32", Outcome::repairFailed, 0,
                         inUse},
        WindowsFaultCase{"UpdateOpenLockViolation", "CreateFileW:2:33", Outcome::repairFailed, 0,
                         inUse},
        WindowsFaultCase{"UpdateOpenOnWriteProtectedMedia", "CreateFileW:2:19",
                         Outcome::repairFailed, errorWriteProtect},
        // The reads: another program's byte-range lock on the header.
        WindowsFaultCase{"JudgingReadLockViolation", "ReadFile:1:33", Outcome::cannotRead, 0,
                         inUse},
        WindowsFaultCase{"UpdateReadLockViolation", "ReadFile:2:33", Outcome::repairFailed, 0,
                         inUse},
        WindowsFaultCase{"UpdateReadDenied", "ReadFile:2:5", Outcome::repairFailed, 0,
                         "Permission denied"},
        // The reposition, the write and the close.
        WindowsFaultCase{"RepositionLockViolation", "SetFilePointer:1:33", Outcome::repairFailed, 0,
                         inUse},
        WindowsFaultCase{"WriteLockViolation", "WriteFile:1:33", Outcome::repairFailed, 0, inUse},
        WindowsFaultCase{"WriteOnWriteProtectedMedia", "WriteFile:1:19", Outcome::repairFailed,
                         errorWriteProtect},
        WindowsFaultCase{"WriteFindsTheDiskFull", "WriteFile:1:112", Outcome::repairFailed,
                         errorDiskFull},
        WindowsFaultCase{"WriteDenied", "WriteFile:1:5", Outcome::repairFailed, 0,
                         "Permission denied"},
        // A file system that takes no byte and reports no error.
        WindowsFaultCase{"WriteMakesNoProgress", "WriteFile:1:0", Outcome::repairFailed, 0,
                         "no byte was written"},
        WindowsFaultCase{"CloseLosesTheNetwork", "CloseHandle:2:64", Outcome::repairFailed,
                         errorNetnameDeleted},
        WindowsFaultCase{"CloseFindsTheDiskFull", "CloseHandle:2:112", Outcome::repairFailed,
                         errorDiskFull}),
    CaseName());

// With every standard stream closed, no message of a failure lands in the
// file: msvcrt keeps descriptors 0-2 for the standard streams, so the file
// never takes one.
TEST_F(RepairRun, FailureWithClosedStreamsWritesNothingIntoTheFile) {
    writeContentFile(repairableFile(64));
    RunOptions faulty;
    faulty.program = CONTENT_REPAIR_FAULTS_NAME;
    faulty.windowsFault = "WriteFile:1:112";
    faulty.input = StreamSetup::closed;
    faulty.output = StreamSetup::closed;
    faulty.error = StreamSetup::closed;

    const RunResult result = run(faulty);

    ASSERT_FALSE(result.timedOut) << "the tool hung";
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(contentFile(), repairableFile(64));
}

#endif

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

// Whatever else the command line holds, the tool works on Content.vrax alone:
// find -execdir passes ./Content.vrax, and scripts may pass anything. (Its
// help and its version: command_line_test.cpp.)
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

// Arguments that the tool ignores: "/?" asks for help on Windows only.
std::vector<std::vector<std::string>> ignoredArguments() {
    std::vector<std::vector<std::string>> commandLines = {
        {"other.vrax"},
        {"./Content.vrax"},
        {"--dry-run", "-n", "--helpme", "--Version"},
        {""},
        {"Content.vrax", "other.vrax", "-", "--", "x y"}};
#ifndef _WIN32
    commandLines.push_back({"/?"});
#endif
    return commandLines;
}

INSTANTIATE_TEST_SUITE_P(CommandLines, ArgumentsRun, ::testing::ValuesIn(ignoredArguments()));

// A standard stream that writes into the content file itself (a shell's
// 1<>Content.vrax, >>Content.vrax or 2>>Content.vrax): a message would land
// in the file, so the run writes nothing there, neither a line nor the byte,
// says so on the stream that is not the file, if any, and exits with 1.
struct StreamOnFileCase {
    std::string name;
    std::optional<Bytes> bytes; // none: no file before the run
    bool byAnotherName;         // the stream is opened through a hard link
    StreamSetup output;
    StreamSetup error;
    std::string standardOutput; // on a pipe
    std::string standardError;  // on a pipe
};

void PrintTo(const StreamOnFileCase& streams, std::ostream* out) {
    *out << streams.name;
}

const std::vector<StreamOnFileCase>& streamOnFileCases() {
    using S = StreamSetup;
    const std::string outputRefused = line("Nothing done: standard output is Content.vrax itself");
    const std::string errorRefused = line("Nothing done: standard error is Content.vrax itself");
    static const std::vector<StreamOnFileCase> cases = {
        {"OutputReadWrite", repairableFile(64), false, S::contentFile, S::pipe, "", outputRefused},
        {"OutputAppendedToARepairableFile", repairableFile(64), false, S::contentFileAppended,
         S::pipe, "", outputRefused},
        {"OutputAppendedToARepairedFile", repaired(repairableFile(64)), false,
         S::contentFileAppended, S::pipe, "", outputRefused},
        {"OutputAppendedToAnotherHeader", Bytes(64, 0x41), false, S::contentFileAppended, S::pipe,
         "", outputRefused},
        {"OutputAppendedMadeTheFile", std::nullopt, false, S::contentFileAppended, S::pipe, "",
         outputRefused},
        {"OutputAppendedByAnotherName", repairableFile(64), true, S::contentFileAppended, S::pipe,
         "", outputRefused},
        {"ErrorAppendedToARepairableFile", repairableFile(64), false, S::pipe,
         S::contentFileAppended, errorRefused, ""},
        {"ErrorAppendedToARepairedFile", repaired(repairableFile(64)), false, S::pipe,
         S::contentFileAppended, errorRefused, ""},
        {"ErrorAppendedByAnotherName", repairableFile(64), true, S::pipe, S::contentFileAppended,
         errorRefused, ""},
        {"BothAppended", repairableFile(64), false, S::contentFileAppended, S::sameAsOutput, "",
         ""},
    };
    return cases;
}

class StreamOnFileRun : public RepairRun, public ::testing::WithParamInterface<StreamOnFileCase> {
protected:
    // The case, run with `options` for what it does not set itself.
    void expectNothingWrittenIntoTheFile(RunOptions options) {
        const StreamOnFileCase& streams = GetParam();
        if (streams.bytes) {
            writeContentFile(*streams.bytes);
        }
        options.output = streams.output;
        options.error = streams.error;
        if (streams.byAnotherName) {
            const fs::path otherName = scratch.work() / "Another name.vrax";
            fs::create_hard_link(scratch.contentFile(), otherName);
            options.streamFileName = otherName.filename().string();
        }

        const RunResult result = run(options);

        ASSERT_FALSE(result.timedOut) << "the tool hung";
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.standardOutput, streams.standardOutput);
        EXPECT_EQ(result.standardError, streams.standardError);
        EXPECT_EQ(contentFile(), streams.bytes.value_or(Bytes{}));
        if (streams.byAnotherName) {
            expectWorkEntries({"Another name.vrax", "Content.vrax"});
        } else {
            expectWorkEntries({"Content.vrax"});
        }
    }
};

TEST_P(StreamOnFileRun, WritesNothingIntoTheFile) {
    expectNothingWrittenIntoTheFile({});
}

INSTANTIATE_TEST_SUITE_P(StandardStreams, StreamOnFileRun, ::testing::ValuesIn(streamOnFileCases()),
                         CaseName());

#ifdef _WIN32

// Windows before 8 has no FileIdInfo, and some file systems do not give it:
// the identities then come from the older file information, and a standard
// stream that is the file is still told.
class StreamOnFileWithoutFileIdInfoRun : public StreamOnFileRun {};

TEST_P(StreamOnFileWithoutFileIdInfoRun, WritesNothingIntoTheFile) {
    RunOptions withoutFileIdInfo;
    withoutFileIdInfo.program = CONTENT_REPAIR_FAULTS_NAME;
    withoutFileIdInfo.windowsFault = "GetFileInformationByHandleEx:*:87";
    expectNothingWrittenIntoTheFile(withoutFileIdInfo);
}

INSTANTIATE_TEST_SUITE_P(WithoutFileIdInfo, StreamOnFileWithoutFileIdInfoRun,
                         ::testing::ValuesIn(streamOnFileCases()), CaseName());

TEST_F(RepairRun, RepairsWithoutFileIdInfo) {
    writeContentFile(repairableFile(64));
    RunOptions withoutFileIdInfo;
    withoutFileIdInfo.program = CONTENT_REPAIR_FAULTS_NAME;
    withoutFileIdInfo.windowsFault = "GetFileInformationByHandleEx:*:87";
    withoutFileIdInfo.output = StreamSetup::contentFileAppended;
    withoutFileIdInfo.streamFileName = "output.txt";

    const RunResult result = run(withoutFileIdInfo);

    ASSERT_FALSE(result.timedOut) << "the tool hung";
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.standardError, "");
    EXPECT_EQ(contentFile(), repaired(repairableFile(64)));
    const Bytes announced = readBytes(scratch.work() / "output.txt");
    EXPECT_EQ(std::string(announced.begin(), announced.end()), line("Attempting to repair"));
}

// Standard output is a disk file whose identity cannot be read: it may be
// the content file, so nothing is written, and the refusal says what could
// not be told, and why.
struct UntoldIdentityCase {
    std::string name;
    const char* fault;
};

void PrintTo(const UntoldIdentityCase& untold, std::ostream* out) {
    *out << untold.name;
}

class UntoldIdentityRun : public RepairRun,
                          public ::testing::WithParamInterface<UntoldIdentityCase> {};

TEST_P(UntoldIdentityRun, StopsTheRunSayingWhy) {
    const UntoldIdentityCase& untold = GetParam();
    writeContentFile(repairableFile(64));
    RunOptions options;
    options.program = CONTENT_REPAIR_FAULTS_NAME;
    options.windowsFault = untold.fault;
    options.output = StreamSetup::contentFileAppended;
    options.streamFileName = "output.txt";

    const RunResult result = run(options);

    expectFailure(result, "Nothing done: cannot tell whether standard output is Content.vrax: "
                          "Permission denied");
    EXPECT_EQ(readBytes(scratch.work() / "output.txt"), Bytes{});
    EXPECT_EQ(contentFile(), repairableFile(64));
}

INSTANTIATE_TEST_SUITE_P(
    StandardStreams, UntoldIdentityRun,
    ::testing::Values(
        UntoldIdentityCase{"FileIdInfoDenied", "GetFileInformationByHandleEx@output:1:5"},
        UntoldIdentityCase{"OlderFileInformationDenied", "GetFileInformationByHandleEx@output:*:87;"
                                                         "GetFileInformationByHandle@output:1:5"}),
    CaseName());

#endif

// Standard output and standard error on one pipe (2>&1): the announcement
// is delivered before the failure it announces, not at the exit.
TEST_F(RepairRun, AnnouncementComesBeforeTheFailureOnASharedStream) {
    writeContentFile(repairableFile(64));
    giveToUnprivilegedUser(scratch.contentFile());
    fs::permissions(scratch.contentFile(), fs::perms::owner_read);
    RunOptions shared;
    shared.unprivileged = true;
    shared.error = StreamSetup::sameAsOutput;

    const RunResult result = run(shared);

    fs::permissions(scratch.contentFile(), fs::perms::owner_read | fs::perms::owner_write);
#ifdef _WIN32
    const std::string reason = "the file is read-only";
#else
    const std::string reason = errorText(EACCES);
#endif
    ASSERT_FALSE(result.timedOut) << "the tool hung";
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardOutput,
              line("Attempting to repair") + line(("Repair failed: " + reason).c_str()));
    EXPECT_EQ(contentFile(), repairableFile(64));
}

#ifndef _WIN32

// A file size limit makes the write fail; the signal it raises by default
// must not end the tool (nor leave a core file). On Windows the same case runs
// under Wine, from wine_cases.py.
TEST_F(RepairRun, FailedWriteIsReportedAndExitsWithOne) {
    writeContentFile(repairableFile(64));
    RunOptions noGrowth;
    noGrowth.noFileGrowth = true;

    const RunResult result = run(noGrowth);

    expectRepairFailed(result, errorText(EFBIG));
    EXPECT_EQ(contentFile(), repairableFile(64));
    expectWorkEntries({"Content.vrax"});
}

constexpr const char* fileChanged = "the file changed while it was being repaired";

// A closed standard descriptor is the lowest free one: unless the tool fills
// it first, its content file takes it. The run is caught while strace holds
// it just after the file was opened for writing.
TEST_F(RepairRun, ContentFileNeverTakesAStandardDescriptor) {
    writeContentFile(repairableFile(64));
    RunOptions options;
    options.input = StreamSetup::closed;
    options.output = StreamSetup::closed;
    options.error = StreamSetup::closed;
    options.holdOpen = 2;
    options.holdOpenAfterItReturns = true;
    ToolRun running(scratch.work(), scratch.root(), options);

    running.waitUntilHeldAtOpen();
    running.waitUntilOpenForWriting(scratch.contentFile());
    EXPECT_EQ(running.standardDescriptorsOn(scratch.contentFile()), std::vector<int>{});
    const RunResult result = running.wait();

    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(contentFile(), repaired(repairableFile(64)));
}

// Between the verdict and the update open, the file of a standard stream
// takes the content file's name (while strace holds that open): the update
// open finds that it is the stream's file, and nothing is written into it,
// neither the byte nor a failure's line.
struct NameTakenCase {
    std::string name;
    bool byError;               // standard error's file takes the name, else standard output's
    std::string standardOutput; // on a pipe
    std::string standardError;  // on a pipe
    std::string fileAfter;      // what the file holds: what the stream wrote before the swap
};

void PrintTo(const NameTakenCase& taken, std::ostream* out) {
    *out << taken.name;
}

class NameTakenRun : public RepairRun, public ::testing::WithParamInterface<NameTakenCase> {};

TEST_P(NameTakenRun, ByAStreamsFileIsNotWrittenInto) {
    const NameTakenCase& taken = GetParam();
    writeContentFile(repairableFile(64));
    RunOptions options;
    (taken.byError ? options.error : options.output) = StreamSetup::contentFileAppended;
    options.streamFileName = "stream.log";
    options.holdOpen = 2;
    ToolRun running(scratch.work(), scratch.root(), options);
    running.waitUntilHeldAtOpen();
    fs::rename(scratch.work() / "stream.log", scratch.contentFile());

    const RunResult result = running.wait();

    ASSERT_FALSE(result.timedOut) << "the tool hung";
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardOutput, taken.standardOutput);
    EXPECT_EQ(result.standardError, taken.standardError);
    EXPECT_EQ(contentFile(), Bytes(taken.fileAfter.begin(), taken.fileAfter.end()));
}

INSTANTIATE_TEST_SUITE_P(
    StandardStreams, NameTakenRun,
    ::testing::Values(NameTakenCase{"ErrorsFile", true,
                                    line("Attempting to repair") +
                                        line("Nothing done: standard error is Content.vrax itself"),
                                    "", ""},
                      NameTakenCase{"OutputsFile", false, "",
                                    line("Nothing done: standard output is Content.vrax itself"),
                                    line("Attempting to repair")}),
    CaseName());

// Where the system will not say which file a standard stream writes into,
// any file may be it: the run writes nothing into the content file, and the
// refusal says what could not be told, and why. strace fails the guard's
// look at the stream, the first after it filled closed streams from
// /dev/null.
struct UntoldStreamCase {
    std::string name;
    int descriptor;
    std::string standardOutput;
    std::string standardError;
};

void PrintTo(const UntoldStreamCase& untold, std::ostream* out) {
    *out << untold.name;
}

class UntoldStreamRun : public RepairRun, public ::testing::WithParamInterface<UntoldStreamCase> {};

TEST_P(UntoldStreamRun, StopsTheRunSayingWhy) {
    const UntoldStreamCase& untold = GetParam();
    writeContentFile(repairableFile(64));
    const fs::path trace = scratch.root() / "calls";
    RunOptions traced;
    traced.strace = {"-o", trace.string(), "-e", "trace=open,openat,fstat,newfstatat,fstat64,statx",
                     "-e", "signal=none"};
    static_cast<void>(run(traced));
    writeContentFile(repairableFile(64)); // the traced run repaired it
    const std::vector<std::string> calls = tracedCalls(trace);
    const auto nullDevice = std::find_if(calls.rbegin(), calls.rend(), [](const std::string& call) {
        return call.find("\"/dev/null\"") != std::string::npos;
    });
    ASSERT_NE(nullDevice, calls.rend()) << "the guard opened no /dev/null";
    const std::string descriptor = "(" + std::to_string(untold.descriptor) + ",";
    const auto look = std::find_if(nullDevice.base(), calls.end(), [&](const std::string& call) {
        return call.find(descriptor) == call.find('(') && call.rfind("open", 0) != 0;
    });
    ASSERT_NE(look, calls.end()) << "the guard does not look at descriptor " << untold.descriptor;
    const std::string name = look->substr(0, look->find('('));
    const auto times = std::count_if(calls.begin(), look + 1, [&](const std::string& call) {
        return call.rfind(name + "(", 0) == 0;
    });
    RunOptions refused;
    refused.strace = {"-e", "inject=" + name + ":error=EIO:when=" + std::to_string(times)};

    const RunResult result = run(refused);

    ASSERT_FALSE(result.timedOut) << "the tool hung";
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exitStatus, 1);
    const std::string reason = errorText(EIO);
    EXPECT_EQ(result.standardOutput,
              untold.standardOutput.empty() ? "" : line((untold.standardOutput + reason).c_str()));
    EXPECT_EQ(result.standardError,
              untold.standardError.empty() ? "" : line((untold.standardError + reason).c_str()));
    EXPECT_EQ(contentFile(), repairableFile(64));
}

INSTANTIATE_TEST_SUITE_P(
    StandardStreams, UntoldStreamRun,
    ::testing::Values(
        UntoldStreamCase{"Output", 1, "",
                         "Nothing done: cannot tell whether standard output is Content.vrax: "},
        UntoldStreamCase{"Error", 2,
                         "Nothing done: cannot tell whether standard error is Content.vrax: ", ""}),
    CaseName());

// A tmpfs mount of the test's own, unmounted when the test ends.
class TemporaryMount {
public:
    explicit TemporaryMount(const fs::path& folder) : folder_(folder) {
        fs::create_directory(folder_);
        if (::mount("none", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0777") != 0) {
            throw std::system_error(errno, std::generic_category(), "mount " + folder_.string());
        }
    }
    ~TemporaryMount() { ::umount2(folder_.c_str(), MNT_DETACH); }
    TemporaryMount(const TemporaryMount&) = delete;
    TemporaryMount& operator=(const TemporaryMount&) = delete;

private:
    fs::path folder_;
};

// Files of two file systems may share an inode number: the first file of
// each of two fresh tmpfs mounts is inode 2. The device tells them apart,
// whichever of the two is the larger: the content file in the first mount
// and standard output's in the second, and the other way round.
class TwoFileSystemsRun : public RepairRun, public ::testing::WithParamInterface<bool> {};

TEST_P(TwoFileSystemsRun, FilesWithOneInodeAreToldApartByTheirDevice) {
    if (::geteuid() != 0) {
        SKIP_CASE("mounting a tmpfs needs root");
    }
    const TemporaryMount first(scratch.root() / "first");
    const TemporaryMount second(scratch.root() / "second");
    const bool contentInFirst = GetParam();
    const fs::path contentFolder = scratch.root() / (contentInFirst ? "first" : "second");
    const fs::path outputFile = scratch.root() / (contentInFirst ? "second" : "first") / "log";
    writeBytes(contentFolder / "Content.vrax", repairableFile(64));
    writeBytes(outputFile, {});
    struct stat content {};
    struct stat output {};
    ASSERT_EQ(::stat((contentFolder / "Content.vrax").c_str(), &content), 0);
    ASSERT_EQ(::stat(outputFile.c_str(), &output), 0);
    ASSERT_EQ(content.st_ino, output.st_ino) << "the mounts gave their first files other inodes";
    ASSERT_NE(content.st_dev, output.st_dev);
    RunOptions options;
    options.output = StreamSetup::contentFileAppended;
    options.streamFileName = outputFile.string(); // absolute: beside no working folder

    const RunResult result = runTool(contentFolder, scratch.root(), options);

    ASSERT_FALSE(result.timedOut) << "the tool hung";
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.standardError, "");
    EXPECT_EQ(readBytes(contentFolder / "Content.vrax"), repaired(repairableFile(64)));
    const Bytes announced = readBytes(outputFile);
    EXPECT_EQ(std::string(announced.begin(), announced.end()), line("Attempting to repair"));
}

INSTANTIATE_TEST_SUITE_P(StandardStreams, TwoFileSystemsRun, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& order) {
                             return std::string(order.param ? "ContentFileInTheFirstMount"
                                                            : "ContentFileInTheSecondMount");
                         });

// The file changes after its header was judged, before the tool opens it for
// the update (as while the announcement waits on a full pipe or a paused
// terminal): the tool writes only into the header it has just read again.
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

    const RunResult result = runChangingAtOpen(2, [&] { writeContentFile(change.changedTo); });

    if (change.repairedElsewhere) {
        expectRepairAttempted(result);
    } else {
        expectRepairFailed(result, fileChanged);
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

// Another file takes the name between the type check and an open, while
// strace holds the open: the tool neither waits for a writer nor reads what
// a FIFO holds. Swapped in before the header is judged, it is no content
// file; swapped in before the update, the file has changed.
struct FifoCase {
    std::string name;
    Bytes held; // what the FIFO holds, with the test holding it open; empty: not open
    int open;   // the open it is swapped in at: 1 judges, 2 updates
};

void PrintTo(const FifoCase& fifo, std::ostream* out) {
    *out << fifo.name;
}

class FifoSwappedInRun : public RepairRun, public ::testing::WithParamInterface<FifoCase> {};

TEST_P(FifoSwappedInRun, IsNeverRead) {
    const FifoCase& fifoCase = GetParam();
    writeContentFile(repairableFile(64));
    const fs::path fifo = scratch.root() / "fifo";
    std::unique_ptr<FilledFifo> held;
    if (fifoCase.held.empty()) {
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    } else {
        held = std::make_unique<FilledFifo>(fifo, fifoCase.held);
    }

    const RunResult result = runSwappingIn(fifo, fifoCase.open);

    if (fifoCase.open == 1) {
        expectNotAValidInput(result);
    } else {
        expectRepairFailed(result, fileChanged);
    }
    EXPECT_TRUE(fs::is_fifo(scratch.contentFile()));
    if (held) {
        EXPECT_EQ(held->unread(), fifoCase.held);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fifos, FifoSwappedInRun,
    ::testing::Values(FifoCase{"WithoutWriterAtTheJudgingOpen", {}, 1},
                      FifoCase{"HoldingARepairableHeaderAtTheJudgingOpen", repairableFile(64), 1},
                      FifoCase{"WithoutWriterAtTheUpdateOpen", {}, 2},
                      FifoCase{"HoldingARepairableHeaderAtTheUpdateOpen", repairableFile(64), 2}),
    CaseName());

TEST_F(RepairRun, FileRemovedBeforeTheUpdateOpenIsAChange) {
    writeContentFile(repairableFile(64));

    expectRepairFailed(runChangingAtOpen(2, [&] { fs::remove(scratch.contentFile()); }),
                       fileChanged);

    expectWorkEntries({});
}

// A file server's lease: opening the file in a way that breaks it would wait
// for its holder. A read lease refuses an open for writing, a write lease any
// open; the tool's opens do not wait, and say that the file is in use. Only a
// matching file is opened for writing, so another file leaves a read lease
// unbroken.
struct LeaseCase {
    std::string name;
    Lease::Kind kind;
    Bytes bytes;
    Outcome outcome;
};

void PrintTo(const LeaseCase& lease, std::ostream* out) {
    *out << lease.name;
}

class LeasedFileRun : public RepairRun, public ::testing::WithParamInterface<LeaseCase> {};

TEST_P(LeasedFileRun, IsReportedAtOnce) {
    const LeaseCase& leaseCase = GetParam();
    writeContentFile(leaseCase.bytes);
    RunResult result;
    bool intact = false;
    {
        // Given up before the file is read here: a broken lease would hold
        // that read up too.
        const Lease lease(scratch.contentFile(), leaseCase.kind);
        result = run();
        intact = lease.intact();
    }

    expectOutcome(result, leaseCase.outcome, inUse);
    if (leaseCase.outcome == Outcome::notValid) {
        EXPECT_TRUE(intact) << "the file was opened for writing";
    }
    EXPECT_EQ(contentFile(), leaseCase.bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Leases, LeasedFileRun,
    ::testing::Values(LeaseCase{"ReadLeaseOnAMatchingFile", Lease::Kind::read, repairableFile(64),
                                Outcome::repairFailed},
                      LeaseCase{"ReadLeaseOnARepairedFile", Lease::Kind::read,
                                repaired(repairableFile(64)), Outcome::notValid},
                      LeaseCase{"WriteLeaseOnAMatchingFile", Lease::Kind::write, repairableFile(64),
                                Outcome::cannotRead}),
    CaseName());

// Out of descriptors when the header is to be judged: the limit is lowered
// once the tool has started (a dynamic loader needs descriptors too), while
// strace holds the judging open.
TEST_F(RepairRun, NoDescriptorLeftIsNoVerdict) {
    writeContentFile(repairableFile(64));
    RunOptions holding;
    holding.holdOpen = 1;
    ToolRun running(scratch.work(), scratch.root(), holding);
    running.waitUntilHeldAtOpen();
    running.limitDescriptors(3);

    expectCannotRead(running.wait(), errorText(EMFILE));

    EXPECT_EQ(contentFile(), repairableFile(64));
}

// A read-only file system: the header is read and judged, the repair fails.
TEST_F(RepairRun, ReadOnlyFileSystemFailsTheRepairOnly) {
    if (::geteuid() != 0) {
        SKIP_CASE("a read-only bind mount needs root");
    }
    RunOptions readOnly;
    readOnly.readOnlyWorkDirectory = true;
    writeContentFile(repaired(repairableFile(64)));
    expectNotAValidInput(run(readOnly));

    writeContentFile(repairableFile(64));
    expectRepairFailed(run(readOnly), errorText(EROFS));

    EXPECT_EQ(contentFile(), repairableFile(64));
}

// The tool reads no environment variable: locale variables, a PATH without
// the tool's folder and variables that mean something to other programs or
// C libraries change nothing, in a repair nor in a failure's words.
TEST_F(RepairRun, EnvironmentChangesNothing) {
    RunOptions unusual;
    unusual.environment = std::vector<std::string>{"LANG=de_DE.UTF-8",        "LC_ALL=fr_FR.UTF-8",
                                                   "LC_MESSAGES=ja_JP.UTF-8", "LANGUAGE=de:fr",
                                                   "PATH=/nonexistent",       "POSIXLY_CORRECT=1",
                                                   "TZ=Pacific/Kiritimati",   "HOME=/",
                                                   "TMPDIR=/nonexistent",     "MALLOC_CHECK_=3",
                                                   "CONTENT_FILE=other.vrax", "=value-without-name",
                                                   "NAME-WITHOUT-VALUE"};
    // Under QEMU user emulation, the emulator's own: where the target's libraries are.
    if (const char* const libraries = std::getenv("QEMU_LD_PREFIX"); libraries != nullptr) {
        unusual.environment->push_back(std::string("QEMU_LD_PREFIX=") + libraries);
    }
    writeContentFile(repairableFile(64));
    writeBytes(scratch.work() / "other.vrax", repairableFile(64));

    expectRepairAttempted(run(unusual));
    EXPECT_EQ(contentFile(), repaired(repairableFile(64)));

    writeContentFile(repairableFile(64));
    giveToUnprivilegedUser(scratch.contentFile());
    fs::permissions(scratch.contentFile(), fs::perms::owner_read);
    unusual.unprivileged = true;
    expectRepairFailed(run(unusual), errorText(EACCES));

    EXPECT_EQ(contentFile(), repairableFile(64));
    EXPECT_EQ(readBytes(scratch.work() / "other.vrax"), repairableFile(64));
}

// The test above means something only where the locales it names exist with
// translated C-library messages: a tool that took its locale from the
// environment would then give its reasons in French. Where the C library
// the tests use cannot load them (a big-endian target reading the host's
// locale archive), the case says so.
TEST_F(RepairRun, LocalesOfTheEnvironmentAreInstalledAndTranslated) {
    const locale_t french = ::newlocale(LC_ALL_MASK, "fr_FR.UTF-8", nullptr);
    if (french == nullptr) {
        SKIP_CASE("the locale fr_FR.UTF-8 is not installed");
    }
    const std::string translated = ::strerror_l(EACCES, french);
    ::freelocale(french);
    EXPECT_NE(translated, errorText(EACCES)) << "fr_FR.UTF-8 has no translated messages";
}

// A sandbox may refuse to let the tool ignore the signals that a failed
// write raises: the run then stops before it opens anything, and says why;
// so does content-repair-all. Which call sets SIGPIPE's action depends on the
// C library and on a sanitizer's own handlers, so a traced run shows it
// first.
class SignalsRun : public RepairRun, public ::testing::WithParamInterface<const char*> {};

TEST_P(SignalsRun, ThatCannotBeIgnoredStopTheRun) {
    writeContentFile(repairableFile(64));
    const fs::path trace = scratch.root() / "signals";
    RunOptions traced;
    traced.program = GetParam();
    traced.strace = {"-o", trace.string(), "-e", "trace=rt_sigaction", "-e", "signal=none"};
    static_cast<void>(run(traced));
    const std::vector<std::string> calls = tracedCalls(trace);
    const auto settingSigpipe =
        std::find_if(calls.begin(), calls.end(), [](const std::string& call) {
            return call.rfind("rt_sigaction(SIGPIPE, {sa_handler=SIG_IGN", 0) == 0;
        });
    ASSERT_NE(settingSigpipe, calls.end()) << "no call of the program ignores SIGPIPE";
    writeContentFile(repairableFile(64)); // the traced run repaired it
    RunOptions refused;
    refused.program = GetParam();
    refused.strace = {"-e", "inject=rt_sigaction:error=EPERM:when=" +
                                std::to_string(settingSigpipe - calls.begin() + 1)};

    const RunResult result = run(refused);

    expectFailure(result, "Cannot ignore SIGPIPE and SIGXFSZ: " + errorText(EPERM));
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_EQ(contentFile(), repairableFile(64));
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalsRun,
                         ::testing::Values(CONTENT_REPAIR_TOOL_NAME, CONTENT_REPAIR_ALL_NAME),
                         [](const ::testing::TestParamInfo<const char*>& program) {
                             return std::string(program.param) == CONTENT_REPAIR_TOOL_NAME
                                        ? std::string("Tool")
                                        : std::string("Walk");
                         });

// Runs in a mount namespace of their own whose /dev is empty, so that there
// is no null device, on a repairable file.
class WithoutANullDeviceRun : public RepairRun {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            SKIP_CASE("hiding /dev needs root");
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

TEST_F(WithoutANullDeviceRun, AClosedStreamStopsTheWalk) {
    noDevices.program = CONTENT_REPAIR_ALL_NAME;
    noDevices.output = StreamSetup::closed;

    expectFailure(run(noDevices), "Cannot open /dev/null: " + errorText(ENOENT));
    EXPECT_EQ(contentFile(), repairableFile(64));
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
// file, injected by strace. What the run then says of the file is true: no
// verdict on a file it could not read, and a failed repair reported as such.
enum class FileAfter { unchanged, unchangedOrRepaired };

struct FaultCase {
    std::string name;
    const char* calls; // the kind of call, by strace's names for it
    int occurrence;    // which call of that kind on the content file fails (1: the first)
    const char* how;   // strace's fault: error=..., retval=...
    Outcome outcome;
    int error = 0;           // the reason is the C library's text for it; 0: `reason`
    std::string reason = {}; // the reason's own words
    FileAfter file = FileAfter::unchanged;
};

void PrintTo(const FaultCase& fault, std::ostream* out) {
    *out << fault.name;
}

// The calls of each kind that the C libraries make, by their names on x86-64,
// i386 and s390x Linux: glibc opens with openat, musl with open; musl's
// streams read with readv; 32-bit systems reposition with _llseek; glibc
// looks a name up and a descriptor's file with newfstatat (fstatat64 or
// statx on i386), musl with newfstatat and fstat. The judging lookup is the
// first of its kind, the check of what the judging open opened the second;
// the update's are the third and the fourth.
constexpr const char* lookups = "?stat,?stat64,?newfstatat,?fstatat64,?statx,?fstat,?fstat64";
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
        const std::vector<std::string> calls = tracedCalls(trace);
        std::vector<std::string> names(calls.size());
        std::transform(calls.begin(), calls.end(), names.begin(),
                       [](const std::string& call) { return call.substr(0, call.find('(')); });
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

    expectOutcome(result, fault.outcome, fault.error != 0 ? errorText(fault.error) : fault.reason);
    if (fault.file == FileAfter::unchanged) {
        EXPECT_EQ(contentFile(), original);
    } else {
        EXPECT_TRUE(contentFile() == original || contentFile() == repaired(original))
            << "the file changed beyond its version byte";
    }
}

INSTANTIATE_TEST_SUITE_P(
    InjectedFaults, FaultRun,
    ::testing::Values(
        // Before the verdict: what says that no file is there is a verdict,
        // anything else is a file that could not be read.
        FaultCase{"JudgingLookupFindsNothing", lookups, 1, "error=ENOENT", Outcome::notValid},
        FaultCase{"JudgingLookupMeetsALinkLoop", lookups, 1, "error=ELOOP", Outcome::cannotRead,
                  ELOOP},
        // Errors above the ones a local file system gives: a FUSE mount whose
        // server has gone, a stale NFS handle, a remote I/O error.
        FaultCase{"JudgingLookupNotConnected", lookups, 1, "error=ENOTCONN", Outcome::cannotRead,
                  ENOTCONN},
        FaultCase{"JudgingLookupStale", lookups, 1, "error=ESTALE", Outcome::cannotRead, ESTALE},
        FaultCase{"JudgingLookupRemoteIOError", lookups, 1, "error=EREMOTEIO", Outcome::cannotRead,
                  EREMOTEIO},
        FaultCase{"JudgingOpenNotConnected", opens, 1, "error=ENOTCONN", Outcome::cannotRead,
                  ENOTCONN},
        FaultCase{"JudgingOpenStale", opens, 1, "error=ESTALE", Outcome::cannotRead, ESTALE},
        FaultCase{"JudgingOpenRemoteIOError", opens, 1, "error=EREMOTEIO", Outcome::cannotRead,
                  EREMOTEIO},
        // A socket or a device without a driver took the name after the lookup.
        FaultCase{"JudgingOpenFindsASocket", opens, 1, "error=ENXIO", Outcome::notValid},
        FaultCase{"JudgingOpenFindsADeviceWithoutADriver", opens, 1, "error=ENODEV",
                  Outcome::notValid},
        FaultCase{"JudgingLookupRefused", lookups, 1, "error=EACCES", Outcome::cannotRead, EACCES},
        FaultCase{"JudgingLookupFails", lookups, 1, "error=EIO", Outcome::cannotRead, EIO},
        FaultCase{"JudgingOpenRefused", opens, 1, "error=EACCES", Outcome::cannotRead, EACCES},
        FaultCase{"JudgingOpenNotPermitted", opens, 1, "error=EPERM", Outcome::cannotRead, EPERM},
        FaultCase{"JudgingOpenOutOfDescriptors", opens, 1, "error=EMFILE", Outcome::cannotRead,
                  EMFILE},
        FaultCase{"JudgingOpenMeetsALease", opens, 1, "error=EAGAIN", Outcome::cannotRead, 0,
                  inUse},
        FaultCase{"JudgingOpenedFileCannotBeChecked", lookups, 2, "error=EIO", Outcome::cannotRead,
                  EIO},
        FaultCase{"JudgingReadFails", reads, 1, "error=EIO", Outcome::cannotRead, EIO},
        // After the announcement: the repair failed, and the reason says why.
        FaultCase{"UpdateLookupFindsNothing", lookups, 3, "error=ENOENT", Outcome::repairFailed, 0,
                  fileChanged},
        FaultCase{"UpdateLookupFails", lookups, 3, "error=EIO", Outcome::repairFailed, EIO},
        FaultCase{"UpdateLookupMeetsALinkLoop", lookups, 3, "error=ELOOP", Outcome::repairFailed,
                  ELOOP},
        FaultCase{"UpdateLookupNotConnected", lookups, 3, "error=ENOTCONN", Outcome::repairFailed,
                  ENOTCONN},
        FaultCase{"UpdateLookupStale", lookups, 3, "error=ESTALE", Outcome::repairFailed, ESTALE},
        FaultCase{"UpdateOpenNotConnected", opens, 2, "error=ENOTCONN", Outcome::repairFailed,
                  ENOTCONN},
        FaultCase{"UpdateOpenStale", opens, 2, "error=ESTALE", Outcome::repairFailed, ESTALE},
        FaultCase{"UpdateOpenRemoteIOError", opens, 2, "error=EREMOTEIO", Outcome::repairFailed,
                  EREMOTEIO},
        FaultCase{"UpdateOpenFindsASocket", opens, 2, "error=ENXIO", Outcome::repairFailed, 0,
                  fileChanged},
        FaultCase{"UpdateOpenFindsADeviceWithoutADriver", opens, 2, "error=ENODEV",
                  Outcome::repairFailed, 0, fileChanged},
        FaultCase{"UpdateOpenRefused", opens, 2, "error=EACCES", Outcome::repairFailed, EACCES},
        FaultCase{"UpdateOpenNotPermitted", opens, 2, "error=EPERM", Outcome::repairFailed, EPERM},
        FaultCase{"UpdateOpenOnAReadOnlyFileSystem", opens, 2, "error=EROFS", Outcome::repairFailed,
                  EROFS},
        FaultCase{"UpdateOpenOutOfDescriptors", opens, 2, "error=EMFILE", Outcome::repairFailed,
                  EMFILE},
        FaultCase{"UpdateOpenMeetsALease", opens, 2, "error=EAGAIN", Outcome::repairFailed, 0,
                  inUse},
        FaultCase{"UpdateOpenFindsADirectory", opens, 2, "error=EISDIR", Outcome::repairFailed, 0,
                  fileChanged},
        FaultCase{"UpdateOpenedFileCannotBeChecked", lookups, 4, "error=EIO", Outcome::repairFailed,
                  EIO},
        FaultCase{"SecondReadFails", reads, 2, "error=EIO", Outcome::repairFailed, EIO},
        FaultCase{"RepositionFails", repositions, 1, "error=EIO", Outcome::repairFailed, EIO},
        FaultCase{"WriteFails", writes, 1, "error=EIO", Outcome::repairFailed, EIO},
        FaultCase{"WriteFindsNoSpace", writes, 1, "error=ENOSPC", Outcome::repairFailed, ENOSPC},
        FaultCase{"WriteNotPermitted", writes, 1, "error=EPERM", Outcome::repairFailed, EPERM},
        // A file system that accepts no bytes and reports no error: the write
        // is not tried again, for ever.
        FaultCase{"WriteMakesNoProgress", writes, 1, "retval=0", Outcome::repairFailed, 0,
                  "no byte was written"},
        // File systems over a network report write-back errors at the close,
        // after the byte may have been stored.
        FaultCase{"CloseFails", closes, 2, "error=EIO", Outcome::repairFailed, EIO, "",
                  FileAfter::unchangedOrRepaired}),
    CaseName());

// The stream for the update cannot be set up: musl's fdopen allocates it
// (the run's first allocation, so the allocator's first brk or mmap fails);
// glibc's first asks for the descriptor's flags.
TEST_F(RepairRun, UpdateStreamThatCannotBeSetUpFailsTheRepair) {
    writeContentFile(repairableFile(64));
    RunOptions injected;
#ifdef CONTENT_REPAIR_TOOL_USES_MUSL
    injected.strace = {"-e", "inject=brk,mmap:error=ENOMEM"};
#else
    injected.strace = {"-P", "Content.vrax", "-e", "inject=fcntl,?fcntl64:error=ENOMEM"};
#endif

    expectRepairFailed(run(injected), errorText(ENOMEM));

    EXPECT_EQ(contentFile(), repairableFile(64));
}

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
    std::vector<std::string> calls;
    for (const std::string& call : tracedCalls(trace)) {
        std::smatch match;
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

// The announcement is written, whole, before the file is opened for
// writing: a reader that is slow to take the line holds the run before the
// open, and a run that fails there has said how far it got. The trace shows
// the order of the write of the line and the open.
TEST_F(RepairRun, AnnouncesTheAttemptBeforeOpeningTheFileForWriting) {
    writeContentFile(repairableFile(64));
    const fs::path trace = scratch.root() / "trace";
    RunOptions traced;
    traced.strace = {"-o", trace.string(), "-e", "trace=open,openat,write,writev",
                     "-e", "signal=none"};

    expectRepairAttempted(run(traced));

    static const std::regex announced(R"re(^writev?\(1, .*Attempting to repair.* = 21$)re");
    static const std::regex openForWriting(
        R"re(^open(at)?\(.*"Content\.vrax", O_RDWR.*\) = \d+$)re");
    std::vector<std::string> order;
    for (const std::string& call : tracedCalls(trace)) {
        if (std::regex_match(call, announced)) {
            order.emplace_back("announced");
        } else if (std::regex_match(call, openForWriting)) {
            order.emplace_back("opened for writing");
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"announced", "opened for writing"}));
}

// The tool takes no lock on the file, of any kind, so that it never holds up
// another program nor waits for one.
TEST_F(RepairRun, TakesNoLockOnTheFile) {
    writeContentFile(repairableFile(64));
    const fs::path trace = scratch.root() / "trace";
    RunOptions traced;
    traced.strace = {"-o", trace.string(), "-e", "trace=flock,fcntl,?fcntl64", "-e", "signal=none"};

    expectRepairAttempted(run(traced));

    static const std::regex lock(
        R"re(^(flock\(|fcntl(64)?\(\d+, F_(OFD_)?(SETLKW?|SETLEASE|GETLK)))re");
    std::vector<std::string> locks;
    for (const std::string& call : tracedCalls(trace)) {
        if (std::regex_search(call, lock)) {
            locks.push_back(call);
        }
    }
    EXPECT_EQ(locks, std::vector<std::string>{});
    EXPECT_EQ(contentFile(), repaired(repairableFile(64)));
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

    const RunResult result = run();

    using Event = FolderWatch::Event;
    const bool repairable = headerCase.verdict == Verdict::repairable;
    if (repairable) {
        expectRepairAttempted(result);
    } else {
        expectNotAValidInput(result);
    }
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
// strace holds the update open: the tool writes nothing into it. The type
// was checked before the open, so only a check of what the open returned can
// tell the change; where the open never reached the device (a nodev mount),
// it would fail with a reason of its own instead.
TEST_F(RepairRun, BlockDeviceSwappedInAtTheUpdateOpenIsNotWritten) {
    std::string whyNot;
    const std::unique_ptr<BlockDevice> device =
        BlockDevice::make(scratch.root(), repairableFile(64), whyNot);
    if (!device) {
        SKIP_CASE(whyNot);
    }
    writeContentFile(repairableFile(64));
    const fs::path link = scratch.root() / "link-to-device";
    fs::create_symlink(device->node(), link);

    expectRepairFailed(runSwappingIn(link, 2), fileChanged);

    EXPECT_EQ(device->start(64), repairableFile(64));
}

// Through a link, a FIFO or a device by the name is never opened at all,
// not even to be refused after the open: strace sees no open of the name.
// (Not /dev/null: the tool opens that itself, to fill closed standard streams.)
class LinkToASpecialFileRun : public RepairRun,
                              public ::testing::WithParamInterface<const char*> {};

TEST_P(LinkToASpecialFileRun, IsNotValidAndNeverOpened) {
    const fs::path target = GetParam();
    if (target == "fifo") {
        ASSERT_EQ(::mkfifo((scratch.root() / "fifo").c_str(), 0666), 0);
        fs::create_symlink(scratch.root() / "fifo", scratch.contentFile());
    } else {
        fs::create_symlink(target, scratch.contentFile());
    }
    const fs::path trace = scratch.root() / "trace";
    RunOptions traced;
    traced.strace = {"-o", trace.string(), "-P", "Content.vrax", "-e", "trace=open,openat"};

    expectNotAValidInput(run(traced));

    EXPECT_EQ(tracedCalls(trace), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(SpecialFiles, LinkToASpecialFileRun,
                         ::testing::Values("fifo", "/dev/zero"),
                         [](const ::testing::TestParamInfo<const char*>& target) {
                             return std::string(target.param) == "fifo"
                                        ? std::string("Fifo")
                                        : std::string("CharacterDevice");
                         });

#ifdef CONTENT_REPAIR_TOOL_USES_MUSL
// The manual names musl's words for the failures a user meets; they are the
// words the tool prints.
TEST_F(RepairRun, ReasonsAreMuslsWordsAsTheManualNamesThem) {
    const std::vector<std::pair<int, std::string>> words = {
        {EACCES, "Permission denied"},
        {EROFS, "Read-only file system"},
        {EMFILE, "No file descriptors available"},
        {EIO, "I/O error"},
        {EPERM, "Operation not permitted"},
        {ENOSPC, "No space left on device"},
        {ELOOP, "Symbolic link loop"},
        {ENOMEM, "Out of memory"},
    };
    for (const auto& [error, text] : words) {
        EXPECT_EQ(errorText(error), text) << "errno " << error;
    }
}
#endif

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

// A chain of links ends at a repairable file. The system follows forty
// links; past that, as in a loop of links, it says ELOOP, which cannot tell
// a chain too long from a loop: the name may hold a file, so neither is a
// verdict. (A dangling link, below, is.)
struct LinkChainCase {
    std::string name;
    int links;       // the chain's length, Content.vrax included
    bool closedLoop; // the last link names the first, not the file
    Outcome outcome;
};

void PrintTo(const LinkChainCase& chain, std::ostream* out) {
    *out << chain.name;
}

class LinkChainRun : public RepairRun, public ::testing::WithParamInterface<LinkChainCase> {};

TEST_P(LinkChainRun, IsFollowedOrIsNoVerdict) {
    const LinkChainCase& chain = GetParam();
    const fs::path target = scratch.root() / "target.vrax";
    writeBytes(target, repairableFile(64));
    // Content.vrax -> link-1 -> ... -> link-(N-1) -> target (or back to link-1).
    for (int i = chain.links - 1; i >= 1; --i) {
        const fs::path next = i == chain.links - 1
                                  ? (chain.closedLoop ? scratch.root() / "link-1" : target)
                                  : scratch.root() / ("link-" + std::to_string(i + 1));
        fs::create_symlink(next, scratch.root() / ("link-" + std::to_string(i)));
    }
    fs::create_symlink(scratch.root() / "link-1", scratch.contentFile());

    expectOutcome(run(), chain.outcome, errorText(ELOOP));

    EXPECT_EQ(readBytes(target), bytesAfter(repairableFile(64), chain.outcome));
}

INSTANTIATE_TEST_SUITE_P(
    Links, LinkChainRun,
    ::testing::Values(LinkChainCase{"FortyLinksAreFollowed", 40, false, Outcome::repaired},
                      LinkChainCase{"FortyOneLinksAreNoVerdict", 41, false, Outcome::cannotRead},
                      LinkChainCase{"LoopIsNoVerdict", 3, true, Outcome::cannotRead}),
    CaseName());

TEST_F(RepairRun, DanglingLinkIsNotValidAndItsTargetIsNotCreated) {
    const fs::path target = scratch.root() / "missing.vrax";
    fs::create_symlink(target, scratch.contentFile());

    expectNotAValidInput(run());

    EXPECT_FALSE(fs::exists(target));
}

#endif

} // namespace
