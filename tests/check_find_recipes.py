#!/usr/bin/env python3
"""The README's recipes for a tree of folders on Linux, run as written.

    check_find_recipes.py SOURCE_DIR TOOL

Each `find . -name Content.vrax ...` line of the README's code blocks runs in
a tree of content files, one of which the run may read but not write:
- the tool runs once in each folder that holds a content file, in that
  folder, and repairs every other file;
- find's exit status is not 0, so a script sees that a repair failed, and is
  0 again once that file may be written and the tree is repaired: the second
  run repairs that file, judges every other one repaired already, says so on
  standard output and nothing on standard error;
- after each run every file of the tree holds exactly what it should, and no
  file was added or removed;
- the manual shows the same command lines.
A line of a README `sh` block that runs content-repair through find but is
not such a recipe fails the check, so that no recipe goes unchecked.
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
REST = b"\n rest"
RECIPE_START = "find . -name Content.vrax"


def recipes(source_dir):
    """The recipes this check runs, and every other line of a `sh` block
    that runs content-repair through find."""
    with open(os.path.join(source_dir, "README.md")) as file:
        readme = file.read()
    blocks = re.findall(r"^```sh\n(.*?)^```", readme, re.MULTILINE | re.DOTALL)
    lines = [line.strip() for block in blocks for line in block.splitlines()]
    found, unchecked = [], []
    for line in lines:
        command = re.sub(r"\s*#.*$", "", line).lstrip("$ ")
        if command.startswith(RECIPE_START):
            found.append(command)
        elif re.search(r"\bfind\b", line) and "content-repair" in line:
            unchecked.append(line)
    return found, unchecked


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
            file.write(HEADER + REST)
    if os.geteuid() == 0:
        for directory, _, files in os.walk(top):
            shutil.chown(directory, "nobody")
            for name in files:
                shutil.chown(os.path.join(directory, name), "nobody")
    return folders


def tree_files(top):
    """Every file of the tree, by its path, with what it holds."""
    files = {}
    for directory, _, names in os.walk(top):
        for name in names:
            with open(os.path.join(directory, name), "rb") as file:
                files[os.path.join(directory, name)] = file.read()
    return files


def expect_tree(recipe, run, top, expected):
    """Failures where the tree's files are not `expected`, path to contents."""
    found = tree_files(top)
    if found == expected:
        return []
    return [f"{recipe!r}, {run}: {path} holds {found.get(path)!r}, expected {expected.get(path)!r}"
            for path in sorted(found.keys() | expected.keys())
            if found.get(path) != expected.get(path)]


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
    contents = {os.path.join(folder, "Content.vrax"): REPAIRED + REST for folder in folders}
    contents[read_only] = HEADER + REST
    failures += expect_tree(recipe, "the first run", top, contents)

    # Again, once every file may be written: the one left is repaired, the
    # others are judged repaired already, and find reports no failure.
    os.chmod(read_only, 0o644)
    second = subprocess.run(command, cwd=top, env=environment, capture_output=True, timeout=60)
    again = "again with every file writable"
    if second.returncode != 0 or second.stderr:
        failures.append(f"{recipe!r}, {again}: exit status {second.returncode}, "
                        f"stderr {second.stderr!r}")
    lines = second.stdout.decode().splitlines()
    expected = sorted((f"{folder}: " if named else "") +
                      ("Attempting to repair" if os.path.join(folder, "Content.vrax") == read_only
                       else "Not a valid input") for folder in folders)
    if sorted(lines) != expected:
        failures.append(f"{recipe!r}, {again}: stdout {lines}, expected {expected}")
    contents[read_only] = REPAIRED + REST
    failures += expect_tree(recipe, again, top, contents)
    return failures


def main() -> int:
    source_dir, tool = sys.argv[1], os.path.realpath(sys.argv[2])
    found, unchecked = recipes(source_dir)
    failures = [] if found else ["the README shows no find recipe"]
    failures += [f"the README shows a find recipe that this check does not run: {line!r}"
                 for line in unchecked]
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
