#!/usr/bin/env python3
"""repair-all.bat under Wine's cmd, set up from the Linux side.

    repair_all_cases.py CASE EMULATOR TOOL BATCH

Each case copies BATCH and TOOL (as content-repair.exe) into a folder of
tools of its own. What cmd writes to a pipe is in the ANSI code page of
Wine's default locale; a folder is named as cmd names it.

repair-all: run by Wine's cmd in the top folder of a tree whose folder
  names, the top's included, hold & % ! ^ ( ) ; , = ' spaces and non-ASCII
  letters, some spelling commands, with a link out of the tree and one back
  to its top: every content file in the tree is repaired once (but in a
  folder it may not enter, or a hidden one, which is skipped), nothing
  outside it is touched, no command from a name runs, nothing is created or
  deleted, and the walk ends. Run once from a folder of tools beside the
  tree, once from the tree's top.
repair-all-without-tool: it refuses to start without the tool beside it.
repair-all-every-run-succeeds: started in the top folder of a tree where the
  tool repairs or judges every file: exit status 0.
repair-all-drops: a folder dropped on it, started with the command line that
  Explorer gives cmd (the name quoted only when it holds a space), in a
  working folder with a content file of its own: a table of names, some of
  which cmd cuts short or splits. No command from a name runs, not even the
  rest of the line after a cut-short name; the working folder is not
  walked; the dropped folder is repaired, or the run names what it was
  given instead, counts it as failed and exits with 1.
repair-all-several-drops: several folders and a Content.vrax file dropped at
  once are walked in turn, and a name that is no folder is reported and
  counted while the others are still walked.
repair-all-in-the-windows-folder: double-clicked, started in C:\\windows
  (a network folder) or C:\\windows\\system32 (run as administrator), it walks
  the folder it lies in, not the Windows folder; lying in the Windows folder
  itself, it refuses.
"""
import os
import shutil
import signal
import subprocess
import sys

sys.dont_write_bytecode = True  # the checkout stays as the suite found it
import wine_cases  # noqa: E402  (beside this file)
from wine_cases import REPAIRABLE, REPAIRED, read, run, wine_prefix, write  # noqa: E402

# The ANSI code page of Wine's default locale (en-US), in which its cmd
# writes to a pipe.
WINE_CODE_PAGE = "cp1252"
PROMPT = b"Press any key to continue... "
# How cmd.exe is started for a batch file that something is dropped on, or
# that is double-clicked: the batch file's path and the dropped names, each
# quoted only when it holds a space, all between one more pair of quotes.
EXPLORER = 'C:\\windows\\system32\\cmd.exe /c ""{batch}" {names}"'


# Folder names that would run commands or misdirect a careless batch file.
HOSTILE_NAMES = [
    "plain", "x&del canary.txt&rem", "x&md pwned&rem", "a&b", "a^&b", "caret^x", "100% done",
    "%tool%", "50%", "%%", "!tool!", "(paren)", "a)b", "semi;colon", "com,ma", "eq=ual", "it's",
    "sp ace", "Grüße", "日本",
]


def windows_path(path):
    """The name of `path` on Wine's drive Z:."""
    return "Z:" + path.replace("/", "\\")


def windows_name(path):
    """How Wine's cmd prints the folder `path`: on drive Z:, in the ANSI code
    page of Wine's default locale, with ? for what that cannot show."""
    return windows_path(path).encode(WINE_CODE_PAGE, "replace")


def explorer_name(path):
    """A dropped path as Explorer puts it on cmd's command line."""
    name = windows_path(path)
    return f'"{name}"' if " " in name else name


def tools_folder(folder, tool, batch):
    """`folder` holding the batch file and the tool, and the batch file."""
    os.makedirs(folder, exist_ok=True)
    os.chmod(folder, 0o777)
    shutil.copy(tool, os.path.join(folder, "content-repair.exe"))
    shutil.copy(batch, os.path.join(folder, "repair-all.bat"))
    return os.path.join(folder, "repair-all.bat")


def content_folder(folder, data=REPAIRABLE):
    """`folder`, made open to everyone, with a Content.vrax holding `data`."""
    os.makedirs(folder, exist_ok=True)
    os.chmod(folder, 0o777)
    write(os.path.join(folder, "Content.vrax"), data)
    return folder


