#!/usr/bin/env bash
# Builds the Debian package from a built tree, installs it into a scratch
# root and runs the installed programs from there: the command line on a
# fixture image, the desktop program's help without a display, the manual
# pages and the completion. Checks the package's files, its dependencies and
# copyright against what the programs link, and runs lintian.
#   deb_test.sh BUILD_DIR FIXTURE_DIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

build=${1:?usage: deb_test.sh BUILD_DIR FIXTURE_DIR}
fixtures=${2:?usage: deb_test.sh BUILD_DIR FIXTURE_DIR}
for tool in cpack dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || pk_skip "$tool is not installed (dpkg-dev, scripts/setup)"
done
[ -f "$build/CPackConfig.cmake" ] && [ -x "$build/src/app/solvane-gui" ] ||
  pk_skip "needs a build with the desktop program (the default preset)"
image=$fixtures/demo_disk.img
[ -f "$image" ] || pk_skip "no fixture image $image: $(cat "$fixtures/demo_disk.skip" 2>/dev/null)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The programs write logs and settings under these, never into the user's.
export HOME=$work/home XDG_STATE_HOME=$work/home/state XDG_CONFIG_HOME=$work/home/config
mkdir -p "$HOME"

# ---- Build the package (from what the build made; cpack builds nothing).
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; pk_fail "cpack failed"; pk_done; }
debs=("$work"/out/solvane_*.deb)
deb=${debs[0]}
[ -f "$deb" ] || { pk_fail "cpack made no solvane_*.deb"; pk_done; }
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"

contents=$(dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./|/|')
for path in /usr/bin/solvane /usr/bin/solvane-gui /usr/share/solvane/Base.dat /usr/share/solvane/Recovery.dat \
  /usr/share/applications/solvane-gui.desktop /usr/share/icons/hicolor/scalable/apps/solvane-gui.svg \
  /usr/share/polkit-1/actions/org.solvane.solvane-gui.policy /usr/share/man/man1/solvane.1.gz \
  /usr/share/man/man1/solvane-gui.1.gz /usr/share/bash-completion/completions/solvane \
  /usr/share/doc/solvane/copyright /usr/share/doc/solvane/changelog.gz; do
  grep -qx -- "$path" <<<"$contents" || pk_fail "the package lacks $path"
done
for size in 16 22 24 32 48 64 128 256; do
  grep -qx -- "/usr/share/icons/hicolor/${size}x${size}/apps/solvane-gui.png" <<<"$contents" ||
    pk_fail "the package lacks the ${size}x${size} icon"
done
grep -v '/$' <<<"$contents" | grep -v '^/usr/' && pk_fail "files outside /usr"

# ---- Install it into a scratch root: dpkg as root, else unpacked.
root=$work/root
if [ "$(id -u)" -eq 0 ]; then
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
  : >"$root/var/lib/dpkg/status"
  # The scratch root holds none of the libraries: they come from this system.
  dpkg --root="$root" --force-depends --log=/dev/null -i "$deb" >"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log"; pk_fail "dpkg -i --root failed"; }
  grep -q '^Status: install ok installed' "$root/var/lib/dpkg/status" || pk_fail "dpkg does not list the package as installed"
else
  dpkg-deb -x "$deb" "$root" || pk_fail "dpkg-deb -x failed"
fi

