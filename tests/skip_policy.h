// A case that cannot run on a host says why and is skipped, except where the
// suite runs as root or where CI runs it (CI=true): there a skip fails the
// case, unless the test preset names it in CONTENT_REPAIR_ALLOWED_SKIPS
// (Suite.Case names, separated by commas), with the reason in the preset's
// description. Root can run every case that needs privileges, so a case that
// skips there has lost its reason to; and a case that CI counts as passed has
// run. scripts/test says at its end which cases were skipped.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

#ifndef _WIN32
#include <unistd.h>
#endif

// Where CI runs the suite, or where it runs as root.
inline bool everyCaseMustRun() {
    const char* const ci = std::getenv("CI");
    const bool byCi = ci != nullptr && std::string(ci) == "true";
#ifdef _WIN32
    // Under Wine, run as root, the program runs as nobody (cmake/wine-run),
    // so it cannot tell; CI=true still holds it to the policy.
    return byCi;
#else
    return byCi || ::geteuid() == 0;
#endif
}

inline bool skipIsAllowed() {
    if (!everyCaseMustRun()) {
        return true;
    }
    const ::testing::TestInfo* const test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(test->test_suite_name()) + "." + test->name();
    const char* const allowed = std::getenv("CONTENT_REPAIR_ALLOWED_SKIPS");
    std::istringstream names(allowed != nullptr ? allowed : "");
    for (std::string allowedName; std::getline(names, allowedName, ',');) {
        if (allowedName == name) {
            return true;
        }
    }
    return false;
}

// Skips the case with `reason`, or fails it where it must run.
#define SKIP_CASE(reason)                                                                          \
    do {                                                                                           \
        if (!skipIsAllowed()) {                                                                    \
            FAIL() << "Run as root or by CI, every case runs, and this one cannot run here: "      \
                   << (reason);                                                                    \
        }                                                                                          \
        GTEST_SKIP() << (reason);                                                                  \
    } while (false)
