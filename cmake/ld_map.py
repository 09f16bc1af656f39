"""What a GNU ld link map (-Wl,-Map=FILE) says the linker used: the build's
third-party notices, its record and the tests read it alike."""
import re

MEMBERS_HEADING = "Archive member included to satisfy reference by file (symbol)"


def archive_members(link_map):
    """(archive, member) for every archive member the linker took, in order."""
    section = link_map.split(MEMBERS_HEADING, 1)
    members = []
    for line in (section[1] if len(section) > 1 else "").splitlines():
        if line.startswith(("Discarded input sections", "Allocating common symbols",
                            "Memory Configuration")):
            break
        match = re.match(r"^(\S+)\((.+?)\)$", line.strip())
        if match and not line.startswith(" "):
            members.append((match.group(1), match.group(2)))
    return members


def loaded_inputs(link_map):
    """Every file the linker opened: objects, resources and archives."""
    return re.findall(r"^LOAD (\S+)$", link_map, re.MULTILINE)
