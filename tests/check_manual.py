#!/usr/bin/env python3
"""The manual page against groff, the tool and the README.

    check_manual.py SOURCE_DIR VERSION

- groff -z -wall -man and man --warnings report nothing;
- every message the manual names (DIAGNOSTICS) is a string of the tool's own
  sources, and every exit status it names (EXIT STATUS) one the tool returns;
- the README's behaviour table names the same messages and exit statuses;
- the manual, the changelog's newest entry and the build name one version.
"""
import os
import re
import subprocess
import sys


def sections(manual):
    """The manual's text by section name."""
    parts = {}
    name = None
    for line in manual.splitlines():
        if line.startswith(".SH "):
            name = line[4:].strip().strip('"')
            parts[name] = []
        elif name:
            parts[name].append(line)
    return parts


def first_argument(request):
    """The first argument of a request line such as .BI "Repair failed: " reason."""
    match = re.match(r'\.[A-Z]+\s+(?:"([^"]*)"|(\S+))', request)
    return (match.group(1) if match.group(1) is not None else match.group(2)) if match else None


def manual_messages(lines):
    """The bold texts of DIAGNOSTICS: the messages and their fixed reasons."""
    messages = set()
    for line in lines:
        if re.match(r"\.B\s", line):  # one argument: the rest of the line
            messages.add(line[2:].strip().strip('"').rstrip(": "))
        elif re.match(r"\.(BI|BR)\s", line):  # alternating fonts: the bold first argument
            messages.add(first_argument(line).rstrip(": "))
    return messages


def manual_statuses(lines):
    return {int(first_argument(line)) for line in lines if re.match(r"\.B\s+\d+\s*$", line)}


def readme_table(readme):
    """Messages and exit statuses of the README's behaviour table."""
    table = readme[readme.index("| situation | standard output"):]
    table = table[:table.index("\n\n")]
    messages, statuses = set(), set()
    for row in table.splitlines()[2:]:
        cells = [cell.strip() for cell in row.strip("|").split("|")]
        for text in re.findall(r"`([^`]*)`", cells[1] + cells[2]):
            prefix, _, reason = text.partition(": ")
            messages.add(prefix)
            if reason and reason != "<reason>":
                messages.add(reason)
        statuses.add(int(cells[3]))
    return messages, statuses


def tool_strings(source_dir):
    strings = set()
    for name in os.listdir(os.path.join(source_dir, "src")):
        if name.endswith(".cpp"):
            with open(os.path.join(source_dir, "src", name)) as source:
                strings.update(re.findall(r'"((?:[^"\\]|\\.)*)"', source.read()))
    return strings


def tool_statuses(source_dir):
    with open(os.path.join(source_dir, "src", "content_repair.cpp")) as main:
        entry = main.read().split("\nint main(", 1)[1]
    returned = set(re.findall(r"\b(EXIT_SUCCESS|EXIT_FAILURE)\b", entry))
    return {0 if name == "EXIT_SUCCESS" else 1 for name in returned}


def lint(path):
    findings = []
    groff = subprocess.run(["groff", "-z", "-wall", "-man", path], capture_output=True, text=True)
    if groff.returncode != 0 or groff.stderr:
        findings.append(f"groff -z -wall -man: {groff.stderr.strip() or groff.returncode}")
    man = subprocess.run(["man", "--warnings", "-l", path], capture_output=True, text=True,
                         env=dict(os.environ, MANWIDTH="80", MAN_KEEP_FORMATTING="0"))
    if man.returncode != 0 or man.stderr:
        findings.append(f"man --warnings: {man.stderr.strip() or man.returncode}")
    return findings


def main() -> int:
    source_dir, version = sys.argv[1], sys.argv[2]
    path = os.path.join(source_dir, "content-repair.1")
    with open(path) as file:
        manual = file.read()
    with open(os.path.join(source_dir, "README.md")) as file:
        readme = file.read()
    with open(os.path.join(source_dir, "CHANGELOG.md")) as file:
        newest = re.search(r"^## \[?(\d+\.\d+\.\d+)", file.read(), re.MULTILINE).group(1)

    failures = lint(path)
    parts = sections(manual)
    messages = manual_messages(parts["DIAGNOSTICS"])
    statuses = manual_statuses(parts["EXIT STATUS"])
    for message in sorted(messages - tool_strings(source_dir)):
        failures.append(f"the manual names {message!r}, which the tool never prints")
    if statuses != tool_statuses(source_dir):
        failures.append(f"the manual names exit statuses {statuses}, the tool returns "
                        f"{tool_statuses(source_dir)}")
    readme_messages, readme_statuses = readme_table(readme)
    if readme_messages != messages:
        failures.append(f"only the manual names {sorted(messages - readme_messages)}; "
                        f"only the README names {sorted(readme_messages - messages)}")
    if readme_statuses != statuses:
        failures.append(f"the README names exit statuses {readme_statuses}, the manual {statuses}")
    title = re.search(r'^\.TH .*"content-repair ([^"]*)"', manual, re.MULTILINE)
    if not title or title.group(1) != version or newest != version:
        failures.append(f"versions differ: build {version}, manual "
                        f"{title.group(1) if title else None}, changelog {newest}")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
