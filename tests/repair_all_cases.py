#!/usr/bin/env python3
"""content-repair-all on trees of folders, started as users start it.

    repair_all_cases.py --list linux|windows
    repair_all_cases.py ROW --program PROGRAM [--emulator WINE_RUN]

One table of rows, each a tree of folders, what the program is given and how
it is started, and what must come of it: every file's final bytes, the lines
that name each folder and its outcome, the failures on standard error, the
summary's counts and the exit status. Natively (Linux) the program runs as
given, with the names as arguments; as root, as nobody, whom permission bits
bind. Under Wine it is started as Windows starts it: with the names dropped
on it in Explorer (CreateProcess with Explorer's command line, through
content-repair-start.exe), double-clicked in its own folder, through cmd at a
prompt, or run as administrator (in C:\\windows\\system32). Rows that need
Win32's rules for names, or a Windows error, run content-repair-all-faults.exe
(tests/windows_faults.c): Wine takes a long path or a name with a trailing
dot without the \\\\?\\ prefix, and Windows does not.

Failures are injected as they are into content-repair: strace on Linux
(-P on the folder's path, holding or failing its calls), the Wine server under
strace or the seam under Wine.
"""
import argparse
import errno
import os
import pty
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from typing import Callable, Optional

sys.dont_write_bytecode = True  # the checkout stays as the suite found it
import wine_cases  # noqa: E402  (beside this file)

HEADER = bytes([0x1C, 0x00, 0x00, 0x00, 0x56, 0x52, 0x41, 0x58])
REST = b"\r\n\x1a rest"
V2 = HEADER + b"\x02" + REST
V3 = HEADER + b"\x03" + REST
JUNK = b"not a content file at all"
ATTEMPTED = "Attempting to repair"
NOT_VALID = "Not a valid input"
FOLDER = "folder"
# Windows' error codes (winerror.h).
ERROR_FILE_NOT_FOUND = 2
ERROR_ACCESS_DENIED = 5


@dataclass(frozen=True)
class Link:
    """A symbolic link, made with ln -s (Wine's CreateSymbolicLinkW makes nothing)."""
    target: str


@dataclass(frozen=True)
class Mode:
    """A file or folder with a mode of its own; for a folder, made empty."""
    mode: int
    content: Optional[bytes] = None


@dataclass(frozen=True)
class Attributes:
    """A folder with Windows attributes, which Wine keeps in an extended
    attribute of its own: hidden (2), system (4)."""
    attributes: int


@dataclass(frozen=True)
class HardLink:
    """Another name of a file of the tree."""
    target: str


@dataclass(frozen=True)
class Reason:
    """A failure's reason on each platform: an errno (the C library's text)
    and a Windows error (FormatMessage's text), or the program's own words."""
    posix: object = None
    windows: object = None


@dataclass(frozen=True)
class Walked:
    """A folder the walk reached, named by its full path."""
    path: str


@dataclass(frozen=True)
class Given:
    """A name as it was given: as typed natively, as dropped under Wine."""
    name: str


@dataclass(frozen=True)
class Shown:
    """A name as the program must print it, escaped."""
    text: bytes


@dataclass
class Row:
    tree: dict
    # The names given, relative to the tree's top (absolute, as Explorer
    # gives them, under Wine); None: no names, started in the top folder.
    names: Optional[list] = None
    # Each folder that holds a Content.vrax, in order, and its run's line.
    outcomes: list = field(default_factory=list)
    # The lines on standard error, in order: (Walked, Given or None; the
    # failure or None; its reason, a Reason, words, or None).
    errors: list = field(default_factory=list)
    # Repaired, already at version 3, not a valid input, failed, passed over;
    # None: no summary.
    counts: Optional[tuple] = None
    status: int = 0
    # Files whose bytes change: path -> bytes afterwards.
    changed: dict = field(default_factory=dict)
    platforms: tuple = ("linux", "windows")
    # How Windows starts it: "drop", "prompt", "double-click", "admin".
    start: str = "drop"
    # Under Wine, Win32's rules for names without \\?\ (the seam).
    win32_paths: bool = False
    # CONTENT_REPAIR_FAULT under Wine, and strace's options natively.
    windows_fault: Optional[str] = None
    # CONTENT_REPAIR_REPARSE under Wine: reparse points Wine cannot make.
    reparse: Optional[str] = None
    strace: Optional[Callable] = None
    # A folder whose open is held (strace natively, the Wine server's under
    # Wine) while `during` changes the tree.
    held: Optional[str] = None
    during: Optional[Callable] = None
    # Standard output as the shell gives it: (">>" or "1<>", path), or None.
    output_file: Optional[tuple] = None
    # A folder of the tree mounted (bind) on another: (folder, mount point).
    bind_mount: Optional[tuple] = None
    # Standard output closed, full (/dev/full) or a pipe whose reader has
    # gone, where the lines cannot go: "closed", "full", "reader gone".
    lost_output: Optional[str] = None
    # Folders named as they were reached from the working folder, not by
    # their full path.
    shown_relative: bool = False
    # The mode of the tree's top folder, where it is started without names.
    top_mode: Optional[int] = None


def walking(*folders, line=ATTEMPTED):
    return [(folder, line) for folder in folders]


def held_open(folder):
    """strace's options that hold the open of `folder`, which the walk makes
    through its parent's descriptor (and strace's -P follows descriptors)."""
    def options(case):
        parent = os.path.dirname(case.path(folder))
        return ["-P", parent, "-e", "trace=openat",
                "-e", "inject=openat:delay_enter=2000000:when=1"]
    return options


def fails(syscall, folder, error_name):
    """strace failing the first `syscall` on `folder`'s descriptor."""
    def options(case):
        return ["-P", case.path(folder), "-e", f"trace={syscall}",
                "-e", f"inject={syscall}:error={error_name}:when=1"]
    return options


def removing(folder):
    def change(case):
        shutil.rmtree(case.path(folder))
    return change


def swapping_for_a_link(folder, target):
    def change(case):
        os.rename(case.path(folder), case.path(folder) + "-moved")
        os.symlink(target, case.path(folder))
    return change


def swapping_for_a_file(folder):
    def change(case):
        os.rename(case.path(folder), case.path(folder) + "-moved")
        write(case.path(folder), JUNK)
    return change


def deep_path(levels, width):
    return "/".join(f"{level:02d}" + "d" * (width - 2) for level in range(levels))


DEEP_LINUX = deep_path(45, 99)    # 4,500 bytes: beyond Linux's own 4,096
DEEP_WINDOWS = deep_path(6, 50)  # 306 characters: beyond MAX_PATH, within Linux's limit
WIDE = {f"w{i:04d}/Content.vrax": V2 if i % 2 == 0 else JUNK for i in range(1500)}
WIDE.update({f"w{i:04d}/sub/deeper": FOLDER for i in range(0, 1500, 3)})

