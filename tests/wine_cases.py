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
directory-swap-at-judging-open: a directory takes the file's name after the
  lookup, while strace holds the server's judging open: the open of a
  directory is refused as a denied access, and a directory is no content
  file, as the lookup would have found (a verdict, not a failure).
judging-open-out-of-descriptors, update-open-out-of-descriptors,
  update-open-on-a-read-only-file-system: strace fails the server's open of
  the file with the system's error, which the tool reports in Windows'
  words.
announced-before-update-open: while a full pipe holds the announcement, the
  file is not open for writing and still holds version 2.
link-into-a-closed-folder: Content.vrax links to a file in a folder that the
  tool's user may not enter: Windows' lookup is denied, which is no verdict.
link-chain-too-long: a chain of 41 links to a repairable file, one more than
  the system follows, is no verdict either.
output-appended-to-the-file: standard output appended to Content.vrax from
  the Linux side, where Wine's standard handle has no volume serial number:
  nothing is written to the file, and the refusal goes to standard error.
judging-handle-closed-before-update-open: when the update open begins, no
  process (the server or the tool's) has the file open any more.
denied-writing, denied-reading, denied-reading-read-only: a file of root's
  that the tool's user may read but not write, or not read, or neither (which
  Wine shows with the read-only attribute): the reason is a denied access,
  not a read-only file nor one in use.
never-opened-fifo, never-opened-directory: with a FIFO or a directory in the
  file's place, the kernel (inotify) sees no open of it at all. A directory
  is a verdict; a FIFO, which Wine's lookup reports only as an invalid
  parameter, is no verdict.
opened-for-writing-only-when-repairable: the kernel sees the file opened for
  writing (a close after writing) only when its header matched.
wine-run-refuses-closed-folder: run as root, the emulator refuses a working
  folder that the user it runs the program as cannot enter, rather than
  running the program elsewhere.
wine-run-refuses-unnameable-folders: the emulator refuses working folders
  that Wine cannot name (too long, a tab, a backslash), rather than letting
  Wine start the program in C:\\windows.
wine-run-refuses-unlistable-folders: run as root, the emulator refuses a
  working folder that its user may enter but not list (modes 0311, 0111,
  0733), rather than letting Wine start the program in C:\\.
wine-run-refuses-closed-input-and-output: the emulator refuses to start with
  standard input and output both closed, rather than letting Wine's server
  end the program before it ran, with exit status 0.
device-swap: a block device (a loop device) holding a repairable header
  takes the file's name while strace holds the server's update open; the
  tool writes nothing into it and says that the file changed. Needs root and
  the kernel's loop devices.
"""
import ctypes
import errno
import os
import signal
import struct
import subprocess
import sys
import tempfile
import time

HEADER = bytes([0x1C, 0x00, 0x00, 0x00, 0x56, 0x52, 0x41, 0x58, 0x02])
REPAIRABLE = HEADER + b"\r\n\x1a rest"
REPAIRED = REPAIRABLE[:8] + b"\x03" + REPAIRABLE[9:]
HELD_OPEN_MICROSECONDS = 2_000_000
NOT_VALID = (0, b"Not a valid input\r\n", b"")
ATTEMPTED = (0, b"Attempting to repair\r\n", b"")
CHANGED = (1, b"Attempting to repair\r\n",
           b"Repair failed: the file changed while it was being repaired\r\n")

# Windows' error codes (winerror.h).
ERROR_GEN_FAILURE = 31
ERROR_INVALID_PARAMETER = 87
ERROR_CANT_RESOLVE_FILENAME = 1921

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


def error_text(emulator, tool, work, error, windows=False):
    """msvcrt's text for `error`, from a program linked like the tool; with
    `windows`, Windows' own text for a Windows error, as the tool gives it."""
    helper = os.path.join(os.path.dirname(tool), "content-repair-error-text.exe")
    code, stdout, _ = run(emulator, helper, work,
                          arguments=["--windows"] * windows + [str(error)])
    if code != 0 or not stdout.endswith(b"\r\n"):
        raise RuntimeError(f"no error text for {error}: {code}, {stdout!r}")
    return stdout[:-2]


