#!/usr/bin/env python3
"""The README's commands that keep a copy of Content.vrax and undo a repair,
run as written.

    check_undo_commands.py SOURCE_DIR TOOL [EMULATOR]

Without EMULATOR the Linux commands run through sh beside the Linux build of
content-repair; with it (cmake/wine-run), the Windows ones through Wine's
cmd beside content-repair.exe. In a folder whose Content.vrax is repairable
(and holds line ends and end-of-file marks after its header):
- the copy keeps the file as it was, and content-repair then repairs it;
- putting the copy back gives the file as it was, byte for byte;
- repaired again, the line that sets byte 8 back to 2 (Linux) gives the file
  as it was, byte for byte.
Each command is the README's own: the check fails when the README does not
show one of them, or shows a command on a copy of Content.vrax that this
check does not run.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

HEADER = bytes([0x1C, 0x00, 0x00, 0x00, 0x56, 0x52, 0x41, 0x58])
ORIGINAL = HEADER + b"\x02" + b"\r\n\x1a\n rest of the file"
REPAIRED = HEADER + b"\x03" + ORIGINAL[9:]

COMMANDS = {
    "linux": {
        "copy": "cp -p Content.vrax Content.vrax.bak",
        "restore": "cp -p Content.vrax.bak Content.vrax",
        "set back": "printf '\\2' | dd of=Content.vrax bs=1 seek=8 conv=notrunc status=none",
    },
    "windows": {
        "copy": "copy /b Content.vrax Content.vrax.bak",
        "restore": "copy /b /y Content.vrax.bak Content.vrax",
    },
}


def shown(readme):
    """Every command the README shows, in a code block or in backticks."""
    blocks = re.findall(r"^```\w*\n(.*?)^```", readme, re.MULTILINE | re.DOTALL)
    lines = [line.strip() for block in blocks for line in block.splitlines()]
    inline = re.findall(r"`([^`\n]+)`", re.sub(r"^```.*?^```", "", readme,
                                             flags=re.MULTILINE | re.DOTALL))
    return lines + inline


def undo_commands(readme):
    """The commands that copy, restore or patch a Content.vrax."""
    return {command for command in shown(readme)
            if "Content.vrax.bak" in command or "of=Content.vrax" in command}


def run(command, folder, platform, emulator):
    if platform == "linux":
        return subprocess.run(["sh", "-c", command], cwd=folder, capture_output=True, timeout=60)
    prefix = subprocess.run([emulator, "--prefix"], check=True, capture_output=True,
                            text=True).stdout.strip()
    cmd = os.path.join(prefix, "drive_c", "windows", "system32", "cmd.exe")
    return subprocess.run([emulator, cmd, "/c", command], cwd=folder, capture_output=True,
                          timeout=60)


def read(path):
    with open(path, "rb") as file:
        return file.read()


def main() -> int:
    source_dir, tool = sys.argv[1], os.path.realpath(sys.argv[2])
    emulator = sys.argv[3] if len(sys.argv) > 3 else None
    platform = "windows" if emulator else "linux"
    with open(os.path.join(source_dir, "README.md")) as file:
        readme = file.read()
    failures = []
    every = {command for commands in COMMANDS.values() for command in commands.values()}
    for command in sorted(undo_commands(readme) - every):
        failures.append(f"the README shows {command!r}, which this check does not run")
    commands = COMMANDS[platform]
    for what, command in commands.items():
        if command not in shown(readme):
            failures.append(f"the README does not show the command to {what}: {command!r}")

    with tempfile.TemporaryDirectory(prefix="content-repair-undo-") as folder:
        os.chmod(folder, 0o777)
        content = os.path.join(folder, "Content.vrax")
        program = os.path.join(folder, os.path.basename(tool))
        shutil.copy(tool, program)
        with open(content, "wb") as file:
            file.write(ORIGINAL)
        os.chmod(content, 0o666)

        def step(what, command, expected):
            done = run(command, folder, platform, emulator)
            if done.returncode != 0:
                failures.append(f"{what} ({command!r}): exit status {done.returncode}, "
                                f"{done.stdout!r} {done.stderr!r}")
            elif read(content) != expected:
                failures.append(f"after {what} ({command!r}) the file holds {read(content)!r}, "
                                f"expected {expected!r}")

        def repair():
            if emulator:
                done = subprocess.run([emulator, program], cwd=folder, capture_output=True,
                                      timeout=60)
            else:
                done = subprocess.run([program], cwd=folder, capture_output=True, timeout=60)
            if done.returncode != 0 or read(content) != REPAIRED:
                failures.append(f"content-repair did not repair the file: {done!r}")

        step("the copy", commands["copy"], ORIGINAL)
        if read(os.path.join(folder, "Content.vrax.bak")) != ORIGINAL:
            failures.append("the copy is not the file as it was")
        repair()
        step("putting the copy back", commands["restore"], ORIGINAL)
        if "set back" in commands:
            repair()
            step("setting byte 8 back to 2", commands["set back"], ORIGINAL)
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