ROWS = {
    # Every outcome the summary counts, in one tree.
    "CountsEveryOutcome": Row(
        tree={"a/Content.vrax": V2, "b/Content.vrax": V3, "c/Content.vrax": JUNK,
              "d/Content.vrax": Mode(0o444, V2), "e/nothing": JUNK, "f": Link("a")},
        outcomes=walking("a") + walking("b", "c", line=NOT_VALID) + walking("d"),
        errors=[(Walked("d"), "Repair failed", Reason(errno.EACCES, "the file is read-only"))],
        counts=(1, 1, 1, 1, 1), status=1, changed={"a/Content.vrax": V3},
        start="double-click"),
    "WalksEveryFolderOfAWideTree": Row(
        tree=WIDE, names=["."],
        outcomes=[(f"w{i:04d}", ATTEMPTED if i % 2 == 0 else NOT_VALID) for i in range(1500)],
        counts=(750, 0, 750, 0, 0), changed={f"w{i:04d}/Content.vrax": V3
                                             for i in range(0, 1500, 2)}),
    "RepairsAFolderBeyondTheLongestPathLinuxNames": Row(
        tree={f"{DEEP_LINUX}/Content.vrax": V2}, names=["."],
        outcomes=walking(DEEP_LINUX), counts=(1, 0, 0, 0, 0),
        changed={f"{DEEP_LINUX}/Content.vrax": V3}, platforms=("linux",)),
    "RepairsAFolderBeyondMaxPath": Row(
        tree={f"{DEEP_WINDOWS}/Content.vrax": V2}, names=["."],
        outcomes=walking(DEEP_WINDOWS), counts=(1, 0, 0, 0, 0),
        changed={f"{DEEP_WINDOWS}/Content.vrax": V3}, win32_paths=True),
    # Names that Win32 rewrites: "x " becomes "x", "trail." "trail", "..."
    # the folder itself, and con names the console.
    "RepairsFoldersUnderNamesWin32Rewrites": Row(
        tree={"x/Content.vrax": V2, "x /Content.vrax": V2, "trail./Content.vrax": V2,
              ".../Content.vrax": V2, ".../sub/Content.vrax": V2, "con/Content.vrax": V2,
              "nul.txt/Content.vrax": V2},
        names=["."], outcomes=walking("...", ".../sub", "con", "nul.txt", "trail.", "x", "x "),
        counts=(7, 0, 0, 0, 0),
        changed={name: V3 for name in ("x/Content.vrax", "x /Content.vrax",
                                       "trail./Content.vrax", ".../Content.vrax",
                                       ".../sub/Content.vrax", "con/Content.vrax",
                                       "nul.txt/Content.vrax")},
        win32_paths=True),
    # A name dropped is the folder of that name, not what Win32 would make
    # of it ("x " would become "x").
    "WalksDroppedFoldersUnderNamesWin32Rewrites": Row(
        tree={"x/Content.vrax": V2, "x /Content.vrax": V2, "trail/Content.vrax": V2,
              "trail./Content.vrax": V2},
        names=["x ", "trail."], outcomes=walking("x ", "trail."), counts=(2, 0, 0, 0, 0),
        changed={"x /Content.vrax": V3, "trail./Content.vrax": V3}, win32_paths=True),
    # Each folder once, however many names lead to it.
    "RepairsAFolderOnceThroughOverlappingNames": Row(
        tree={"a/Content.vrax": V2, "a/b/Content.vrax": V2, "link": Link("a")},
        names=["a/b/Content.vrax", "a/b", "a", "a/b/Content.vrax", "a", "link"],
        outcomes=walking("a/b", "a"), counts=(2, 0, 0, 0, 0),
        changed={"a/Content.vrax": V3, "a/b/Content.vrax": V3}),
    # Windows before 8 has no FileIdInfo: the older file information tells
    # the folders apart.
    "RepairsAFolderOnceWithoutFileIdInfo": Row(
        tree={"a/Content.vrax": V2, "a/b/Content.vrax": V2},
        names=["a/b/Content.vrax", "a/b", "a", "a/b"], outcomes=walking("a/b", "a"),
        counts=(2, 0, 0, 0, 0), changed={"a/Content.vrax": V3, "a/b/Content.vrax": V3},
        windows_fault="GetFileInformationByHandleEx:*:87", platforms=("windows",)),
    "AnEmptyNameFailsAndTheOthersAreWalked": Row(
        tree={"a/Content.vrax": V2}, names=["", "a"], outcomes=walking("a"),
        errors=[(None, "Cannot walk an empty name", None)], counts=(1, 0, 0, 1, 0), status=1,
        changed={"a/Content.vrax": V3}),
    # Explorer quotes a dropped name only when it holds a space, and cmd would
    # cut this one at the &: the program gets it whole.
    "WalksTheFolderDroppedNotTheOneItsNameStartsWith": Row(
        tree={"a/Content.vrax": V2, "a&ver/Content.vrax": V2, "a b&c/Content.vrax": V2},
        names=["a&ver", "a b&c"], outcomes=walking("a&ver", "a b&c"), counts=(2, 0, 0, 0, 0),
        changed={"a&ver/Content.vrax": V3, "a b&c/Content.vrax": V3}),
    "NamesFoldersOutsideTheCodePageAsStored": Row(
        tree={"日本/Content.vrax": V2, "Ελληνικά/Content.vrax": V2, "emoji😀/Content.vrax": V2},
        names=["."], outcomes=walking("emoji😀", "Ελληνικά", "日本"), counts=(3, 0, 0, 0, 0),
        changed={"日本/Content.vrax": V3, "Ελληνικά/Content.vrax": V3,
                 "emoji😀/Content.vrax": V3}),
    "ContentFileGivenStandsForItsFolderAlone": Row(
        tree={"a/Content.vrax": V2, "a/b/Content.vrax": V2}, names=["a/Content.vrax"],
        outcomes=walking("a"), counts=(1, 0, 0, 0, 0), changed={"a/Content.vrax": V3}),
    "ContentFileGivenByItsNameAloneStandsForTheWorkingFolder": Row(
        tree={"Content.vrax": V2, "a/Content.vrax": V2}, names=["Content.vrax"],
        outcomes=walking("."), counts=(1, 0, 0, 0, 0), changed={"Content.vrax": V3}),
    "NamesThatAreNoFolderFailAndTheOthersAreWalked": Row(
        tree={"a/Content.vrax": V2, "a/other.txt": JUNK}, names=["a/other.txt", "missing", "a"],
        outcomes=walking("a"),
        errors=[(Given("a/other.txt"), "neither a folder nor a Content.vrax file", None),
                (Given("missing"), None, Reason(errno.ENOENT, ERROR_FILE_NOT_FOUND))],
        counts=(1, 0, 0, 2, 0), status=1, changed={"a/Content.vrax": V3}),
    "ContentFileThatIsAFolderIsNotValidAndIsWalked": Row(
        tree={"a/Content.vrax/Content.vrax": V2}, names=["a"],
        outcomes=walking("a", line=NOT_VALID) + walking("a/Content.vrax"),
        counts=(1, 0, 1, 0, 0), changed={"a/Content.vrax/Content.vrax": V3}),
    # A folder mounted inside itself is the same folder, by its identity:
    # walked once, and the walk ends.
    "WalksAFolderMountedInsideItselfOnce": Row(
        tree={"a/Content.vrax": V2, "a/loop": FOLDER, "a/up": Link("..")}, names=["."],
        outcomes=walking("a"), counts=(1, 0, 0, 0, 1), changed={"a/Content.vrax": V3},
        bind_mount=(".", "a/loop")),
    # Links lead out of the tree or round in it: passed over, so that the walk ends.
    "PassesOverLinksAndEnds": Row(
        tree={"a/Content.vrax": V2, "a/up": Link(".."), "a/self": Link("."),
              "a/out": Link("../outside"), "outside/Content.vrax": V2},
        names=["a"], outcomes=walking("a"), counts=(1, 0, 0, 0, 3),
        changed={"a/Content.vrax": V3}),
    # Junctions and links to folders are name surrogates: passed over. Other
    # reparse points, such as a cloud file's placeholder or a deduplicated
    # folder, are the folder itself: walked.
    "PassesOverJunctionsAndLinksButEntersOtherReparsePoints": Row(
        tree={"junction/Content.vrax": V2, "symlink/Content.vrax": V2,
              "cloud/Content.vrax": V2, "dedup/Content.vrax": V2},
        names=["."], outcomes=walking("cloud", "dedup"), counts=(2, 0, 0, 0, 2),
        changed={"cloud/Content.vrax": V3, "dedup/Content.vrax": V3},
        reparse="junction:0xA0000003;symlink:0xA000000C;cloud:0x9000001A;dedup:0x80000013",
        platforms=("windows",)),
    # A folder that became a junction after the listing is told at its open.
    "PassesOverAFolderThatBecameAJunctionSinceTheListing": Row(
        tree={"a/Content.vrax": V2, "b/Content.vrax": V2}, names=["."],
        outcomes=walking("b"), counts=(1, 0, 0, 0, 1), changed={"b/Content.vrax": V3},
        reparse="a:0xA0000003:open", platforms=("windows",)),
    # Game data lies in hidden folders (AppData; a dot's name on Linux,
    # which Wine shows as hidden).
    "EntersHiddenFolders": Row(
        tree={".hidden/Content.vrax": V2, ".hidden/.deeper/Content.vrax": V2},
        names=["."], outcomes=walking(".hidden", ".hidden/.deeper"), counts=(2, 0, 0, 0, 0),
        changed={".hidden/Content.vrax": V3, ".hidden/.deeper/Content.vrax": V3}),
    # Folders both hidden and system are Windows' own: passed over.
    "PassesOverFoldersThatAreHiddenAndSystem": Row(
        tree={"$RECYCLE.BIN": Attributes(0x6), "$RECYCLE.BIN/Content.vrax": V2,
              "System Volume Information": Attributes(0x6),
              "System Volume Information/Content.vrax": V2,
              "AppData": Attributes(0x2), "AppData/Content.vrax": V2},
        names=["."], outcomes=walking("AppData"), counts=(1, 0, 0, 0, 2),
        changed={"AppData/Content.vrax": V3}, platforms=("windows",)),
    "AnUnknownOptionStopsBeforeAnythingIsOpened": Row(
        tree={"a/Content.vrax": V2}, names=["a", "--dry-run"],
        errors=[(Given("--dry-run"), "unknown option; content-repair-all --help lists them",
                 None)],
        status=2),
    "DoubleDashEndsTheOptions": Row(
        tree={"-n/Content.vrax": V2}, names=["--", "-n"], outcomes=walking("-n"),
        counts=(1, 0, 0, 0, 0), changed={"-n/Content.vrax": V3}, start="prompt"),
    # A file it cannot read is no verdict: named, counted as failed, and
    # the rest of the tree walked.
    "AFileItMayNotReadIsNamedAndCounted": Row(
        tree={"a/Content.vrax": Mode(0o000, V2), "b/Content.vrax": V2}, names=["."],
        outcomes=walking("a", line=NOT_VALID) + walking("b"),
        errors=[(Walked("a"), "Cannot read Content.vrax",
                 Reason(errno.EACCES, ERROR_ACCESS_DENIED))],
        counts=(1, 0, 0, 1, 0), status=1, changed={"b/Content.vrax": V3}),
    # A Content.vrax that is a link is followed, as content-repair follows
    # it; one that leads to the walk's own output stops the walk there, with
    # nothing written to it.
    "FollowsAContentFileThatIsALink": Row(
        tree={"a/Content.vrax": Link("../data/file.bin"), "data/file.bin": V2},
        names=["a"], outcomes=walking("a"), counts=(1, 0, 0, 0, 0),
        changed={"data/file.bin": V3}),
    "StopsAtAContentFileThatIsItsOwnOutput": Row(
        tree={"log.txt": V2, "a/Content.vrax": Link("../log.txt"), "b/Content.vrax": V2},
        names=["."],
        errors=[(Walked("a"), "Nothing done", "standard output is Content.vrax itself")],
        status=1, output_file=(">>", "log.txt"), start="prompt"),
    # Failures of the walk itself: named with the reason, counted, and the
    # rest of the tree walked.
    "AFolderItMayNotOpenIsNamedAndCounted": Row(
        tree={"p/closed": Mode(0o000), "p/open/Content.vrax": V2},
        names=["p"], outcomes=walking("p/open"),
        errors=[(Walked("p/closed"), "Cannot open the folder",
                 Reason(errno.EACCES, ERROR_ACCESS_DENIED))],
        counts=(1, 0, 0, 1, 0), status=1, changed={"p/open/Content.vrax": V3}),
    "AnOpenThatFailsIsNamedAndCounted": Row(
        tree={"p/x/Content.vrax": V2, "p/y/Content.vrax": V2}, names=["p"],
        outcomes=walking("p/y"),
        errors=[(Walked("p/x"), "Cannot open the folder", Reason(errno.EIO, 31))],
        counts=(1, 0, 0, 1, 0), status=1, changed={"p/y/Content.vrax": V3},
        strace=fails("openat", "p", "EIO"), windows_fault="CreateFileW@x:1:31"),
    "AListingRefusedIsNamedAndCounted": Row(
        tree={"p/x/Content.vrax": V2, "p/y/Content.vrax": V2}, names=["p"],
        outcomes=walking("p/y"),
        errors=[(Walked("p/x"), "Cannot list the folder",
                 Reason(errno.EACCES, ERROR_ACCESS_DENIED))],
        counts=(1, 0, 0, 1, 0), status=1, changed={"p/y/Content.vrax": V3},
        strace=fails("getdents64", "p/x", "EACCES"),
        windows_fault="FindFirstFileW@x:1:5"),
    "AFolderRemovedMidWalkIsNamedAndCounted": Row(
        tree={"p/x/Content.vrax": V2, "p/y/Content.vrax": V2}, names=["p"],
        outcomes=walking("p/y"),
        errors=[(Walked("p/x"), "Cannot open the folder",
                 Reason(errno.ENOENT, ERROR_FILE_NOT_FOUND))],
        counts=(1, 0, 0, 1, 0), status=1, changed={"p/x/Content.vrax": None,
                                                   "p/y/Content.vrax": V3},
        held="p/x", during=removing("p/x")),
    "AFolderSwappedForAFileMidWalkIsNamedAndCounted": Row(
        tree={"p/x/Content.vrax": V2, "p/y/Content.vrax": V2}, names=["p"],
        outcomes=walking("p/y"),
        errors=[(Walked("p/x"), "Cannot open the folder",
                 Reason(errno.ENOTDIR, "it is no folder any more"))],
        counts=(1, 0, 0, 1, 0), status=1,
        changed={"p/x/Content.vrax": None, "p/x-moved/Content.vrax": V2, "p/x": JUNK,
                 "p/y/Content.vrax": V3},
        held="p/x", during=swapping_for_a_file("p/x")),
    "AFolderInUseIsNamedAndCounted": Row(
        tree={"p/x/Content.vrax": V2, "p/y/Content.vrax": V2}, names=["p"],
        outcomes=walking("p/y"),
        errors=[(Walked("p/x"), "Cannot open the folder",
                 "the folder is in use by another program")],
        counts=(1, 0, 0, 1, 0), status=1, changed={"p/y/Content.vrax": V3},
        windows_fault="CreateFileW@x:1:32", platforms=("windows",)),
    # The folder is opened through its parent without following a link, so
    # the link swapped in leads nowhere: passed over, the file outside left
    # at version 2. (Under Wine a Linux link is followed: see docs/design.md.)
    "AFolderSwappedForALinkMidWalkLeadsNowhere": Row(
        tree={"p/x/Content.vrax": V2, "outside/Content.vrax": V2}, names=["p"],
        counts=(0, 0, 0, 0, 1), held="p/x",
        changed={"p/x/Content.vrax": None, "p/x-moved/Content.vrax": V2},
        during=swapping_for_a_link("p/x", "../outside"), platforms=("linux",)),
    # What cannot be shown, or would act on a terminal, is escaped.
    "EscapesControlCharactersAndBytesThatAreNotUtf8": Row(
        tree={b"bell\x07": FOLDER, b"bell\x07/Content.vrax": V2,
              b"bad\xff": FOLDER, b"bad\xff/Content.vrax": V2,
              # a surrogate's code, which UTF-8 does not encode
              b"sur\xed\xa0\x80": FOLDER, b"sur\xed\xa0\x80/Content.vrax": V2,
              "back\\slash/Content.vrax": V2, "naïve/Content.vrax": V2,
              # DEL, and C1's NEL and CSI, which a terminal acts on
              "del\x7f/Content.vrax": V2, "nel\x85/Content.vrax": V2,
              "csi\x9b/Content.vrax": V2},
        names=["."],
        outcomes=walking("back\\\\slash", "bad\\xFF", "bell\\x07", "csi\\xC2\\x9B",
                         "del\\x7F", "naïve", "nel\\xC2\\x85", "sur\\xED\\xA0\\x80"),
        counts=(8, 0, 0, 0, 0),
        changed={b"bell\x07/Content.vrax": V3, b"bad\xff/Content.vrax": V3,
                 b"sur\xed\xa0\x80/Content.vrax": V3, "back\\slash/Content.vrax": V3,
                 "naïve/Content.vrax": V3, "del\x7f/Content.vrax": V3,
                 "nel\x85/Content.vrax": V3, "csi\x9b/Content.vrax": V3},
        platforms=("linux",)),
    # Windows names hold no C0 control character, but DEL and C1's may be.
    "EscapesControlCharactersOfWindowsNames": Row(
        tree={"del\x7f/Content.vrax": V2, "nel\x85/Content.vrax": V2,
              "csi\x9b/Content.vrax": V2, "naïve/Content.vrax": V2},
        names=["."], outcomes=walking("csi\x9b", "del\x7f", "naïve", "nel\x85"),
        counts=(4, 0, 0, 0, 0),
        changed={"del\x7f/Content.vrax": V3, "nel\x85/Content.vrax": V3,
                 "csi\x9b/Content.vrax": V3, "naïve/Content.vrax": V3},
        platforms=("windows",)),
    # Names on standard error are escaped as they are on standard output.
    "EscapesNamesInFailures": Row(
        tree={"a/Content.vrax": V2, b"bad\x07": Mode(0o000)},
        names=[b"miss\x1b[31m", "."], outcomes=walking("a"),
        errors=[(Shown(b"miss\\x1B[31m"), None, Reason(errno.ENOENT)),
                (Walked("bad\\x07"), "Cannot open the folder", Reason(errno.EACCES))],
        counts=(1, 0, 0, 2, 0), status=1, changed={"a/Content.vrax": V3},
        platforms=("linux",)),
    "EscapesAnUnpairedSurrogate": Row(
        tree={"a/Content.vrax": V2}, names=["a", "bad\ud800name"], outcomes=walking("a"),
        errors=[(Given("bad\ud800name"), None, Reason(windows=ERROR_FILE_NOT_FOUND))],
        counts=(1, 0, 0, 1, 0), status=1, changed={"a/Content.vrax": V3},
        platforms=("windows",)),
    # Standard output that its lines could damage stops the run first.
    "RefusesOutputAppendedToAContentFile": Row(
        tree={"Content.vrax": V2, "a/Content.vrax": V2}, names=["a"],
        errors=[(None, "Nothing done", "standard output is a file named Content.vrax")],
        status=1, output_file=(">>", "Content.vrax"), start="prompt"),
    "RefusesOutputOpenedOntoAFile": Row(
        tree={"log.txt": V2, "a/Content.vrax": V2}, names=["a"],
        errors=[(None, "Nothing done", "standard output would overwrite what its file holds")],
        status=1, output_file=("1<>", "log.txt"), platforms=("linux",)),
    "RefusesOutputToAFileWithSeveralNames": Row(
        tree={"a/Content.vrax": V2, "a/Content.vrax.bak": HardLink("a/Content.vrax")},
        names=["a"],
        errors=[(None, "Nothing done", "standard output is a file with more than one name, "
                 "which may be a Content.vrax")],
        status=1, output_file=(">>", "a/Content.vrax.bak"), start="prompt"),
    "WritesItsLinesToAFileOfItsOwn": Row(
        tree={"a/Content.vrax": V2}, names=["a"], outcomes=walking("a"),
        counts=(1, 0, 0, 0, 0), changed={"a/Content.vrax": V3},
        output_file=(">>", "log.txt"), start="prompt"),
    # The lines are a report: where they cannot go, the walk repairs what it
    # would, with the same exit status, and no signal ends it.
    "RepairsAsBeforeWithOutputClosed": Row(
        tree={"a/Content.vrax": V2, "b/Content.vrax": V3}, names=["."],
        changed={"a/Content.vrax": V3}, lost_output="closed", platforms=("linux",)),
    "RepairsAsBeforeWithOutputFull": Row(
        tree={"a/Content.vrax": V2, "b/Content.vrax": V3}, names=["."],
        changed={"a/Content.vrax": V3}, lost_output="full", platforms=("linux",)),
    "RepairsAsBeforeWithOutputsReaderGone": Row(
        tree={"a/Content.vrax": V2, "b/Content.vrax": V3, "c/Content.vrax": Mode(0o444, V2)},
        names=["."], errors=[(Walked("c"), "Repair failed", Reason(errno.EACCES,
                                                                  "the file is read-only"))],
        status=1, changed={"a/Content.vrax": V3}, lost_output="reader gone"),
    # Where the system cannot tell the working folder's path (removed, or
    # beyond the longest path), folders are named from it.
    "NamesFoldersFromTheWorkingFolderWhenItsPathCannotBeTold": Row(
        tree={"a/Content.vrax": V2, "a/b/Content.vrax": V3}, outcomes=walking("./a") +
        walking("./a/b", line=NOT_VALID), counts=(1, 1, 0, 0, 0),
        changed={"a/Content.vrax": V3}, shown_relative=True,
        strace=lambda case: ["-e", "trace=getcwd", "-e", "inject=getcwd:error=ENOENT"],
        platforms=("linux",)),
    # A working folder it may enter but not read: no walk, and no summary
    # that would say nothing failed.
    "RefusesAWorkingFolderItCannotOpen": Row(
        tree={"a/Content.vrax": V2}, top_mode=0o311,
        errors=[(None, "Nothing done", Reason(errno.EACCES))], status=1,
        platforms=("linux",)),
    # Started without names: where Windows starts it.
    "DoubleClickedWalksItsOwnFolder": Row(
        tree={"Content.vrax": V2, "a/Content.vrax": V3}, outcomes=walking(".") +
        walking("a", line=NOT_VALID), counts=(1, 1, 0, 0, 0), changed={"Content.vrax": V3},
        start="double-click", platforms=("windows",)),
    "RunAsAdministratorWalksItsOwnFolderNotSystem32": Row(
        tree={"Content.vrax": V2}, outcomes=walking("."), counts=(1, 0, 0, 0, 0),
        changed={"Content.vrax": V3}, start="admin", platforms=("windows",)),
    "AtAPromptWalksTheWorkingFolder": Row(
        tree={"a/Content.vrax": V2}, outcomes=walking("a"), counts=(1, 0, 0, 0, 0),
        changed={"a/Content.vrax": V3}, start="prompt", platforms=("windows",)),
}