def no_verdict(emulator, tool, work, windows_error):
    """The outcome of a run that could not read the file, in Windows' words."""
    return (1, b"Not a valid input\r\n", b"Cannot read Content.vrax: " +
            error_text(emulator, tool, work, windows_error, windows=True) + b"\r\n")


def failed_write(emulator, tool, root, work, content):
    write(content, REPAIRABLE)
    code, stdout, stderr = run(emulator, tool, work, env={"WINE_RUN_REFUSE_WRITES": "1"})
    # Wine reports the file size limit (EFBIG) as ERROR_GEN_FAILURE, which
    # msvcrt's _write keeps beside the EINVAL it maps it to.
    expected = b"Repair failed: " + error_text(emulator, tool, work, ERROR_GEN_FAILURE,
                                               windows=True) + b"\r\n"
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


def directory_swap_at_judging_open(emulator, tool, root, work, content):
    write(content, REPAIRABLE)
    server = HeldServerOpen(emulator, content, when=1)
    try:
        def swap():
            server.wait_until_held()
            os.remove(content)
            os.mkdir(content)
        result = run(emulator, tool, work, during=swap)
    finally:
        server.close()
    failures = []
    if result != NOT_VALID:
        failures.append(f"exit status, stdout and stderr {result!r}; expected {NOT_VALID!r}")
    if not os.path.isdir(content):
        failures.append("the directory in the file's place has gone")
    return failures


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


def never_opened(make, windows_error=None):
    """Nothing by the name is opened, and the run ends in a verdict, or,
    where Windows' lookup says only `windows_error`, in no verdict."""
    def case(emulator, tool, root, work, content):
        make(content)
        expected = NOT_VALID if windows_error is None else \
            no_verdict(emulator, tool, work, windows_error)
        result, events = watched_run(emulator, tool, work)
        failures = []
        if result != expected:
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


def writers_of(path):
    """The processes that have `path` open for writing, as pid and descriptor."""
    writers = []
    for pid, descriptor in holders_of(path):
        try:
            with open(f"/proc/{pid}/fdinfo/{descriptor}") as info:
                flags = next(int(line.split()[1], 8) for line in info
                             if line.startswith("flags:"))
        except (OSError, StopIteration):
            continue
        if flags & os.O_ACCMODE != os.O_RDONLY:
            writers.append((pid, descriptor))
    return writers


def blocked_writing_to(pipe_inode, deadline):
    """Waits until a process is blocked writing into the pipe; its pid."""
    target = f"pipe:[{pipe_inode}]"
    while time.monotonic() < deadline:
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                if os.readlink(f"/proc/{pid}/fd/1") != target:
                    continue
                with open(f"/proc/{pid}/wchan") as wchan:
                    if wchan.read().endswith("pipe_write"):
                        return pid
            except OSError:
                continue
        time.sleep(0.01)
    return None


def announced_before_update_open(emulator, tool, root, work, content):
    # Standard output is a full pipe, so the announcement waits until the test
    # reads from it. Meanwhile the file is not open for writing, and its
    # version byte is unchanged: the repair comes after the announcement.
    write(content, REPAIRABLE)
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    filler = 0
    try:
        while True:
            filler += os.write(write_end, b"." * 4096)
    except BlockingIOError:
        pass
    os.set_blocking(write_end, True)
    process = subprocess.Popen([emulator, tool], cwd=work, stdin=subprocess.PIPE,
                               stdout=write_end, stderr=subprocess.PIPE, start_new_session=True)
    os.close(write_end)
    failures = []
    try:
        held = blocked_writing_to(os.fstat(read_end).st_ino, time.monotonic() + 30)
        if held is None:
            failures.append("the tool never waited on its announcement")
        else:
            if writers_of(content):
                failures.append(f"the file was open for writing: {writers_of(content)}")
            if read(content) != REPAIRABLE:
                failures.append(f"the file became {read(content)!r} before the announcement")
        output = b""
        while chunk := os.read(read_end, 65536):
            output += chunk
        stderr = process.stderr.read()
        code = process.wait(timeout=30)
    finally:
        os.close(read_end)
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
    if (code, output[filler:], stderr) != ATTEMPTED:
        failures.append(f"exit status, stdout and stderr {(code, output[filler:], stderr)!r}")
    if read(content) != REPAIRED:
        failures.append(f"the file became {read(content)!r}")
    return failures


