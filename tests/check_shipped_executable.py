#!/usr/bin/env python3
"""The executable that ships carries only what its job needs.

    check_shipped_executable.py EXECUTABLE LINK_MAP

- at most 64 KiB;
- the linker took code only from the libraries the tool is meant to link
  (read from its link map, so that nothing slips in unseen): on Linux musl's
  C library and GCC's support library; on Windows the MinGW-w64 run-time,
  msvcrt and KERNEL32 import libraries and GCC's support library. No C++
  library (libstdc++, libsupc++), no thread library (winpthreads), no glibc;
- a Linux executable has no dynamic section and none of glibc's or
  libstdc++'s marks (symbol versions, tunables, type names).
"""
import os
import subprocess
import sys

# The module is read from the checkout, which no build or test writes into.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cmake"))
from ld_map import archive_members  # noqa: E402  (found through the path above)

SIZE_LIMIT = 64 * 1024

# The archives each kind of executable may take members from, by file name.
ALLOWED_ARCHIVES = {
    "elf": {"libc.a", "libgcc.a", "libgcc_eh.a", "libcontent_header_musl.a",
            "libcontent_repair_run.a"},
    "pe": {"libmingw32.a", "libmingwex.a", "libmoldname.a", "libmsvcrt.a", "libkernel32.a",
           "libgcc.a", "libcontent_header.a", "libcontent_repair_run.a"},
}
# What glibc and libstdc++ leave in an executable that holds any of them.
FOREIGN_MARKS = [b"GLIBC_", b"glibc.", b"GLIBCXX", b"CXXABI_", b"__gnu_cxx", b"St9exception"]


def main() -> int:
    executable, map_path = sys.argv[1], sys.argv[2]
    with open(executable, "rb") as file:
        image = file.read()
    with open(map_path) as file:
        link_map = file.read()
    kind = "pe" if image[:2] == b"MZ" else "elf"
    failures = []

    if len(image) > SIZE_LIMIT:
        failures.append(f"{len(image):,} bytes, more than {SIZE_LIMIT:,}")

    members = archive_members(link_map)
    if not members:
        failures.append("the link map lists no archive member: it was not read")
    allowed = ALLOWED_ARCHIVES[kind]
    for archive, member in members:
        name = os.path.basename(archive)
        if name not in allowed:
            failures.append(f"takes {member} from {archive}")
        elif kind == "elf" and name == "libc.a" and "musl" not in archive:
            failures.append(f"takes {member} from {archive}, which is not musl's")

    if kind == "elf":
        dynamic = subprocess.run(["readelf", "--dynamic", executable], capture_output=True,
                                 text=True, check=True).stdout
        if "no dynamic section" not in dynamic:
            failures.append("has a dynamic section")
    for mark in FOREIGN_MARKS:
        if mark in image:
            failures.append(f"holds {mark.decode()!r}")

    for failure in failures:
        print(f"{executable}: {failure}")
    if failures:
        return 1
    archives = sorted({os.path.basename(archive) for archive, _ in members})
    print(f"{executable}: {len(image):,} bytes; code from {', '.join(archives)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
