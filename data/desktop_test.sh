#!/usr/bin/env bash
# The desktop files: `cmake --install` into a prefix, then the per-user
# install script, in a temporary home; the menu entry validates and the
# desktop's MIME tools see the .pageloom type and Page Loom as its handler.
# Usage: desktop_test.sh BUILD_DIR
set -euo pipefail
build="$(cd "$1" && pwd)"
src="$(cd "$(dirname "$0")/.." && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/home/data" XDG_CONFIG_HOME="$tmp/home/config"
export XDG_DATA_DIRS=/usr/share  # the system's types, not another install's
unset XDG_CURRENT_DESKTOP DESKTOP_SESSION KDE_FULL_SESSION GNOME_DESKTOP_SESSION_ID
mkdir -p "$HOME"

fail() { echo "FAIL: $*" >&2; exit 1; }
expect() {  # expect WHAT WANT GOT
  [ "$2" = "$3" ] || fail "$1: want '$2', got '$3'"
  echo "ok: $1 = $3"
}

# A system-wide style install into a prefix.
prefix="$tmp/prefix"
cmake --install "$build" --prefix "$prefix" > "$tmp/cmake-install.out" 2>&1 || { cat "$tmp/cmake-install.out"; fail "cmake --install"; }
for f in bin/pageloom share/applications/pageloom.desktop share/mime/packages/pageloom.xml \
         share/icons/hicolor/scalable/apps/pageloom.svg share/icons/hicolor/symbolic/apps/pageloom-symbolic.svg \
         share/icons/hicolor/64x64/apps/pageloom.png share/metainfo/example.pageloom.PageLoom.metainfo.xml \
         share/man/man1/pageloom.1.gz share/bash-completion/completions/pageloom \
         share/doc/pageloom/copyright share/doc/pageloom/changelog.gz; do
  [ -f "$prefix/$f" ] || fail "cmake --install left out $f"
done
[ -f "$prefix/share/mime/application/x-pageloom.xml" ] || fail "the MIME database was not refreshed"
desktop-file-validate "$prefix/share/applications/pageloom.desktop" || fail "desktop-file-validate"
entry="$prefix/share/applications/pageloom.desktop"
key() {  # key GROUP KEY: the line of KEY in GROUP of the entry
  awk -v group="[$1]" -v key="$2" '/^\[/ {on = ($0 == group); next} on && index($0, key "=") == 1' "$entry"
}
expect "Exec" "Exec=pageloom %f" "$(key "Desktop Entry" Exec)"
expect "MimeType" "MimeType=text/html;application/x-pageloom;" "$(key "Desktop Entry" MimeType)"
expect "StartupNotify" "StartupNotify=false" "$(key "Desktop Entry" StartupNotify)"
# The launcher's actions (desktop_actions_test.py runs them).
expect "Actions" "Actions=open-example;history;backups;trust-folder;quit;" "$(key "Desktop Entry" Actions)"
expect "quit action" "Exec=pageloom --quit" "$(key "Desktop Action quit" Exec)"
# A 64 by 64 PNG with an alpha channel (colour type 6).
png_header="$(od -An -tx1 -j12 -N14 "$prefix/share/icons/hicolor/64x64/apps/pageloom.png" | tr -d ' \n')"
expect "PNG size and colour type" "49484452000000400000004008" "${png_header:0:26}"
expect "PNG alpha" "06" "${png_header:26:2}"

# The per-user install from the same build.
PAGELOOM_BUILD_DIR="$build" bash "$src/scripts/install.sh" > "$tmp/install.out"
grep -q "To undo: bash scripts/install.sh --uninstall" "$tmp/install.out" || fail "install.sh does not say how to undo"
[ -x "$HOME/.local/bin/pageloom" ] || fail "no ~/.local/bin/pageloom"
for f in man/man1/pageloom.1.gz bash-completion/completions/pageloom; do
  [ -f "$XDG_DATA_HOME/$f" ] || fail "install.sh left out $f"
done
desktop-file-validate "$XDG_DATA_HOME/applications/pageloom.desktop" || fail "desktop-file-validate (user)"
: > "$tmp/x.pageloom"
expect "filetype" "application/x-pageloom" "$(cd "$tmp" && xdg-mime query filetype x.pageloom)"
expect "default" "pageloom.desktop" "$(xdg-mime query default application/x-pageloom)"
expect "version" "pageloom 1.7.0" "$("$HOME/.local/bin/pageloom" --version)"

# Undo removes what was installed; the type is gone from the database.
mkdir -p "$XDG_CONFIG_HOME/autostart"
printf '[Desktop Entry]\nType=Application\nName=Page Loom\nExec="%s"\n' "$HOME/.local/bin/pageloom" \
  > "$XDG_CONFIG_HOME/autostart/pageloom.desktop"
bash "$src/scripts/install.sh" --uninstall > /dev/null
[ ! -e "$HOME/.local/bin/pageloom" ] || fail "uninstall kept the program"
[ ! -e "$XDG_DATA_HOME/applications/pageloom.desktop" ] || fail "uninstall kept the menu entry"
[ ! -e "$XDG_CONFIG_HOME/autostart/pageloom.desktop" ] || fail "uninstall kept the login entry"
[ ! -e "$XDG_DATA_HOME/mime/application/x-pageloom.xml" ] || fail "uninstall kept the file type"
[ ! -e "$XDG_DATA_HOME/man/man1/pageloom.1.gz" ] || fail "uninstall kept the manual page"
[ ! -e "$XDG_DATA_HOME/bash-completion/completions/pageloom" ] || fail "uninstall kept the completion"
echo "PASS"
