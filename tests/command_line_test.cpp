// What both programs do when asked for their help or their version: answer on
// standard output, exit with 0, and touch no file; or, when the answer cannot
// be written, or would be written into a Content.vrax, say so and exit
// with 1. And what they do with standard streams that could take their lines
// into a file, or input that never comes.
#include "header_cases.h"
#include "scratch_dir.h"
#include "tool_process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#ifndef _WIN32
#include "folder_watch.h"
#endif

namespace fs = std::filesystem;

namespace {

enum class Answer { help, version };

struct OptionCase {
    std::string name;
    std::string program;
    std::vector<std::string> arguments;
    Answer answer;
};

void PrintTo(const OptionCase& option, std::ostream* out) {
    *out << option.name;
}

constexpr const char* tool = CONTENT_REPAIR_TOOL_NAME;
constexpr const char* bulk = CONTENT_REPAIR_ALL_NAME;

// The program's name as its help and version give it.
std::string programName(const std::string& file) {
    return fs::path(file).stem().string();
}

std::vector<OptionCase> optionCases() {
    std::vector<OptionCase> cases;
    for (const auto& [label, program] : {std::pair{"Tool", tool}, std::pair{"Bulk", bulk}}) {
        const std::string prefix = label;
        cases.push_back({prefix + "Help", program, {"--help"}, Answer::help});
        cases.push_back({prefix + "ShortHelp", program, {"-h"}, Answer::help});
        cases.push_back({prefix + "Version", program, {"--version"}, Answer::version});
        // Help wins, wherever it stands among the arguments.
        cases.push_back(
            {prefix + "HelpAfterVersion", program, {"--version", "--help"}, Answer::help});
        cases.push_back({prefix + "HelpBeforeVersion", program, {"-h", "--version"}, Answer::help});
        cases.push_back(
            {prefix + "HelpAfterAFolder", program, {"Content.vrax", "sub", "-h"}, Answer::help});
#ifdef _WIN32
        cases.push_back({prefix + "WindowsHelp", program, {"/?"}, Answer::help});
#endif
    }
    return cases;
}

// The help: what it says first, and every option the program takes.
void expectHelp(const std::string& output, const std::string& program) {
    const std::string name = programName(program);
    EXPECT_EQ(output.rfind("Usage: " + name, 0), 0U) << output;
    std::vector<std::string> options = {"-h", "--help", "--version"};
#ifdef _WIN32
    options.emplace_back("/?");
    EXPECT_NE(output.find(name + ".txt"), std::string::npos) << "no manual named: " << output;
#else
    EXPECT_NE(output.find("man " + name), std::string::npos) << "no manual named: " << output;
#endif
    for (const std::string& option : options) {
        EXPECT_NE(output.find(option), std::string::npos) << option << " missing: " << output;
    }
    EXPECT_EQ(output.substr(output.size() - std::string(newline).size()), newline);
}

// A folder whose file, and whose subfolder's file, either program would
// repair.
class RepairableFolder : public ::testing::Test {
protected:
    void SetUp() override {
        writeBytes(scratch.contentFile(), repairableHeader());
        fs::create_directory(scratch.work() / "sub");
        writeBytes(scratch.work() / "sub" / "Content.vrax", repairableHeader());
    }

    // Both files as they were, and nothing else in the folder.
    void expectUntouched() const {
        EXPECT_EQ(readBytes(scratch.contentFile()), repairableHeader());
        EXPECT_EQ(readBytes(scratch.work() / "sub" / "Content.vrax"), repairableHeader());
        EXPECT_EQ(scratch.workEntries(), (std::vector<std::string>{"Content.vrax", "sub"}));
    }

    ScratchDir scratch;
};

class OptionRun : public RepairableFolder, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(OptionRun, AnswersAndTouchesNoFile) {
    const OptionCase& option = GetParam();
    RunOptions options;
    options.program = option.program;
    options.arguments = option.arguments;
#ifndef _WIN32
    FolderWatch watch(scratch.work());
#endif

    const RunResult result = runTool(scratch.work(), scratch.root(), options);

