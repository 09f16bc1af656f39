#!/usr/bin/env python3
"""The Windows executables as Windows reads them, before it runs a line.

    check_windows_executable.py --objdump OBJDUMP --wrestool WRESTOOL \
        --strings STRINGS --version VERSION EXECUTABLE...

For each executable:
- a PE32 console program for i386 whose header names Windows Vista (6.0) as
  the oldest Windows it runs on, as operating system and subsystem;
- it imports only from Windows' own KERNEL32.dll and msvcrt.dll, and only
  the functions of the tables below: for KERNEL32, each with the oldest
  Windows that Microsoft documents it for, none newer than Vista (a newer
  one would keep the program from loading there: "procedure entry point not
  found"); for msvcrt, whose exports Microsoft documents no minimum for,
  the functions of the C run-time that its msvcrt.dll has exported since
  Windows 2000, which the MinGW-w64 run-time is built to link against;
- it imports no call that locks a file or asks for elevation;
- it carries a manifest that runs it as the invoking user, and a version
  resource with the project's version and its own file name.
"""
import argparse
import os
import re
import subprocess
import sys

OLDEST = "Windows Vista"
WINDOWS_ORDER = ["Windows 2000", "Windows XP", "Windows Vista", "Windows 7", "Windows 8"]

# Every KERNEL32 function the programs may import, with the minimum client
# that its page on learn.microsoft.com gives.
KERNEL32 = {
    "CloseHandle": "Windows 2000",
    "CreateFileW": "Windows XP",
    "DeleteCriticalSection": "Windows XP",
    "EnterCriticalSection": "Windows XP",
    "FindClose": "Windows XP",
    "FindFirstFileW": "Windows XP",
    "FindNextFileW": "Windows XP",
    "FlushConsoleInputBuffer": "Windows 2000",
    "FormatMessageW": "Windows XP",
    "FreeLibrary": "Windows XP",
    "GetConsoleMode": "Windows 2000",
    "GetConsoleProcessList": "Windows XP",
    "GetCurrentDirectoryW": "Windows XP",
    "GetFileAttributesW": "Windows XP",
    "GetFileInformationByHandle": "Windows XP",
    "GetFileInformationByHandleEx": "Windows Vista",
    "GetFileType": "Windows XP",
    "GetFullPathNameW": "Windows XP",
    "GetLastError": "Windows XP",
    "GetModuleFileNameW": "Windows XP",
    "GetModuleHandleA": "Windows XP",
    "GetModuleHandleW": "Windows XP",
    "GetProcAddress": "Windows XP",
    "GetStartupInfoA": "Windows XP",
    "GetStartupInfoW": "Windows XP",
    "GetStdHandle": "Windows 2000",
    "GetSystemWindowsDirectoryW": "Windows 2000",
    "InitializeCriticalSection": "Windows XP",
    "IsDBCSLeadByteEx": "Windows 2000",
    "LeaveCriticalSection": "Windows XP",
    "LoadLibraryA": "Windows XP",
    "MultiByteToWideChar": "Windows 2000",
    "ReadConsoleInputW": "Windows 2000",
    "ReadFile": "Windows XP",
    "SetFilePointerEx": "Windows XP",
    "SetUnhandledExceptionFilter": "Windows XP",
    "Sleep": "Windows XP",
    "TlsGetValue": "Windows XP",
    "VirtualProtect": "Windows XP",
    "VirtualQuery": "Windows XP",
    "WideCharToMultiByte": "Windows 2000",
    "WriteConsoleW": "Windows 2000",
    "WriteFile": "Windows XP",
}

# Every msvcrt function the programs may import: the C library's own and the
# start-up code's.
MSVCRT = {
    "__doserrno", "__getmainargs", "__initenv", "__mb_cur_max", "__p__acmdln", "__p__commode",
    "__p__fmode", "__p__wcmdln", "__set_app_type", "__setusermatherr", "__wgetmainargs",
    "__winitenv", "_amsg_exit", "_cexit", "_close", "_errno", "_fdopen", "_fileno",
    "_get_osfhandle", "_initterm", "_iob", "_lock", "_onexit", "_open_osfhandle", "_unlock",
    "_wcsnicmp", "abort", "atoi", "calloc", "clearerr", "exit", "fclose", "ferror", "fflush",
    "fprintf", "fputc", "fputs", "fread", "free", "fseek", "fwrite", "localeconv", "malloc",
    "memcpy", "memset", "qsort", "realloc", "setlocale", "setvbuf", "signal", "strchr",
    "strerror", "strlen", "strncmp", "vfprintf", "wcschr", "wcscmp", "wcscspn", "wcslen",
    "wcsncmp", "wcsrchr",
}

# Calls that would lock the file, or ask for elevation or another user's rights.
FORBIDDEN = {"LockFile", "LockFileEx", "_locking", "_lock_file", "ShellExecuteA",
             "ShellExecuteExA", "ShellExecuteW", "ShellExecuteExW", "CreateProcessAsUserA",
             "CreateProcessAsUserW"}


