#!/usr/bin/env python3
"""Every relative link of the given Markdown files leads somewhere.

    check_links.py FILE...
    check_links.py --self-test

A link is any of Markdown's forms: inline, `[text](target)` or with a title,
`[text](target "title")`, or its target in angle brackets; an image,
`![alt](target)`; a reference, `[text][label]` or `[label][]`, with its
definition `[label]: target` (every definition's target is checked, and a
reference to a label that no definition names is reported); an autolink of
a relative path, `<docs/file.md>`; and an HTML `href` or `src`. A link's file
(or folder) must exist in the checkout, and a #fragment must name a heading
of that file by GitHub's anchors: lower case, punctuation dropped, spaces as
hyphens. Links in code are not links; links to other sites are not followed.

--self-test writes documents with one broken link of each form (and a
document whose links of every form lead somewhere), and fails unless exactly
the broken ones are reported, in exactly these words.
"""
import os
import re
import sys
import tempfile

# A target: in angle brackets (may hold spaces), or up to white space; an
# optional title after it.
TARGET = r"(<[^>\n]*>|[^\s()<>]+)"
TITLE = r"""(?:\s+(?:"[^"\n]*"|'[^'\n]*'|\([^)\n]*\)))?"""
INLINE = re.compile(r"!?\[[^\]]*\]\(\s*" + TARGET + TITLE + r"\s*\)")
DEFINITION = re.compile(r"^ {0,3}\[([^\]]+)\]:[ \t]*" + TARGET + TITLE + r"[ \t]*$",
                        re.MULTILINE)
REFERENCE = re.compile(r"!?\[([^\]]*)\]\[([^\]]*)\]")
# <docs/file.md>, <../LICENSE>, <README.md#a-heading>: a path, not a tag.
AUTOLINK = re.compile(r"<((?:\.{1,2}/|[\w.-]+/)[^\s<>]*|[\w.-]+\.md(?:#[^\s<>]*)?)>")
HTML = re.compile(r"""<(?:a|img)\s[^>]*?\b(?:href|src)\s*=\s*["']([^"']+)["']""",
                  re.IGNORECASE)


def prose(markdown):
    """The text outside fenced code blocks and inline code."""
    text = re.sub(r"^(```|~~~).*?^\1", "", markdown, flags=re.MULTILINE | re.DOTALL)
    return re.sub(r"`[^`\n]*`", "", text)


def anchors(markdown):
    found = set()
    for heading in re.findall(r"^#+\s+(.*?)\s*$", prose(markdown), re.MULTILINE):
        slug = re.sub(r"[^\w\- ]", "", heading.lower()).replace(" ", "-")
        found.add(slug)
    return found


def label_key(label):
    """Labels match regardless of case and of runs of white space."""
    return " ".join(label.split()).lower()


def links(text):
    """The targets of every link of a document, and the failures of its
    references to labels no definition names."""
    text = prose(text)
    definitions = {label_key(label): target for label, target in DEFINITION.findall(text)}
    targets = list(definitions.values())
    failures = []
    without_definitions = DEFINITION.sub("", text)
    targets += INLINE.findall(without_definitions)
    for label_text, label in REFERENCE.findall(without_definitions):
        label = label or label_text  # [label][]
        if label_key(label) not in definitions:
            failures.append(f"[{label}]: no definition of the label")
    targets += AUTOLINK.findall(without_definitions)
    targets += HTML.findall(without_definitions)
    return [target[1:-1] if target.startswith("<") else target for target in targets], failures


def check(paths):
    failures = []
    for path in paths:
        with open(path) as file:
            targets, broken_references = links(file.read())
        failures += [f"{path}: {failure}" for failure in broken_references]
        for target in targets:
            if re.match(r"^[a-z][a-z0-9+.-]*:", target):
                continue  # another site, or mail
            name, _, fragment = target.partition("#")
            linked = os.path.normpath(os.path.join(os.path.dirname(path), name)) if name else path
            if not os.path.exists(linked):
                failures.append(f"{path}: {target}: no {linked}")
                continue
            if fragment:
                if os.path.isdir(linked):
                    failures.append(f"{path}: {target}: {linked} is a folder, with no headings")
                    continue
                with open(linked) as file:
                    if fragment not in anchors(file.read()):
                        failures.append(f"{path}: {target}: no heading #{fragment} in {linked}")
    return failures


