#!/usr/bin/env bash
# Installs the Debian packages Page Loom needs to build and test; with
# --runtime also the desktop programs it runs (browser launcher, dialogs,
# notifications), with --e2e also Chromium, Firefox ESR and Node.js for the
# browser tests, with --desktop also a desktop session for the desktop check
# (e2e/desktop), with --compare also gumbo for the HTML parser comparison
# (tools/parser_compare), with --package also the tools that build and check
# the Debian package (scripts/package.sh, scripts/package_test.sh). Several
# options may be given. Safe to run again: when everything is present it says
# nothing and changes nothing.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libssl-dev libfmt-dev libsimdjson-dev libre2-dev libboost1.81-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev libmodest-dev
  # dtl, the history view's comparison of two versions (header-only).
  libdtl-dev
  # The fuzz targets: clang with libFuzzer (scripts/fuzz.sh).
  clang libfuzzer-14-dev
  libayatana-appindicator3-dev
  # The tray and desktop tests: a headless X server and session bus, a fake
  # tray host in Python, and the desktop's own file-type tools.
  xvfb xauth dbus python3 python3-dbus python3-gi
  desktop-file-utils shared-mime-info xdg-utils libfile-mimeinfo-perl
  # scripts/stress_tests.sh keeps every processor busy while the tests run.
  stress-ng
)
for option in "$@"; do
  case "$option" in
    --runtime) packages+=(xdg-utils zenity libnotify-bin desktop-file-utils shared-mime-info) ;;
    --e2e)
      # The browser tests drive Debian's Chromium and Firefox ESR from Node.js.
      packages+=(chromium firefox-esr)
      command -v node >/dev/null && command -v npm >/dev/null || packages+=(nodejs npm)
      ;;
    --desktop)
      # The desktop check (e2e/desktop): a window manager, a panel whose
      # notification area hosts StatusNotifier items, a notification server,
      # the real dialogs and browser, xdotool to drive them, gdbus to read
      # the panel's watcher and ImageMagick's import for screenshots.
      packages+=(xfwm4 xfce4-panel xfce4-notifyd zenity libnotify-bin xdotool imagemagick libglib2.0-bin procps
                 chromium)
      command -v node >/dev/null && command -v npm >/dev/null || packages+=(nodejs npm)
      ;;
    --compare)
      packages+=(libgumbo-dev)
      command -v node >/dev/null && command -v npm >/dev/null || packages+=(nodejs npm)
      ;;
    --package)
      # dpkg-shlibdeps for the dependencies, lintian and appstreamcli to check
      # the package, man and bash-completion to try what it installs, and the
      # desktop programs it depends on, so that installing it needs no download.
      packages+=(dpkg-dev file lintian appstream man-db bash-completion
                 xdg-utils zenity libnotify-bin desktop-file-utils shared-mime-info)
      ;;
    *) echo "setup.sh: unknown option $option" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
