// What both programs do when asked for their help or their version: answer on
// standard output, exit with 0, and touch no file; or, when the answer cannot
// be written, or would be written into a Content.vrax, say so and exit
// with 1.
#include "header_cases.h"
#include "scratch_dir.h"
#include "tool_process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <ostream>
#include <string>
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

// A standard stream that its lines could damage: the answer to an option, or
// a walk, writes nothing and exits with 1, and the refusal goes to the other
// stream when that is safe. The tool's run without options refuses only its
// own file (see the run's tests).
struct HazardousStreamCase {
    std::string name;
    std::string program;
    std::vector<std::string> arguments;
    StreamSetup output = StreamSetup::pipe;
    StreamSetup error = StreamSetup::pipe;
    // The name the streams open: the Content.vrax, or one spelled otherwise.
    std::string streamFileName = "Content.vrax";
    std::string standardOutput;
    std::string standardError;
};

void PrintTo(const HazardousStreamCase& onFile, std::ostream* out) {
    *out << onFile.name;
}

std::vector<HazardousStreamCase> hazardousStreamCases() {
    const std::string outputNamed =
        std::string("Nothing done: standard output is a file named Content.vrax") + newline;
    const std::string errorNamed =
        std::string("Nothing done: standard error is a file named Content.vrax") + newline;
    std::vector<HazardousStreamCase> cases;
    for (const auto& [label, program] : {std::pair{"Tool", tool}, std::pair{"Bulk", bulk}}) {
        const std::string prefix = label;
        cases.push_back({prefix + "VersionOntoTheFile", program, {"--version"},
                         StreamSetup::contentFile, StreamSetup::pipe, "Content.vrax", "",
                         outputNamed});
        cases.push_back({prefix + "HelpAppendedToTheFile", program, {"--help"},
                         StreamSetup::contentFileAppended, StreamSetup::pipe, "Content.vrax", "",
                         outputNamed});
        cases.push_back({prefix + "HelpWithErrorsAppendedToTheFile", program, {"--help"},
                         StreamSetup::pipe, StreamSetup::contentFileAppended, "Content.vrax",
                         errorNamed, ""});
    }
    cases.push_back({"WalkWithErrorsAppendedToTheFile", bulk, {}, StreamSetup::pipe,
                     StreamSetup::contentFileAppended, "Content.vrax", errorNamed, ""});
    // Both streams on the file: no refusal can be written, and none is.
    cases.push_back({"WalkWithBothStreamsOnTheFile", bulk, {"."}, StreamSetup::contentFile,
                     StreamSetup::contentFileAppended, "Content.vrax", "", ""});
    // File systems from Windows ignore the case of letters: any spelling of
    // the name may be the file.
    cases.push_back({"WalkAppendedToTheNameSpelledOtherwise", bulk, {"."},
                     StreamSetup::contentFileAppended, StreamSetup::pipe, "CONTENT.vrax", "",
                     outputNamed});
    return cases;
}

class HazardousStreamRun : public RepairableFolder,
                        public ::testing::WithParamInterface<HazardousStreamCase> {};

TEST_P(HazardousStreamRun, IsRefusedAndWritesNothing) {
    const HazardousStreamCase& onFile = GetParam();
    const fs::path streamFile = scratch.work() / onFile.streamFileName;
    const bool ownFile = fs::exists(streamFile);
    RunOptions options;
    options.program = onFile.program;
    options.arguments = onFile.arguments;
    options.output = onFile.output;
    options.error = onFile.error;
    options.streamFileName = onFile.streamFileName;

    const RunResult result = runTool(scratch.work(), scratch.root(), options);

    ASSERT_FALSE(result.timedOut) << "the program hung";
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardOutput, onFile.standardOutput);
    EXPECT_EQ(result.standardError, onFile.standardError);
    if (!ownFile && fs::exists(streamFile)) {
        // A name of its own, which the shell made: it holds nothing either.
        EXPECT_EQ(fs::file_size(streamFile), 0U);
        fs::remove(streamFile);
    }
    expectUntouched();
}

INSTANTIATE_TEST_SUITE_P(StandardStreams, HazardousStreamRun,
                         ::testing::ValuesIn(hazardousStreamCases()), CaseName());

} // namespace
