#!/usr/bin/env python3
"""What the release says each executable holds, against what dpkg says.

    check_linked_packages.py ARTIFACTS BUILD...

Each BUILD is a build folder holding the executables (content-repair and
content-repair-all, or the same with .exe) and the link map of each
(content-repair.map, content-repair-all.map). The expectation comes from the
link maps and dpkg alone, not from cmake/third-party-notices.py or the
components files it writes: for each executable, every archive the linker
took a member from, and every object file it loaded from outside the build
folder, asked of `dpkg -S` (by its real path) for the package that installed
it, and of `dpkg-query -W` for that package, qualified by its architecture
(pkg:arch), for its version, architecture and source package. For a Linux
executable each such package must be of the executable's own Debian
architecture (read from its ELF header) or of none (`all`): an arm64
executable holds no amd64 package's code.

The release must say the same:
- the bill of materials: each executable, in every archive (.tar.gz, .zip)
  and Debian package that holds it byte for byte, depends on exactly the
  packages of its own link map, at these versions and architectures
  (package URLs);
- each archive that holds the build's executables: its
  THIRD-PARTY-NOTICES.txt, which covers all of them, names exactly the
  packages of all their link maps together, at these versions;
- the Debian package that holds the build's executables (a Linux build has
  exactly one, holding every one of them): Architecture is theirs,
  Built-Using names exactly the source packages of all their link maps at
  their source versions, and its copyright file lists exactly those packages,
  versions and sources.
"""
import glob
import json
import os
import re
import subprocess
import sys

# The modules are read from the checkout, which no build or test writes into.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cmake"))
from check_bill_of_materials import (  # noqa: E402  (beside this file)
    archive_members, notices_packages)
import ld_map  # noqa: E402  (found through the path above)

# The executables of every build, by name without Windows' .exe.
PROGRAMS = ("content-repair", "content-repair-all")

# ELF e_machine to Debian's architecture name.
ELF_MACHINES = {0x3E: "amd64", 0xB7: "arm64", 0x03: "i386"}


def linked_files(map_path):
    """The real paths of the files the linker took code from: archives by
    the members it included, objects by its LOAD lines; the build's own
    objects (relative, or inside the build folder) left out."""
    build = os.path.dirname(os.path.abspath(map_path))
    with open(map_path) as file:
        text = file.read()
    paths = {archive for archive, _ in ld_map.archive_members(text) if os.path.isabs(archive)}
    paths |= {path for path in ld_map.loaded_inputs(text)
              if os.path.isabs(path) and not path.endswith(".a")}
    return sorted({os.path.realpath(path) for path in paths
                   if not os.path.realpath(path).startswith(build + os.sep)})


def query(package, field):
    return subprocess.run(["dpkg-query", "-W", f"-f={field}", package], capture_output=True,
                          text=True, check=True).stdout


def owners(paths):
    """Package (qualified by its architecture) to its version, architecture
    and source package and version, for the packages that installed paths."""
    found, failures = {}, []
    for path in paths:
        said = subprocess.run(["dpkg", "-S", path], capture_output=True, text=True)
        names = [line.rsplit(": ", 1)[0] for line in said.stdout.splitlines()
                 if line.endswith(": " + path)]
        if said.returncode != 0 or len(names) != 1 or ", " in names[0]:
            failures.append(f"{path}: dpkg -S says {said.stdout.strip() or said.stderr.strip()}")
            continue
        name = names[0]
        if ":" not in name:
            name += ":" + query(name, "${Architecture}")
        found[name] = {field: query(name, "${" + field + "}") for field in
                       ("Package", "Version", "Architecture", "source:Package",
                        "source:Version")}
    return found, failures


def elf_architecture(data):
    if data[:4] != b"\x7fELF":
        return None
    return ELF_MACHINES.get(int.from_bytes(data[18:20], "little"), "unknown")


def deb_field(path, field):
    return subprocess.run(["dpkg-deb", "--field", path, field], capture_output=True, text=True,
                          check=True).stdout.strip()


def purls(packages):
    return {f"pkg:deb/debian/{fields['Package']}@{fields['Version']}"
            f"?arch={fields['Architecture']}" for fields in packages.values()}