def start(emulator, tool, root, folder, command_line):
    """Exit status, stdout and stderr of `command_line` started as Windows
    starts it (content-repair-start: CreateProcess with the exact string) in
    the Windows folder `folder`; a run that hangs comes back with None."""
    helper = os.path.join(os.path.dirname(tool), "content-repair-start.exe")
    process = subprocess.Popen([emulator, helper], cwd=root, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, start_new_session=True)
    try:
        stdout, stderr = process.communicate(f"{folder}\n{command_line}".encode(), timeout=60)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        stdout, stderr = process.communicate()
        return None, stdout, stderr
    return process.returncode, stdout, stderr


def output_failures(what, result, code, lines):
    """What differs between a run's exit status, stdout and stderr and the
    expected: `lines` on stdout, then the summary's and the pause's prompt,
    nothing on stderr."""
    expected = (code, b"".join(line + b"\r\n" for line in lines) + PROMPT, b"")
    if result != expected:
        return [f"{what}: exit status, stdout and stderr {result!r}; expected {expected!r}"]
    return []


def summary(found, failed):
    return f"Folders with Content.vrax: {found}, failed: {failed}".encode()


def make_tree(top, outside):
    """Content files in `top` and below, and the files of the tree."""
    folders = [top] + [os.path.join(top, name) for name in HOSTILE_NAMES] + \
        [os.path.join(top, "plain", "deeper", name) for name in HOSTILE_NAMES[:8]]
    for folder in folders:
        os.makedirs(folder, exist_ok=True)
        write(os.path.join(folder, "Content.vrax"), REPAIRABLE)
    os.makedirs(os.path.join(top, "no content"))
    write(os.path.join(top, "canary.txt"), b"still here")
    os.makedirs(outside)
    write(os.path.join(outside, "Content.vrax"), REPAIRABLE)
    os.symlink(outside, os.path.join(top, "link out of the tree"))
    os.symlink(top, os.path.join(top, "plain", "link back to the top"))
    for directory, _, _ in os.walk(os.path.dirname(top)):
        os.chmod(directory, 0o777)
    # A folder that may be listed but not entered: skipped, and the walk goes on.
    closed = os.path.join(top, "no entry")
    os.makedirs(closed)
    write(os.path.join(closed, "Content.vrax"), REPAIRABLE)
    os.chmod(closed, 0)
    # A hidden folder (Wine gives a name that starts with a dot the hidden
    # attribute): skipped.
    hidden = os.path.join(top, ".hidden")
    os.makedirs(hidden)
    os.chmod(hidden, 0o777)
    write(os.path.join(hidden, "Content.vrax"), REPAIRABLE)
    return folders, closed


def tree_files(root):
    return sorted(os.path.relpath(os.path.join(directory, name), root)
                  for directory, directories, files in os.walk(root)
                  for name in directories + files)


def made_or_deleted(what, root, before):
    """A failure where the files below `root` are no longer `before`."""
    after = tree_files(root)
    if after == before:
        return []
    return [f"{what}: files were made or deleted: {sorted(set(before) ^ set(after))}"]