    ASSERT_FALSE(result.timedOut) << "the program hung";
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.standardError, "");
    if (option.answer == Answer::help) {
        expectHelp(result.standardOutput, option.program);
    } else {
        EXPECT_EQ(result.standardOutput,
                  programName(option.program) + " " CONTENT_REPAIR_VERSION + newline);
    }
#ifndef _WIN32
    // Asked before this test reads the files itself.
    EXPECT_EQ(watch.eventsOn("Content.vrax"), std::vector<FolderWatch::Event>{})
        << "the file was opened";
    EXPECT_EQ(watch.eventsOn("sub"), std::vector<FolderWatch::Event>{})
        << "the subfolder was opened";
#endif
    expectUntouched();
}

INSTANTIATE_TEST_SUITE_P(HelpAndVersion, OptionRun, ::testing::ValuesIn(optionCases()), CaseName());

// An answer that cannot be written is a failure with a reason, never a
// signal's death, and still touches no file.
struct UnwritableCase {
    std::string name;
    std::string program;
    std::string argument;
    StreamSetup output;
    std::string failure; // the line's start: what could not be written
    int error;           // the reason: the C library's text for it (POSIX), Windows' own
};

void PrintTo(const UnwritableCase& unwritable, std::ostream* out) {
    *out << unwritable.name;
}

std::vector<UnwritableCase> unwritableCases() {
    std::vector<UnwritableCase> cases;
    for (const auto& [label, program] : {std::pair{"Tool", tool}, std::pair{"Bulk", bulk}}) {
        const std::string prefix = label;
#ifdef _WIN32
        // A pipe whose reader has gone: Windows says ERROR_NO_DATA.
        constexpr int errorNoData = 232;
        cases.push_back({prefix + "HelpToAPipeWithoutReader", program, "--help",
                         StreamSetup::readerGone, "Cannot write the help", errorNoData});
        cases.push_back({prefix + "VersionToAPipeWithoutReader", program, "--version",
                         StreamSetup::readerGone, "Cannot write the version", errorNoData});
#else
        cases.push_back({prefix + "HelpToAPipeWithoutReader", program, "--help",
                         StreamSetup::readerGone, "Cannot write the help", EPIPE});
        cases.push_back({prefix + "HelpToAFullDevice", program, "--help", StreamSetup::fullDevice,
                         "Cannot write the help", ENOSPC});
        cases.push_back({prefix + "HelpToAClosedOutput", program, "-h", StreamSetup::closed,
                         "Cannot write the help", EBADF});
        cases.push_back({prefix + "VersionToAFullDevice", program, "--version",
                         StreamSetup::fullDevice, "Cannot write the version", ENOSPC});
        cases.push_back({prefix + "VersionToAClosedOutput", program, "--version",
                         StreamSetup::closed, "Cannot write the version", EBADF});
#endif
    }
    return cases;
}

class UnwritableAnswerRun : public RepairableFolder,
                            public ::testing::WithParamInterface<UnwritableCase> {};

TEST_P(UnwritableAnswerRun, FailsWithTheReason) {
    const UnwritableCase& unwritable = GetParam();
    RunOptions options;
    options.program = unwritable.program;
    options.arguments = {unwritable.argument};
    options.output = unwritable.output;

    const RunResult result = runTool(scratch.work(), scratch.root(), options);

    ASSERT_FALSE(result.timedOut) << "the program hung";
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exitStatus, 1);
#ifdef _WIN32
    const std::string reason = windowsErrorText(static_cast<unsigned long>(unwritable.error));
#else
    const std::string reason = errorText(unwritable.error);
#endif
    EXPECT_EQ(result.standardError, unwritable.failure + ": " + reason + newline);
    expectUntouched();
}

INSTANTIATE_TEST_SUITE_P(HelpAndVersion, UnwritableAnswerRun,
                         ::testing::ValuesIn(unwritableCases()), CaseName());

// A walk reads no input: with a standard input that never delivers a byte,
// it repairs and ends.
TEST_F(RepairableFolder, WalkNeverWaitsForInput) {
    RunOptions options;
    options.program = bulk;

    const RunResult result = runTool(scratch.work(), scratch.root(), options);

    ASSERT_FALSE(result.timedOut) << "the walk waited";
    EXPECT_EQ(result.exitStatus, 0);
    Bytes repaired = repairableHeader();
    repaired[8] = 0x03;
    EXPECT_EQ(readBytes(scratch.contentFile()), repaired);
    EXPECT_EQ(readBytes(scratch.work() / "sub" / "Content.vrax"), repaired);
}

