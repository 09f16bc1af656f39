#!/usr/bin/env python3
"""Cases of the Windows executable that only the Linux side of Wine can set up.

    wine_cases.py CASE EMULATOR TOOL

failed-write: Windows offers no unprivileged switch that makes an in-place
  write fail, and Wine does not enforce byte-range locks against writes; but
  under Wine the tool is a Linux process, so the emulator runs it with a file
  size limit of zero.
fifo-swap-empty, fifo-swap-filled: a FIFO takes the file's name after the
  tool has checked its type and before it opens it. Under Wine the server
  opens files, so strace holds the server's open of Content.vrax while the
  test swaps the FIFO in. The filled FIFO holds a repairable header, which the
  tool must not read.
changed-truncated, changed-repaired-elsewhere: the file changes after its
  header was judged, while strace holds the server's open of it for the
  update (as while the announcement waits on a full pipe).
removed-before-update-open: the file is removed there: the repair fails,
  saying that the file changed.
judging-open-out-of-descriptors, update-open-out-of-descriptors,
  update-open-on-a-read-only-file-system: strace fails the server's open of
  the file with the system's error, which the tool reports in Windows'
  words.
judging-handle-closed-before-update-open: when the update open begins, no
  process (the server or the tool's) has the file open any more.
denied-writing, denied-reading: a file of root's that the tool's user may
  read but not write, or not read: the reason is a denied access, not a
  read-only file nor one in use.
never-opened-fifo, never-opened-directory: with a FIFO or a directory in the
  file's place, the kernel (inotify) sees no open of it at all.
opened-for-writing-only-when-repairable: the kernel sees the file opened for
  writing (a close after writing) only when its header matched.
repair-all BATCH: the batch file for a tree of folders, run by Wine's cmd
  in the top folder of a tree whose folder names, the top's included, hold
  & % ! ^ ( ) ; , = ' spaces and non-ASCII letters, some spelling commands,
  with a link out of the tree and one back to its top: every content file
  in the tree is repaired once (but in a folder it may not enter, which is
  skipped), nothing outside it is touched, no command
  from a name runs, nothing is created or deleted, and the walk ends. Run
  once from a folder of tools beside the tree, once from the tree's top.
wine-run-refuses-closed-folder: run as root, the emulator refuses a working
  folder that the user it runs the program as cannot enter, rather than
  running the program elsewhere.
wine-run-refuses-unnameable-folders: the emulator refuses working folders
  that Wine cannot name (too long, a tab, a backslash), rather than letting
  Wine start the program in C:\\windows.
device-swap: a block device (a loop device) holding a repairable header
  takes the file's name while strace holds the server's update open; the
  tool writes nothing into it and says that the file changed. Needs root and
  the kernel's loop devices.
"""
import ctypes
import errno
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile

HEADER = bytes([0x1C, 0x00, 0x00, 0x00, 0x56, 0x52, 0x41, 0x58, 0x02])
REPAIRABLE = HEADER + b"\r\n\x1a rest"
REPAIRED = REPAIRABLE[:8] + b"\x03" + REPAIRABLE[9:]
HELD_OPEN_MICROSECONDS = 2_000_000
NOT_VALID = (0, b"Not a valid input\r\n", b"")
ATTEMPTED = (0, b"Attempting to repair\r\n", b"")
CHANGED = (1, b"Attempting to repair\r\n",
           b"Repair failed: the file changed while it was being repaired\r\n")

# The ANSI code page of Wine's default locale (en-US), in which its cmd
# writes to a pipe.
WINE_CODE_PAGE = "cp1252"

# inotify(7)
IN_MODIFY, IN_CLOSE_WRITE, IN_OPEN = 0x2, 0x8, 0x20


class Skip(Exception):
    """The case cannot run here, for the reason given."""


class FolderWatch:
    """What happens to the entries of a folder, as the kernel reports it."""

    def __init__(self, folder):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.descriptor = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.descriptor < 0 or self.libc.inotify_add_watch(
                self.descriptor, os.fsencode(folder), 0xFFF) < 0:
            raise OSError(ctypes.get_errno(), "inotify")

    def masks(self, name):
        """The event masks on the entry `name`, in order."""
        events = []
        while True:
            try:
                data = os.read(self.descriptor, 65536)
            except BlockingIOError:
                return events
            at = 0
            while at < len(data):
                _, mask, _, length = struct.unpack_from("iIII", data, at)
                entry = data[at + 16:at + 16 + length].rstrip(b"\0")
                if entry == os.fsencode(name):
                    events.append(mask)
                at += 16 + length

    def close(self):
        os.close(self.descriptor)


