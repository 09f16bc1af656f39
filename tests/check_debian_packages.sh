#!/usr/bin/env bash
# Checks the release's Debian packages:
#   tests/check_debian_packages.sh ARTIFACTS VERSION SOURCE_DATE_EPOCH
# - lintian finds no error and no warning (an override says why where one
#   applies: one for each static executable, its reason on the line above);
# - each holds exactly its files, owned by root, with the release's time:
#   content-repair and content-repair-all with their manual pages; its
#   control fields are those a user sees in apt show, with no dependency and
#   Built-Using in the form of musl's and GCC's source packages, and a
#   description that names both programs; no maintainer scripts (which
#   source packages, at which versions, for the executables each package
#   holds: check_linked_packages.py); the copyright file's paragraph for the
#   executables names both;
# - installed with dpkg into a scratch root of its own (its own database, the
#   package's architecture added there), content-repair repairs a file and
#   content-repair-all a tree of two folders (the arm64 ones under QEMU), a
#   newer version of it installs over it in place, and purged again the
#   package leaves nothing behind.
set -euo pipefail
artifacts="$1"
version="$2"
epoch="$3"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}

stamp="$(date --utc --date="@$epoch" '+%Y-%m-%d %H:%M')"
header='\x1c\x00\x00\x00VRAX\x02'
programs=(content-repair content-repair-all)
for arch in amd64 arm64; do
    package="$artifacts/content-repair_${version}_$arch.deb"
    [ -f "$package" ] || {
        fail "no $package"
        continue
    }

    lintian --allow-root --fail-on error,warning "$package" >"$scratch/lintian" 2>&1 ||
        fail "lintian on $arch:"$'\n'"$(cat "$scratch/lintian")"

    listing="$(dpkg-deb --contents "$package" | awk '{print $1, $2, $4, $5, $6}')"
    expected="$(sed "s|STAMP|$stamp|" <<EOF
