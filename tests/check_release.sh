#!/usr/bin/env bash
# Checks the release artifacts of the current commit:
# - scripts/release, run in two fresh clones in different directories, some
#   seconds apart, under different umasks and time zones, gives the same bytes;
# - each archive holds exactly what it should: the static Linux executable,
#   the manual page, README and changelog; the Windows executable, README,
#   changelog and the manual as plain text;
# - sha256sum -c SHA256SUMS passes;
# - the executables shipped are the ones the test suite ran: byte for byte
#   those of the release and windows-x86 builds in this checkout.
# Run it after those builds (scripts/test does).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
first="$scratch/first"
second="$scratch/a/much/longer/path/to/the/second/clone"

build_in() { # directory umask time-zone
    git clone --quiet "$root" "$1"
    (cd "$1" && umask "$2" && TZ="$3" scripts/release >/dev/null)
}
build_in "$first" 022 UTC
sleep 2
build_in "$second" 077 Pacific/Auckland

failures=0
fail() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}

artifacts="$first/build/release-artifacts"
if ! diff -r "$artifacts" "$second/build/release-artifacts"; then
    fail "two builds of the same commit differ"
fi
(cd "$artifacts" && sha256sum --check --quiet SHA256SUMS) || fail "sha256sum -c SHA256SUMS"

version="$(sed -n '/^project(/,/)/s/^ *VERSION \([0-9.]*\)$/\1/p' CMakeLists.txt)"
linux="content-repair-$version-linux-$(uname -m)"
windows="content-repair-$version-win32"
expected_artifacts="$(printf '%s\n' SHA256SUMS "$linux.tar.gz" "$windows.zip")"
[ "$(ls "$artifacts")" = "$expected_artifacts" ] || fail "artifacts: $(ls "$artifacts" | xargs)"

expect_listing() { # what listing expected...
    local what="$1" listing="$2"
    shift 2
    [ "$listing" = "$(printf '%s\n' "$@")" ] || fail "$what holds:"$'\n'"$listing"
}
expect_listing "$linux.tar.gz" "$(tar --list --gzip --file "$artifacts/$linux.tar.gz" | grep -v '/$')" \
    "$linux/bin/content-repair" \
    "$linux/share/doc/content-repair/CHANGELOG.md" \
    "$linux/share/doc/content-repair/README.md" \
    "$linux/share/man/man1/content-repair.1"
expect_listing "$windows.zip" "$(unzip -Z1 "$artifacts/$windows.zip")" \
    "$windows/CHANGELOG.md" \
    "$windows/README.md" \
    "$windows/content-repair.exe" \
    "$windows/content-repair.txt" \
    "$windows/repair-all.bat"

unpacked="$scratch/unpacked"
mkdir "$unpacked"
tar --extract --gzip --file "$artifacts/$linux.tar.gz" --directory "$unpacked" --strip-components=1
unzip -q "$artifacts/$windows.zip" -d "$unpacked"
readelf --dynamic "$unpacked/bin/content-repair" | grep -q 'no dynamic section' ||
    fail "the Linux executable is linked dynamically"
cmp "$unpacked/bin/content-repair" build/release/content-repair ||
    fail "the Linux executable is not the one the tests ran"
cmp "$unpacked/$windows/content-repair.exe" build/windows-x86/content-repair.exe ||
    fail "the Windows executable is not the one the tests ran"
grep -q $'^NAME\r$' "$unpacked/$windows/content-repair.txt" ||
    fail "the plain-text manual has no NAME line with a Windows line end"

if [ "$failures" -ne 0 ]; then
    exit 1
fi
echo "release artifacts of $(git log -1 --format=%h): reproducible, complete, as tested"
(cd "$artifacts" && ls -l --time-style=+ -- *.tar.gz *.zip | awk '{print $5, $6}' && cat SHA256SUMS)