# Rows that hold no tree of their own: run apart (see the functions below).
SPECIAL = {
    "AListingWithoutMemoryNamesItsFolder": ("linux",),
    "AWalkRunningOutOfMemoryNamesEachFolderNotWalked": ("linux",),
    "RefusesOutputToAContentFileWhosePathFillsTheLongestName": ("linux",),
    "AFolderBeingWalkedCannotBeRenamed": ("windows",),
    "RefusesToWalkTheWindowsFolderItLiesIn": ("windows",),
    "PausesOnlyWhenItOwnsItsConsole": ("windows",),
}

# The Content.vrax in the start folder of a drop, and in the Windows
# folder, which no run may touch.
ELSEWHERE = "elsewhere"


def encoded(path):
    return path if isinstance(path, bytes) else path.encode()


class Case:
    """One row in a scratch folder: the tree, the program, a run, and what
    must come of it."""

    def __init__(self, row, args, scratch):
        self.row = row
        self.args = args
        self.scratch = scratch
        self.windows = args.emulator is not None
        self.top = os.path.join(scratch, "tree")
        self.tools = os.path.join(scratch, "tools")
        self.elsewhere = os.path.join(scratch, ELSEWHERE)

    def path(self, relative):
        if isinstance(relative, bytes):
            return os.path.join(os.fsencode(self.top), relative)
        return os.path.normpath(os.path.join(self.top, relative))

    # ---- the tree ----

    def make(self):
        for folder in (self.top, self.tools, self.elsewhere):
            os.makedirs(folder)
            os.chmod(folder, 0o777)
        write(os.path.join(self.elsewhere, "Content.vrax"), V2)
        modes = []
        for relative, what in self.row.tree.items():
            path = self.path(relative)
            make_parents(path)
            if isinstance(what, Link):
                os.symlink(what.target, path)
            elif isinstance(what, HardLink):
                os.link(self.path(what.target), path)
            elif what == FOLDER or (isinstance(what, Mode) and what.content is None):
                make_folder(path)
            elif isinstance(what, Attributes):
                make_folder(path)
                os.setxattr(path, "user.DOSATTRIB", f"0x{what.attributes:x}".encode())
            else:
                write(path, what.content if isinstance(what, Mode) else what)
            if isinstance(what, Mode):
                modes.append((path, what.mode))
        self.program = self.place_program()
        self.before = self.files()
        if self.row.bind_mount:
            if os.geteuid() != 0:
                raise wine_cases.Skip("a bind mount needs root")
            folder, mount_point = self.row.bind_mount
            subprocess.run(["mount", "--bind", self.path(folder), self.path(mount_point)],
                           check=True)
            self.mounted = self.path(mount_point)
        for path, mode in modes:
            os.chmod(path, mode)
        if self.row.top_mode is not None:
            os.chmod(self.top, self.row.top_mode)

    def files(self):
        """Every file of the scratch folder, by path, with its bytes."""
        found = {}
        for top, _, names in walk(os.fsencode(self.scratch)):
            for name in names:
                path = os.path.join(top, name)
                found[path] = read(path)
        return found

    def place_program(self):
        """The program, copied into the folder it lies in for the row: the
        tree's top when it is started there without names on Windows."""
        source = self.args.program
        if self.windows and (self.row.win32_paths or self.row.windows_fault or
                             self.row.reparse):
            source = os.path.join(os.path.dirname(source), "content-repair-all-faults.exe")
        own_folder = self.windows and self.row.start in ("double-click", "admin")
        name = "content-repair-all.exe" if self.windows else "content-repair-all"
        program = os.path.join(self.top if own_folder else self.tools, name)
        shutil.copy(source, program)
        os.chmod(program, 0o755)
        return program

    # ---- how it is started ----

    def windows_name(self, relative):
        """A path as Explorer gives it: on drive Z:, with backslashes."""
        path = self.top if relative == "." else os.path.join(self.top, relative)
        return "Z:" + os.path.normpath(path).replace("/", "\\")

    def display(self, relative):
        """The path the program names a folder by."""
        if self.windows:
            return escaped_windows_name(self.windows_name(relative))
        if self.row.shown_relative:
            return encoded(relative)
        return encoded(self.top if relative == "." else os.path.join(self.top, relative))

    def native_command(self):
        row = self.row
        command = as_tree_user() + [self.program] + [encoded(name) for name in row.names or []]
        options = row.strace(self) if row.strace else held_open(row.held)(self) if row.held \
            else None
        if options:
            command = ["strace", "-f", "-o", "/dev/null", "--quiet=all"] + options + ["--"] + \
                command
        return command

    def native_environment(self):
        environment = dict(os.environ)
        if self.row.strace or self.row.held:
            # LeakSanitizer, in a sanitizer build, cannot work under a tracer.
            environment["ASAN_OPTIONS"] = environment.get("ASAN_OPTIONS", "") + \
                ":detect_leaks=0"
        return environment

    def windows_command(self):
        """content-repair-start's input: a start folder, then a command line,
        each as Windows hands it over."""
        row = self.row
        exe = self.windows_name(os.path.relpath(self.program, self.top))
        names = []
        for name in row.names or []:
            full = name if name.startswith("-") or name == "" else self.windows_name(name)
            # Explorer quotes a name only when it holds a space.
            names.append(f'"{full}"' if " " in full or full == "" else full)
        if row.start == "drop":
            return "Z:" + self.elsewhere.replace("/", "\\") + "\n" + f'"{exe}" ' + " ".join(names)
        if row.start in ("double-click", "admin"):
            folder = "C:\\windows\\system32" if row.start == "admin" else self.windows_name(".")
            return folder + "\n" + f'"{exe}"'
        # At a prompt in the tree's top folder, cmd runs the line.
        redirect = ""
        if row.output_file:
            redirect = f' {row.output_file[0]} "{self.windows_name(row.output_file[1])}"'
        return self.windows_name(".") + "\n" + \
            f'C:\\windows\\system32\\cmd.exe /c ""{exe}" {" ".join(names)}{redirect}"'

    # ---- a run ----

    def run(self):
        row = self.row
        environment = dict(os.environ) if self.windows else self.native_environment()
        if self.windows:
            if row.win32_paths:
                environment["CONTENT_REPAIR_WIN32_PATHS"] = "1"
            if row.windows_fault:
                environment["CONTENT_REPAIR_FAULT"] = row.windows_fault
            if row.reparse:
                environment["CONTENT_REPAIR_REPARSE"] = row.reparse
            starter = os.path.join(os.path.dirname(self.args.program), "content-repair-start.exe")
            output = subprocess.PIPE
            if row.lost_output == "reader gone":
                read_end, output = os.pipe()
                os.close(read_end)
            try:
                process = subprocess.Popen([self.args.emulator, starter], cwd=self.scratch,
                                           stdin=subprocess.PIPE, stdout=output,
                                           stderr=subprocess.PIPE, env=environment,
                                           start_new_session=True)
            finally:
                if output != subprocess.PIPE:
                    os.close(output)
            given = self.windows_command().encode("utf-8", "surrogatepass")
            return self.communicate(process, given)
        output = subprocess.PIPE
        opened = None
        if row.lost_output in ("full", "reader gone"):
            if row.lost_output == "full":
                opened = os.open("/dev/full", os.O_WRONLY)
            else:
                read_end, opened = os.pipe()
                os.close(read_end)
            output = opened
        if row.output_file:
            how, name = row.output_file
            flags = os.O_WRONLY | os.O_APPEND | os.O_CREAT if how == ">>" else os.O_RDWR
            opened = os.open(self.path(name), flags, 0o666)
            os.fchmod(opened, 0o666)
            output = opened
        try:
            process = subprocess.Popen(self.native_command(), cwd=self.top,
                                       stdin=subprocess.PIPE, stdout=output,
                                       stderr=subprocess.PIPE, env=environment,
                                       start_new_session=True,
                                       preexec_fn=(lambda: os.close(1))
                                       if row.lost_output == "closed" else None)
        finally:
            if opened is not None:
                os.close(opened)
        return self.communicate(process, b"")

    def communicate(self, process, given):
        """Exit status, stdout and stderr; the status None for a run that
        did not end. Standard input never delivers a byte to the program."""
        server = None
        try:
            if self.row.held and self.windows:
                # The Wine server opens the folder for the program: hold that open.
                server = wine_cases.HeldServerOpen(self.args.emulator, self.path(self.row.held))
            # Standard input delivers nothing but, under Wine, the starter's line.
            process.stdin.write(given)
            process.stdin.close()
            process.stdin = None
            if self.row.during:
                if server:
                    server.wait_until_held()
                else:
                    time.sleep(1)  # strace holds the open for two seconds
                self.row.during(self)
            try:
                stdout, stderr = process.communicate(timeout=120)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                stdout, stderr = process.communicate()
                return None, stdout, stderr
        finally:
            if server:
                server.close()
        return process.returncode, stdout or b"", stderr

    # ---- what must come of it ----

    def reason(self, reason):
        if reason is None or isinstance(reason, str):
            return reason.encode() if reason else None
        words = reason.windows if self.windows else reason.posix
        if isinstance(words, str):
            return words.encode()
        if self.windows:
            if words == ERROR_ACCESS_DENIED:
                return b"Permission denied"
            return wine_cases.error_text(self.args.emulator, self.args.program, self.scratch,
                                         words, windows=True)
        helper = os.path.join(os.path.dirname(self.args.program), "content-repair-error-text")
        return subprocess.run([helper, str(words)], check=True,
                              capture_output=True).stdout.rstrip(b"\n")

    def named(self, where):
        if isinstance(where, Shown):
            return where.text
        if isinstance(where, Walked):
            return self.display(where.path)
        # Natively a name is printed as it was given; under Wine options are
        # typed, and names dropped, so given in full.
        if not self.windows or where.name.startswith("-"):
            return encoded(where.name)
        return escaped_windows_name(self.windows_name(where.name))

    def expected(self):
        row = self.row
        end = b"\r\n" if self.windows else b"\n"
        stdout = b"".join(self.display(folder) + end + line.encode() + end
                          for folder, line in row.outcomes)
        if row.lost_output:
            stdout = b""
        elif row.counts is not None:
            labels = ("Repaired", "already at version 3", "not a valid input", "failed",
                      "passed over")
            stdout += ", ".join(f"{label}: {count}" for label, count in
                                zip(labels, row.counts)).encode() + end
        stderr = b""
        for where, failure, reason in row.errors:
            parts = [self.named(where)] if where is not None else []
            parts += [failure.encode()] if failure else []
            parts += [self.reason(reason)] if reason is not None else []
            stderr += b": ".join(parts) + end
        return row.status, stdout, stderr

    def check(self, result):
        row = self.row
        if result[0] is None:
            return [f"the run did not end: stdout {result[1]!r}, stderr {result[2]!r}"]
        self.unmount()  # so that the files are seen once
        after = self.files()
        wanted = dict(self.before)
        for relative, bytes_after in row.changed.items():
            path = os.fsencode(self.path(relative))
            if bytes_after is None:
                wanted.pop(path, None)
            else:
                wanted[path] = bytes_after
        if row.output_file:
            # Standard output went into the file: what was added to it is the
            # run's output.
            path = os.fsencode(self.path(row.output_file[1]))
            held_before = self.before.get(path, b"")
            written = after.get(path, b"")
            result = (result[0], result[1] + written[len(held_before):], result[2])
            wanted[path] = written if written.startswith(held_before) else held_before
        failures = []
        expected = self.expected()
        if result != expected:
            failures.append(f"exit status, stdout and stderr\n  {result!r}\nexpected\n"
                            f"  {expected!r}")
        for path in sorted(wanted.keys() | after.keys()):
            if wanted.get(path) != after.get(path):
                failures.append(f"{path!r} holds {after.get(path)!r}, expected "
                                f"{wanted.get(path)!r}")
        return failures

    def unmount(self):
        if getattr(self, "mounted", None):
            subprocess.run(["umount", "--lazy", self.mounted], check=True)
            self.mounted = None

    def clean_up(self):
        """The mount undone and the folders closed by the row opened again, so
        that the scratch folder goes."""
        self.unmount()
        for _, folders, _, descriptor in os.fwalk(self.scratch):
            for folder in folders:
                if stat.S_ISDIR(os.stat(folder, dir_fd=descriptor, follow_symlinks=False).st_mode):
                    os.chmod(folder, 0o777, dir_fd=descriptor)


