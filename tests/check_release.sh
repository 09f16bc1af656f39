#!/usr/bin/env bash
# Checks the release artifacts of the current commit:
# - scripts/release --warnings-as-errors, as CI runs it, run in two fresh
#   clones in different directories, some seconds apart, under different
#   umasks and time zones, gives the same bytes, though the second runs with
#   the caller's compiler, linker and archiver settings set (CC, CFLAGS,
#   LDFLAGS, ZIPOPT, GZIP, TAR_OPTIONS, CMAKE_* and the like), with a
#   build/dist folder left by a build with other flags, and on a host that
#   calls itself i686 (setarch linux32);
# - each archive holds exactly its files (both executables, content-repair
#   and content-repair-all, with their manuals), and no folder entries;
#   every text file of the Windows ZIP has Windows line ends (CRLF) and no
#   bare LF, every one of the Linux archives bare LF alone; sha256sum -c
#   SHA256SUMS passes; the Debian packages pass lintian, hold exactly their
#   files, install, run (both programs) and purge cleanly
#   (check_debian_packages.sh); the bill of materials is valid CycloneDX and
#   agrees with the artifacts and the notices (check_bill_of_materials.py);
#   the Debian packages that own the files in each executable's link map,
#   asked of dpkg for the executable's architecture, are exactly those that
#   its entry in the bill names, and those of both executables of a build
#   those that their notices and their package's Built-Using and copyright
#   file name (check_linked_packages.py);
# - the build record names the commit, a clean tree, the musl package the
#   executables were linked from at its installed version, and the sums of
#   the artifacts and of every executable shipped;
# - the executables and notices shipped are byte for byte those of the
#   release, linux-aarch64 and windows-x86 builds in this checkout, which the
#   suite tested;
# - a checkout with changes not committed is refused, and --snapshot builds
#   it under a snapshot's name; a change that draws a compiler warning fails
#   the build with --warnings-as-errors, and builds without it (the dist
#   presets leave -Werror to whoever builds);
# - unpacked as the README says, as root, into a prefix whose folders exist
#   with another owner and mode, the Linux archive leaves those folders'
#   owner and mode alone and does not give them its time; man finds the
#   pages.
# Run it after those builds (scripts/test does).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
first="$scratch/first"
second="$scratch/a/much/longer/path/to/the/second/clone"

failures=0
fail() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}

git clone --quiet "$root" "$first"
(cd "$first" && umask 022 && TZ=UTC scripts/release --warnings-as-errors >/dev/null)
sleep 2
git clone --quiet "$root" "$second"
(
    cd "$second"
    umask 077
    # A build folder left by an earlier build with other flags.
    CXXFLAGS=-g cmake --preset dist >/dev/null
    export TZ=Pacific/Auckland CC=clang CXX=clang++ CFLAGS=-O0 CXXFLAGS=-g CPPFLAGS=-DNDEBUG=0 \
        LDFLAGS=-s ZIPOPT=-0 ZIP=-0 GZIP=-1 TAR_OPTIONS=--owner=1234 \
        CMAKE_BUILD_TYPE=Debug CMAKE_GENERATOR="Unix Makefiles" CMAKE_TOOLCHAIN_FILE=/nowhere \
        CMAKE_BUILD_PARALLEL_LEVEL=1
    setarch linux32 scripts/release --warnings-as-errors >/dev/null
)

artifacts="$first/build/release-artifacts"
if ! diff -r "$artifacts" "$second/build/release-artifacts"; then
    fail "two builds of the same commit differ"
fi
(cd "$artifacts" && sha256sum --check --quiet SHA256SUMS) || fail "sha256sum -c SHA256SUMS"

version="$(sed -n '/^project(/,/)/s/^ *VERSION \([0-9.]*\)$/\1/p' CMakeLists.txt)"
linux="content-repair-$version-linux-x86_64"
arm="content-repair-$version-linux-aarch64"
windows="content-repair-$version-win32"
buildinfo="content-repair-$version.buildinfo"
[ "$(ls "$artifacts" | sort)" = "$(printf '%s\n' SHA256SUMS "$arm.tar.gz" "$linux.tar.gz" \
    "$windows.zip" "content-repair-$version.buildinfo" "content-repair-$version.cdx.json" \
    "content-repair_${version}_amd64.deb" "content-repair_${version}_arm64.deb" | sort)" ] ||
    fail "artifacts: $(ls "$artifacts" | xargs)"

