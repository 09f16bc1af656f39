#!/usr/bin/env python3
"""Writes the third-party notices of statically linked executables, from
what the linker actually took (their link maps):

    third-party-notices.py --map FILE.map [--map FILE.map]... --output NOTICES.txt --title TEXT

Every object and archive member the linker used is traced to the Debian
package that installed it (dpkg), with that package's installed version.
The table below says what each such package is, under which licence, and
whether its terms ask for its notices to travel with binaries; when they
do, the package's own copyright file (/usr/share/doc/PACKAGE/copyright, the
record of the exact version installed) is reproduced in full. The project's
own objects, built in the build tree, are under its own licence (LICENSE).

It fails, writing nothing, when the linker used a file of a package the
table does not know, or of no package at all: a change of toolchain can
then neither drop a notice nor keep a stale one unnoticed.
"""
import argparse
import json
import os
import subprocess
import sys
import textwrap
from dataclasses import dataclass
from typing import Optional

# The module is read from the checkout, which no build or test writes into.
sys.dont_write_bytecode = True
from ld_map import archive_members, loaded_inputs  # noqa: E402


@dataclass(frozen=True)
class Component:
    name: str
    licence: str
    # The licence as an SPDX expression, for machines.
    spdx: str
    # Who holds the copyright, as the package's copyright file says.
    copyright: str
    # Why no text travels, when none does; None: the copyright file does.
    no_text_because: Optional[str] = None


RUNTIME_EXCEPTION = ("GCC's run-time library is under the GPL with the GCC Runtime Library "
                     "Exception, which lets programs compiled by GCC carry it under terms of "
                     "their own, with no notice.")

# The Debian packages whose files may be linked into the executable.
GCC = "GPL-3.0-or-later WITH GCC-exception-3.1"
FSF = "Free Software Foundation, Inc."
COMPONENTS = {
    "musl-dev": Component("musl, the C library (Linux)", "MIT", "MIT",
                          "2005-2020 Rich Felker, et al."),
    "libgcc-12-dev": Component("GCC 12 run-time library: libgcc, crtbegin, crtend (Linux)",
                               GCC, GCC, FSF, RUNTIME_EXCEPTION),
    "libgcc-12-dev-arm64-cross": Component(
        "GCC 12 run-time library: libgcc, crtbegin, crtend (Linux aarch64)", GCC, GCC, FSF,
        RUNTIME_EXCEPTION),
    "mingw-w64-i686-dev": Component(
        "MinGW-w64 run-time: start-up code, libmingw32, libmingwex, import libraries (Windows)",
        "ZPL-2.1, and the licences its copyright file names for parts of it",
        "ZPL-2.1 AND LicenseRef-MinGW-w64-parts", "2009-2016 the mingw-w64 project"),
    "gcc-mingw-w64-i686-posix": Component(
        "GCC 12 run-time library for MinGW-w64: libgcc, crtbegin, crtend (Windows)",
        GCC, GCC, FSF, RUNTIME_EXCEPTION),
}


def linked_files(link_map, build_directory):
    """The input files the linker used, each with the archive members it took
    from it (none for an object file), and the project's own inputs apart."""
    files, own = {}, set()

    def add(path, member=None):
        full = os.path.normpath(os.path.join(build_directory, path))
        if not os.path.isabs(path) or full.startswith(build_directory + os.sep):
            own.add(os.path.relpath(full, build_directory))
            return
        files.setdefault(full, set())
        if member:
            files[full].add(member)

    for archive, member in archive_members(link_map):
        add(archive, member)
    for path in loaded_inputs(link_map):
        if not path.endswith(".a"):  # archives count by the members taken
            add(path)
    return files, own


def owning_packages(paths):
    """The Debian package that installed each path (by its real path), with
    its architecture where dpkg names one (musl-dev:arm64 beside
    musl-dev:amd64)."""
    owners = {}
    for path in paths:
        real = os.path.realpath(path)
        found = subprocess.run(["dpkg-query", "--search", real], capture_output=True, text=True)
        lines = [line for line in found.stdout.splitlines() if line.endswith(": " + real)]
        owners[path] = lines[0][:-len(": " + real)] if found.returncode == 0 and lines else None
    return owners