// A standard stream that its lines could damage: the answer to an option, or
// a walk, writes nothing and exits with 1, and the refusal goes to the other
// stream when that is safe. The tool's run without options refuses only its
// own file (see the run's tests).
enum class RefusalOn { output, error, neither };

struct HazardousStreamCase {
    std::string name;
    std::string program;
    std::vector<std::string> arguments;
    StreamSetup output = StreamSetup::pipe;
    StreamSetup error = StreamSetup::pipe;
    // The name the streams open: the Content.vrax, or another file's.
    std::string streamFileName = "Content.vrax";
    // What another file holds before the run.
    std::string streamFileHolds;
    RefusalOn refusalOn = RefusalOn::error;
    std::string refusal; // the line, without a reason from the C library
    int reason = 0;      // the errno whose text ends the line, if any
    // strace's options, FILE standing for the stream file's path (POSIX).
    std::vector<std::string> strace;
};

void PrintTo(const HazardousStreamCase& hazard, std::ostream* out) {
    *out << hazard.name;
}

HazardousStreamCase hazardCase(std::string name, std::string program,
                               std::vector<std::string> arguments) {
    HazardousStreamCase hazard;
    hazard.name = std::move(name);
    hazard.program = std::move(program);
    hazard.arguments = std::move(arguments);
    return hazard;
}

std::vector<HazardousStreamCase> hazardousStreamCases() {
    const std::string outputNamed = "Nothing done: standard output is a file named Content.vrax";
    const std::string errorNamed = "Nothing done: standard error is a file named Content.vrax";
    const std::string overwrites =
        "Nothing done: standard output would overwrite what its file holds";
    std::vector<HazardousStreamCase> cases;
    for (const auto& [label, program] : {std::pair{"Tool", tool}, std::pair{"Bulk", bulk}}) {
        const std::string prefix = label;
        HazardousStreamCase onFile =
            hazardCase(prefix + "VersionOntoTheFile", program, {"--version"});
        onFile.output = StreamSetup::contentFile;
        onFile.refusal = outputNamed;
        cases.push_back(onFile);

        HazardousStreamCase appended =
            hazardCase(prefix + "HelpAppendedToTheFile", program, {"--help"});
        appended.output = StreamSetup::contentFileAppended;
        appended.refusal = outputNamed;
        cases.push_back(appended);

        HazardousStreamCase errors =
            hazardCase(prefix + "HelpWithErrorsAppendedToTheFile", program, {"--help"});
        errors.error = StreamSetup::contentFileAppended;
        errors.refusalOn = RefusalOn::output;
        errors.refusal = errorNamed;
        cases.push_back(errors);

        // Any file that the answer would overwrite rather than add to (1<>).
        HazardousStreamCase overwriting =
            hazardCase(prefix + "VersionOverAnotherFile", program, {"--version"});
        overwriting.output = StreamSetup::contentFile;
        overwriting.streamFileName = "notes.txt";
        overwriting.streamFileHolds = "my notes\n";
        overwriting.refusal = overwrites;
        cases.push_back(overwriting);
    }
    HazardousStreamCase walkErrors = hazardCase("WalkWithErrorsAppendedToTheFile", bulk, {});
    walkErrors.error = StreamSetup::contentFileAppended;
    walkErrors.refusalOn = RefusalOn::output;
    walkErrors.refusal = errorNamed;
    cases.push_back(walkErrors);

    HazardousStreamCase walkOverwriting = hazardCase("WalkOverAnotherFile", bulk, {"."});
    walkOverwriting.output = StreamSetup::contentFile;
    walkOverwriting.streamFileName = "notes.txt";
    walkOverwriting.streamFileHolds = "my notes\n";
    walkOverwriting.refusal = overwrites;
    cases.push_back(walkOverwriting);

    // Both streams on the file: no refusal can be written, and none is.
    HazardousStreamCase both = hazardCase("WalkWithBothStreamsOnTheFile", bulk, {"."});
    both.output = StreamSetup::contentFile;
    both.error = StreamSetup::contentFileAppended;
    both.refusalOn = RefusalOn::neither;
    cases.push_back(both);

    // File systems from Windows ignore the case of letters: any spelling of
    // the name may be the file.
    HazardousStreamCase spelled = hazardCase("WalkAppendedToTheNameSpelledOtherwise", bulk, {"."});
    spelled.output = StreamSetup::contentFileAppended;
    spelled.streamFileName = "CONTENT.vrax";
    spelled.refusal = outputNamed;
    cases.push_back(spelled);
#ifndef _WIN32
    // What the system will not tell may be a content file.
    HazardousStreamCase nameUntold = hazardCase("WalkWhoseOutputsNameCannotBeTold", bulk, {"."});
    nameUntold.output = StreamSetup::contentFileAppended;
    nameUntold.streamFileName = "notes.txt";
    nameUntold.refusal =
        "Nothing done: cannot tell the name of the file standard output writes into";
    nameUntold.reason = EACCES;
    nameUntold.strace = {"-P", "/proc/self/fd/1",
                         "-e", "trace=readlink,readlinkat",
                         "-e", "inject=readlink,readlinkat:error=EACCES:when=1"};
    cases.push_back(nameUntold);

    HazardousStreamCase untold = hazardCase("VersionWhoseOutputCannotBeTold", tool, {"--version"});
    untold.output = StreamSetup::contentFileAppended;
    untold.streamFileName = "notes.txt";
    untold.refusal = "Nothing done: cannot tell what standard output writes into";
    untold.reason = EIO;
    untold.strace = {"-P", "FILE",
                     "-e", "trace=fstat,newfstatat,fstat64,statx",
                     "-e", "inject=fstat,newfstatat,fstat64,statx:error=EIO:when=1"};
    cases.push_back(untold);
#endif
    return cases;
}