def escaped_windows_name(name):
    """A Windows name as the program prints it: UTF-8, with each control
    character and unpaired surrogate as <U+XXXX>."""
    out = []
    for character in name:
        point = ord(character)
        if point < 0x20 or 0x7F <= point < 0xA0 or 0xD800 <= point <= 0xDFFF:
            out.append(f"<U+{point:04X}>")
        else:
            out.append(character)
    return "".join(out).encode()


def as_tree_user():
    """Natively, as root: as nobody, whom permission bits bind."""
    if os.geteuid() != 0:
        return []
    return ["setpriv", "--reuid=nobody", f"--regid={os.getgrouplist('nobody', 0)[0]}",
            "--clear-groups"]


def make_parents(path):
    parent = os.path.dirname(path)
    missing = []
    while not os.path.isdir(parent):
        missing.append(parent)
        parent = os.path.dirname(parent)
    for folder in reversed(missing):
        make_folder(folder)


def make_folder(path):
    """A folder, however long its path: made through its parent's descriptor."""
    parent, name = os.path.split(path)
    descriptor = open_deep(parent)
    try:
        os.mkdir(name, 0o777, dir_fd=descriptor)
        os.chmod(name, 0o777, dir_fd=descriptor)
    finally:
        os.close(descriptor)


def open_deep(path):
    """A descriptor of the folder `path`, beyond PATH_MAX too."""
    path = os.fsencode(path)
    descriptor = os.open(b"/", os.O_RDONLY | os.O_DIRECTORY)
    for component in path.strip(b"/").split(b"/"):
        following = os.open(component, os.O_RDONLY | os.O_DIRECTORY, dir_fd=descriptor)
        os.close(descriptor)
        descriptor = following
    return descriptor