def run(*command):
    return subprocess.run(command, check=True, capture_output=True).stdout


def imports(headers):
    """{dll: [function, ...]} from objdump -p."""
    found = {}
    current = None
    for line in headers.splitlines():
        dll = re.match(r"\s*DLL Name: (\S+)", line)
        if dll:
            current = found.setdefault(dll.group(1).lower(), [])
            continue
        function = re.match(r"\s+[0-9a-f]+\s+\d+\s+([A-Za-z_][A-Za-z0-9_]*)\s*$", line)
        if function and current is not None:
            current.append(function.group(1))
        elif not line.strip():
            current = None  # a blank line ends a DLL's list
    return found


def header_value(headers, field):
    match = re.search(rf"^{field}\s+(\S+)", headers, re.MULTILINE)
    return match.group(1) if match else None


def check(executable, args):
    failures = []
    program = os.path.splitext(os.path.basename(executable))[0]
    headers = run(args.objdump, "-p", executable).decode()
    if "file format pei-i386" not in headers:
        failures.append("not an i386 PE image")
    if not re.search(r"Magic\s+010b\s+\(PE32\)", headers):
        failures.append("not PE32")
    if not re.search(r"Subsystem\s+00000003\s+\(Windows CUI\)", headers):
        failures.append("not a console program")
    for field in ("MajorOSystemVersion", "MajorSubsystemVersion"):
        if header_value(headers, field) != "6":
            failures.append(f"{field} is {header_value(headers, field)}, not 6 (Windows Vista)")
    for field in ("MinorOSystemVersion", "MinorSubsystemVersion"):
        if header_value(headers, field) != "0":
            failures.append(f"{field} is {header_value(headers, field)}, not 0 (Windows Vista)")

    imported = imports(headers)
    if set(imported) != {"kernel32.dll", "msvcrt.dll"}:
        failures.append(f"imports from {sorted(imported)}, not KERNEL32.dll and msvcrt.dll alone")
    kernel32 = imported.get("kernel32.dll", [])
    if "CreateFileW" not in kernel32:
        failures.append("no import of CreateFileW found: the import table was not read")
    limit = WINDOWS_ORDER.index(OLDEST)
    for function in kernel32:
        minimum = KERNEL32.get(function)
        if minimum is None:
            failures.append(f"imports KERNEL32's {function}, which the table does not know")
        elif WINDOWS_ORDER.index(minimum) > limit:
            failures.append(f"imports KERNEL32's {function}, which needs {minimum}")
    for function in imported.get("msvcrt.dll", []):
        if function not in MSVCRT:
            failures.append(f"imports msvcrt's {function}, which the table does not know")
    for function in sorted(FORBIDDEN & {f for functions in imported.values() for f in functions}):
        failures.append(f"imports {function}")

    resources = run(args.wrestool, "-l", executable).decode()
    if "--type=24 --name=1 " not in resources:
        failures.append("no manifest as resource 1 of type RT_MANIFEST")
    if "--type=16 --name=1 " not in resources:
        failures.append("no version resource")
    else:
        manifest = run(args.wrestool, "-x", "--raw", "--type=24", "--name=1", executable).decode()
        level = re.search(r"<requestedExecutionLevel[^>]*>", manifest)
        level = level.group(0) if level else ""
        if 'level="asInvoker"' not in level or 'uiAccess="false"' not in level:
            failures.append(f"the manifest does not ask for asInvoker without uiAccess: {level!r}")
        version = subprocess.run([args.strings, "-el"], check=True, capture_output=True,
                                 input=run(args.wrestool, "-x", "--raw", "--type=16",
                                           "--name=1", executable)).stdout.decode().splitlines()
        for key, expected in (("ProductName", "content-repair"),
                              ("ProductVersion", args.version), ("FileVersion", args.version),
                              ("OriginalFilename", f"{program}.exe"),
                              ("InternalName", program)):
            found = version[version.index(key) + 1] if key in version[:-1] else None
            if found != expected:
                failures.append(f"version resource {key} is {found!r}, expected {expected!r}")
        if "FileDescription" not in version:
            failures.append("the version resource has no FileDescription")
    return failures


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for option in ("--objdump", "--wrestool", "--strings", "--version"):
        parser.add_argument(option, required=True)
    parser.add_argument("executables", nargs="+")
    args = parser.parse_args()
    failed = False
    for executable in args.executables:
        failures = check(executable, args)
        for failure in failures:
            print(f"{executable}: {failure}")
        failed = failed or bool(failures)
        if not failures:
            print(f"{executable}: PE32 i386 console program for {OLDEST} and later; imports "
                  "only tabled functions of KERNEL32 and msvcrt, no lock; asInvoker; "
                  f"version {args.version}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
