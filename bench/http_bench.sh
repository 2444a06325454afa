#!/usr/bin/env bash
# Requests per second of the project's HTTP layer against nginx, both serving
# the same 4 KB and 100 KB files on loopback with keep-alive, measured with
# wrk in the same run; and the server's resident memory across a long run.
# Needs the packages wrk and nginx (installed here when missing).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
for p in wrk nginx; do
  command -v "$p" >/dev/null || { apt-get install -y -qq --no-install-recommends "$p" >/dev/null; }
done
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPAGELOOM_TESTS=OFF >/dev/null
cmake --build build-bench --target static_server >/dev/null

work=$(mktemp -d)
trap 'kill $ours $nginx_pid 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/www" "$work/nginx"
head -c 4096 /dev/urandom | base64 -w0 | head -c 4096 > "$work/www/small.html"
head -c 102400 /dev/urandom | base64 -w0 | head -c 102400 > "$work/www/large.html"

./build-bench/bench/static_server "$work/www" > "$work/port" &
ours=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
our_port=$(cat "$work/port")

nginx_port=$((our_port + 1))
cat > "$work/nginx/nginx.conf" <<CONF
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
  server { listen 127.0.0.1:$nginx_port; root $work/www; }
}
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx"
nginx_pid=$(cat "$work/nginx/nginx.pid")

rps() { wrk -t2 -c"$2" -d"${3:-5}s" "$1" | awk '/Requests\/sec/ {print $2}'; }
rss() { awk '/VmRSS/ {print $2}' "/proc/$ours/status"; }

echo "file     conns  pageloom req/s   nginx req/s   ratio"
for f in small large; do
  for c in 32; do
    a=$(rps "http://127.0.0.1:$our_port/$f.html" "$c")
    b=$(rps "http://127.0.0.1:$nginx_port/$f.html" "$c")
    printf "%-8s %5s %16s %13s %7.2fx\n" "$f" "$c" "$a" "$b" "$(echo "$a / $b" | bc -l)"
  done
done

# Memory over a long run: resident size after a warm-up, then after about a
# million more requests.
wrk -t2 -c32 -d5s "http://127.0.0.1:$our_port/small.html" >/dev/null
before=$(rss)
out=$(wrk -t2 -c32 -d40s "http://127.0.0.1:$our_port/small.html")
after=$(rss)
total=$(echo "$out" | awk '/requests in/ {print $1}')
echo "resident memory: ${before} KiB after warm-up, ${after} KiB after ${total} more requests (ratio $(echo "$after / $before" | bc -l | cut -c1-5))"
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" -s stop