def check_build(build, artifacts, bill):
    failures = []
    executables, packages = {}, {}
    for program in PROGRAMS:
        name = program + ".exe" if os.path.exists(os.path.join(build, program + ".exe")) \
            else program
        with open(os.path.join(build, name), "rb") as file:
            executables[name] = file.read()
        found, problems = owners(linked_files(os.path.join(build, f"{program}.map")))
        failures += [f"{build}: {program}.map: {problem}" for problem in problems]
        if not found:
            failures.append(f"{build}: the link map of {name} names no file of a Debian package")
        packages[name] = found
    architectures = {elf_architecture(data) for data in executables.values()}
    if len(architectures) != 1:
        failures.append(f"{build}: its executables are of the architectures {architectures}")
    architecture = sorted(architectures, key=str)[0]
    if architecture is not None:
        failures += [f"{build}: the {architecture} executable {name} holds code of {package}"
                     for name, found in sorted(packages.items())
                     for package, fields in sorted(found.items())
                     if fields["Architecture"] not in (architecture, "all")]
    # What the notices, Built-Using and the copyright file, which cover all
    # the build's executables at once, must name.
    together = {}
    for found in packages.values():
        together.update(found)
    expected_notices = {(fields["Package"], fields["Version"]) for fields in together.values()}
    expected_built_using = ", ".join(sorted({f"{fields['source:Package']} "
                                             f"(= {fields['source:Version']})"
                                             for fields in together.values()}))
    expected_copyright = sorted(f"{fields['Package']} {fields['Version']} (source "
                                f"{fields['source:Package']} {fields['source:Version']})"
                                for fields in together.values())

    depends = {entry["ref"]: set(entry.get("dependsOn", [])) for entry in bill["dependencies"]}
    held = {name: [] for name in executables}  # where the release holds each executable
    debs = []
    for path in sorted(glob.glob(os.path.join(artifacts, "*.tar.gz")) +
                       glob.glob(os.path.join(artifacts, "*.zip")) +
                       glob.glob(os.path.join(artifacts, "*.deb"))):
        members = archive_members(path)
        holds = {name: member for name in executables for member, data in members.items()
                 if data == executables[name]}
        if not holds:
            continue
        artifact = os.path.basename(path)
        if sorted(holds) != sorted(executables):
            failures.append(f"{artifact} holds {sorted(holds)} of {build}'s executables, "
                            f"not every one of {sorted(executables)}")
        for name, member in sorted(holds.items()):
            where = f"{artifact}/{member}"
            held[name].append(where)
            in_bill = depends.get(f"file:{where}")
            if in_bill != purls(packages[name]):
                failures.append(f"{where}: the bill names {sorted(in_bill or [])}, dpkg says "
                                f"{sorted(purls(packages[name]))} of its link map")
        if path.endswith(".deb"):
            debs.append(path)
            continue
        notices = next((text for other, text in members.items()
                        if other.endswith("/THIRD-PARTY-NOTICES.txt")), b"").decode()
        named = notices_packages(notices)
        if named != expected_notices:
            failures.append(f"{artifact}: the notices name {sorted(named)}, dpkg says "
                            f"{sorted(expected_notices)}")
    failures += [f"{build}: no archive of the release holds its {name}"
                 for name, places in sorted(held.items())
                 if not [place for place in places if ".deb/" not in place]]

    for path in debs:
        package = os.path.basename(path)
        if deb_field(path, "Architecture") != architecture:
            failures.append(f"{package}: Architecture is {deb_field(path, 'Architecture')}, "
                            f"its executables' is {architecture}")
        if deb_field(path, "Built-Using") != expected_built_using:
            failures.append(f"{package}: Built-Using is {deb_field(path, 'Built-Using')!r}, "
                            f"dpkg says {expected_built_using!r}")
        copyright_text = archive_members(path).get("usr/share/doc/content-repair/copyright",
                                                   b"").decode()
        listed = re.search(r"^Comment: Linked from these Debian packages:\n((?: .*\n)*)",
                           copyright_text, re.MULTILINE)
        listed = sorted(re.sub(r": .*$", "", line.strip())
                        for line in (listed.group(1) if listed else "").splitlines())
        if listed != expected_copyright:
            failures.append(f"{package}: its copyright file lists {listed}, dpkg says "
                            f"{expected_copyright}")
    if architecture is not None and len(debs) != 1:
        failures.append(f"{build}: {len(debs)} Debian packages hold its executables, not one")
    return failures, packages


def main() -> int:
    artifacts, builds = sys.argv[1], sys.argv[2:]
    bill_path = glob.glob(os.path.join(artifacts, "*.cdx.json"))
    with open(bill_path[0]) as file:
        bill = json.load(file)
    failures = []
    for build in builds:
        found, packages = check_build(build, artifacts, bill)
        failures += found
        for name, linked in sorted(packages.items()):
            print(f"{build}/{name}: " + ", ".join(f"{package} {fields['Version']}"
                                                  for package, fields in sorted(linked.items())))
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