expect_listing() { # what listing expected...
    local what="$1" listing="$2"
    shift 2
    [ "$listing" = "$(printf '%s\n' "$@")" ] || fail "$what holds:"$'\n'"$listing"
}
for prefix in "$linux" "$arm"; do
    expect_listing "$prefix.tar.gz" "$(tar --list --gzip --file "$artifacts/$prefix.tar.gz")" \
        "$prefix/bin/content-repair" \
        "$prefix/bin/content-repair-all" \
        "$prefix/share/doc/content-repair/CHANGELOG.md" \
        "$prefix/share/doc/content-repair/LICENSE" \
        "$prefix/share/doc/content-repair/README.md" \
        "$prefix/share/doc/content-repair/THIRD-PARTY-NOTICES.txt" \
        "$prefix/share/man/man1/content-repair-all.1" \
        "$prefix/share/man/man1/content-repair.1"
done
expect_listing "$windows.zip" "$(unzip -Z1 "$artifacts/$windows.zip")" \
    "$windows/CHANGELOG.md" \
    "$windows/LICENSE" \
    "$windows/README.md" \
    "$windows/THIRD-PARTY-NOTICES.txt" \
    "$windows/content-repair-all.exe" \
    "$windows/content-repair-all.txt" \
    "$windows/content-repair.exe" \
    "$windows/content-repair.txt"