class HazardousStreamRun : public RepairableFolder,
                           public ::testing::WithParamInterface<HazardousStreamCase> {};

TEST_P(HazardousStreamRun, IsRefusedAndWritesNothing) {
    const HazardousStreamCase& hazard = GetParam();
    const fs::path streamFile = scratch.work() / hazard.streamFileName;
    const bool contentFile = fs::exists(streamFile);
    if (!hazard.streamFileHolds.empty()) {
        writeBytes(streamFile, std::vector<unsigned char>(hazard.streamFileHolds.begin(),
                                                          hazard.streamFileHolds.end()));
    }
    RunOptions options;
    options.program = hazard.program;
    options.arguments = hazard.arguments;
    options.output = hazard.output;
    options.error = hazard.error;
    options.streamFileName = hazard.streamFileName;
    for (const std::string& option : hazard.strace) {
        options.strace.push_back(option == "FILE" ? streamFile.string() : option);
    }

    const RunResult result = runTool(scratch.work(), scratch.root(), options);

    ASSERT_FALSE(result.timedOut) << "the program hung";
    EXPECT_EQ(result.exitStatus, 1);
    std::string refusal = hazard.refusal;
#ifndef _WIN32
    if (hazard.reason != 0) {
        refusal += ": " + errorText(hazard.reason);
    }
#endif
    refusal += newline;
    EXPECT_EQ(result.standardOutput, hazard.refusalOn == RefusalOn::output ? refusal : "");
    EXPECT_EQ(result.standardError, hazard.refusalOn == RefusalOn::error ? refusal : "");
    if (!contentFile && fs::exists(streamFile)) {
        // A file of its own: it holds what it held, or nothing if the shell
        // made it.
        EXPECT_EQ(readBytes(streamFile), std::vector<unsigned char>(hazard.streamFileHolds.begin(),
                                                                    hazard.streamFileHolds.end()));
        fs::remove(streamFile);
    }
    expectUntouched();
}

INSTANTIATE_TEST_SUITE_P(StandardStreams, HazardousStreamRun,
                         ::testing::ValuesIn(hazardousStreamCases()), CaseName());

} // namespace
