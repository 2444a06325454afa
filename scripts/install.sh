#!/usr/bin/env bash
# Installs Page Loom for the current user, without root: the program as
# ~/.local/bin/pageloom, and its menu entry ("Open With" for .html and
# .pageloom files), the .pageloom file type, its icons, its AppStream
# metadata, manual page and bash completion under
# ${XDG_DATA_HOME:-~/.local/share}. Running it again updates the install.
#
#   bash scripts/install.sh               build (Release) and install
#   bash scripts/install.sh --uninstall   remove what it installed
#
# PAGELOOM_BUILD_DIR names an existing build folder to install from instead
# of building one.
set -euo pipefail
cd "$(dirname "$0")/.."

bindir="$HOME/.local/bin"
datadir="${XDG_DATA_HOME:-$HOME/.local/share}"
files=(
  applications/pageloom.desktop
  mime/packages/pageloom.xml
  icons/hicolor/scalable/apps/pageloom.svg
  icons/hicolor/symbolic/apps/pageloom-symbolic.svg
  icons/hicolor/64x64/apps/pageloom.png
  metainfo/example.pageloom.PageLoom.metainfo.xml
  man/man1/pageloom.1.gz
  bash-completion/completions/pageloom
)

refresh() {
  mkdir -p "$datadir/mime" "$datadir/applications"
  update-mime-database "$datadir/mime"
  update-desktop-database "$datadir/applications"
}

if [ "${1:-}" = "--uninstall" ]; then
  rm -f "$bindir/pageloom"
  for f in "${files[@]}"; do rm -f "$datadir/$f"; done
  refresh
  # The login entry that "Start on Login" wrote, when it starts this copy.
  autostart="${XDG_CONFIG_HOME:-$HOME/.config}/autostart/pageloom.desktop"
  if [ -f "$autostart" ] && grep -qF "$bindir/pageloom" "$autostart"; then rm -f "$autostart"; fi
  echo "Page Loom removed from $bindir and $datadir. Your pages, settings and versions in"
  echo "${XDG_CONFIG_HOME:-$HOME/.config}/pageloom are kept; delete that folder to remove them too."
  exit 0
elif [ $# -gt 0 ]; then
  echo "usage: bash scripts/install.sh [--uninstall]" >&2
  exit 2
fi

build="${PAGELOOM_BUILD_DIR:-}"
if [ -z "$build" ]; then
  build=build-release
  bash scripts/setup.sh --runtime
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPAGELOOM_TESTS=OFF >/dev/null
  cmake --build "$build" --target pageloom
fi

# Stage the files as `cmake --install` lays them out, then place them.
stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
DESTDIR="$stage" cmake --install "$build" --prefix /usr >/dev/null
install -D -m 0755 "$stage/usr/bin/pageloom" "$bindir/pageloom"
for f in "${files[@]}"; do install -D -m 0644 "$stage/usr/share/$f" "$datadir/$f"; done
refresh

echo "Page Loom installed as $bindir/pageloom, with its menu entry, file type, icons,"
echo "manual page and bash completion under $datadir. It now appears among your"
echo "applications and under \"Open With\"."
case ":$PATH:" in
  *":$bindir:"*) ;;
  *) echo "Note: $bindir is not on your PATH yet; it usually is after you log in again." ;;
esac
echo "To undo: bash scripts/install.sh --uninstall"
