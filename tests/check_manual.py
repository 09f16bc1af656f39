#!/usr/bin/env python3
"""The manual pages against groff, the programs and the README.

    check_manual.py SOURCE_DIR VERSION

For content-repair.1 and content-repair-all.1, each as man reads it on Linux
and as the Windows archive renders it (the register windows set):
- groff -z -wall -man and man --warnings report nothing;
- the Windows rendering names no Linux command or path: no find, no
  /dev/null, no share/doc, no man;
- every message their DIAGNOSTICS name is a string of the programs' own
  sources, and every exit status their EXIT STATUS names one the programs
  return;
- the README's table of what the programs say names exactly the messages the
  manuals name before their fixed reasons, and only fixed reasons that the
  manuals name, and exactly their exit statuses;
- the manuals, the changelog's newest entry and the build name one version.
"""
import os
import re
import subprocess
import sys

MANUALS = ("content-repair.1", "content-repair-all.1")
# What a Windows user cannot run or find.
LINUX_ONLY = ("find ", "/dev/null", "share/doc", "man ")
# Where content-repair.1 goes on from the messages to their fixed reasons.
FIXED_REASONS_MARK = '.\\" The fixed reasons follow.'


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


def arguments(request):
    """The arguments of a request line such as .BI "Repair failed: " reason."""
    return [quoted if quoted else plain
            for quoted, plain in re.findall(r'"([^"]*)"|(\S+)', request.split(None, 1)[1])]


def unescaped(text):
    return text.replace("\\-", "-").replace("\\e", "\\")


def tags(lines):
    """The bold texts of the tags of DIAGNOSTICS' paragraphs (the lines after
    .TP and .TQ): the messages and their fixed reasons, without ": " at
    either end."""
    found = []
    for previous, line in zip(lines, lines[1:]):
        if previous.strip() not in (".TP", ".TQ"):
            continue
        macro = line.split(None, 1)[0]
        if macro == ".B":
            text = line[2:].strip().strip('"')
        elif macro in (".BI", ".BR"):
            text = arguments(line)[0]
        elif macro == ".IB":
            text = arguments(line)[1]
        else:
            continue
        found.append(unescaped(text).strip().lstrip(": ").rstrip(": "))
    return found


def manual_messages(manual):
    """The messages of the DIAGNOSTICS section, and the fixed reasons after
    its mark."""
    lines = sections(manual)["DIAGNOSTICS"]
    mark = lines.index(FIXED_REASONS_MARK) if FIXED_REASONS_MARK in lines else len(lines)
    return set(tags(lines[:mark])), set(tags(lines[mark:]))


def manual_statuses(manual):
    return {int(arguments(line)[0]) for line in sections(manual)["EXIT STATUS"]
            if re.match(r"\.B\s+\d+\s*$", line)}


def readme_table(readme):
    """The messages (first column, without the parts in angle brackets), the
    texts in backticks of the last column, and the exit statuses of the
    README's table of what the programs say."""
    table = readme[readme.index("| it says | exit status"):]
    table = table[:table.index("\n\n")]
    messages, mentioned, statuses = set(), set(), set()
    for row in table.splitlines()[2:]:
        said, status, meaning = [cell.strip() for cell in row.strip("|").split("|")]
        for text in re.findall(r"`([^`]*)`", said):
            parts = [part for part in text.split(": ") if not re.fullmatch(r"<[^>]*>", part)]
            messages.add(": ".join(parts))
        mentioned.update(re.findall(r"`([^`]*)`", meaning))
        statuses.add(int(status))
    return messages, mentioned, statuses


def program_strings(source_dir):
    strings = set()
    for name in os.listdir(os.path.join(source_dir, "src")):
        if name.endswith((".cpp", ".h")):
            with open(os.path.join(source_dir, "src", name)) as source:
                # Adjacent literals are one string to the compiler.
                text = re.sub(r'"\s*\n\s*"', "", source.read())
                strings.update(re.findall(r'"((?:[^"\\]|\\.)*)"', text))
    return strings