class HeldByAWindowsProgram:
    """`path` held open by another Windows program that shares only reading."""

    def __init__(self, emulator, tool, path):
        holder = os.path.join(os.path.dirname(tool), "content-repair-hold-file.exe")
        self.process = subprocess.Popen(
            [emulator, holder, os.path.basename(path)], cwd=os.path.dirname(path),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            start_new_session=True)
        said = self.process.stdout.readline()
        if said.rstrip() != b"held":
            self.close()
            raise RuntimeError(f"the file was not held: {said!r} "
                               f"{self.process.stderr.read()!r}")

    def close(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()


def repair_all(emulator, tool, root, work, content, batch):
    failures = []
    for layout in ("tools beside the tree", "tools in the top folder"):
        base = os.path.join(root, layout)
        top = os.path.join(base, "Tom & Jerry 100% done !x! ^ (1) ;,=' ü")
        tools = os.path.join(base, "tools & more ^ !x! (1) ü")
        if layout == "tools in the top folder":
            # Wine's cmd reads the folder of a batch file again after expanding
            # it, so a % in that folder's path makes it refuse to run there
            # (Windows' cmd does not).
            top = tools = os.path.join(base, "Tom & Jerry !x! ^ (1) ;,=' ü")
        folders, closed = make_tree(top, os.path.join(base, "outside"))
        # Two folders where the tool fails: a file with the read-only
        # attribute (no write permission for anyone, as Wine shows it), and
        # one that another Windows program holds open without sharing writes.
        read_only, held = os.path.join(top, "read only"), os.path.join(top, "held open")
        for folder in (read_only, held):
            os.makedirs(folder)
            os.chmod(folder, 0o777)
            write(os.path.join(folder, "Content.vrax"), REPAIRABLE)
        os.chmod(os.path.join(read_only, "Content.vrax"), 0o444)
        os.makedirs(tools, exist_ok=True)
        shutil.copy(tool, os.path.join(tools, "content-repair.exe"))
        shutil.copy(batch, os.path.join(tools, "repair-all.bat"))
        before = tree_files(base)
        holder = HeldByAWindowsProgram(emulator, tool, os.path.join(held, "Content.vrax"))
        try:
            code, stdout, stderr = run(emulator, os.path.join(tools, "repair-all.bat"), top)
        finally:
            holder.close()

        # The folders' names and the tool's lines, the summary, and last the
        # prompt of the pause, which ends no line.
        *lines, summary, prompt = stdout.split(b"\r\n")
        named, reports = lines[0::2], lines[1::2]
        expected_names = sorted(windows_name(folder) for folder in folders + [read_only, held])
        if code != 1:
            failures.append(f"{layout}: exit status {code}, expected 1")
        # Each folder is named once, right before the tool's line for it.
        if sorted(named) != expected_names or \
                any(report != b"Attempting to repair" for report in reports):
            failures.append(f"{layout}: folders named {named}, expected {expected_names}; "
                            f"the tool said {reports}")
        expected_summary = f"Folders with Content.vrax: {len(expected_names)}, failed: 2"
        if summary != expected_summary.encode() or not prompt.startswith(b"Press any key"):
            failures.append(f"{layout}: the output ends {summary!r}, {prompt!r}, "
                            f"not {expected_summary!r} and the prompt of the pause")
        # On stderr the tool's two failures, and cmd's words about the folder
        # it may not enter.
        rest = stderr
        for failure in (b"Repair failed: the file is read-only\r\n",
                        b"Repair failed: the file is in use by another program\r\n"):
            if rest.count(failure) != 1:
                failures.append(f"{layout}: stderr {stderr!r} lacks {failure!r}")
            rest = rest.replace(failure, b"")
        if len(rest.split()) > 2:
            failures.append(f"{layout}: stderr {stderr!r}")
        for folder in folders:
            if read(os.path.join(folder, "Content.vrax")) != REPAIRED:
                failures.append(f"{layout}: {folder} was not repaired")
        for folder in (read_only, held):
            if read(os.path.join(folder, "Content.vrax")) != REPAIRABLE:
                failures.append(f"{layout}: the file in {folder} was changed")
        if read(os.path.join(base, "outside", "Content.vrax")) != REPAIRABLE:
            failures.append(f"{layout}: the file outside the tree was changed")
        if read(os.path.join(top, ".hidden", "Content.vrax")) != REPAIRABLE:
            failures.append(f"{layout}: the file in a hidden folder was changed")
        os.chmod(closed, 0o777)
        if read(os.path.join(closed, "Content.vrax")) != REPAIRABLE:
            failures.append(f"{layout}: the file in a folder it may not enter was changed")
        failures += made_or_deleted(layout, base, before)
    return failures


def repair_all_without_tool(emulator, tool, root, work, content, batch):
    tools = os.path.join(root, "tools")
    os.makedirs(tools)
    shutil.copy(batch, os.path.join(tools, "repair-all.bat"))
    os.chmod(tools, 0o777)
    write(content, REPAIRABLE)
    result = run(emulator, os.path.join(tools, "repair-all.bat"), work)
    expected = (1, b"repair-all.bat: content-repair.exe is not beside it\r\n", b"")
    failures = []
    if result != expected:
        failures.append(f"exit status, stdout and stderr {result!r}; expected {expected!r}")
    if read(content) != REPAIRABLE:
        failures.append("the content file was changed")
    return failures




def repair_all_every_run_succeeds(emulator, tool, root, work, content, batch):
    tools = os.path.join(root, "tools")
    repair_all = tools_folder(tools, tool, batch)
    content_folder(work)
    content_folder(os.path.join(work, "repaired already"), REPAIRED)
    content_folder(os.path.join(work, "below", "deeper"))
    code, stdout, stderr = run(emulator, repair_all, work)
    *lines, last, prompt = stdout.split(b"\r\n")
    expected = sorted([(windows_name(work), b"Attempting to repair"),
                       (windows_name(os.path.join(work, "repaired already")),
                        b"Not a valid input"),
                       (windows_name(os.path.join(work, "below", "deeper")),
                        b"Attempting to repair")])
    failures = []
    if (code, stderr, last, prompt) != (0, b"", summary(3, 0), PROMPT) or \
            sorted(zip(lines[0::2], lines[1::2])) != expected:
        failures.append(f"exit status {code}, stdout {stdout!r}, stderr {stderr!r}; expected "
                        f"0, each folder and the tool's line {expected}, the summary and the "
                        "prompt")
    for folder in (work, os.path.join(work, "below", "deeper")):
        if read(os.path.join(folder, "Content.vrax")) != REPAIRED:
            failures.append(f"{folder} was not repaired")
    return failures


# Names dropped on it, each alone, and what comes of them: None when the
# folder is repaired; else the paths the run reports missing, as {drops}
# (the folder that holds the dropped one) and {work} (the working folder)
# give them, for cmd ends a command at an unquoted "&" and drops a "^", and
# splits arguments at ; , = (in the working folder, then, for the pieces
# after the first). Under Wine's cmd a "%" in an argument is read again as
# the start of a variable's name, and a lone one is dropped.
DROPS = [
    ("sp ace & md pwned (1) !x! ^ ;,='", None),
    ("!tool!", None),
    ("(paren)", None),
    ("a)b", None),
    ("it's", None),
    ("Grüße", None),
    ("a&md;pwned", ["{drops}\\a"]),
    ("a&ver", ["{drops}\\a"]),
    ("b^c", ["{drops}\\bc"]),
    ("b^&md(pwned)", ["{drops}\\b&md(pwned)"]),
    ("b^&md;pwned", ["{drops}\\b&md", "{work}\\pwned"]),
    ("eq=ual", ["{drops}\\eq", "{work}\\ual"]),
    ("semi;colon", ["{drops}\\semi", "{work}\\colon"]),
    ("50%", ["{drops}\\50"]),
    ("100% done", ["{drops}\\100 done"]),
]


def repair_all_drops(emulator, tool, root, work, content, batch):
    failures = []
    for number, (name, missing) in enumerate(DROPS):
        base = os.path.join(root, str(number))
        repair_all = tools_folder(os.path.join(base, "tools"), tool, batch)
        work = content_folder(os.path.join(base, "work"))
        drops = os.path.join(base, "drops")
        dropped = content_folder(os.path.join(drops, name))
        os.chmod(drops, 0o777)
        before = tree_files(base)
        result = start(emulator, tool, root, windows_path(work),
                       EXPLORER.format(batch=windows_path(repair_all),
                                       names=explorer_name(dropped)))
        if missing is None:
            failures += output_failures(name, result, 0, [
                windows_name(dropped), b"Attempting to repair", summary(1, 0)])
        else:
            reported = [path.format(drops=windows_path(drops), work=windows_path(work))
                        for path in missing]
            failures += output_failures(name, result, 1, [
                f"{path}: no such folder or file".encode(WINE_CODE_PAGE) for path in reported
            ] + [summary(0, len(reported))])
        if read(os.path.join(dropped, "Content.vrax")) != (REPAIRABLE if missing else REPAIRED):
            failures.append(f"{name}: the dropped folder's file became "
                            f"{read(os.path.join(dropped, 'Content.vrax'))!r}")
        if read(os.path.join(work, "Content.vrax")) != REPAIRABLE:
            failures.append(f"{name}: the working folder's file was changed")
        failures += made_or_deleted(name, base, before)
    return failures


def repair_all_several_drops(emulator, tool, root, work, content, batch):
    repair_all = tools_folder(os.path.join(root, "tools"), tool, batch)
    content_folder(work)
    drops = os.path.join(root, "drops")
    one, deeper, two, three, four, five = (
        content_folder(os.path.join(drops, name))
        for name in ("one", os.path.join("one", "deeper"), "t w o", "three", "four", "five"))
    missing, other_file = os.path.join(drops, "missing"), os.path.join(drops, "notes.txt")
    write(other_file, REPAIRABLE)
    failures = []
    for what, names, code, lines, repaired in (
            ("folders and a Content.vrax file",
             [one, two, os.path.join(three, "Content.vrax")], 0,
             [windows_name(one), b"Attempting to repair",
              windows_name(deeper), b"Attempting to repair",
              windows_name(two), b"Attempting to repair",
              windows_name(three), b"Attempting to repair", summary(4, 0)],
             [one, deeper, two, three]),
            ("folders around a missing name and another file",
             [four, missing, other_file, five], 1,
             [windows_name(four), b"Attempting to repair",
              windows_name(missing) + b": no such folder or file",
              windows_name(other_file) + b": neither a folder nor a Content.vrax file",
              windows_name(five), b"Attempting to repair", summary(2, 2)],
             [four, five])):
        result = start(emulator, tool, root, windows_path(work), EXPLORER.format(
            batch=windows_path(repair_all), names=" ".join(map(explorer_name, names))))
        failures += output_failures(what, result, code, lines)
        for folder in repaired:
            if read(os.path.join(folder, "Content.vrax")) != REPAIRED:
                failures.append(f"{what}: {folder} was not repaired")
    if read(content) != REPAIRABLE or read(other_file) != REPAIRABLE:
        failures.append("the working folder's file or the other file was changed")
    return failures


def repair_all_in_the_windows_folder(emulator, tool, root, work, content, batch):
    tools = os.path.join(root, "tools")
    repair_all = tools_folder(tools, tool, batch)
    windows = os.path.join(wine_prefix(emulator), "drive_c", "windows")
    # Repairable files where cmd starts it, which it must not walk; and the
    # batch file lying in the Windows folder.
    planted = [os.path.join(windows, "Content.vrax"),
               os.path.join(windows, "system32", "Content.vrax")]
    inside = os.path.join(windows, f"content-repair-test-{os.getpid()}")
    failures = []
    try:
        for path in planted:
            write(path, REPAIRABLE)
        for folder in ("C:\\windows\\system32", "C:\\windows", windows_path(tools)):
            content_folder(tools)
            result = start(emulator, tool, root, folder,
                           EXPLORER.format(batch=windows_path(repair_all), names=""))
            failures += output_failures(f"started in {folder}", result, 0, [
                windows_name(tools), b"Attempting to repair", summary(1, 0)])
            if read(os.path.join(tools, "Content.vrax")) != REPAIRED:
                failures.append(f"started in {folder}: its own folder was not repaired")
        repair_all = tools_folder(inside, tool, batch)
        content_folder(inside)
        result = start(emulator, tool, root, "C:\\windows\\system32",
                       EXPLORER.format(batch=f"C:\\windows\\{os.path.basename(inside)}"
                                       "\\repair-all.bat", names=""))
        expected = (1, b"repair-all.bat: it will not walk the Windows folder; drop the folder "
                    b"to repair on it\r\n", b"")
        if result != expected:
            failures.append(f"lying in the Windows folder: exit status, stdout and stderr "
                            f"{result!r}; expected {expected!r}")
        if read(os.path.join(inside, "Content.vrax")) != REPAIRABLE:
            failures.append("lying in the Windows folder: its own folder was walked")
        for path in planted:
            if read(path) != REPAIRABLE:
                failures.append(f"{path} was changed")
    finally:
        for path in planted:
            if os.path.exists(path):
                os.remove(path)
        shutil.rmtree(inside, ignore_errors=True)
    return failures


wine_cases.CASES = {
    "repair-all": repair_all,
    "repair-all-without-tool": repair_all_without_tool,
    "repair-all-every-run-succeeds": repair_all_every_run_succeeds,
    "repair-all-drops": repair_all_drops,
    "repair-all-several-drops": repair_all_several_drops,
    "repair-all-in-the-windows-folder": repair_all_in_the_windows_folder,
}

if __name__ == "__main__":
    sys.exit(wine_cases.main())
