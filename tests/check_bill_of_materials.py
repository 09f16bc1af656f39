#!/usr/bin/env python3
"""The release's bill of materials against its format and the artifacts.

    check_bill_of_materials.py ARTIFACTS VERSION

- it validates against the CycloneDX 1.5 JSON schema, as the CycloneDX
  library validates it (installed from the npm registry into a scratch
  folder, at the versions tests/bill-of-materials/package-lock.json pins);
  a copy with a field the schema forbids does not;
- it names every artifact of the release, and every executable in the
  archives and Debian packages (content-repair and content-repair-all in
  each, no more, no fewer), with the SHA-256 sum of its bytes, and no file
  that is not shipped;
- each executable depends only on Debian packages, at their versions, that
  its archive's THIRD-PARTY-NOTICES.txt (its Debian package's copyright
  file) names, and the executables of an archive together on all of them:
  the notices cover every executable of a build at once (which packages
  each executable's own link map shows: check_linked_packages.py).
"""
import hashlib
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
# The executables that every archive and package holds, by name.
PROGRAMS = {"content-repair", "content-repair-all"}


def validator(scratch):
    """A function that runs the CycloneDX library's validation on a file."""
    folder = os.path.join(scratch, "validator")
    shutil.copytree(os.path.join(HERE, "bill-of-materials"), folder)
    subprocess.run(["npm", "ci", "--no-audit", "--no-fund", "--loglevel=error"], cwd=folder,
                   check=True, stdout=subprocess.DEVNULL)

    def validate(path):
        done = subprocess.run(["node", "validate.js", path], cwd=folder, capture_output=True,
                              text=True)
        return done.returncode, done.stdout + done.stderr
    return validate


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def notices_packages(text):
    """The packages and versions THIRD-PARTY-NOTICES.txt names, with either
    line end (Windows' copy has CRLF)."""
    return set(re.findall(r"^Debian package: (\S+) (\S+)\r?$", text, re.MULTILINE))


def copyright_packages(text):
    """The packages and versions a Debian package's copyright file lists as
    linked, in the form of the notices."""
    listed = re.search(r"^Comment: Linked from these Debian packages:\n((?: .*\n)*)", text,
                       re.MULTILINE)
    return set(re.findall(r"^ (\S+) (\S+) \(source ", listed.group(1) if listed else "",
                          re.MULTILINE))


def archive_members(path):
    """Name to bytes of every file of a .tar.gz, a .zip or a Debian package's
    data (by its path without the leading ./)."""
    if path.endswith(".zip"):
        with zipfile.ZipFile(path) as archive:
            return {name: archive.read(name) for name in archive.namelist()}
    if path.endswith(".deb"):
        data = subprocess.run(["dpkg-deb", "--fsys-tarfile", path], capture_output=True,
                              check=True).stdout
        with tarfile.open(fileobj=io.BytesIO(data)) as archive:
            return {member.name.removeprefix("./"): archive.extractfile(member).read()
                    for member in archive.getmembers() if member.isfile()}
    with tarfile.open(path) as archive:
        return {member.name: archive.extractfile(member).read()
                for member in archive.getmembers() if member.isfile()}


def executables(members):
    """The executables among an archive's or package's files: those in a bin
    folder, and Windows' .exe files; by path, with the program's name."""
    return {member: os.path.basename(member).removesuffix(".exe") for member in members
            if os.path.basename(os.path.dirname(member)) == "bin" or member.endswith(".exe")}


def main() -> int:
    artifacts, version = os.path.abspath(sys.argv[1]), sys.argv[2]
    bill_path = os.path.join(artifacts, f"content-repair-{version}.cdx.json")
    with open(bill_path) as file:
        bill = json.load(file)
    failures = []

    with tempfile.TemporaryDirectory(prefix="content-repair-bom-") as scratch:
        validate = validator(scratch)
        code, said = validate(bill_path)
        if code != 0:
            failures.append(f"the bill of materials is not valid CycloneDX 1.5: {said}")
        tampered = dict(bill, bomFormat="CycloneDx")
        tampered_path = os.path.join(scratch, "tampered.cdx.json")
        with open(tampered_path, "w") as file:
            json.dump(tampered, file)
        code, said = validate(tampered_path)
        if code != 1:
            failures.append(f"a bill of materials that the schema forbids passed: {code} {said}")

    components = {component["bom-ref"]: component for component in bill["components"]}
    sums = {component["name"]: component["hashes"][0]["content"]
            for component in bill["components"] if component["type"] == "file"}
    depends = {entry["ref"]: set(entry.get("dependsOn", [])) for entry in bill["dependencies"]}
    shipped = sorted(name for name in os.listdir(artifacts)
                     if name.endswith((".tar.gz", ".zip", ".deb")))
    in_archives = set()
    for name in shipped:
        with open(os.path.join(artifacts, name), "rb") as file:
            if sums.get(name) != sha256(file.read()):
                failures.append(f"{name}: the bill's sum is {sums.get(name)}")
        members = archive_members(os.path.join(artifacts, name))
        found = executables(members)
        if sorted(found.values()) != sorted(PROGRAMS):
            failures.append(f"{name} holds the executables {sorted(found)}, not one of each of "
                            f"{sorted(PROGRAMS)}")
        if name.endswith(".deb"):
            notices = "its copyright file"
            expected = copyright_packages(
                members.get("usr/share/doc/content-repair/copyright", b"").decode())
        else:
            notices = "its notices"
            expected = notices_packages(next((data for member, data in members.items()
                                              if member.endswith("/THIRD-PARTY-NOTICES.txt")),
                                             b"").decode())
        if not expected:
            failures.append(f"{name}: {notices} name no Debian package")
        together = set()
        for executable in sorted(found):
            in_archives.add(f"{name}/{executable}")
            reference = f"file:{name}/{executable}"
            if sums.get(f"{name}/{executable}") != sha256(members[executable]):
                failures.append(f"{name}/{executable}: the bill's sum is wrong or missing")
            if reference not in depends:
                failures.append(f"{name}/{executable}: the bill says nothing of what it depends on")
            refs = depends.get(reference, set())
            if refs - set(components):
                failures.append(f"{name}/{executable}: the bill has no component "
                                f"{sorted(refs - set(components))}")
            named = {(components[ref]["name"], components[ref]["version"])
                     for ref in refs & set(components)}
            if not named:
                failures.append(f"{name}/{executable}: the bill has it depend on no package, "
                                f"though it is linked statically")
            if not named <= expected:
                failures.append(f"{name}/{executable}: the bill names {sorted(named - expected)}, "
                                f"which {notices} do not")
            together |= named
        if together != expected:
            failures.append(f"{name}: its executables depend on {sorted(together)} in the bill, "
                            f"{notices} name {sorted(expected)}")
    if set(sums) - set(shipped) - in_archives:
        failures.append(f"the bill names files that are not shipped: "
                        f"{sorted(set(sums) - set(shipped) - in_archives)}")
    for failure in failures:
        print(failure)
    print(f"bill of materials: {len(shipped)} artifacts, {len(bill['components'])} components")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