def link_into_a_closed_folder(emulator, tool, root, work, content):
    # The name holds a file that the tool's user may not reach: Windows'
    # lookup says "access denied", which is no verdict.
    if os.geteuid() != 0:
        raise Skip("a folder that the emulator's user may not enter needs root to make")
    closed = os.path.join(root, "closed")
    os.mkdir(closed, 0o700)
    target = os.path.join(closed, "Content.vrax")
    write(target, REPAIRABLE)
    os.symlink(target, content)
    expected = (1, b"Not a valid input\r\n", b"Cannot read Content.vrax: Permission denied\r\n")
    return outcome_failures(run(emulator, tool, work), expected, target, REPAIRABLE)


def unresolvable_link(make_link, windows_error):
    """A link that the system will not resolve, to a repairable file: no
    verdict, in Windows' words for `windows_error`."""
    def case(emulator, tool, root, work, content):
        target = os.path.join(root, "target.vrax")
        write(target, REPAIRABLE)
        make_link(root, target, content)
        return outcome_failures(run(emulator, tool, work),
                                no_verdict(emulator, tool, work, windows_error), target,
                                REPAIRABLE)
    return case


def chain_of_links(length):
    """Content.vrax and `length - 1` more links in a chain to the target."""
    def make(root, target, content):
        previous = target
        for i in range(length - 1, 0, -1):
            link = os.path.join(root, f"link-{i}")
            os.symlink(previous, link)
            previous = link
        os.symlink(previous, content)
    return make


def output_appended_to_the_file(emulator, tool, root, work, content):
    # Standard output appended to the content file by a Linux shell (>>):
    # Wine makes the tool's standard handle from the Linux descriptor and
    # gives it no volume serial number, so the file index alone must tell
    # that the two are one file.
    write(content, REPAIRABLE)
    with open(content, "ab") as appended:
        process = subprocess.run([emulator, tool], cwd=work, stdin=subprocess.DEVNULL,
                                 stdout=appended, stderr=subprocess.PIPE, timeout=60)
    expected = (1, b"Nothing done: standard output is Content.vrax itself\r\n")
    failures = []
    if (process.returncode, process.stderr) != expected:
        failures.append(f"exit status and stderr {(process.returncode, process.stderr)!r}; "
                        f"expected {expected!r}")
    if read(content) != REPAIRABLE:
        failures.append(f"the file became {read(content)!r}")
    return failures


def refused(emulator, tool, folder, what, message=None):
    """Failures unless the emulator refuses to run the tool in `folder`,
    saying `message` when one is given."""
    os.makedirs(folder, exist_ok=True)
    write(os.path.join(folder, "Content.vrax"), REPAIRABLE)
    code, stdout, stderr = run(emulator, tool, folder)
    failures = []
    if code != 2 or stdout or not stderr.startswith(b"wine-run: ") or \
            message is not None and stderr != f"wine-run: {message}\n".encode():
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