# ---- The installed programs, with the configuration they find in ../share/solvane.
bin=$root/usr/bin
help=$("$bin/solvane" --help) || pk_fail "installed solvane --help fails"
grep -q '^Usage: .*solvane' <<<"$help" || pk_fail "installed solvane --help prints no usage"
types=$("$bin/solvane" types) || pk_fail "installed solvane types fails: $types"
[ "$types" = "$("$build/src/app/solvane" types)" ] || pk_fail "installed solvane types differs from the built one"
(($(grep -c '^ ' <<<"$types") >= 100)) || pk_fail "installed solvane types lists fewer than 100 types"
sha_before=$(sha256sum <"$image")
listing=$("$bin/solvane" list "$image") || pk_fail "installed solvane list fails: $listing"
[ "$listing" = "$("$build/src/app/solvane" list "$image")" ] || pk_fail "installed solvane list differs from the built one"
# Every file the fixture script put on the image, with its size (a deleted
# FAT name has lost its first character).
while IFS=$'\t' read -r kind _ state size _ path; do
  [ "$kind" = file ] || continue
  name=${path##*/}
  grep -E " $state +.* $size +${path%/*}/.${name:1}\$" <<<"$listing" >/dev/null ||
    pk_fail "solvane list does not show the $state file $path of $size bytes"
done <"$fixtures/demo_disk.manifest"
[ "$(sha256sum <"$image")" = "$sha_before" ] || pk_fail "the image changed"
gui_help=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$bin/solvane-gui" --help) ||
  pk_fail "installed solvane-gui --help fails without a display"
grep -q '^Usage: solvane-gui' <<<"$gui_help" || pk_fail "installed solvane-gui --help prints no usage"

# ---- Manual pages, completion, desktop entry, polkit action.
if command -v man >/dev/null; then
  for page in solvane solvane-gui; do
    errors=$(LC_ALL=C man --warnings -l "$root/usr/share/man/man1/$page.1.gz" 2>&1 >"$work/$page.txt") ||
      pk_fail "man -l $page.1.gz fails"
    [ -z "$errors" ] || pk_fail "man -l $page.1.gz warns: $errors"
    grep -q '^NAME' "$work/$page.txt" || pk_fail "man -l $page.1.gz renders no NAME"
  done
fi
if [ -f /usr/share/bash-completion/bash_completion ]; then
  offered=$(
    source /usr/share/bash-completion/bash_completion
    source "$root/usr/share/bash-completion/completions/solvane"
    pk_complete "solvane sc"
  )
  [ "$offered" = scan ] || pk_fail "the installed completion does not complete 'solvane sc' to scan"
fi
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$root/usr/share/applications/solvane-gui.desktop" || pk_fail "the desktop entry is not valid"
fi
python3 - "$root/usr/share/polkit-1/actions/org.solvane.solvane-gui.policy" <<'PY' || pk_fail "the polkit action is wrong"
import sys
import xml.etree.ElementTree as ET
action = ET.parse(sys.argv[1]).getroot().find("action")
notes = {a.get("key"): a.text for a in action.findall("annotate")}
assert notes["org.freedesktop.policykit.exec.path"] == "/usr/bin/solvane-gui", notes
assert notes["org.freedesktop.policykit.exec.allow_gui"] == "true", notes
assert action.find("defaults/allow_active").text.startswith("auth_admin")
PY

# ---- Dependencies and copyright follow what the programs link.
depends=$(dpkg-deb -f "$deb" Depends)
copyright=$(cat "$root/usr/share/doc/solvane/copyright")
mapfile -t libraries < <(objdump -p "$bin/solvane" "$bin/solvane-gui" | awk '$1 == "NEEDED" { print $2 }' | sort -u)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
# One dpkg -S for all of them: each call reads the whole package database.
owners=$(dpkg -S "${libraries[@]/#/*/}" 2>/dev/null)
for library in "${libraries[@]}"; do
  package=$(grep -m1 -- "/$multiarch/$library\$" <<<"$owners" | cut -d: -f1)
  [ -n "$package" ] || { pk_fail "no package holds $library"; continue; }
  grep -q "\b$package\b" <<<"$depends" || pk_fail "Depends lacks $package ($library)"
  grep -q "\b$package\b" <<<"$copyright" || pk_fail "the copyright file does not name $package ($library)"
done

# ---- lintian: no errors; its other findings are shown.
if command -v lintian >/dev/null; then
  findings=$(lintian --fail-on error --display-info "$deb" 2>&1)
  rc=$?
  echo "lintian:"
  grep -v 'running with root privileges' <<<"$findings"
  ((rc == 0)) || pk_fail "lintian reports errors"
else
  echo "lintian is not installed: not run"
fi

pk_done
