#!/usr/bin/env python3
"""Every relative link of the given Markdown files leads somewhere.

    check_links.py FILE...

A link's file (or folder) must exist in the checkout, and a #fragment must
name a heading of that file by GitHub's anchors: lower case, punctuation
dropped, spaces as hyphens. Links in code are not links; links to other
sites are not followed.
"""
import os
import re
import sys

LINK = re.compile(r"(?<!!)\[[^\]]*\]\(([^)\s]+)\)")


def prose(markdown):
    """The text outside fenced code blocks and inline code."""
    text = re.sub(r"^```.*?^```", "", markdown, flags=re.MULTILINE | re.DOTALL)
    return re.sub(r"`[^`\n]*`", "", text)


def anchors(markdown):
    found = set()
    for heading in re.findall(r"^#+\s+(.*?)\s*$", prose(markdown), re.MULTILINE):
        slug = re.sub(r"[^\w\- ]", "", heading.lower()).replace(" ", "-")
        found.add(slug)
    return found


def main() -> int:
    failures = []
    for path in sys.argv[1:]:
        with open(path) as file:
            text = file.read()
        for target in LINK.findall(prose(text)):
            if re.match(r"^[a-z][a-z0-9+.-]*:", target):
                continue  # another site, or mail
            name, _, fragment = target.partition("#")
            linked = os.path.normpath(os.path.join(os.path.dirname(path), name)) if name else path
            if not os.path.exists(linked):
                failures.append(f"{path}: {target}: no {linked}")
                continue
            if fragment:
                with open(linked) as file:
                    if fragment not in anchors(file.read()):
                        failures.append(f"{path}: {target}: no heading #{fragment} in {linked}")
    for failure in failures:
        print(failure)
    print(f"links: {len(sys.argv) - 1} files, {len(failures)} broken")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