def write(path, data):
    parent, name = os.path.split(os.fsencode(path))
    descriptor = open_deep(parent)
    try:
        handle = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666, dir_fd=descriptor)
        try:
            os.write(handle, data)
            os.fchmod(handle, 0o666)  # writable by the unprivileged user runs are made as
        finally:
            os.close(handle)
    finally:
        os.close(descriptor)


def read(path):
    parent, name = os.path.split(path)
    descriptor = open_deep(parent)
    try:
        try:
            handle = os.open(name, os.O_RDONLY, dir_fd=descriptor)
        except PermissionError:
            return b"<unreadable>"
        try:
            data = b""
            while chunk := os.read(handle, 65536):
                data += chunk
            return data
        finally:
            os.close(handle)
    finally:
        os.close(descriptor)


def walk(top):
    """os.walk through descriptors, so that no path is too long; links not followed."""
    for folder, folders, names, descriptor in os.fwalk(top):
        yield folder, folders, [name for name in names
                                if stat.S_ISREG(os.stat(name, dir_fd=descriptor,
                                                        follow_symlinks=False).st_mode)]


# ---- Rows without a tree of their own ----

def windows_folder_refusal(args, scratch):
    """Lying in the Windows folder, started in it however it is spelled: it
    refuses, and touches nothing there. A folder whose name merely starts
    with the Windows folder's is walked."""
    prefix = wine_cases.wine_prefix(args.emulator)
    windows = os.path.join(prefix, "drive_c", "windows")
    sibling = os.path.join(prefix, "drive_c", "windowsX")
    program = os.path.join(windows, "content-repair-all-test.exe")
    planted = [os.path.join(windows, "Content.vrax"),
               os.path.join(windows, "system32", "Content.vrax")]
    refused = (1, b"", b"Nothing done: it does not walk the Windows folder; drop the folder to "
               b"repair on content-repair-all.exe\r\n")
    walked = (0, b"C:\\windowsX\r\nAttempting to repair\r\nRepaired: 1, already at version 3: "
              b"0, not a valid input: 0, failed: 0, passed over: 0\r\n", b"")
    starts = ((b"C:\\windows\\system32", refused), (b"c:\\WINDOWS\\SYSTEM32", refused),
              (b"C:\\Windows", refused), (b"C:\\windowsX", walked))
    shutil.copy(args.program, program)
    os.chmod(program, 0o755)
    make_folder(sibling)
    starter = os.path.join(os.path.dirname(args.program), "content-repair-start.exe")
    failures = []
    try:
        for start, expected in starts:
            for path in planted:
                write(path, V2)
            write(os.path.join(sibling, "Content.vrax"), V2)
            process = subprocess.run(
                [args.emulator, starter], cwd=scratch, capture_output=True, timeout=120,
                input=start + b'\n"C:\\windows\\content-repair-all-test.exe"')
            result = (process.returncode, process.stdout, process.stderr)
            if result != expected:
                failures.append(f"started in {start.decode()}: {result!r}, expected {expected!r}")
            failures += [f"started in {start.decode()}, {path} was changed"
                         for path in planted if read(os.fsencode(path)) != V2]
        if read(os.fsencode(os.path.join(sibling, "Content.vrax"))) != V3:
            failures.append("C:\\windowsX was not repaired")
        return failures
    finally:
        for path in planted + [program]:
            os.remove(path)
        shutil.rmtree(sibling)