def wine_prefix(emulator):
    return subprocess.run([emulator, "--prefix"], check=True, capture_output=True,
                          text=True).stdout.strip()


def wine_server(prefix):
    """The pid of the server of `prefix`."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/comm") as comm, open(f"/proc/{pid}/environ", "rb") as env:
                if comm.read().startswith("wineserver") and \
                        f"WINEPREFIX={prefix}".encode() in env.read().split(b"\0"):
                    return pid
        except OSError:
            continue
    raise RuntimeError(f"no wineserver runs for {prefix}")


class HeldServerOpen:
    """strace holding the Wine server's N-th open of `path` for a while, or
    failing it with `fault` (strace's error=...)."""

    def __init__(self, emulator, path, when=1, fault=f"delay_enter={HELD_OPEN_MICROSECONDS}"):
        prefix = wine_prefix(emulator)
        # The server opens files by their name below the prefix's drive Z:.
        served = os.path.join(prefix, "dosdevices", "z:" + os.path.realpath(path))
        self.strace = subprocess.Popen(
            ["strace", "-p", wine_server(prefix), "-o", "/dev/stdout", "-P", served,
             "-e", "trace=openat",
             "-e", f"inject=openat:{fault}:when={when}"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.when = when
        self.wait_for(self.strace.stderr, b" attached")

    @staticmethod
    def wait_for(stream, text):
        seen = b""
        while text not in seen:
            byte = stream.read(1)
            if not byte:
                raise RuntimeError(f"strace ended before {text!r}: {seen!r}")
            seen += byte

    def wait_until_held(self):
        """strace reports the call as it begins, before it holds it."""
        for _ in range(self.when):
            self.wait_for(self.strace.stdout, b"openat(")

    def close(self):
        self.strace.send_signal(signal.SIGINT)  # detaches from the server
        self.strace.communicate(timeout=30)


def run(emulator, tool, work, env=None, during=None, arguments=()):
    """Exit status, stdout and stderr of a run; a run that hangs is ended and
    comes back with the exit status None."""
    # A session of its own, so that a run that hangs is ended with all of Wine's
    # processes for it.
    process = subprocess.Popen([emulator, tool, *arguments], cwd=work, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=dict(os.environ, **(env or {})), start_new_session=True)
    if during:
        during()
    try:
        stdout, stderr = process.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        stdout, stderr = process.communicate()
        return None, stdout, stderr
    return process.returncode, stdout, stderr


def error_text(emulator, tool, work, error):
    """msvcrt's text for `error`, from a program linked like the tool."""
    helper = os.path.join(os.path.dirname(tool), "content-repair-error-text.exe")
    code, stdout, _ = run(emulator, helper, work, arguments=[str(error)])
    if code != 0 or not stdout.endswith(b"\r\n"):
        raise RuntimeError(f"no error text for {error}: {code}, {stdout!r}")
    return stdout[:-2]


def failed_write(emulator, tool, root, work, content):
    write(content, REPAIRABLE)
    code, stdout, stderr = run(emulator, tool, work, env={"WINE_RUN_REFUSE_WRITES": "1"})
    # Wine reports the file size limit (EFBIG) as an invalid parameter, which
    # msvcrt's _write gives as EINVAL.
    expected = b"Repair failed: " + error_text(emulator, tool, work, errno.EINVAL) + b"\r\n"
    failures = []
    if code != 1:
        failures.append(f"exit status {code}, expected 1")
    if stdout != b"Attempting to repair\r\n":
        failures.append(f"stdout {stdout!r}")
    if stderr != expected:
        failures.append(f"stderr {stderr!r}, expected {expected!r}")
    if read(content) != REPAIRABLE:
        failures.append(f"file changed to {read(content)!r}")
    return failures


def fifo_swap(held_bytes):
    def case(emulator, tool, root, work, content):
        write(content, REPAIRABLE)
        fifo = os.path.join(root, "fifo")
        os.mkfifo(fifo)
        os.chmod(fifo, 0o666)
        # Open for reading and writing, so that neither side's open or read waits.
        held = os.open(fifo, os.O_RDWR | os.O_NONBLOCK) if held_bytes else None
        try:
            if held is not None:
                os.write(held, held_bytes)
            server = HeldServerOpen(emulator, content)
            try:
                def swap():
                    server.wait_until_held()
                    os.rename(fifo, content)
                code, stdout, stderr = run(emulator, tool, work, during=swap)
            finally:
                server.close()
            unread = os.read(held, 4096) if held is not None else b""
        finally:
            if held is not None:
                os.close(held)
        failures = []
        if (code, stdout, stderr) != (0, b"Not a valid input\r\n", b""):
            failures.append(f"exit status {code}, stdout {stdout!r}, stderr {stderr!r}")
        if unread != held_bytes:
            failures.append(f"the FIFO held {held_bytes!r}, but {unread!r} was left unread")
        return failures
    return case


def run_holding_update_open(emulator, tool, work, content, change):
    """A run during which `change` is made while strace holds the server's
    open of the file for the update (its first open is the judging one)."""
    server = HeldServerOpen(emulator, content, when=2)
    try:
        def during():
            server.wait_until_held()
            change()
        return run(emulator, tool, work, during=during)
    finally:
        server.close()


def outcome_failures(result, expected, content, expected_bytes):
    """What differs between a run's exit status, stdout and stderr and the
    file it left, and what was expected of them."""
    failures = []
    if result != expected:
        failures.append(f"exit status, stdout and stderr {result!r}; expected {expected!r}")
    if read(content) != expected_bytes:
        failures.append(f"the file became {read(content)!r}, not {expected_bytes!r}")
    return failures


def failed_server_open(when, fault, expected):
    """The server's `when`-th open of the file fails with `fault`: the
    system's error, as Wine reports it to the tool, in the tool's words or,
    where it has none, in FormatMessage's."""
    def case(emulator, tool, root, work, content):
        write(content, REPAIRABLE)
        server = HeldServerOpen(emulator, content, when=when, fault=fault)
        try:
            result = run(emulator, tool, work)
        finally:
            server.close()
        return outcome_failures(result, expected, content, REPAIRABLE)
    return case


def changed_file(changed_to, repaired_elsewhere):
    def case(emulator, tool, root, work, content):
        write(content, REPAIRABLE)
        result = run_holding_update_open(emulator, tool, work, content,
                                         lambda: write(content, changed_to))
        return outcome_failures(result, ATTEMPTED if repaired_elsewhere else CHANGED, content,
                                changed_to)
    return case


def removed_before_update_open(emulator, tool, root, work, content):
    write(content, REPAIRABLE)
    result = run_holding_update_open(emulator, tool, work, content, lambda: os.remove(content))
    failures = []
    if result != CHANGED:
        failures.append(f"exit status, stdout and stderr {result!r}; expected {CHANGED!r}")
    if os.listdir(work):
        failures.append(f"the run left {os.listdir(work)}")
    return failures


def holders_of(path):
    """The processes that have `path` open, as pid and descriptor."""
    target = os.path.realpath(path)
    held = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            for descriptor in os.listdir(f"/proc/{pid}/fd"):
                if os.readlink(f"/proc/{pid}/fd/{descriptor}") == target:
                    held.append((pid, descriptor))
        except OSError:
            continue
    return held


def judging_handle_closed_before_update_open(emulator, tool, root, work, content):
    # Under Wine the server and the tool's process hold the Linux descriptors
    # of the tool's handles; while the update open is held, none is left.
    write(content, REPAIRABLE)
    seen = []
    result = run_holding_update_open(emulator, tool, work, content,
                                     lambda: seen.extend(holders_of(content)))
    failures = []
    if result != ATTEMPTED:
        failures.append(f"exit status, stdout and stderr {result!r}")
    if seen:
        failures.append(f"the file was still open at the update open: {seen}")
    if read(content) != REPAIRED:
        failures.append(f"the file became {read(content)!r}")
    return failures


def denied(mode, expected):
    """A file of root's, with `mode`: Wine runs the tool as nobody, for whom
    neither the read-only attribute (the file has write permission for its
    owner) nor a sharing violation is the reason."""
    def case(emulator, tool, root, work, content):
        if os.geteuid() != 0:
            raise Skip("a file that the emulator's user may not write needs root to make")
        write(content, REPAIRABLE)
        os.chmod(content, mode)
        return outcome_failures(run(emulator, tool, work), expected, content, REPAIRABLE)
    return case


def watched_run(emulator, tool, work):
    """A run, and the events the kernel saw on the content file meanwhile."""
    watch = FolderWatch(work)
    try:
        result = run(emulator, tool, work)
        return result, watch.masks("Content.vrax")
    finally:
        watch.close()


def never_opened(make):
    def case(emulator, tool, root, work, content):
        make(content)
        result, events = watched_run(emulator, tool, work)
        failures = []
        if result != NOT_VALID:
            failures.append(f"exit status, stdout and stderr {result!r}")
        if events:
            failures.append(f"{os.path.basename(content)} was opened: events "
                            f"{[hex(mask) for mask in events]}")
        return failures
    return case


def make_fifo(path):
    os.mkfifo(path)
    os.chmod(path, 0o666)


def make_directory(path):
    os.mkdir(path)


def opened_for_writing_only_when_repairable(emulator, tool, root, work, content):
    # Any open for writing shows as a close after writing, even one that wrote nothing.
    failures = []
    for name, data, expected in (
            ("repairable", REPAIRABLE, ATTEMPTED),
            ("repaired", REPAIRABLE[:8] + b"\x03" + REPAIRABLE[9:], NOT_VALID),
            ("lower-case tag", REPAIRABLE[:4] + b"vrax" + REPAIRABLE[8:], NOT_VALID),
            ("eight bytes", REPAIRABLE[:8], NOT_VALID)):
        write(content, data)
        result, events = watched_run(emulator, tool, work)
        written = sum(1 for mask in events if mask & IN_CLOSE_WRITE)
        if result != expected:
            failures.append(f"{name}: exit status, stdout and stderr {result!r}")
        if (written > 0) != (expected == ATTEMPTED):
            failures.append(f"{name}: closed after writing {written} times")
    return failures


def loop_device(root, data):
    """A block device node in `root`, open to every user, holding `data`, and
    a function that detaches it."""
    if os.geteuid() != 0:
        raise Skip("making a loop device needs root")
    backing = os.path.join(root, "block-device-contents")
    with open(backing, "wb") as file:
        file.write(data.ljust(65536, b"\0"))
    made = subprocess.run(["losetup", "--find", "--show", backing], capture_output=True,
                          text=True)
    if made.returncode != 0:
        raise Skip(f"no loop device: losetup says {made.stdout}{made.stderr}")
    device = made.stdout.strip()
    node = os.path.join(root, "block-device")
    os.mknod(node, 0o666 | 0o060000, os.stat(device).st_rdev)
    os.chmod(node, 0o666)
    return device, node, lambda: subprocess.run(["losetup", "--detach", device], check=False)


def device_swap(emulator, tool, root, work, content):
    write(content, REPAIRABLE)
    device, node, detach = loop_device(root, REPAIRABLE)
    try:
        link = os.path.join(root, "link-to-device")
        os.symlink(node, link)
        # The type was checked before the open, so only the check of what the
        # open returned tells the change: where the open never reached the
        # device (a nodev mount), it fails with a reason of its own instead.
        result = run_holding_update_open(emulator, tool, work, content,
                                         lambda: os.rename(link, content))
        with open(device, "rb") as file:
            start = file.read(len(REPAIRABLE))
    finally:
        detach()
    failures = []
    if result != CHANGED:
        failures.append(f"exit status, stdout and stderr {result!r}; expected {CHANGED!r}")
    if start != REPAIRABLE:
        failures.append(f"the device now starts {start!r}")
    return failures


def refused(emulator, tool, folder, what):
    """Failures unless the emulator refuses to run the tool in `folder`."""
    os.makedirs(folder, exist_ok=True)
    write(os.path.join(folder, "Content.vrax"), REPAIRABLE)
    code, stdout, stderr = run(emulator, tool, folder)
    failures = []
    if code != 2 or stdout or not stderr.startswith(b"wine-run: "):
        failures.append(f"{what}: exit status {code}, stdout {stdout!r}, stderr {stderr!r}")
    if read(os.path.join(folder, "Content.vrax")) != REPAIRABLE:
        failures.append(f"{what}: the file in it was changed")
    return failures


def wine_run_refuses_closed_folder(emulator, tool, root, work, content):
    if os.geteuid() != 0:
        raise Skip("the emulator runs programs as another user only when run as root")
    closed = os.path.join(work, "closed")
    os.mkdir(closed, 0o700)
    return refused(emulator, tool, closed, "a folder only root may enter")


def wine_run_refuses_unnameable_folders(emulator, tool, root, work, content):
    long_name = os.path.join(work, "a" * (258 - len(work) - 1))
    failures = []
    for folder, what in ((long_name, "a path of 258 characters"),
                         (os.path.join(work, "tab\there"), "a tab in a name"),
                         (os.path.join(work, "back\\slash"), "a backslash in a name")):
        failures += refused(emulator, tool, folder, what)
    return failures


# Folder names that would run commands or misdirect a careless batch file.
HOSTILE_NAMES = [
    "plain", "x&del canary.txt&rem", "x&md pwned&rem", "a&b", "a^&b", "caret^x", "100% done",
    "%tool%", "50%", "%%", "!tool!", "(paren)", "a)b", "semi;colon", "com,ma", "eq=ual", "it's",
    "sp ace", "Grüße", "日本",
]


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
    return folders, closed


def tree_files(root):
    return sorted(os.path.relpath(os.path.join(directory, name), root)
                  for directory, directories, files in os.walk(root)
                  for name in directories + files)


def windows_name(path):
    """How Wine's cmd prints the folder `path`: on drive Z:, in the ANSI code
    page of Wine's default locale, with ? for what that cannot show."""
    return ("Z:" + path.replace("/", "\\")).encode(WINE_CODE_PAGE, "replace")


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
        os.chmod(closed, 0o777)
        if read(os.path.join(closed, "Content.vrax")) != REPAIRABLE:
            failures.append(f"{layout}: the file in a folder it may not enter was changed")
        if tree_files(base) != before:
            failures.append(f"{layout}: files were made or deleted: "
                            f"{sorted(set(before) ^ set(tree_files(base)))}")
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


CASES = {
    "failed-write": failed_write,
    "fifo-swap-empty": fifo_swap(b""),
    "fifo-swap-filled": fifo_swap(REPAIRABLE),
    "changed-truncated": changed_file(b"", False),
    "changed-repaired-elsewhere": changed_file(REPAIRABLE[:8] + b"\x03" + REPAIRABLE[9:], True),
    "never-opened-fifo": never_opened(make_fifo),
    "never-opened-directory": never_opened(make_directory),
    "opened-for-writing-only-when-repairable": opened_for_writing_only_when_repairable,
    "device-swap": device_swap,
    "removed-before-update-open": removed_before_update_open,
    # Wine reports a descriptor limit as ERROR_TOO_MANY_OPEN_FILES, and a
    # read-only file system as a denied access.
    "judging-open-out-of-descriptors": failed_server_open(
        1, "error=EMFILE",
        (1, b"Not a valid input\r\n", b"Cannot read Content.vrax: Too many open files\r\n")),
    "update-open-out-of-descriptors": failed_server_open(
        2, "error=EMFILE",
        (1, b"Attempting to repair\r\n", b"Repair failed: Too many open files\r\n")),
    "update-open-on-a-read-only-file-system": failed_server_open(
        2, "error=EROFS",
        (1, b"Attempting to repair\r\n", b"Repair failed: Permission denied\r\n")),
    "judging-handle-closed-before-update-open": judging_handle_closed_before_update_open,
    "denied-writing": denied(0o644, (1, b"Attempting to repair\r\n",
                                     b"Repair failed: Permission denied\r\n")),
    "denied-reading": denied(0o600, (1, b"Not a valid input\r\n",
                                     b"Cannot read Content.vrax: Permission denied\r\n")),
    "repair-all": repair_all,
    "repair-all-without-tool": repair_all_without_tool,
    "wine-run-refuses-closed-folder": wine_run_refuses_closed_folder,
    "wine-run-refuses-unnameable-folders": wine_run_refuses_unnameable_folders,
}


def write(path, data):
    with open(path, "wb") as file:
        file.write(data)
    os.chmod(path, 0o666)  # writable by the unprivileged user Wine runs as


def read(path):
    with open(path, "rb") as file:
        return file.read()


# The exit status that CTest's SKIP_RETURN_CODE takes for a skipped case.
SKIPPED = 77


def main() -> int:
    case, emulator, tool, *extra = sys.argv[1:]
    with tempfile.TemporaryDirectory(prefix="content-repair-test-") as root:
        os.chmod(root, 0o755)
        work = os.path.join(root, "work")
        os.mkdir(work, 0o777)
        os.chmod(work, 0o777)
        try:
            failures = CASES[case](emulator, tool, root, work, os.path.join(work, "Content.vrax"),
                                   *extra)
        except Skip as reason:
            # Run as root (this script's own user: the Windows program runs as
            # nobody even then), every case can run; where CI runs the suite, a
            # case that CTest counts as passed has run.
            if (os.geteuid() == 0 or os.environ.get("CI") == "true") and \
                    os.environ.get("CONTENT_REPAIR_TEST_NAME") not in \
                    os.environ.get("CONTENT_REPAIR_ALLOWED_SKIPS", "").split(","):
                print(f"Run as root or by CI, every case runs, and this one cannot run here: "
                      f"{reason}")
                return 1
            print(f"skipped: {reason}")
            return SKIPPED
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
