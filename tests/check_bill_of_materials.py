#!/usr/bin/env python3
"""The release's bill of materials against its format and the artifacts.

    check_bill_of_materials.py ARTIFACTS VERSION

- it validates against the CycloneDX 1.5 JSON schema, as the CycloneDX
  library validates it (installed from the npm registry into a scratch
  folder, at the versions tests/bill-of-materials/package-lock.json pins);
  a copy with a field the schema forbids does not;
- it names every artifact of the release, and every executable in the
  archives, with the SHA-256 sum of its bytes;
- for each executable, it names exactly the Debian packages, at exactly the
  versions, that the archive's THIRD-PARTY-NOTICES.txt names.
"""
import hashlib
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
    return set(re.findall(r"^Debian package: (\S+) (\S+)$", text, re.MULTILINE))


def archive_members(path):
    """Name to bytes of every member of a .tar.gz or .zip."""
    if path.endswith(".zip"):
        with zipfile.ZipFile(path) as archive:
            return {name: archive.read(name) for name in archive.namelist()}
    with tarfile.open(path) as archive:
        return {member.name: archive.extractfile(member).read()
                for member in archive.getmembers() if member.isfile()}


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
    for name in shipped:
        with open(os.path.join(artifacts, name), "rb") as file:
            if sums.get(name) != sha256(file.read()):
                failures.append(f"{name}: the bill's sum is {sums.get(name)}")
        if name.endswith(".deb"):
            continue
        members = archive_members(os.path.join(artifacts, name))
        executables = [member for member in members
                       if member.endswith(("/bin/content-repair", "/content-repair.exe"))]
        notices = next(data for member, data in members.items()
                       if member.endswith("THIRD-PARTY-NOTICES.txt"))
        for executable in executables:
            reference = f"file:{name}/{executable}"
            if sums.get(f"{name}/{executable}") != sha256(members[executable]):
                failures.append(f"{name}/{executable}: the bill's sum is wrong or missing")
            named = {(components[ref]["name"], components[ref]["version"])
                     for ref in depends.get(reference, set())}
            expected = notices_packages(notices.decode())
            if named != expected:
                failures.append(f"{name}/{executable}: the bill names {sorted(named)}, "
                                f"the notices {sorted(expected)}")
    if set(sums) - set(shipped) - {name for name in sums if "/" in name}:
        failures.append(f"the bill names files that are not shipped: "
                        f"{sorted(set(sums) - set(shipped))}")
    for failure in failures:
        print(failure)
    print(f"bill of materials: {len(shipped)} artifacts, {len(bill['components'])} components")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