def read_until(descriptor, text, seconds):
    """What the terminal shows until `text`, or until `seconds` pass."""
    seen = b""
    deadline = time.monotonic() + seconds
    while text not in seen and time.monotonic() < deadline:
        ready, _, _ = select.select([descriptor], [], [], 0.1)
        if ready:
            try:
                seen += os.read(descriptor, 4096)
            except OSError:
                break
    return seen


def pauses_only_when_it_owns_its_console(args, scratch):
    """On a console of its own (Wine gives a program run straight from a
    terminal one of its own; Explorer does on Windows) it waits for a key,
    and a key ends it. Through cmd, as at a prompt, it never waits."""
    folder = os.path.join(scratch, "tree")
    os.makedirs(folder)
    os.chmod(folder, 0o777)
    write(os.path.join(folder, "Content.vrax"), V2)
    program = os.path.join(folder, "content-repair-all.exe")
    shutil.copy(args.program, program)
    os.chmod(program, 0o755)
    failures = []
    prompt = b"Press any key to close this window."
    cmd = os.path.join(wine_cases.wine_prefix(args.emulator), "drive_c", "windows", "system32",
                       "cmd.exe")
    for how, command in (
            ("its own console", [args.emulator, program]),
            ("cmd's console", [args.emulator, cmd, "/c", "content-repair-all.exe"])):
        pid, terminal = pty.fork()
        if pid == 0:
            os.chdir(folder)
            os.execv(command[0], command)
        try:
            shown = read_until(terminal, prompt, 60)
            waiting = prompt in shown
            if how == "its own console":
                if not waiting:
                    failures.append(f"on {how}, no prompt: {shown!r}")
                else:
                    time.sleep(1)
                    ended, _ = os.waitpid(pid, os.WNOHANG)
                    if ended != 0:
                        failures.append(f"on {how}, it ended without a key")
                    os.write(terminal, b"x")
            elif waiting:
                failures.append(f"on {how}, it asked for a key: {shown!r}")
            deadline = time.monotonic() + 60
            status = None
            while time.monotonic() < deadline:
                read_until(terminal, b"\0", 0.2)
                ended, status = os.waitpid(pid, os.WNOHANG)
                if ended != 0:
                    break
            else:
                failures.append(f"on {how}, it did not end")
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            if status is not None and os.waitstatus_to_exitcode(status) != 0:
                failures.append(f"on {how}, exit status {os.waitstatus_to_exitcode(status)}")
        finally:
            os.close(terminal)
        write(os.path.join(folder, "Content.vrax"), V2)
    return failures


