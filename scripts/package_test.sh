#!/usr/bin/env bash
# The Debian package: builds it (scripts/package.sh), runs lintian on it (no
# error allowed), checks its control fields and contents, its AppStream
# metadata, desktop entry and changelog, that the manual page passes
# `man --warnings` and documents every option `pageloom --help` lists, every
# wire command and flag, the exit codes and every environment variable the
# program reads, and that the bash completion offers the same options and
# completes pages, wire commands and their flags.
#
# As root (as in CI) it then installs the package with apt-get, tries the
# installed program, file type, manual page and completion, removes the
# package and checks that nothing of it is left under /usr. The package is
# removed on every way out of this script. Without root, or when files of
# the package already exist on this system (another install of Page Loom,
# which removing the package would destroy), the install step is skipped and
# the reason printed.
set -euo pipefail
cd "$(dirname "$0")/.."
src="$PWD"
tmp="$(mktemp -d)"
installed=false

fail() { echo "FAIL: $*" >&2; exit 1; }
ok() { echo "ok: $*"; }

remove_package() {
  DEBIAN_FRONTEND=noninteractive apt-get remove -y -q -o DPkg::Lock::Timeout=300 pageloom >"$tmp/remove.out" 2>&1 ||
    { cat "$tmp/remove.out" >&2; dpkg --remove pageloom >/dev/null 2>&1 || true; return 1; }
}
cleanup() {
  if [ "$installed" = true ]; then
    echo "Removing the package installed by this test" >&2
    remove_package || echo "WARNING: could not remove the pageloom package; remove it with: apt-get remove pageloom" >&2
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- build ---------------------------------------------------------------
SECONDS=0
# Into a folder of our choosing, beside a file of somebody else's that stays.
mkdir -p "$tmp/out"
echo "not a package" > "$tmp/out/pageloom_0.1_other.deb"
bash scripts/package.sh "$tmp/out" | tee "$tmp/package.out"
deb="$(tail -n 1 "$tmp/package.out")"
[ -f "$deb" ] || fail "scripts/package.sh named no package: $deb"
[[ $deb == "$tmp/out/"* ]] || fail "scripts/package.sh did not put the package in the folder it was given: $deb"
[ "$(cat "$tmp/out/pageloom_0.1_other.deb")" = "not a package" ] || fail "scripts/package.sh removed another file"
deb="$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")"
echo "package built in ${SECONDS}s: $deb"

export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/.config" XDG_DATA_HOME="$tmp/home/.local/share"
export XDG_DATA_DIRS=/usr/share
unset XDG_CURRENT_DESKTOP DESKTOP_SESSION KDE_FULL_SESSION GNOME_DESKTOP_SESSION_ID
mkdir -p "$HOME"

tree="$tmp/tree"
dpkg-deb -x "$deb" "$tree"
bin="$tree/usr/bin/pageloom"
version="$("$bin" --version)"
version="${version#pageloom }"
[[ $(basename "$deb") == "pageloom_${version}_$(dpkg --print-architecture).deb" ]] ||
  fail "package file name $(basename "$deb") does not carry version $version"

# --- lintian -------------------------------------------------------------
SECONDS=0
lintian --fail-on error "$deb" | tee "$tmp/lintian.out" || fail "lintian reports errors"
ok "lintian: no errors ($(grep -c '^W:' "$tmp/lintian.out" || true) warnings) in ${SECONDS}s"

# --- control fields and contents -----------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
depends="$(field Depends)"
for want in xdg-utils zenity libc6 libcurl4 libgtk-3-0; do
  [[ ", $depends," == *", $want"[\ ,]* ]] || fail "Depends lacks $want: $depends"
done
[ "$(field Recommends)" = "libnotify-bin" ] || fail "Recommends: $(field Recommends)"
[ "$(field Section)" = "web" ] || fail "Section: $(field Section)"
[[ $(field Maintainer) == *"<"*"@"*">" ]] || fail "Maintainer: $(field Maintainer)"
[ "$(field Description | wc -l)" -gt 3 ] || fail "no long description"
control_files="$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sort | tr '\n' ' ')"
[ "$control_files" = "./control ./md5sums " ] || fail "control files other than control and md5sums: $control_files"
echo "Depends: $depends"
echo "Recommends: $(field Recommends)"
echo "Installed-Size: $(field Installed-Size) KiB"

