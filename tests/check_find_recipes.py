#!/usr/bin/env python3
"""The README's recipes for a tree of folders on Linux, run as written.

    check_find_recipes.py SOURCE_DIR TOOL

Each `find . -name Content.vrax ...` line of the README's code blocks runs in
a tree of content files, one of which the run may read but not write:
- the tool runs once in each folder that holds a content file, in that
  folder, and repairs every other file;
- find's exit status is not 0, so a script sees that a repair failed, and is
  0 again once that file may be written and the tree is repaired;
- the manual shows the same command lines.
Run as root, the recipes run as nobody, whom permission bits bind.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

HEADER = bytes([0x1C, 0x00, 0x00, 0x00, 0x56, 0x52, 0x41, 0x58, 0x02])
REPAIRED = HEADER[:8] + b"\x03"


def recipes(source_dir):
    with open(os.path.join(source_dir, "README.md")) as file:
        readme = file.read()
    blocks = re.findall(r"^```sh\n(.*?)^```", readme, re.MULTILINE | re.DOTALL)
    lines = [re.sub(r"\s*#.*$", "", line) for block in blocks for line in block.splitlines()]
    return [line.lstrip("$ ") for line in lines if line.lstrip("$ ").startswith(
        "find . -name Content.vrax")]


def manual_text(source_dir):
    """The manual's examples as a reader sees them: escapes undone, continued
    lines joined."""
    with open(os.path.join(source_dir, "content-repair.1")) as file:
        text = file.read()
    for escape, character in ((r"\-", "-"), (r"\(aq", "'"), (r"\e", "\\")):
        text = text.replace(escape, character)
    return re.sub(r"\\\n\s*", "", text)


def as_tree_user():
    """The start of a command line that runs as nobody when this runs as root."""
    if os.geteuid() != 0:
        return []
    return ["setpriv", "--reuid=nobody", f"--regid={os.getgrouplist('nobody', 0)[0]}",
            "--clear-groups"]


def make_tree(top):
    folders = [top, os.path.join(top, "a b"), os.path.join(top, "a b", "deeper"),
               os.path.join(top, "read only"), os.path.join(top, "-n")]
    os.makedirs(os.path.join(top, "no content"))
    for folder in folders:
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "Content.vrax"), "wb") as file:
            file.write(HEADER + b"\n rest")
    if os.geteuid() == 0:
        for directory, _, files in os.walk(top):
            shutil.chown(directory, "nobody")
            for name in files:
                shutil.chown(os.path.join(directory, name), "nobody")
    return folders


def check(recipe, tool, scratch):
    failures = []
    top = os.path.join(scratch, "tree")
    bin_dir = os.path.join(scratch, "bin")
    os.makedirs(bin_dir)
    shutil.copy(tool, os.path.join(bin_dir, "content-repair"))
    os.chmod(scratch, 0o755)
    os.chmod(bin_dir, 0o755)
    folders = make_tree(top)
    read_only = os.path.join(top, "read only", "Content.vrax")
    os.chmod(read_only, 0o444)
    environment = {"PATH": f"{bin_dir}:/usr/bin:/bin", "LC_ALL": "C"}
    # Under QEMU user emulation, the emulator's own: where the target's libraries are.
    if "QEMU_LD_PREFIX" in os.environ:
        environment["QEMU_LD_PREFIX"] = os.environ["QEMU_LD_PREFIX"]
    command = as_tree_user() + ["sh", "-c", recipe]

    first = subprocess.run(command, cwd=top, env=environment, capture_output=True, timeout=60)
    if first.returncode == 0:
        failures.append(f"{recipe!r}: exit status 0 though a repair failed")
    if first.stderr != b"Repair failed: Permission denied\n":
        failures.append(f"{recipe!r}: stderr {first.stderr!r}")
    # The recipe that names each folder prints its path before the tool's line.
    named = "$PWD" in recipe
    lines = first.stdout.decode().splitlines()
    expected = sorted((f"{folder}: " if named else "") + "Attempting to repair"
                      for folder in folders)
    if sorted(lines) != expected:
        failures.append(f"{recipe!r}: stdout {lines}, expected {expected}")
    for folder in folders:
        with open(os.path.join(folder, "Content.vrax"), "rb") as file:
            start = file.read(9)
        wanted = HEADER if os.path.join(folder, "Content.vrax") == read_only else REPAIRED
        if start != wanted:
            failures.append(f"{recipe!r}: {folder} starts {start!r}")

    os.chmod(read_only, 0o644)
    second = subprocess.run(command, cwd=top, env=environment, capture_output=True, timeout=60)
    if second.returncode != 0 or second.stderr:
        failures.append(f"{recipe!r}, again with every file writable: exit status "
                        f"{second.returncode}, stderr {second.stderr!r}")
    return failures


def main() -> int:
    source_dir, tool = sys.argv[1], os.path.realpath(sys.argv[2])
    found = recipes(source_dir)
    failures = [] if found else ["the README shows no find recipe"]
    manual = manual_text(source_dir)
    for recipe in found:
        if recipe not in manual:
            failures.append(f"the manual does not show {recipe!r}")
        with tempfile.TemporaryDirectory(prefix="content-repair-recipe-") as scratch:
            failures += check(recipe, tool, scratch)
    for failure in failures:
        print(failure)
    print(f"{len(found)} recipes checked")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