def a_folder_being_walked_cannot_be_renamed(args, scratch):
    """While the walk holds a folder (here waiting on a full pipe to name the
    folder below it), another program's rename of it is refused: the folder
    cannot be swapped for a junction under the walk. Afterwards it can."""
    top = os.path.join(scratch, "tree")
    for folder in (top, os.path.join(top, "p"), os.path.join(top, "p", "x")):
        os.makedirs(folder)
        os.chmod(folder, 0o777)
    content = os.path.join(top, "p", "x", "Content.vrax")
    write(content, V2)
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    filler = 0
    try:
        while True:
            filler += os.write(write_end, b"." * 4096)
    except BlockingIOError:
        pass
    os.set_blocking(write_end, True)
    process = subprocess.Popen([args.emulator, args.program, "Z:" + top.replace("/", "\\")],
                               cwd=scratch, stdin=subprocess.PIPE, stdout=write_end,
                               stderr=subprocess.PIPE, start_new_session=True)
    os.close(write_end)
    cmd = os.path.join(wine_cases.wine_prefix(args.emulator), "drive_c", "windows", "system32",
                       "cmd.exe")
    windows_p = "Z:" + os.path.join(top, "p").replace("/", "\\")
    failures = []
    try:
        if wine_cases.blocked_writing_to(os.fstat(read_end).st_ino,
                                         time.monotonic() + 60) is None:
            failures.append("the walk never waited on its output")
        moved = subprocess.run([args.emulator, cmd, "/c", "move", windows_p, windows_p + "-moved"],
                               cwd=scratch, capture_output=True, timeout=60)
        if not os.path.isdir(os.path.join(top, "p")):
            failures.append(f"the folder being walked was renamed: {moved.stdout!r}")
        output = b""
        while chunk := os.read(read_end, 65536):
            output += chunk
        code = process.wait(timeout=60)
    finally:
        os.close(read_end)
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
    if code != 0 or read(os.fsencode(content)) != V3:
        failures.append(f"exit status {code}, output {output[filler:]!r}, the file "
                        f"{read(os.fsencode(content))!r}")
    moved = subprocess.run([args.emulator, cmd, "/c", "move", windows_p, windows_p + "-moved"],
                           cwd=scratch, capture_output=True, timeout=60)
    if not os.path.isdir(os.path.join(top, "p-moved")):
        failures.append(f"after the walk the folder could not be renamed either: {moved!r}")
    return failures


def output_to_a_content_file_whose_path_fills_the_longest_name(args, scratch):
    """Standard output appended to a Content.vrax whose path is as long as
    the system gives a descriptor's name (4,095 bytes): the name is read
    whole, and the walk refuses before its first line."""
    top = os.path.join(scratch, "tree")
    make_folder(top)
    make_folder(os.path.join(top, "a"))
    write(os.path.join(top, "a", "Content.vrax"), V2)
    deep = os.path.join(top, "deep")
    tail = len("/Content.vrax")
    while len(deep) + tail < 4095:
        make_folder(deep)
        deep = os.path.join(deep, "d" * min(200, 4095 - tail - len(deep) - 1))
    make_folder(deep)
    path = os.path.join(deep, "Content.vrax")
    assert len(path.encode()) == 4095, len(path)
    write(path, V2)
    parent = open_deep(deep)
    try:
        output = os.open("Content.vrax", os.O_WRONLY | os.O_APPEND, dir_fd=parent)
    finally:
        os.close(parent)
    try:
        process = subprocess.run(as_tree_user() + [args.program, "a"], cwd=top,
                                 stdin=subprocess.DEVNULL, stdout=output,
                                 stderr=subprocess.PIPE, timeout=120)
    finally:
        os.close(output)
    expected = (1, b"Nothing done: standard output is a file named Content.vrax\n")
    failures = [] if (process.returncode, process.stderr) == expected else \
        [f"{(process.returncode, process.stderr)!r}, expected {expected!r}"]
    failures += [f"{name} holds {read(os.fsencode(name))!r}"
                 for name in (path, os.path.join(top, "a", "Content.vrax"))
                 if read(os.fsencode(name)) != V2]
    return failures