expected_files="./usr/bin/pageloom
./usr/share/applications/pageloom.desktop
./usr/share/bash-completion/completions/pageloom
./usr/share/doc/pageloom/changelog.gz
./usr/share/doc/pageloom/copyright
./usr/share/icons/hicolor/64x64/apps/pageloom.png
./usr/share/icons/hicolor/scalable/apps/pageloom.svg
./usr/share/icons/hicolor/symbolic/apps/pageloom-symbolic.svg
./usr/share/man/man1/pageloom.1.gz
./usr/share/metainfo/example.pageloom.PageLoom.metainfo.xml
./usr/share/mime/packages/pageloom.xml"
files="$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)"
[ "$files" = "$expected_files" ] || fail "package files differ from the expected ones:
$(diff <(echo "$expected_files") <(echo "$files"))"
ok "dpkg-deb --contents: the $(echo "$files" | wc -l) expected files"

# --- metadata, desktop entry, changelog ----------------------------------
metainfo="$tree/usr/share/metainfo/example.pageloom.PageLoom.metainfo.xml"
appstreamcli validate --no-net "$metainfo" >"$tmp/appstream.out" 2>&1 || { cat "$tmp/appstream.out"; fail "appstreamcli validate"; }
newest="$(grep -o -m1 '<release version="[^"]*"' "$metainfo" | cut -d'"' -f2)"
[ "$newest" = "$version" ] || fail "the metainfo's newest release is $newest, the program says $version"
for mime in application/x-pageloom text/html; do
  grep -q "<mediatype>$mime</mediatype>" "$metainfo" || fail "metainfo does not provide $mime"
done
desktop-file-validate "$tree/usr/share/applications/pageloom.desktop" || fail "desktop-file-validate"
zcat "$tree/usr/share/doc/pageloom/changelog.gz" >"$tmp/changelog"
[ "$(dpkg-parsechangelog -l "$tmp/changelog" -S Version)" = "$version" ] || fail "the changelog's newest entry is not $version"
ok "metainfo valid, desktop entry valid, changelog and metainfo at $version"

# --- manual page ---------------------------------------------------------
manpage="$tree/usr/share/man/man1/pageloom.1.gz"
warnings="$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$manpage" 2>&1 >/dev/null)"
[ -z "$warnings" ] || fail "man --warnings:
$warnings"
# The page as text; words hyphenated at a line end are joined again.
LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$manpage" 2>/dev/null | perl -0pe 's/\x{e2}\x{80}\x{90}\n\s+//g' >"$tmp/man.txt"
section() {  # the named section of the page, on one line, spaces collapsed
  awk -v name="$1" '/^[A-Z]/ {on = ($0 == name); next} on' "$tmp/man.txt" | tr -s ' \n\t' '   '
}
collapse() { tr -s ' \n\t' '   ' | sed 's/^ //; s/ $//'; }
grep -q "Page Loom $version" "$tmp/man.txt" || fail "the manual page does not carry version $version"

# Every option of `pageloom --help`: its name and help text (without the
# default the parser appends) under OPTIONS.
"$bin" --help >"$tmp/help.out" 2>&1
options="$(grep -E '^  --[a-z]' "$tmp/help.out" | sed -E 's/^  --([a-z0-9-]+).*/\1/')"
[ -n "$options" ] || fail "no options in pageloom --help: $(cat "$tmp/help.out")"
man_options="$(section OPTIONS)"
for o in $options; do
  usage="$(awk -v o="  --$o" 'found {sub(/^\t/, ""); print; exit} index($0, o) == 1 && (length($0) == length(o) || substr($0, length(o) + 1, 1) ~ /[ \t]/) {
             if (index($0, "\t")) {sub(/^[^\t]*\t/, ""); print; exit} found = 1}' "$tmp/help.out" |
           sed -E 's/ \(default .*\)$//' | collapse)"
  [ -n "$usage" ] || fail "no help text for -$o in pageloom --help"
  [[ $man_options == *" --$o "* ]] || fail "the manual page's OPTIONS lack --$o"
  [[ $man_options == *"$usage"* ]] || fail "the manual page does not say what --help says for --$o: \"$usage\""
done
ok "manual page: every option of --help, with its help text ($(echo $options))"