drwxr-xr-x root/root STAMP ./
drwxr-xr-x root/root STAMP ./usr/
drwxr-xr-x root/root STAMP ./usr/bin/
-rwxr-xr-x root/root STAMP ./usr/bin/content-repair
-rwxr-xr-x root/root STAMP ./usr/bin/content-repair-all
drwxr-xr-x root/root STAMP ./usr/share/
drwxr-xr-x root/root STAMP ./usr/share/doc/
drwxr-xr-x root/root STAMP ./usr/share/doc/content-repair/
-rw-r--r-- root/root STAMP ./usr/share/doc/content-repair/changelog.gz
-rw-r--r-- root/root STAMP ./usr/share/doc/content-repair/copyright
drwxr-xr-x root/root STAMP ./usr/share/lintian/
drwxr-xr-x root/root STAMP ./usr/share/lintian/overrides/
-rw-r--r-- root/root STAMP ./usr/share/lintian/overrides/content-repair
drwxr-xr-x root/root STAMP ./usr/share/man/
drwxr-xr-x root/root STAMP ./usr/share/man/man1/
-rw-r--r-- root/root STAMP ./usr/share/man/man1/content-repair-all.1.gz
-rw-r--r-- root/root STAMP ./usr/share/man/man1/content-repair.1.gz
EOF
)"
    [ "$listing" = "$expected" ] || fail "$arch package holds:"$'\n'"$listing"

    for field_and_value in "Package|content-repair" "Version|$version" "Architecture|$arch" \
        "Section|utils" "Priority|optional"; do
        [ "$(dpkg-deb --field "$package" "${field_and_value%|*}")" = "${field_and_value#*|}" ] ||
            fail "$arch package: ${field_and_value%|*} is not ${field_and_value#*|}"
    done
    for field in Depends Pre-Depends Recommends; do
        [ -z "$(dpkg-deb --field "$package" "$field")" ] || fail "$arch package has $field"
    done
    dpkg-deb --field "$package" Built-Using | grep -Eq '^gcc-12(-cross)? \(= [^)]+\), musl \(= [^)]+\)$' ||
        fail "$arch package: Built-Using is $(dpkg-deb --field "$package" Built-Using)"
    # Read once, not piped into grep -q, whose early exit would fail dpkg-deb's
    # writes and so the pipeline.
    description="$(dpkg-deb --field "$package" Description)"
    grep -q "Content.vrax" <<<"$description" ||
        fail "$arch package: the description does not say what the tool does"
    grep -q "content-repair-all, which repairs whole trees of  *folders" \
        <<<"$(tr '\n' ' ' <<<"$description")" ||
        fail "$arch package: the description does not say that it carries content-repair-all"
    files="$scratch/files-$arch"
    dpkg-deb --raw-extract "$package" "$files"
    grep -qx "Files: ${programs[*]/#/usr/bin/}" "$files/usr/share/doc/content-repair/copyright" ||
        fail "$arch package: the copyright file has no paragraph for both executables:"$'\n'"$(
            grep '^Files:' "$files/usr/share/doc/content-repair/copyright")"
    for program in "${programs[@]}"; do
        # The override, and its reason as a comment right above it.
        awk -v override="content-repair: statically-linked-binary [usr/bin/$program]" \
            '$0 == override && reason ~ /^# ./ { found = 1 } { reason = $0 } END { exit !found }' \
            "$files/usr/share/lintian/overrides/content-repair" ||
            fail "$arch package: no lintian override with its reason for usr/bin/$program"
    done
    [ "$(dpkg-deb --ctrl-tarfile "$package" | tar --list | sort | xargs)" = "./ ./control ./md5sums" ] ||
        fail "$arch package: control archive holds $(dpkg-deb --ctrl-tarfile "$package" | tar --list | xargs)"

    root="$scratch/root-$arch"
    mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
    touch "$root/var/lib/dpkg/status"
    if [ "$arch" != "$(dpkg --print-architecture)" ]; then
        dpkg --root="$root" --add-architecture "$arch"
    fi
    before="$(cd "$root" && find . -path ./var/lib/dpkg -prune -o -print | sort)"
    dpkg --root="$root" --install "$package" >"$scratch/dpkg" 2>&1 ||
        fail "dpkg --install of the $arch package:"$'\n'"$(cat "$scratch/dpkg")"
    work="$scratch/work-$arch"
    mkdir "$work"
    printf "${header}rest" >"$work/Content.vrax"
    (cd "$work" && "$root/usr/bin/content-repair") >"$scratch/said" 2>&1 ||
        fail "the installed $arch content-repair failed: $(cat "$scratch/said")"
    [ "$(cat "$scratch/said")" = "Attempting to repair" ] &&
        [ "$(od -An -tx1 -j8 -N1 "$work/Content.vrax" | tr -d ' ')" = 03 ] ||
        fail "the installed $arch content-repair did not repair the file: $(cat "$scratch/said")"
    # content-repair-all over a tree of two folders, each with a file to
    # repair: both repaired, each named, the count at the end, status 0.
    tree="$scratch/tree-$arch"
    mkdir -p "$tree/one" "$tree/two"
    printf "${header}one" >"$tree/one/Content.vrax"
    printf "${header}two" >"$tree/two/Content.vrax"
    (cd "$scratch" && "$root/usr/bin/content-repair-all" "$tree") >"$scratch/said" 2>&1 ||
        fail "the installed $arch content-repair-all failed: $(cat "$scratch/said")"
    summary="$(printf '%s\n' "$tree/one" "Attempting to repair" "$tree/two" "Attempting to repair" \
        "Repaired: 2, already at version 3: 0, not a valid input: 0, failed: 0, passed over: 0")"
    [ "$(cat "$scratch/said")" = "$summary" ] ||
        fail "the installed $arch content-repair-all said:"$'\n'"$(cat "$scratch/said")"
    for folder in one two; do
        [ "$(od -An -tx1 -j8 -N1 "$tree/$folder/Content.vrax" | tr -d ' ')" = 03 ] ||
            fail "the installed $arch content-repair-all did not repair $folder/Content.vrax"
    done
    # A newer version installs over it in place, as apt installs one.
    newer="$scratch/newer-$arch"
    dpkg-deb --raw-extract "$package" "$newer"
    sed -i "s/^Version: .*/Version: $version.1/" "$newer/DEBIAN/control"
    dpkg-deb --root-owner-group --build "$newer" "$newer.deb" >/dev/null
    dpkg --root="$root" --install "$newer.deb" >"$scratch/dpkg" 2>&1 ||
        fail "dpkg --install of a newer $arch package over it:"$'\n'"$(cat "$scratch/dpkg")"
    installed="$(dpkg-query --admindir="$root/var/lib/dpkg" --showformat='${Version}' \
        --show content-repair 2>&1)"
    [ "$installed" = "$version.1" ] ||
        fail "after the upgrade of the $arch package, dpkg has version $installed installed"
    for program in "${programs[@]}"; do
        cmp -s "$root/usr/bin/$program" "$newer/usr/bin/$program" ||
            fail "after the upgrade of the $arch package, /usr/bin/$program is not the newer one's"
    done
    dpkg --root="$root" --purge content-repair >"$scratch/dpkg" 2>&1 ||
        fail "dpkg --purge of the $arch package:"$'\n'"$(cat "$scratch/dpkg")"
    after="$(cd "$root" && find . -path ./var/lib/dpkg -prune -o -print | sort)"
    [ "$before" = "$after" ] || fail "purging the $arch package left:"$'\n'"$(comm -13 \
        <(echo "$before") <(echo "$after"))"
    ! ls "$root/var/lib/dpkg/info" | grep -q '^content-repair' ||
        fail "purging the $arch package left dpkg's records of it"
done

if [ "$failures" -ne 0 ]; then
    echo "$failures Debian package checks failed"
    exit 1
fi
echo "Debian packages: lintian-clean, exact contents, installed, both programs run, upgraded and purged"