FOLDERS_WITHOUT_MEMORY = 2000


def walk_without_memory(args, scratch, from_call):
    """Every allocation from the first one after `from_call` (a line of
    strace's log) fails: strace fails brk, mmap and mmap2 from that call on,
    counted in a run that succeeded; brk, refused, answers with a break short
    of the one asked for, as the kernel does, rather than with an error.
    The run must end with exit status 1 and no signal; name on standard error
    each folder it could not walk, with nothing below it walked, and count
    each as failed; and leave each file at version 3 exactly when its line
    says it was repaired. Returns the failures and the lines on standard
    error."""
    top = os.path.join(scratch, "tree")
    make_folder(top)
    # Their names need more memory than a C library holds in hand at the start.
    folders = [os.path.join(top, f"{i:04d}" + "n" * 200) for i in range(FOLDERS_WITHOUT_MEMORY)]
    # and a chain of folders whose paths grow beyond what the others needed
    chain = folders[800]
    for level in range(6):
        chain = os.path.join(chain, f"{level}" + "c" * 200)
        folders.append(chain)
    for folder in folders:
        make_folder(folder)
    # glibc keeps no slack at the heap's top, so that what the walk needs
    # next asks the system for it (musl keeps none of its own accord).
    environment = dict(os.environ, ASAN_OPTIONS="detect_leaks=0",
                       GLIBC_TUNABLES="glibc.malloc.top_pad=0:glibc.malloc.trim_threshold=0")
    log = os.path.join(scratch, "calls")
    allocating = ("brk", "mmap", "mmap2", "mremap")  # mmap2: 32-bit x86's
    for folder in folders:
        write(os.path.join(folder, "Content.vrax"), V2)
    subprocess.run(["strace", "-o", log, "-e",
                    f"trace={','.join(allocating)},getdents64,openat,open", args.program, top],
                   cwd=scratch, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   env=environment, timeout=120, check=True)
    before = dict.fromkeys(allocating, 0)
    with open(log) as calls:
        for call in calls:
            if from_call(call):
                break
            for name in before:
                before[name] += call.startswith(name + "(")
    for folder in folders:
        write(os.path.join(folder, "Content.vrax"), V2)
    process = subprocess.run(
        ["strace", "-o", "/dev/null", "--quiet=all", "-e", f"trace={','.join(allocating)}",
         "-e", f"inject=brk:retval=0:when={before['brk'] + 1}+",
         "-e", f"inject=mmap:error=ENOMEM:when={before['mmap'] + 1}+",
         "-e", f"inject=mmap2:error=ENOMEM:when={before['mmap2'] + 1}+",
         "-e", f"inject=mremap:error=ENOMEM:when={before['mremap'] + 1}+", args.program, top],
        cwd=scratch, capture_output=True, env=environment, timeout=120)
    failures = []
    if process.returncode != 1:
        failures.append(f"exit status {process.returncode}: {process.stderr[-300:]!r}")
    errors = process.stderr.decode(errors="replace").splitlines()
    named = {}
    for line in errors:
        path, _, failure = line.partition(": ")
        # A run announced, whose stream could not be had, failed too.
        if failure not in ("Cannot walk the folder: Out of memory",
                           "Cannot list the folder: Out of memory",
                           "Repair failed: Out of memory"):
            failures.append(f"on standard error: {line[-200:]!r}")
        named[path] = failure
    lines = process.stdout.decode(errors="replace").splitlines()
    said = dict(zip(lines[0:-1:2], lines[1:-1:2]))
    repaired = sum(line == ATTEMPTED and path not in named for path, line in said.items())
    summary = (f"Repaired: {repaired}, already at version 3: 0, not a valid input: 0, "
               f"failed: {len(errors)}, passed over: 0")
    if not lines or lines[-1] != summary:
        failures.append(f"summary {lines[-1] if lines else None!r}, expected {summary!r}")
    for folder in folders:
        held = read(os.fsencode(os.path.join(folder, "Content.vrax")))
        wanted = V3 if said.get(folder) == ATTEMPTED and folder not in named else V2
        if held != wanted:
            failures.append(f"{folder} holds {held!r}, its line {said.get(folder)!r}")
        above = folder
        while above != scratch and above not in said and above not in named:
            above = os.path.dirname(above)
        if folder not in said and above not in named:
            failures.append(f"{folder} was neither walked nor named, nor a folder above it")
    return failures[:10], named


def a_listing_without_memory(args, scratch):
    """Memory runs out as the top folder is listed: it is named, and nothing
    below it walked."""
    failures, named = walk_without_memory(args, scratch, lambda call: call.startswith("getdents64("))
    top = os.path.join(scratch, "tree")
    if named != {top: "Cannot list the folder: Out of memory"}:
        failures.append(f"named {named!r}")
    return failures


def a_walk_running_out_of_memory(args, scratch):
    """Memory runs out midway, as the walk opens the 600th folder: each
    folder it cannot walk from there is named, none is passed over in
    silence."""
    failures, named = walk_without_memory(
        args, scratch, lambda call: call.startswith(("openat(", "open(")) and
        f"0600{'n' * 200}\"" in call)
    if not any(failure == "Cannot walk the folder: Out of memory" for failure in named.values()):
        failures.append(f"no folder named as not walked: {named!r}")
    return failures


SPECIAL_RUNS = {
    "AListingWithoutMemoryNamesItsFolder": a_listing_without_memory,
    "AWalkRunningOutOfMemoryNamesEachFolderNotWalked": a_walk_running_out_of_memory,
    "RefusesOutputToAContentFileWhosePathFillsTheLongestName":
        output_to_a_content_file_whose_path_fills_the_longest_name,
    "AFolderBeingWalkedCannotBeRenamed": a_folder_being_walked_cannot_be_renamed,
    "RefusesToWalkTheWindowsFolderItLiesIn": windows_folder_refusal,
    "PausesOnlyWhenItOwnsItsConsole": pauses_only_when_it_owns_its_console,
}


def run_row(name, args, scratch):
    if name in SPECIAL_RUNS:
        return SPECIAL_RUNS[name](args, scratch)
    case = Case(ROWS[name], args, scratch)
    try:
        case.make()
        if case.windows and case.row.start == "admin":
            return admin_run(case)
        return case.check(case.run())
    finally:
        case.clean_up()


def admin_run(case):
    """Run as administrator, Windows starts a program in System32: a file
    planted there and in the Windows folder stays as it was."""
    prefix = wine_cases.wine_prefix(case.args.emulator)
    planted = [os.path.join(prefix, "drive_c", "windows", "Content.vrax"),
               os.path.join(prefix, "drive_c", "windows", "system32", "Content.vrax")]
    for path in planted:
        write(path, V2)
    try:
        failures = case.check(case.run())
        return failures + [f"{path} was changed" for path in planted if read(path) != V2]
    finally:
        for path in planted:
            os.remove(path)


def rows_for(platform):
    return [name for name, row in ROWS.items() if platform in row.platforms] + \
        [name for name, platforms in SPECIAL.items() if platform in platforms]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("row", nargs="?")
    parser.add_argument("--list", metavar="PLATFORM", choices=("linux", "windows"))
    parser.add_argument("--program")
    parser.add_argument("--emulator")
    args = parser.parse_args()
    if args.list:
        print(";".join(rows_for(args.list)))
        return 0
    args.program = os.path.realpath(args.program)
    with tempfile.TemporaryDirectory(prefix="content-repair-all-") as scratch:
        os.chmod(scratch, 0o777)
        try:
            failures = run_row(args.row, args, scratch)
        except wine_cases.Skip as reason:
            return wine_cases.skipped(reason)
        for failure in failures:
            print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
