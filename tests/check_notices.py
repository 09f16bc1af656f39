#!/usr/bin/env python3
"""The third-party notices cover every component the linker used.

    check_notices.py GENERATOR NOTICES LINK_MAP...

- the notices built beside the executables are what the generator writes
  from their link maps now;
- where the linker used a file of a component the generator has no notice
  for (here a member of glibc's libc.a, added to a map), the generator
  fails, names the package and writes nothing.
"""
import os
import subprocess
import sys
import tempfile

# The module is read from the checkout, which no build or test writes into.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cmake"))
from ld_map import MEMBERS_HEADING  # noqa: E402  (found through the path above)

FOREIGN_ARCHIVE = "/usr/lib/x86_64-linux-gnu/libc.a"
FOREIGN_MEMBER = (f"{FOREIGN_ARCHIVE}(getpid.o)\n"
                  "                              main.o (getpid)\n")


def generate(generator, link_maps, output):
    maps = [argument for link_map in link_maps for argument in ("--map", link_map)]
    return subprocess.run([sys.executable, generator, *maps, "--output", output,
                           "--title", "check"], capture_output=True, text=True)


def main() -> int:
    generator, notices, link_map, *other_maps = sys.argv[1:]
    failures = []
    with open(link_map) as file:
        mapped = file.read()
    with open(notices) as file:
        built = file.read()

    with tempfile.TemporaryDirectory() as scratch:
        # Beside the real map, so that the project's own objects resolve alike.
        copy = os.path.join(os.path.dirname(os.path.abspath(link_map)), ".check-notices.map")
        try:
            with open(copy, "w") as file:
                file.write(mapped)
            written = os.path.join(scratch, "notices.txt")
            result = generate(generator, [copy, *other_maps], written)
            if result.returncode != 0:
                failures.append(f"the generator fails on the real map: {result.stderr}")
            else:
                with open(written) as file:
                    fresh = file.read()
                # All but the title, which names the version and platform.
                if fresh.split("\n", 2)[2] != built.split("\n", 2)[2]:
                    failures.append(f"{notices} is not what the generator writes from the map")
                if "Debian package: " not in fresh:
                    failures.append("the notices name no component")

            marker = MEMBERS_HEADING + "\n\n"
            if marker not in mapped:
                failures.append(f"{link_map} has no list of archive members")
            with open(copy, "w") as file:
                file.write(mapped.replace(marker, marker + FOREIGN_MEMBER, 1))
            refused = os.path.join(scratch, "refused.txt")
            result = generate(generator, [copy, *other_maps], refused)
            if result.returncode == 0 or "libc6-dev" not in result.stderr:
                failures.append("a member of glibc's libc.a in the map was not refused: "
                                f"exit status {result.returncode}, {result.stderr!r}")
            if os.path.exists(refused):
                failures.append("the refused notices were written anyway")
        finally:
            os.remove(copy)

    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
