#!/usr/bin/env bash
# Builds the Debian package from a build tree and checks it as a user would meet it: its files,
# its dependencies, the desktop entry and metainfo, the manual pages, the bash completion, and an
# install with dpkg into a scratch root (never this machine's /usr) from which vtxflash runs.
#   tests/package/package_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; echo "FAIL: cpack" >&2; exit 1; }
deb=$(ls "$work"/out/vtxflash_*.deb)
echo "package: $(basename "$deb")"

contents=$(dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's#^\./#/#')
for path in /usr/bin/vtxflash /usr/bin/vtxflash-gui /usr/libexec/vtxflash/vtx-emulator \
  /usr/share/applications/vtxflash-gui.desktop \
  /usr/share/icons/hicolor/scalable/apps/vtxflash-gui.svg \
  /usr/share/man/man1/vtxflash.1.gz /usr/share/man/man1/vtxflash-gui.1.gz \
  /usr/share/man/man1/vtx-emulator.1.gz \
  /usr/share/bash-completion/completions/vtxflash /usr/share/doc/vtxflash/copyright \
  /etc/vtxflash/vtxflash.conf /usr/lib/systemd/system/vtxflash-station@.service; do
  grep -qx "$path" <<<"$contents" || fail "the package lacks $path"
done
grep -q '^/usr/share/metainfo/.*\.metainfo\.xml$' <<<"$contents" || fail "no metainfo"
grep -q '^/usr/bin/vtx-emulator$' <<<"$contents" && fail "the emulator is on the PATH"
grep -q 'tmpfiles' <<<"$contents" && fail "the package makes a shared lock directory"
# The configuration is a conffile, and as shipped (every key commented) it is read without error.
dpkg-deb -I "$deb" conffiles | grep -qx /etc/vtxflash/vtxflash.conf ||
  fail "the configuration is not a conffile"

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for package in sudo acl libudev1 libsqlite3-0 libarchive13 libfuse3-3 libqt6widgets6 libc6; do
  grep -Eq "(^|, )$package( |,|$)" <<<"$depends" || fail "Depends lacks $package"
done

recommends=$(dpkg-deb -f "$deb" Recommends)
echo "Recommends: $recommends"
for package in udisks2 polkitd bash-completion; do
  grep -Eq "(^|, )$package( |,|$)" <<<"$recommends" || fail "Recommends lacks $package"
done

root=$work/extracted
dpkg-deb -x "$deb" "$root"
desktop-file-validate "$root/usr/share/applications/vtxflash-gui.desktop" || fail "desktop entry"
appstreamcli validate --no-net "$root"/usr/share/metainfo/*.metainfo.xml || fail "metainfo"
for page in vtxflash vtxflash-gui vtx-emulator; do
  warnings=$(MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/$page.1.gz" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man $page: $warnings"
  MANWIDTH=80 man -l "$root/usr/share/man/man1/$page.1.gz" 2>/dev/null | grep -q "^NAME" ||
    fail "man $page does not render"
done
for section in "EXIT STATUS" EXAMPLES FILES ENVIRONMENT COMMANDS; do
  MANWIDTH=80 man -l "$root/usr/share/man/man1/vtxflash.1.gz" 2>/dev/null | grep -q "^$section" ||
    fail "vtxflash(1) has no $section"
done
completed=$(bash -c 'shopt -s extglob; source "$1"; COMP_WORDS=(vtxflash up); COMP_CWORD=1
  _vtxflash; echo "${COMPREPLY[*]}"' _ "$root/usr/share/bash-completion/completions/vtxflash")
[ "$completed" = update ] || fail "vtxflash up<TAB> completes to '$completed', not 'update'"
# Without the bash-completion package (no extglob): the kinds of status, and no option twice.
kinds=$(bash -c 'source "$1"; COMP_WORDS=(vtxflash status /dev/sdb ""); COMP_CWORD=3
  _vtxflash; echo "${COMPREPLY[*]}"' _ "$root/usr/share/bash-completion/completions/vtxflash")
[[ " $kinds " == *" topology "*" enclosure "* ]] || fail "status DEV <TAB> offers '$kinds'"
options=$(bash -c 'source "$1"; COMP_WORDS=(vtxflash history --); COMP_CWORD=2; _vtxflash
  printf "%s\n" "${COMPREPLY[@]}"' _ "$root/usr/share/bash-completion/completions/vtxflash")
[ "$(grep -cx -- --help <<<"$options")" -eq 1 ] || fail "history --<TAB> offers --help not once"

# dpkg --root into an empty root of its own: the package's files land there and nowhere else.
system=$work/system
mkdir -p "$system/var/lib/dpkg/info" "$system/var/lib/dpkg/updates" "$system/tmp"
touch "$system/var/lib/dpkg/status"
dpkg --root="$system" --force-depends --force-script-chrootless -i "$deb" >"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log" >&2; fail "dpkg -i into the scratch root"; }
version=$("$system/usr/bin/vtxflash" --version 2>&1) || fail "the installed vtxflash does not run"
[[ $version == "vtxflash "* ]] || fail "vtxflash --version said '$version'"
echo "installed: $version"
"$system/usr/bin/vtxflash" --config "$system/etc/vtxflash/vtxflash.conf" history >/dev/null ||
  fail "the shipped configuration is not read as it stands"
# The station's unit, as systemd reads it, for an instance, with the scratch root's program.
units=$work/units
mkdir -p "$units"
sed "s#/usr/bin/vtxflash#$system/usr/bin/vtxflash#" \
  "$system/usr/lib/systemd/system/vtxflash-station@.service" >"$units/vtxflash-station@line1.service"
verified=$(systemd-analyze verify --man=no "$units/vtxflash-station@line1.service" 2>&1) ||
  fail "systemd-analyze verify: $verified"
grep -v -e 'systemd-udevd.service' -e '^$' <<<"$verified" | grep . &&
  fail "systemd-analyze verify warns: $verified"
dpkg --root="$system" -s vtxflash | grep -q '^Status: install ok installed' ||
  fail "dpkg does not list the package as installed in the scratch root"

# Purge takes away what the programs made as root (the machine's record), in the scratch root.
mkdir -p "$system/var/lib/vtxflash" && echo '[]' >"$system/var/lib/vtxflash/unfinished.json"
dpkg --root="$system" --force-script-chrootless --purge vtxflash >"$work/purge.log" 2>&1 ||
  { cat "$work/purge.log" >&2; fail "dpkg --purge in the scratch root"; }
[ ! -e "$system/var/lib/vtxflash" ] || fail "purge left /var/lib/vtxflash"

[ "$failures" -eq 0 ] || exit 1
echo "package test passed"