def wine_run_refuses_unlistable_folders(emulator, tool, root, work, content):
    # Wine starts the program in C:\ when it may enter the working folder but
    # not list it: a repairable file there shows a run that went there.
    if os.geteuid() != 0:
        raise Skip("the emulator runs programs as another user only when run as root")
    elsewhere = os.path.join(wine_prefix(emulator), "drive_c", "Content.vrax")
    write(elsewhere, REPAIRABLE)
    failures = []
    try:
        for mode in (0o311, 0o111, 0o733):
            folder = os.path.join(work, f"mode {mode:04o}")
            os.makedirs(folder)
            write(os.path.join(folder, "Content.vrax"), REPAIRABLE)
            os.chmod(folder, mode)
            failures += refused(emulator, tool, folder, f"a folder of mode {mode:04o}",
                                f"nobody cannot list the working folder {folder}, and Wine "
                                "would start the program in C:\\")
        if read(elsewhere) != REPAIRABLE:
            failures.append("the file in C:\\ was changed")
    finally:
        os.remove(elsewhere)
    return failures


def wine_run_refuses_closed_input_and_output(emulator, tool, root, work, content):
    # Wine's server would fail to pass the program its descriptors, and end
    # it before it ran, with exit status 0.
    write(content, REPAIRABLE)
    process = subprocess.Popen([emulator, tool], cwd=work, stderr=subprocess.PIPE,
                               preexec_fn=lambda: (os.close(0), os.close(1)),
                               start_new_session=True)
    try:
        _, stderr = process.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        _, stderr = process.communicate()
    expected = (2, b"wine-run: standard input and output are both closed, and Wine's server "
                   b"would end the program before it ran\n")
    failures = []
    if (process.returncode, stderr) != expected:
        failures.append(f"exit status and stderr {(process.returncode, stderr)!r}; "
                        f"expected {expected!r}")
    if read(content) != REPAIRABLE:
        failures.append("the content file was changed")
    return failures


CASES = {
    "failed-write": failed_write,
    "fifo-swap-empty": fifo_swap(b""),
    "fifo-swap-filled": fifo_swap(REPAIRABLE),
    "changed-truncated": changed_file(b"", False),
    "changed-repaired-elsewhere": changed_file(REPAIRABLE[:8] + b"\x03" + REPAIRABLE[9:], True),
    # Windows has no FIFO in a file system: Wine's lookup of one fails with
    # ERROR_INVALID_PARAMETER, which does not say that no file is there.
    "never-opened-fifo": never_opened(make_fifo, ERROR_INVALID_PARAMETER),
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
    "denied-reading-read-only": denied(0o000, (1, b"Not a valid input\r\n",
                                               b"Cannot read Content.vrax: Permission denied\r\n")),
    "directory-swap-at-judging-open": directory_swap_at_judging_open,
    "announced-before-update-open": announced_before_update_open,
    "link-into-a-closed-folder": link_into_a_closed_folder,
    # Linux follows forty links; Wine reports the forty-first as
    # ERROR_CANT_RESOLVE_FILENAME, as Windows does a chain it will not follow.
    "link-chain-too-long": unresolvable_link(chain_of_links(41), ERROR_CANT_RESOLVE_FILENAME),
    "output-appended-to-the-file": output_appended_to_the_file,
    "wine-run-refuses-closed-folder": wine_run_refuses_closed_folder,
    "wine-run-refuses-unnameable-folders": wine_run_refuses_unnameable_folders,
    "wine-run-refuses-unlistable-folders": wine_run_refuses_unlistable_folders,
    "wine-run-refuses-closed-input-and-output": wine_run_refuses_closed_input_and_output,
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


def skipped(reason):
    """The exit status of a case that cannot run here. Run as root (the
    Windows program runs as nobody even then), every case can run; where CI
    runs the suite, a case that CTest counts as passed has run. So there, and
    unless the test preset allows this case's skip, it fails."""
    if (os.geteuid() == 0 or os.environ.get("CI") == "true") and \
            os.environ.get("CONTENT_REPAIR_TEST_NAME") not in \
            os.environ.get("CONTENT_REPAIR_ALLOWED_SKIPS", "").split(","):
        print(f"Run as root or by CI, every case runs, and this one cannot run here: {reason}")
        return 1
    print(f"skipped: {reason}")
    return SKIPPED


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
            return skipped(reason)
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
