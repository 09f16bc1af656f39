// The one repair run: what both programs do with the Content.vrax of a
// folder. It judges the header through a descriptor that cannot write,
// announces the attempt, opens the file for the update, reads the header
// again through the stream that writes, and writes the version byte once.
#pragma once

#include "platform.h"

// How a run ended, and what it printed.
enum class RepairOutcome {
    // "Attempting to repair": the file holds version 3 now, written by this
    // run or, between its verdict and its write, by another.
    repaired,
    // "Not a valid input": the header is at version 3 already.
    alreadyRepaired,
    // "Not a valid input": no regular file by the name, or another header.
    notValid,
    // No verdict: "Not a valid input", and "Cannot read Content.vrax: ...".
    cannotRead,
    // "Attempting to repair", and "Repair failed: ...".
    repairFailed,
    // "Nothing done: ...": a standard stream writes into the file, or may.
    streamOnFile,
};

// Runs on `file`. The outcome's line goes to standard output, a failure's to
// standard error. When `folder` is given (the walk's path of the folder), the
// outcome's line comes after a line of the folder's own, written with it,
// and each failure line starts with it.
RepairOutcome repairContentFile(const ContentFile& file, const NativeChar* folder);

// Whether the run established the state of the file: a repair or a verdict.
inline bool reachedVerdict(RepairOutcome outcome) {
    return outcome == RepairOutcome::repaired || outcome == RepairOutcome::alreadyRepaired ||
           outcome == RepairOutcome::notValid;
}
