#!/usr/bin/env python3
"""Says which cases CTest skipped, and why, from the JUnit files its test
presets write (build/PRESET/Testing/junit.xml):

    report_skips.py JUNIT...

CTest counts a skipped case as passed, so a run that skipped cases looks
like one that ran them all. This names each skipped case with its build and
the reason the case gave (GoogleTest's skip message, or the `skipped:` line
of tests/wine_cases.py), and ends with the count. A missing file is an
error: that build's cases were not run, or not recorded.
"""
import os
import re
import sys
import xml.etree.ElementTree as ElementTree


def reason(output):
    """The reason a skipped case gave, from what it printed."""
    # GoogleTest: "file:line: Skipped", the message, then "[  SKIPPED ] ...".
    found = re.search(r": Skipped\n(.*?)\n\[  SKIPPED \]", output, re.DOTALL)
    if found:
        return " ".join(found.group(1).split())
    found = re.search(r"^skipped: (.*)$", output, re.MULTILINE)
    if found:
        return found.group(1)
    return "no reason given"


def skipped_cases(path):
    """(case, reason) for every case that CTest skipped in one JUnit file."""
    cases = []
    for case in ElementTree.parse(path).getroot().iter("testcase"):
        if case.find("skipped") is not None:
            cases.append((case.get("name"), reason(case.findtext("system-out") or "")))
    return cases


def main() -> int:
    missing = [path for path in sys.argv[1:] if not os.path.exists(path)]
    for path in missing:
        print(f"report_skips: no {path}: were that build's cases run?", file=sys.stderr)
    if missing:
        return 1
    skipped = []
    for path in sys.argv[1:]:
        build = os.path.basename(os.path.dirname(os.path.dirname(os.path.abspath(path))))
        skipped += [(build, case, why) for case, why in skipped_cases(path)]
    for build, case, why in skipped:
        print(f"skipped in {build}: {case}: {why}")
    if skipped:
        advice = ("" if os.geteuid() == 0 else
                  " (run as root, cases that need root run, and a skip fails its case)")
        print(f"{len(skipped)} cases skipped, which CTest counts as passed{advice}")
    else:
        print(f"No case skipped in {len(sys.argv) - 1} builds")
    return 0


if __name__ == "__main__":
    sys.exit(main())
