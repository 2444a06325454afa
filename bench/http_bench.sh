#!/usr/bin/env bash
# Asset serving of the real application against nginx, in the same run: the
# pageloom binary opens a page in a temporary home folder, and wrk asks its
# site for a 4 KB and a 100 KB file next to the page, with the headers
# Chromium sends for a stylesheet, over 32 kept-alive connections; nginx
# serves the same files with the same requests. Then, on the application:
# resident memory across about a million requests, descriptors after a burst
# of 500 connections, and resident memory while a 2 GB file is served whole
# and by ranges.
# Needs wrk, nginx and curl (installed here when missing).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
missing=()
for p in wrk nginx curl; do command -v "$p" >/dev/null || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=(); [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# PAGELOOM_BINARY: measure that binary (another build, an older release)
# instead of building build-bench/pageloom.
binary=${PAGELOOM_BINARY:-}
if [ -z "$binary" ]; then
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPAGELOOM_TESTS=OFF >/dev/null
  cmake --build build-bench --target pageloom >/dev/null
  binary=$PWD/build-bench/pageloom
fi
duration=${DURATION:-5}
rounds=${ROUNDS:-5}

work=$(mktemp -d)
ours=""
nginx_pid=""
cleanup() {
  [ -n "$ours" ] && kill "$ours" 2>/dev/null && wait "$ours" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The user's home: a page with its stylesheets, and a browser launcher that
# only writes down the URL it was given.
home=$work/home
mkdir -p "$home/site" "$work/bin" "$work/nginx"
printf '<!DOCTYPE html>\n<html><head><link rel="stylesheet" href="small.css"></head><body><p>Notes</p></body></html>\n' \
  > "$home/site/page.html"
head -c 3072 /dev/urandom | base64 -w0 | head -c 4096 > "$home/site/small.css"
head -c 76800 /dev/urandom | base64 -w0 | head -c 102400 > "$home/site/large.css"
truncate -s 2G "$home/site/huge.bin"
printf '#!/bin/sh\necho "$1" >> "%s/urls"\n' "$work" > "$work/bin/xdg-open"
printf '#!/bin/sh\nexit 0\n' > "$work/bin/notify-send"
chmod +x "$work/bin/xdg-open" "$work/bin/notify-send"
# Files more than a second old, as assets usually are.
touch -d '1 minute ago' "$home/site/"*
sleep 1.1

env -u XDG_CONFIG_HOME PAGELOOM_RELEASE_INFO_URL= HOME="$home" PATH="$work/bin:/usr/local/bin:/usr/bin:/bin" \
  "$binary" --no-tray "$home/site/page.html" >/dev/null 2>"$work/stderr" &
ours=$!
for _ in $(seq 200); do [ -s "$work/urls" ] && break; sleep 0.05; done
[ -s "$work/urls" ] || { echo "pageloom opened no page:"; cat "$work/stderr"; exit 1; }
page_url=$(head -n1 "$work/urls")
origin=${page_url%%/site/*}
our_port=${origin##*:}

nginx_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# nginx's workers read the user's files as the user does.
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user root;"
cat > "$work/nginx/nginx.conf" <<CONF
$user_line
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server { listen 127.0.0.1:$nginx_port; root $home; }
}
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx"
nginx_pid=$(cat "$work/nginx/nginx.pid")

# What Chromium sends for a stylesheet of the page.
headers=(
  -H "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/156.0.0.0 Safari/537.36"
  -H "Accept: text/css,*/*;q=0.1"
  -H "Sec-Fetch-Site: same-origin" -H "Sec-Fetch-Mode: no-cors" -H "Sec-Fetch-Dest: style"
  -H "Referer: $page_url"
  -H "Accept-Encoding: gzip, deflate, br, zstd" -H "Accept-Language: en-US,en;q=0.9"
)
# CPU time (user and system, in clock ticks) of the given processes.
ticks() { local t=0 p; for p in "$@"; do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done; echo "$t"; }
# Requests a second over $2 seconds, the server's CPU time a request in
# microseconds ($3...: the server's processes), and how busy wrk was (its CPU
# time over the run's, in percent). wrk on one thread is often the slower
# side: near 100% it sets the rate for both servers, and the CPU time a
# request is what tells them apart.
rps() {
  local url=$1 secs=$2; shift 2
  local before out after client
  before=$(ticks "$@")
  client=$(mktemp)
  out=$(TIMEFORMAT='%U %S %R'; { time wrk -t1 -c32 -d"${secs}s" "${headers[@]}" "$url"; } 2>"$client")
  after=$(ticks "$@")
  echo "$out" | awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v c="$(tail -n1 "$client")" \
    '/requests in/ {n = $1} /Requests\/sec/ {r = $2}
     END {split(c, w, " "); printf "%s %.1f %.0f\n", r, t * 1e6 / hz / n, (w[1] + w[2]) * 100 / w[3]}'
  rm -f "$client"
}
rss() { awk '/VmRSS/ {print $2}' "/proc/$ours/status"; }
fds() { ls "/proc/$ours/fd" | wc -l; }

for f in small large; do
  for server in "$origin" "http://127.0.0.1:$nginx_port"; do
    got=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "${headers[@]}" "$server/site/$f.css")
    [ "$got" = "200 $(stat -c %s "$home/site/$f.css")" ] || { echo "$server answered $got for $f.css"; exit 1; }
  done
done

# The two servers take turns, a few rounds each, so that a busy moment of
# the machine falls on both; the median round is the figure.
nginx_workers=$(pgrep -P "$nginx_pid" | tr '\n' ' ')
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
echo "asset    size    round  pageloom req/s   nginx req/s   ratio (goal >= 1.0x)   CPU us/request pageloom, nginx, ratio   wrk busy % pageloom, nginx"
for f in small large; do
  size=$(stat -c %s "$home/site/$f.css")
  rps "$origin/site/$f.css" 2 "$ours" >/dev/null  # warm-up
  # shellcheck disable=SC2086
  rps "http://127.0.0.1:$nginx_port/site/$f.css" 2 $nginx_workers >/dev/null
  ratios=()
  costs=()
  for round in $(seq "$rounds"); do
    read -r a ca wa < <(rps "$origin/site/$f.css" "$duration" "$ours")
    # shellcheck disable=SC2086
    read -r b cb wb < <(rps "http://127.0.0.1:$nginx_port/site/$f.css" "$duration" $nginx_workers)
    ratio=$(echo "$a / $b" | bc -l)
    cost=$(echo "$ca / $cb" | bc -l)
    ratios+=("$ratio")
    costs+=("$cost")
    printf "%-8s %6s %6s %16s %13s %7.2fx %24s %6s %5.2fx %7s %4s\n" "$f.css" "$size" "$round" "$a" "$b" "$ratio" "$ca" "$cb" "$cost" "$wa" "$wb"
  done
  printf "%-8s %6s median %38.2fx %37.2fx\n" "$f.css" "$size" "$(printf '%s\n' "${ratios[@]}" | median)" \
    "$(printf '%s\n' "${costs[@]}" | median)"
done

# QUICK=1: the request rates only.
[ "${QUICK:-0}" = 1 ] && exit 0

# Memory over a long run: resident size after the first thousand requests,
# then after about a million more.
wrk -t1 -c32 -d1s "${headers[@]}" "$origin/site/small.css" >/dev/null
before=$(rss)
requests=0
while [ "$requests" -lt 1000000 ]; do
  out=$(wrk -t1 -c32 -d20s "${headers[@]}" "$origin/site/small.css")
  requests=$((requests + $(echo "$out" | awk '/requests in/ {print $1}')))
done
after=$(rss)
echo "resident memory: ${before} KiB after warm-up, ${after} KiB after ${requests} more requests ($((after - before)) KiB, goal within 2048)"

# Descriptors: back to their idle count within a second of a burst of 500
# connections ending.
idle=$(fds)
wrk -t2 -c500 -d3s "${headers[@]}" "$origin/site/small.css" >/dev/null
start=$(date +%s%N)
while [ "$(fds)" -gt "$idle" ] && [ $(( ($(date +%s%N) - start) / 1000000 )) -lt 3000 ]; do sleep 0.01; done
echo "descriptors: $idle idle, $(fds) after a burst of 500 connections, back in $(( ($(date +%s%N) - start) / 1000000 )) ms (goal within 1000)"

# A 2 GB file, by ranges and whole, on one connection each.
before=$(rss)
curl -s -o /dev/null "${headers[@]}" -H "Range: bytes=1000000000-1999999999" "$origin/site/huge.bin"
ranged=$(rss)
curl -s -o /dev/null "${headers[@]}" -H "Range: bytes=0-99,1500000000-1700000000" "$origin/site/huge.bin"
curl -s -o /dev/null "${headers[@]}" "$origin/site/huge.bin"
whole=$(rss)
echo "2 GB asset: resident memory ${before} KiB before, ${ranged} KiB after 1 GB by range, ${whole} KiB after ranges and the whole file (goal: a few MB more at most)"
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" -s stop
nginx_pid=""