unpacked="$scratch/unpacked"
mkdir "$unpacked"
tar --extract --gzip --file "$artifacts/$linux.tar.gz" --directory "$unpacked" --strip-components=1
unzip -q "$artifacts/$windows.zip" -d "$unpacked"
tar --extract --gzip --file "$artifacts/$arm.tar.gz" --directory "$unpacked"
for executable in "$unpacked"/bin/* "$unpacked/$arm"/bin/*; do
    readelf --dynamic "$executable" | grep -q 'no dynamic section' ||
        fail "$executable is linked dynamically"
done
for shipped_and_tested in \
    "bin/content-repair|build/release/content-repair" \
    "bin/content-repair-all|build/release/content-repair-all" \
    "share/doc/content-repair/THIRD-PARTY-NOTICES.txt|build/release/THIRD-PARTY-NOTICES.txt" \
    "$arm/bin/content-repair|build/linux-aarch64/content-repair" \
    "$arm/bin/content-repair-all|build/linux-aarch64/content-repair-all" \
    "$arm/share/doc/content-repair/THIRD-PARTY-NOTICES.txt|build/linux-aarch64/THIRD-PARTY-NOTICES.txt" \
    "$windows/content-repair.exe|build/windows-x86/content-repair.exe" \
    "$windows/content-repair-all.exe|build/windows-x86/content-repair-all.exe" \
    "$windows/THIRD-PARTY-NOTICES.txt|build/windows-x86/windows/THIRD-PARTY-NOTICES.txt"; do
    cmp "$unpacked/${shipped_and_tested%|*}" "${shipped_and_tested#*|}" ||
        fail "${shipped_and_tested%|*} is not what the suite tested"
done
cmp "$unpacked/share/doc/content-repair/LICENSE" LICENSE || fail "the Linux archive's LICENSE"

# Line ends, counted in bytes: Windows line ends (CRLF), bare LF, bare CR.
line_ends() {
    python3 -B -c '
import sys
data = open(sys.argv[1], "rb").read()
crlf = data.count(b"\r\n")
print(crlf, data.count(b"\n") - crlf, data.count(b"\r") - crlf)' "$1"
}
# Every text in the ZIP (all but the executables) with Windows line ends
# alone, which Notepad before Windows 10 1809 needs; every text of the Linux
# archives with bare LF alone.
while read -r member; do
    case "$member" in
        *.exe) continue ;;
    esac
    read -r crlf lf cr < <(line_ends "$unpacked/$member")
    [ "$crlf" -gt 0 ] && [ "$lf" -eq 0 ] && [ "$cr" -eq 0 ] ||
        fail "$member in the ZIP has $crlf Windows line ends, $lf bare LF and $cr bare CR"
done < <(unzip -Z1 "$artifacts/$windows.zip")
for prefix_and_folder in "$linux|$unpacked" "$arm|$unpacked/$arm"; do
    prefix="${prefix_and_folder%|*}"
    while read -r member; do
        case "$member" in
            "$prefix"/bin/*) continue ;;
        esac
        read -r crlf lf cr < <(line_ends "${prefix_and_folder#*|}/${member#"$prefix"/}")
        [ "$crlf" -eq 0 ] && [ "$lf" -gt 0 ] && [ "$cr" -eq 0 ] ||
            fail "$member has $crlf Windows line ends, $lf bare LF and $cr bare CR"
    done < <(tar --list --gzip --file "$artifacts/$prefix.tar.gz")
done
for manual in content-repair content-repair-all; do
    grep -q $'^NAME\r$' "$unpacked/$windows/$manual.txt" ||
        fail "the plain-text manual $manual.txt has no NAME line with a Windows line end"
done

record="$artifacts/$buildinfo"
grep -qx "Commit: $(git rev-parse HEAD)" "$record" || fail "the build record names another commit"
grep -qx "Tree: clean" "$record" || fail "the build record does not say the tree was clean"
musl="musl-dev:$(dpkg --print-architecture)"
musl="$musl (= $(dpkg-query --show --showformat='${Version}' "$musl"))"
grep -qxF " $musl," "$record" || grep -qxF " $musl" "$record" ||
    fail "the build record does not name $musl"
# The sums, exactly: of every artifact but the record itself and SHA256SUMS,
# and of every executable shipped, which is the one the suite tested.
sum_line() { # FILE NAME
    echo " $(sha256sum <"$1" | cut -d' ' -f1) $(stat -c %s "$1") $2"
}
expected_sums="$(
    for artifact in "$linux.tar.gz" "$arm.tar.gz" "$windows.zip" \
        "content-repair_${version}_amd64.deb" "content-repair_${version}_arm64.deb" \
        "content-repair-$version.cdx.json"; do
        sum_line "$artifacts/$artifact" "$artifact"
    done
    for named_and_tested in \
        "$linux/bin/content-repair|build/release/content-repair" \
        "$linux/bin/content-repair-all|build/release/content-repair-all" \
        "$arm/bin/content-repair|build/linux-aarch64/content-repair" \
        "$arm/bin/content-repair-all|build/linux-aarch64/content-repair-all" \
        "$windows/content-repair.exe|build/windows-x86/content-repair.exe" \
        "$windows/content-repair-all.exe|build/windows-x86/content-repair-all.exe"; do
        sum_line "${named_and_tested#*|}" "${named_and_tested%|*}"
    done
)"
recorded_sums="$(sed -n '/^Checksums-Sha256:$/,/^[^ ]/{/^ /p}' "$record")"
[ "$(sort <<<"$recorded_sums")" = "$(sort <<<"$expected_sums")" ] ||
    fail "the build record's sums:"$'\n'"$(diff <(sort <<<"$expected_sums") \
        <(sort <<<"$recorded_sums"))"

# The Debian packages and the bill of materials.
tests/check_debian_packages.sh "$artifacts" "$version" "$(git log -1 --format=%ct)" ||
    fail "the Debian packages"
python3 -B tests/check_bill_of_materials.py "$artifacts" "$version" || fail "the bill of materials"
# What the notices, the bill and each package's Built-Using and copyright
# name, against what dpkg says of the files in each executable's link map.
python3 -B tests/check_linked_packages.py "$artifacts" build/release build/linux-aarch64 \
    build/windows-x86 || fail "the linked packages"

# Every path the README and the manuals name, in the artifact it is in.
python3 -B tests/check_document_paths.py . "$artifacts" "$version" ||
    fail "the paths the documents name"

# The README's lines that install a Linux archive and remove it again, as
# written but for the prefix, into a prefix whose folders exist already.
readme_lines() { # PATTERN: the lines of the README's sh blocks that match it
    awk '/^```sh$/ { block = 1; next } /^```$/ { block = 0 } block' README.md | grep -E "$1"
}
mapfile -t install_lines < <(readme_lines '^sudo tar -C /usr/local ')
mapfile -t removal_lines < <(readme_lines '^sudo rm ')
[ "${#install_lines[@]}" -eq 1 ] && [ "${#removal_lines[@]}" -ge 1 ] ||
    fail "the README shows ${#install_lines[@]} install lines and ${#removal_lines[@]} removal lines"
as_written() { # LINE: run with the scratch prefix for /usr/local, as root already
    local line="${1//\/usr\/local/$prefix}"
    (cd "$artifacts" && sh -c "${line#sudo }")
}
prefix="$scratch/prefix"
folders=(bin share share/man share/man/man1 share/doc)
for folder in "${folders[@]}"; do
    mkdir -p "$prefix/$folder"
done
if [ "$(id -u)" -eq 0 ]; then
    chown -R nobody:nogroup "$prefix"
fi
chmod 2775 "${folders[@]/#/$prefix/}"
touch --date=2001-02-03T04:05:06Z "${folders[@]/#/$prefix/}"
metadata() { stat -c '%U:%G %a' "${folders[@]/#/$prefix/}"; }
before="$(metadata)"
layout() { (cd "$prefix" && find . | sort); }
empty_layout="$(layout)"
as_written "${install_lines[0]}" || fail "the README's install line failed: ${install_lines[0]}"
[ "$(metadata)" = "$before" ] || fail "unpacking changed the prefix's folders:"$'\n'"$(metadata)"
archive_time="$(git log -1 --format=%ct)"
for folder in "${folders[@]}"; do
    [ "$(stat -c %Y "$prefix/$folder")" != "$archive_time" ] ||
        fail "unpacking gave $folder the archive's time"
done
for untouched in share share/man; do # nothing was added to these
    [ "$(date -u -d "@$(stat -c %Y "$prefix/$untouched")" +%F)" = 2001-02-03 ] ||
        fail "unpacking changed the time of $untouched"
done
for page in content-repair content-repair-all; do
    [ "$(man -M "$prefix/share/man" -w "$page")" = "$prefix/share/man/man1/$page.1" ] ||
        fail "man does not find the page $page in $prefix"
done
for line in "${removal_lines[@]}"; do
    as_written "$line" || fail "the README's removal line failed: $line"
done
[ "$(layout)" = "$empty_layout" ] ||
    fail "the README's removal lines left:"$'\n'"$(comm -13 <(echo "$empty_layout") <(layout))"

# The README's first command: the demo builds the programs into build/dist/,
# where it says they are, and shows them repairing.
(cd "$first" && scripts/demo >"$scratch/demo" 2>&1) || fail "scripts/demo: $(tail -5 "$scratch/demo")"
for program in content-repair content-repair-all; do
    [ -x "$first/build/dist/$program" ] || fail "scripts/demo left no build/dist/$program"
done
grep -qx "Attempting to repair" "$scratch/demo" &&
    grep -qx "Repaired: 2, already at version 3: 0, not a valid input: 1, failed: 0, passed over: 0" \
        "$scratch/demo" || fail "the demo showed no repair:"$'\n'"$(cat "$scratch/demo")"

# A change not committed: refused, or built as a snapshot when asked. The
# change draws a warning (a function that nothing calls), which
# --warnings-as-errors makes an error and the dist presets alone do not.
echo "static int never_called() { return 0; }" >>"$first/src/content_repair.cpp"
if (cd "$first" && scripts/release --warnings-as-errors >"$scratch/refused" 2>&1); then
    fail "a checkout with changes not committed was released"
fi
grep -q "changes not committed" "$scratch/refused" || fail "the refusal says: $(cat "$scratch/refused")"
if (cd "$first" && scripts/release --snapshot --warnings-as-errors >"$scratch/warned" 2>&1); then
    fail "a build with a compiler warning passed with --warnings-as-errors"
fi
grep -q -- "-Werror=unused-function" "$scratch/warned" ||
    fail "the build with --warnings-as-errors failed, but not at the warning: $(cat "$scratch/warned")"
(cd "$first" && scripts/release --snapshot >"$scratch/snapshot" 2>&1) ||
    fail "without --warnings-as-errors, the change that draws a warning did not build:"$'\n'"$(
        tail -20 "$scratch/snapshot")"
[ -e "$first/build/release-artifacts/content-repair-$version-snapshot-linux-x86_64.tar.gz" ] ||
    fail "the snapshot is not named so: $(ls "$first/build/release-artifacts" | xargs)"
grep -q "^Tree: modified" "$first/build/release-artifacts/content-repair-$version-snapshot.buildinfo" ||
    fail "the snapshot's build record does not say the tree was modified"

if [ "$failures" -ne 0 ]; then
    exit 1
fi
echo "release artifacts of $(git log -1 --format=%h): reproducible, complete, as tested"
artifacts="$second/build/release-artifacts"
(cd "$artifacts" && ls -l --time-style=+ -- * | awk '{print $5, $6}' && cat SHA256SUMS)