# Each form of link, leading nowhere, and the failure it must give in a
# document named bad.md beside a file there.md with the heading "A heading".
BROKEN = [
    ("inline", "See [it](missing.md).", "missing.md: no {dir}/missing.md"),
    ("inline with a title", 'See [it](missing.md "Title").', "missing.md: no {dir}/missing.md"),
    ("inline with a title in single quotes", "See [it](missing.md 'Title').",
     "missing.md: no {dir}/missing.md"),
    ("inline in angle brackets", "See [it](<a missing file.md>).",
     "a missing file.md: no {dir}/a missing file.md"),
    ("image", "![a picture](missing.png)", "missing.png: no {dir}/missing.png"),
    ("reference", "See [it][ref].\n\n[ref]: missing.md", "missing.md: no {dir}/missing.md"),
    ("reference with a title", 'See [it][ref].\n\n[ref]: missing.md "Title"',
     "missing.md: no {dir}/missing.md"),
    ("reference, collapsed", "See [ref][].\n\n[ref]: <missing.md>",
     "missing.md: no {dir}/missing.md"),
    ("reference to no definition", "See [it][nowhere].", "[nowhere]: no definition of the label"),
    ("definition alone", "[unused]: missing.md", "missing.md: no {dir}/missing.md"),
    ("autolink of a relative path", "See <sub/missing.md>.",
     "sub/missing.md: no {dir}/sub/missing.md"),
    ("HTML link", '<a href="missing.md">it</a>', "missing.md: no {dir}/missing.md"),
    ("fragment", "See [it](there.md#no-such-heading).",
     "there.md#no-such-heading: no heading #no-such-heading in {dir}/there.md"),
    ("fragment of a reference", "See [it][ref].\n\n[ref]: there.md#no-such-heading",
     "there.md#no-such-heading: no heading #no-such-heading in {dir}/there.md"),
]
# Every form, leading somewhere, or not a link at all.
SOUND = """\
[inline](there.md), [titled](there.md "Title"), [spaced](<there.md>),
![image](there.md), [reference][ref], [Ref][], [collapsed][REF],
<there.md#a-heading>, <a href="there.md">html</a>, [fragment](#sound),
[elsewhere](https://example.com/missing.md), <https://example.com/missing.md>,
`[code](missing.md)`, [plain brackets] and <version> in prose.

```sh
[code](missing.md) <sub/missing.md>
```

# Sound

[ref]: there.md#a-heading 'Title'
"""


def self_test():
    failures = []
    with tempfile.TemporaryDirectory(prefix="check-links-") as folder:
        with open(os.path.join(folder, "there.md"), "w") as file:
            file.write("# A heading\n")
        bad = os.path.join(folder, "bad.md")
        for form, markdown, expected in BROKEN:
            with open(bad, "w") as file:
                file.write(markdown + "\n")
            found = check([bad])
            wanted = [f"{bad}: {expected.format(dir=folder)}"]
            if found != wanted:
                failures.append(f"a broken {form}: reported {found}, expected {wanted}")
        sound = os.path.join(folder, "sound.md")
        with open(sound, "w") as file:
            file.write(SOUND)
        found = check([sound])
        if found:
            failures.append(f"links that lead somewhere: reported {found}")
    for failure in failures:
        print(failure)
    print(f"links self-test: {len(BROKEN)} broken forms, {len(failures)} not as expected")
    return 1 if failures else 0


def main() -> int:
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    failures = check(sys.argv[1:])
    for failure in failures:
        print(failure)
    print(f"links: {len(sys.argv) - 1} files, {len(failures)} broken")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
