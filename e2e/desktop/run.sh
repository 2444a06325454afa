#!/usr/bin/env bash
# The desktop check: Page Loom as a person meets it, on a real desktop
# session in a temporary home. Xvfb, a private session bus, the xfwm4 window
# manager, xfce4-panel with its notification-area plugin (a StatusNotifier
# host) and xfce4-notifyd; the real xdg-open in its generic mode, with
# Chromium made the default browser in that home. Then desktop.test.mjs
# drives it: the tray icon and its menu with xdotool, the page with the
# keyboard, and reads back files, logs and the browser's tabs.
#
# Usage: run.sh PAGELOOM_BINARY [ARTIFACTS_DIR]
# Screenshots of the panel, the open menu and the pages land in
# ARTIFACTS_DIR (default build-test/e2e-artifacts).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
src="$(cd "$here/../.." && pwd)"
binary="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
artifacts="${2:-$src/build-test/e2e-artifacts}"
mkdir -p "$artifacts"

tmp="$(mktemp -d /tmp/pageloom-desktop-XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  # The browser and whatever else the session started.
  pkill -f -- "--user-data-dir=$tmp/" 2>/dev/null || true
  [ -n "${DBUS_SESSION_BUS_PID:-}" ] && kill "$DBUS_SESSION_BUS_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

export HOME="$tmp/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"
export XDG_RUNTIME_DIR="$tmp/run" XDG_DATA_DIRS=/usr/local/share:/usr/share XDG_CONFIG_DIRS=/etc/xdg
# xdg-open in its generic mode: no desktop of its own to hand over to.
unset XDG_CURRENT_DESKTOP DESKTOP_SESSION KDE_FULL_SESSION GNOME_DESKTOP_SESSION_ID BROWSER SESSION_MANAGER
export PATH="$HOME/.local/bin:/usr/local/bin:/usr/bin:/bin"
export NO_AT_BRIDGE=1 PAGELOOM_RELEASE_INFO_URL=
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME/applications" "$XDG_CONFIG_HOME/xfce4/xfconf/xfce-perchannel-xml"
chmod 700 "$XDG_RUNTIME_DIR"

# One panel along the top holding the notification area, so that the panel
# starts without asking how to set itself up.
cat > "$XDG_CONFIG_HOME/xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
EOF

# Chromium as the default browser of this home. As root it needs
# --no-sandbox; the closed network here needs the background services off.
# DevTools on a port of its own choosing lets the check read its tabs.
cat > "$XDG_DATA_HOME/applications/e2e-chromium.desktop" <<EOF
[Desktop Entry]
Type=Application
Name=Chromium (desktop check)
Exec=/usr/bin/chromium --no-sandbox --disable-gpu --no-first-run --no-default-browser-check --disable-background-networking --disable-component-update --disable-sync --password-store=basic --remote-debugging-port=0 --user-data-dir=$tmp/chromium %U
MimeType=x-scheme-handler/http;x-scheme-handler/https;text/html;
EOF
xdg-mime default e2e-chromium.desktop x-scheme-handler/http x-scheme-handler/https text/html

# The display and the session bus.
exec {displayfd}<> <(:)
Xvfb -displayfd "$displayfd" -screen 0 1280x800x24 -nolisten tcp > "$tmp/xvfb.log" 2>&1 &
pids+=($!)
read -r -t 30 -u "$displayfd" display || { cat "$tmp/xvfb.log"; echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$display"
{ read -r DBUS_SESSION_BUS_ADDRESS; read -r DBUS_SESSION_BUS_PID; } < <(dbus-daemon --session --fork --print-address=1 --print-pid=1)
export DBUS_SESSION_BUS_ADDRESS DBUS_SESSION_BUS_PID

xfwm4 --compositor=off > "$tmp/xfwm4.log" 2>&1 &
pids+=($!)
# The panel is started by the check itself: after Page Loom, as a login
# may start them, and again to restart it.

export PAGELOOM_DESKTOP_TMP="$tmp" PAGELOOM_BINARY="$binary" PAGELOOM_ARTIFACTS="$artifacts" PAGELOOM_SOURCE="$src"
status=0
node --experimental-websocket --no-warnings --test --test-timeout=300000 "$here/desktop.test.mjs" || status=$?
if [ "$status" -ne 0 ]; then
  for f in panel.log xfwm4.log home/.config/pageloom/pageloom.log; do echo "--- $f"; tail -20 "$tmp/$f"; done
fi
exit "$status"