def program_statuses(source_dir):
    statuses = set()
    for name in ("content_repair.cpp", "content_repair_all.cpp"):
        with open(os.path.join(source_dir, "src", name)) as source:
            text = source.read()
        statuses.update(0 if found == "EXIT_SUCCESS" else 1
                        for found in re.findall(r"\b(EXIT_SUCCESS|EXIT_FAILURE)\b", text))
        statuses.update(int(found) for found in re.findall(r"return (\d+);", text))
    return statuses


def lint(path, windows):
    findings = []
    register = ["-rwindows=1"] if windows else []
    groff = subprocess.run(["groff", "-z", "-wall", "-man", *register, path],
                           capture_output=True, text=True)
    if groff.returncode != 0 or groff.stderr:
        findings.append(f"groff -z -wall -man {' '.join(register)}: "
                        f"{groff.stderr.strip() or groff.returncode}")
    if windows:
        text = subprocess.run(["groff", "-man", "-Tascii", "-P-cbou", "-rHY=0", *register, path],
                              capture_output=True, text=True, check=True).stdout
        for word in LINUX_ONLY:
            if word in text:
                findings.append(f"the Windows rendering names {word.strip()!r}")
    else:
        man = subprocess.run(["man", "--warnings", "-l", path], capture_output=True, text=True,
                             env=dict(os.environ, MANWIDTH="80", MAN_KEEP_FORMATTING="0"))
        if man.returncode != 0 or man.stderr:
            findings.append(f"man --warnings: {man.stderr.strip() or man.returncode}")
    return [f"{os.path.basename(path)}: {finding}" for finding in findings]


def main() -> int:
    source_dir, version = sys.argv[1], sys.argv[2]
    with open(os.path.join(source_dir, "README.md")) as file:
        readme = file.read()
    with open(os.path.join(source_dir, "CHANGELOG.md")) as file:
        newest = re.search(r"^## \[?(\d+\.\d+\.\d+)", file.read(), re.MULTILINE).group(1)
    strings = program_strings(source_dir)

    failures = []
    messages, reasons, statuses = set(), set(), set()
    for name in MANUALS:
        path = os.path.join(source_dir, name)
        with open(path) as file:
            manual = file.read()
        failures += lint(path, windows=False) + lint(path, windows=True)
        found, fixed = manual_messages(manual)
        messages |= found
        reasons |= fixed
        statuses |= manual_statuses(manual)
        title = re.search(r'^\.TH .*"content-repair ([^"]*)"', manual, re.MULTILINE)
        if not title or title.group(1) != version:
            failures.append(f"{name} names version {title.group(1) if title else None}, the "
                            f"build {version}")
    if newest != version:
        failures.append(f"the changelog's newest version is {newest}, the build's {version}")
    def printed(text):
        return text in strings or any(text in string for string in strings)

    for message in sorted(messages | reasons):
        # A message may join a failure and its fixed reason with ": ".
        if not printed(message) and not all(printed(part) for part in message.split(": ")):
            failures.append(f"the manuals name {message!r}, which the programs never print")
    if statuses != program_statuses(source_dir):
        failures.append(f"the manuals name exit statuses {statuses}, the programs return "
                        f"{program_statuses(source_dir)}")

    readme_messages, mentioned, readme_statuses = readme_table(readme)
    if readme_messages != messages:
        failures.append(f"only the manuals name {sorted(messages - readme_messages)}; "
                        f"only the README names {sorted(readme_messages - messages)}")
    # A phrase in backticks is a message or a reason, or a command to type.
    invented = {text for text in mentioned if " " in text and not text.startswith("chmod ")
                and text not in reasons and text not in messages}
    if invented:
        failures.append(f"the README's table gives reasons the manuals do not: {sorted(invented)}")
    if readme_statuses != statuses:
        failures.append(f"the README names exit statuses {readme_statuses}, the manuals "
                        f"{statuses}")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
