// The match rule as a table: leading bytes of a content file, and what the
// tool makes of them. Both the unit tests and the black-box runs use it.
#pragma once

#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

enum class Verdict {
    repairable,      // the expected header at version 2
    alreadyRepaired, // the expected header at version 3
    notValid,        // anything else
};

struct HeaderCase {
    std::string name;
    Bytes bytes;
    Verdict verdict;
};

// The nine bytes of a repairable header.
Bytes repairableHeader();

const std::vector<HeaderCase>& headerCases();

// For readable test names: a table row's own name.
struct CaseName {
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& testCase) const {
        return testCase.param.name;
    }
};

// For readable failure messages.
void PrintTo(const HeaderCase& headerCase, std::ostream* out);