def installed_version(package, field="${Version}"):
    return subprocess.run(["dpkg-query", "--show", f"--showformat={field}", package],
                          capture_output=True, text=True, check=True).stdout


def unqualified(package):
    """The package's name without its architecture."""
    return package.partition(":")[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--map", required=True, action="append",
                        help="the link map of an executable; one for each")
    parser.add_argument("--output", required=True)
    parser.add_argument("--title", required=True)
    parser.add_argument("--components", help="also write the components as JSON here, for the "
                        "Debian packages' copyright and Built-Using and the bill of materials")
    args = parser.parse_args()

    files, own = {}, set()
    for link_map in args.map:
        with open(link_map) as file:
            mapped, mapped_own = linked_files(file.read(),
                                              os.path.dirname(os.path.abspath(link_map)))
        for path, members in mapped.items():
            files.setdefault(path, set()).update(members)
        own |= mapped_own
    owners = owning_packages(files)
    problems = [f"{path}: installed by no Debian package"
                for path, package in sorted(owners.items()) if package is None]
    problems += [f"{path}: from {package}, which has no entry in {__file__}"
                 for path, package in sorted(owners.items())
                 if package is not None and unqualified(package) not in COMPONENTS]
    if not files:
        problems.append(f"{', '.join(args.map)} name no file the linker used")
    if problems:
        for problem in problems:
            print(f"third-party-notices: {problem}", file=sys.stderr)
        return 1

    out = [args.title, "=" * len(args.title), "",
           "content-repair itself is under the MIT licence (LICENSE). Its executables also",
           "hold code of the components below, as their link maps show the linker took it:",
           "each with the Debian package it was built from and that package's version, its",
           "licence, and the texts its terms ask to travel with binaries.", ""]
    for package in sorted(set(owners.values())):
        component = COMPONENTS[unqualified(package)]
        used = []
        for path in sorted(path for path, owner in owners.items() if owner == package):
            members = files[path]
            used.append(os.path.basename(path) +
                        (f" ({len(members)} member{'s' if len(members) != 1 else ''})"
                         if members else ""))
        heading = f"{component.name}"
        out += [heading, "-" * len(heading),
                f"Debian package: {unqualified(package)} {installed_version(package)}",
                f"Licence: {component.licence}",
                f"Linked: {', '.join(used)}", ""]
        if component.no_text_because:
            out += textwrap.wrap(component.no_text_because, 78) + [""]
        else:
            copyright_file = f"/usr/share/doc/{unqualified(package)}/copyright"
            with open(copyright_file) as file:
                text = file.read().rstrip("\n")
            out += [f"Its copyright file, {copyright_file}, in full:", "", text, ""]
    out += textwrap.wrap("(The project's own code in the executables: " +
                         ", ".join(sorted(own)) + ".)", 78, break_on_hyphens=False)
    with open(args.output, "w") as file:
        file.write("\n".join(out) + "\n")
    if args.components:
        with open(args.components, "w") as file:
            json.dump([component_record(package, owners, files)
                       for package in sorted(set(owners.values()))], file, indent=2)
            file.write("\n")
    return 0


def component_record(package, owners, files):
    """One component as the packaging and the bill of materials read it."""
    component = COMPONENTS[unqualified(package)]
    return {
        "name": component.name,
        "package": unqualified(package),
        "architecture": installed_version(package, "${Architecture}"),
        "version": installed_version(package),
        "source": installed_version(package, "${source:Package}"),
        "sourceVersion": installed_version(package, "${source:Version}"),
        "licence": component.spdx,
        "copyright": component.copyright,
        "linked": sorted(os.path.basename(path) for path, owner in owners.items()
                         if owner == package),
    }


if __name__ == "__main__":
    sys.exit(main())
