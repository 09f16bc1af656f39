// A case that cannot run on a host says why and is skipped, except where CI
// runs the suite (CI=true): there a skip fails the case, unless the test
// preset names it in CONTENT_REPAIR_ALLOWED_SKIPS (Suite.Case names,
// separated by commas), with the reason in the preset's description. So a
// case that CI counts as passed has run.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

inline bool skipIsAllowed() {
    const char* const ci = std::getenv("CI");
    if (ci == nullptr || std::string(ci) != "true") {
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

// Skips the case with `reason`, or fails it where CI must run it.
#define SKIP_CASE(reason)                                                                          \
    do {                                                                                           \
        if (!skipIsAllowed()) {                                                                    \
            FAIL() << "CI runs every case, and this one cannot run here: " << (reason);            \
        }                                                                                          \
        GTEST_SKIP() << (reason);                                                                  \
    } while (false)