# Every wire command that `pageloom wire help` lists, every flag of the wire
# commands (read from their flag sets in src/wirecli), and the exit codes.
"$bin" wire help >"$tmp/wire-help.out"
wire_commands="$(sed -nE 's/^  pageloom wire ([a-z]+) .*/\1/p' "$tmp/wire-help.out")"
[ -n "$wire_commands" ] || fail "no commands in pageloom wire help"
wire_flags() {  # "command flag" for every flag of every wire command
  local file line command re_set='FlagSet flags\("wire ([a-z]+)"\)' re_flag='flags\.(bool|int|string)Flag\("([a-z0-9-]+)"'
  for file in "$src"/src/wirecli/*.cpp; do
    [[ $file == *_test.cpp ]] && continue
    command=""
    while IFS= read -r line; do
      [[ $line =~ $re_set ]] && command=${BASH_REMATCH[1]}
      [[ -n $command && $line =~ $re_flag ]] && echo "$command ${BASH_REMATCH[2]}"
    done <"$file"
  done
  return 0
}
wire_flags >"$tmp/wire-flags"
[ "$(cut -d' ' -f1 "$tmp/wire-flags" | sort -u)" = "$(echo "$wire_commands" | sort)" ] ||
  fail "the flag sets in src/wirecli ($(cut -d' ' -f1 "$tmp/wire-flags" | sort -u | tr '\n' ' ')) do not match the commands of wire help ($(echo $wire_commands))"
man_wire="$(section "WIRE COMMANDS")"
for c in $wire_commands help; do
  [[ $man_wire == *" $c "* ]] || fail "the manual page's WIRE COMMANDS lack $c"
done
while read -r c f; do
  [[ $man_wire == *"--$f "* ]] || fail "the manual page's WIRE COMMANDS lack --$f of $c"
done <"$tmp/wire-flags"
man_exit="$(section "EXIT STATUS")"
for code in 0 1 2 3 4 5 6 7; do
  [[ $man_exit == *" $code "* ]] || fail "the manual page's EXIT STATUS lacks wire's exit code $code"
done
ok "manual page: wire commands ($(echo $wire_commands)), their flags, exit codes"

# Every environment variable the program reads, the files it keeps.
man_env="$(section ENVIRONMENT)"
getenvs="$(grep -rhoE 'getenv\("[A-Za-z_][A-Za-z0-9_]*"\)' "$src/src" --include=*.cpp --include=*.h \
             --exclude='*_test.cpp' --exclude='testing.*' | cut -d'"' -f2 | sort -u)"
for v in HOME XDG_CONFIG_HOME PAGELOOM_RELEASE_INFO_URL $getenvs; do
  [[ $man_env == *" $v"[\ ,]* ]] || fail "the manual page's ENVIRONMENT lacks $v"
done
man_files="$(section FILES)"
for f in pageloom/ config.json pageloom.log sock lock versions/; do
  [[ $man_files == *"$f"* ]] || fail "the manual page's FILES lack $f"
done
ok "manual page: environment ($(echo $getenvs)) and files"

# --- bash completion -----------------------------------------------------
pages="$tmp/pages"
mkdir -p "$pages/folder"
touch "$pages/a.html" "$pages/b.pageloom" "$pages/c.txt" "$pages/D.HTML"
# complete FILE LINE: the words the completion in FILE offers at the end of
# LINE (typed in $pages), sorted, one a line. Without FILE, bash-completion
# loads pageloom's completion from where it is installed.
complete_line() {
  (cd "$pages" && bash -c '
    source /usr/share/bash-completion/bash_completion
    if [ -n "$1" ]; then source "$1"; else _completion_loader pageloom; fi
    COMP_LINE=$2 COMP_POINT=${#2}
    read -ra COMP_WORDS <<<"$COMP_LINE"
    [[ $COMP_LINE == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _pageloom pageloom "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}"' _ "$1" "$2" 2>/dev/null | sort -u)
}
expect_offer() {  # expect_offer FILE LINE WORD...: each WORD is offered
  local got word
  got="$(complete_line "$1" "$2")"
  shift 2
  for word in "$@"; do
    grep -qxF -- "$word" <<<"$got" || fail "completion of '$line' does not offer $word (offers: $(echo $got))"
  done
}
completion="$tree/usr/share/bash-completion/completions/pageloom"
line="pageloom -"; expect_offer "$completion" "$line" $(printf -- '--%s ' $options)
line="pageloom wire "; expect_offer "$completion" "$line" $wire_commands help
while read -r c f; do
  line="pageloom wire $c -"; expect_offer "$completion" "$line" "--$f"
done <"$tmp/wire-flags"
# An option that takes a value (--help shows its type) must be known as one:
# its value is not the page, so options still follow it.
for o in $(grep -E '^  --[a-z0-9-]+ [a-z]+' "$tmp/help.out" | sed -E 's/^  --([a-z0-9-]+).*/\1/'); do
  complete_line "$completion" "pageloom --$o value -" | grep -qx -- --help ||
    fail "the completion does not know that --$o takes a value"
done
want_pages="D.HTML
a.html
b.pageloom
folder"
for line in "pageloom " "pageloom --no-tray " "pageloom wire listen " "pageloom wire send --type wire/x " "pageloom wire serve "; do
  got="$(complete_line "$completion" "$line" | grep -vx wire || true)"
  [ "$got" = "$want_pages" ] || fail "completion of '$line' offers $(echo $got), not the pages and folders"
done
line="pageloom wire serve a.html -- bas"; expect_offer "$completion" "$line" bash
[ -z "$(complete_line "$completion" "pageloom a.html ")" ] || fail "the completion offers a second page"
ok "completion: options, wire commands and flags, pages (.html and .pageloom) and folders, serve's command"

# --- install and remove (root only) --------------------------------------
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIPPED: installing and removing the package: it needs root (apt-get install), and this runs as $(id -un)"
  echo "PASS"
  exit 0
fi
present=()
for f in $files; do
  [ -e "${f#.}" ] && present+=("${f#.}")
done
if dpkg-query -W -f='${db:Status-Abbrev}' pageloom 2>/dev/null | grep -q '^.i'; then
  echo "SKIPPED: installing and removing the package: pageloom is already installed here, and the test would remove it"
  echo "PASS"
  exit 0
elif [ ${#present[@]} -gt 0 ]; then
  echo "SKIPPED: installing and removing the package: ${present[*]} already exist here (another install of"
  echo "Page Loom), and removing the package would delete them"
  echo "PASS"
  exit 0
fi

filetype() { (cd "$pages" && : >x.pageloom && xdg-mime query filetype x.pageloom); }
before="$(find /usr -name '*pageloom*' | sort)"
[ "$(filetype)" != application/x-pageloom ] || fail "the system knows .pageloom files before the install"

SECONDS=0
installed=true
DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o DPkg::Lock::Timeout=300 "$deb" >"$tmp/install.out" 2>&1 ||
  { cat "$tmp/install.out"; fail "apt-get install $deb"; }
ok "apt-get install in ${SECONDS}s"
[ "$(command -v pageloom)" = /usr/bin/pageloom ] || fail "pageloom is not /usr/bin/pageloom on PATH: $(command -v pageloom)"
[ "$(pageloom --version)" = "pageloom $version" ] || fail "pageloom --version: $(pageloom --version)"
[ "$(filetype)" = application/x-pageloom ] || fail "xdg-mime query filetype x.pageloom: $(filetype)"
[ "$(xdg-mime query default application/x-pageloom)" = pageloom.desktop ] ||
  fail "xdg-mime query default application/x-pageloom: $(xdg-mime query default application/x-pageloom)"
if [ ! -e /usr/share/man/man1/pageloom.1.gz ] && grep -qs '^path-exclude=*/usr/share/man' /etc/dpkg/dpkg.cfg.d/*; then
  echo "SKIPPED: the installed manual page: dpkg is set to leave out manual pages on this system"
else
  [ "$(man -w pageloom)" = /usr/share/man/man1/pageloom.1.gz ] || fail "man -w pageloom: $(man -w pageloom)"
  MANPAGER=cat MANWIDTH=80 man pageloom 2>/dev/null | grep -q "pageloom wire" || fail "man pageloom shows no wire commands"
fi
line="pageloom wire "; expect_offer "" "$line" $wire_commands help
ok "installed: pageloom --version, .pageloom file type and handler, man pageloom, completion loaded by bash-completion"

SECONDS=0
remove_package || fail "apt-get remove pageloom"
installed=false
ok "apt-get remove in ${SECONDS}s"
dpkg-query -W -f='${db:Status-Abbrev}' pageloom 2>/dev/null | grep -q '^.i' && fail "pageloom is still installed"
for f in $files; do
  [ ! -e "${f#.}" ] || fail "${f#.} is left after apt-get remove"
done
[ ! -e /usr/share/doc/pageloom ] || fail "/usr/share/doc/pageloom is left after apt-get remove"
after="$(find /usr -name '*pageloom*' | sort)"
[ "$after" = "$before" ] || fail "left under /usr after apt-get remove:
$(diff <(echo "$before") <(echo "$after"))"
[ "$(filetype)" != application/x-pageloom ] || fail "the system still knows .pageloom files after the removal"
ok "apt-get remove: nothing of the package is left under /usr"
echo "PASS"
