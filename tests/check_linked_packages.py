#!/usr/bin/env python3
"""What the release says each executable holds, against what dpkg says.

    check_linked_packages.py ARTIFACTS BUILD...

Each BUILD is a build folder holding an executable (content-repair or
content-repair.exe) and its link map (content-repair.map). The expectation
comes from the link map and dpkg alone, not from cmake/third-party-notices.py
or the components file it writes: every archive the linker took a member
from, and every object file it loaded from outside the build folder, asked
of `dpkg -S` (by its real path) for the package that installed it, and of
`dpkg-query -W` for that package, qualified by its architecture (pkg:arch),
for its version, architecture and source package. For a Linux executable
each such package must be of the executable's own Debian architecture (read
from its ELF header) or of none (`all`): an arm64 executable holds no amd64
package's code.

The release must say the same:
- each archive (.tar.gz, .zip) of the release that holds this executable,
  byte for byte: its THIRD-PARTY-NOTICES.txt names exactly these packages at
  these versions;
- the bill of materials: the executable in that archive depends on exactly
  these packages, at these versions and architectures (package URLs);
- each Debian package that holds this executable (a Linux one has exactly
  one): Architecture is the executable's, Built-Using names exactly these
  packages' source packages at their source versions, and its copyright file
  lists exactly these packages, versions and sources.
"""
import glob
import io
import json
import os
import re
import subprocess
import sys
import tarfile

# The modules are read from the checkout, which no build or test writes into.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cmake"))
from check_bill_of_materials import archive_members  # noqa: E402  (beside this file)
import ld_map  # noqa: E402  (found through the path above)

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


def deb_files(path):
    """The files of a Debian package's data, by path without the leading ./"""
    data = subprocess.run(["dpkg-deb", "--fsys-tarfile", path], capture_output=True,
                          check=True).stdout
    with tarfile.open(fileobj=io.BytesIO(data)) as archive:
        return {member.name.removeprefix("./"): archive.extractfile(member).read()
                for member in archive.getmembers() if member.isfile()}


def deb_field(path, field):
    return subprocess.run(["dpkg-deb", "--field", path, field], capture_output=True, text=True,
                          check=True).stdout.strip()


def check_build(build, artifacts, bill):
    failures = []
    name = "content-repair.exe" if os.path.exists(os.path.join(build, "content-repair.exe")) \
        else "content-repair"
    with open(os.path.join(build, name), "rb") as file:
        executable = file.read()
    architecture = elf_architecture(executable)
    packages, problems = owners(linked_files(os.path.join(build, "content-repair.map")))
    failures += [f"{build}: {problem}" for problem in problems]
    if not packages:
        failures.append(f"{build}: its link map names no file of a Debian package")
    if architecture is not None:
        failures += [f"{build}: the {architecture} executable holds code of {package}"
                     for package, fields in sorted(packages.items())
                     if fields["Architecture"] not in (architecture, "all")]
    expected_notices = {(fields["Package"], fields["Version"]) for fields in packages.values()}
    expected_purls = {f"pkg:deb/debian/{fields['Package']}@{fields['Version']}"
                      f"?arch={fields['Architecture']}" for fields in packages.values()}
    expected_built_using = ", ".join(sorted({f"{fields['source:Package']} "
                                             f"(= {fields['source:Version']})"
                                             for fields in packages.values()}))
    expected_copyright = sorted(f"{fields['Package']} {fields['Version']} (source "
                                f"{fields['source:Package']} {fields['source:Version']})"
                                for fields in packages.values())

    depends = {entry["ref"]: set(entry.get("dependsOn", [])) for entry in bill["dependencies"]}
    archives = 0
    for path in sorted(glob.glob(os.path.join(artifacts, "*.tar.gz")) +
                       glob.glob(os.path.join(artifacts, "*.zip"))):
        members = archive_members(path)
        for member, data in members.items():
            if data != executable:
                continue
            archives += 1
            where = f"{os.path.basename(path)}/{member}"
            notices = next((text for other, text in members.items()
                            if other.endswith("/THIRD-PARTY-NOTICES.txt")), b"").decode()
            named = set(re.findall(r"^Debian package: (\S+) (\S+)$", notices, re.MULTILINE))
            if named != expected_notices:
                failures.append(f"{where}: the notices name {sorted(named)}, dpkg says "
                                f"{sorted(expected_notices)}")
            in_bill = depends.get(f"file:{where}")
            if in_bill != expected_purls:
                failures.append(f"{where}: the bill names {sorted(in_bill or [])}, dpkg says "
                                f"{sorted(expected_purls)}")
    if archives == 0:
        failures.append(f"{build}: no archive of the release holds its {name}")

    debs = 0
    for path in sorted(glob.glob(os.path.join(artifacts, "*.deb"))):
        files = deb_files(path)
        if files.get("usr/bin/content-repair") != executable:
            continue
        debs += 1
        package = os.path.basename(path)
        if deb_field(path, "Architecture") != architecture:
            failures.append(f"{package}: Architecture is {deb_field(path, 'Architecture')}, "
                            f"its executable's is {architecture}")
        if deb_field(path, "Built-Using") != expected_built_using:
            failures.append(f"{package}: Built-Using is {deb_field(path, 'Built-Using')!r}, "
                            f"dpkg says {expected_built_using!r}")
        copyright_text = files.get("usr/share/doc/content-repair/copyright", b"").decode()
        listed = re.search(r"^Comment: Linked from these Debian packages:\n((?: .*\n)*)",
                           copyright_text, re.MULTILINE)
        listed = sorted(re.sub(r": .*$", "", line.strip())
                        for line in (listed.group(1) if listed else "").splitlines())
        if listed != expected_copyright:
            failures.append(f"{package}: its copyright file lists {listed}, dpkg says "
                            f"{expected_copyright}")
    if architecture is not None and debs != 1:
        failures.append(f"{build}: {debs} Debian packages hold its executable, not one")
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
        print(f"{build}: " + ", ".join(f"{package} {fields['Version']}"
                                        for package, fields in sorted(packages.items())))
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
