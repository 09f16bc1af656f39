#!/usr/bin/env python3
"""Every path that the README and the manual pages name is where they say,
in the release's archives and packages.

    check_document_paths.py SOURCE_DIR ARTIFACTS VERSION

The table below gives each path a document names, with the artifact and the
member of it that the path stands for. The check fails when:
- a table row's member is not in its artifact;
- a document does not name a row's path;
- a document names such a path (a Windows path below C:\\Tools, a path below
  /usr/local, /usr/share or share/doc, or a file the README says the ZIP
  holds) that no row gives, so that no path goes unchecked.
The manuals are read as they are rendered, for Linux and for Windows.
"""
import os
import re
import subprocess
import sys
import tarfile
import zipfile

# (artifact, member, the path as a document names it); {v} is the version.
WINDOWS = "content-repair-{v}-win32"
LINUX = "content-repair-{v}-linux-x86_64"
ARM = "content-repair-{v}-linux-aarch64"
DEBIAN = "content-repair_{v}_amd64.deb"
TABLE = [
    # The README's Windows paragraph and its uses, and the Windows manuals. A
    # member that ends in / is a folder that holds files.
    (f"{WINDOWS}.zip", f"{WINDOWS}/", f"C:\\Tools\\{WINDOWS}"),
    (f"{WINDOWS}.zip", f"{WINDOWS}/content-repair.exe", f"C:\\Tools\\{WINDOWS}\\content-repair.exe"),
    (f"{WINDOWS}.zip", f"{WINDOWS}/content-repair-all.exe",
     f"C:\\Tools\\{WINDOWS}\\content-repair-all.exe"),
    (f"{WINDOWS}.zip", f"{WINDOWS}/content-repair.exe", "content-repair.exe"),
    (f"{WINDOWS}.zip", f"{WINDOWS}/content-repair-all.exe", "content-repair-all.exe"),
    (f"{WINDOWS}.zip", f"{WINDOWS}/content-repair.txt", "content-repair.txt"),
    (f"{WINDOWS}.zip", f"{WINDOWS}/content-repair-all.txt", "content-repair-all.txt"),
    # The README's install and removal lines, with --strip-components=1.
    (f"{LINUX}.tar.gz", f"{LINUX}/bin/content-repair", "/usr/local/bin/content-repair"),
    (f"{LINUX}.tar.gz", f"{LINUX}/bin/content-repair-all", "/usr/local/bin/content-repair-all"),
    (f"{LINUX}.tar.gz", f"{LINUX}/share/man/man1/content-repair.1",
     "/usr/local/share/man/man1/content-repair.1"),
    (f"{LINUX}.tar.gz", f"{LINUX}/share/man/man1/content-repair-all.1",
     "/usr/local/share/man/man1/content-repair-all.1"),
    (f"{LINUX}.tar.gz", f"{LINUX}/share/doc/content-repair/README.md",
     "/usr/local/share/doc/content-repair"),
    (f"{ARM}.tar.gz", f"{ARM}/bin/content-repair-all", "/usr/local/bin/content-repair-all"),
    # The Linux manual's COPYRIGHT: the archive's documents, and the package's.
    (f"{LINUX}.tar.gz", f"{LINUX}/share/doc/content-repair/LICENSE", "share/doc/content-repair"),
    (DEBIAN, "./usr/share/doc/content-repair/copyright",
     "/usr/share/doc/content-repair/copyright"),
]

# What counts as a document naming a path of the release.
MENTIONS = [
    re.compile(r"C:\\Tools\\[^\s`\"']+"),
    re.compile(r"/usr/(?:local|share)/[\w./+-]*[\w]"),
    re.compile(r"(?<![\w/])share/doc/content-repair\b"),
]
# The files the README says the ZIP holds, named alone.
ZIP_FILES = re.compile(r"`(content-repair(?:-all)?\.(?:exe|txt))`")


def documents(source_dir):
    """The README, and each manual as rendered for Linux and for Windows."""
    with open(os.path.join(source_dir, "README.md")) as file:
        yield "README.md", file.read()
    for manual in ("content-repair.1", "content-repair-all.1"):
        path = os.path.join(source_dir, manual)
        for register, platform in (([], "Linux"), (["-rwindows=1"], "Windows")):
            text = subprocess.run(["groff", "-man", "-Tascii", "-P-cbou", "-rHY=0", "-rLL=200n",
                                   *register, path], check=True, capture_output=True,
                                  text=True).stdout
            yield f"{manual} ({platform})", text


def members(path):
    if path.endswith(".zip"):
        with zipfile.ZipFile(path) as archive:
            return set(archive.namelist())
    if path.endswith(".tar.gz"):
        with tarfile.open(path) as archive:
            return set(archive.getnames())
    listing = subprocess.run(["dpkg-deb", "--contents", path], check=True, capture_output=True,
                             text=True).stdout
    return {line.split()[-1] for line in listing.splitlines()}


def main() -> int:
    source_dir, artifacts, version = sys.argv[1:4]
    table = [tuple(text.format(v=version) for text in row) for row in TABLE]
    failures = []
    held = {}
    for artifact, member, named in table:
        if artifact not in held:
            held[artifact] = members(os.path.join(artifacts, artifact))
        if member not in held[artifact] and not (
                member.endswith("/") and any(name.startswith(member) for name in held[artifact])):
            failures.append(f"{artifact} holds no {member}, which the documents name as {named}")

    texts = dict(documents(source_dir))
    tabled = {named for _, _, named in table}
    for named in sorted(tabled):
        if not any(named in text for text in texts.values()):
            failures.append(f"no document names {named}")
    for document, text in texts.items():
        mentions = {found for pattern in MENTIONS for found in pattern.findall(text)}
        if document == "README.md":
            mentions |= set(ZIP_FILES.findall(text))
        for mention in sorted(mentions - tabled):
            failures.append(f"{document} names {mention}, which no row of this check gives")
    for failure in failures:
        print(failure)
    if not failures:
        print(f"{len(table)} paths that the documents name, each in its artifact")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
