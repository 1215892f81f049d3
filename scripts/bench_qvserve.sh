#!/usr/bin/env bash
# Requests per second and 99th-percentile latency of the sample server
# (examples/qvserve) beside nginx, on the same machine and the same files:
# a 1 KiB and a 1 MiB file, over HTTP and HTTPS, driven by wrk with
# keep-alive connections. BENCH_SECONDS (10) per run, BENCH_CONNECTIONS (64).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh deps
cmake --preset bench >/dev/null
cmake --build build/bench --target qvserve
missing=()
for p in wrk nginx-light openssl; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

seconds=${BENCH_SECONDS:-10}
connections=${BENCH_CONNECTIONS:-64}
work=$(mktemp -d)
servers=()
cleanup() {
  for pid in "${servers[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/root" "$work/nginx"
head -c 1024 /dev/urandom >"$work/root/small.bin"
head -c 1048576 /dev/urandom >"$work/root/large.bin"
# nginx's workers run as another user: they must be able to read the files.
chmod -R a+rX "$work"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
qv_http=$(free_port); qv_https=$(free_port); ng_http=$(free_port); ng_https=$(free_port)

common="listen 127.0.0.1
root $work/root
threads 128
idle_timeout 30
request_timeout 10"
# Both servers write an access log to a file, as each does by default.
printf '%s\nport %s\nlog_directory %s\n' "$common" "$qv_http" "$work/qv-http" >"$work/http.conf"
printf '%s\nport %s\nlog_directory %s\ntls_certificate %s\ntls_key %s\n' "$common" "$qv_https" \
  "$work/qv-https" "$work/cert.pem" "$work/key.pem" >"$work/https.conf"
build/bench/examples/qvserve "$work/http.conf" >/dev/null 2>"$work/qv-http.log" &
servers+=($!)
build/bench/examples/qvserve "$work/https.conf" >/dev/null 2>"$work/qv-https.log" &
servers+=($!)

cat >"$work/nginx/nginx.conf" <<EOF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
daemon off;
events { worker_connections 4096; }
http {
  access_log $work/nginx/access.log;
  sendfile on;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$ng_http;
    listen 127.0.0.1:$ng_https ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    root $work/root;
  }
}
EOF
nginx -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
servers+=($!)
sleep 1

# Prints "requests/s p99" for one run.
measure() {
  wrk -t2 -c"$connections" -d"${seconds}s" --latency "$1" 2>/dev/null | awk '
    /Requests\/sec/ { rps = $2 }
    /^ +99%/ { p99 = $2 }
    /Non-2xx|Socket errors/ { errors = errors $0; print $0 > "/dev/stderr" }
    END { printf "%s %s %s\n", rps == "" ? 0 : rps, p99 == "" ? "-" : p99, errors == "" ? "ok" : "ERRORS" }'
}

printf '%-22s %14s %10s %14s %10s %8s\n' "case" "qvserve req/s" "p99" "nginx req/s" "p99" "ratio"
for file in small.bin large.bin; do
  for scheme in http https; do
    if [ "$scheme" = http ]; then qp=$qv_http; np=$ng_http; else qp=$qv_https; np=$ng_https; fi
    read -r qr qlat qok < <(measure "$scheme://127.0.0.1:$qp/$file")
    read -r nr nlat nok < <(measure "$scheme://127.0.0.1:$np/$file")
    ratio=$(python3 -c "print(f'{float(\"$qr\")/float(\"$nr\"):.2f}' if float(\"$nr\") else '-')")
    printf '%-22s %14s %10s %14s %10s %8s %s\n' "$scheme $file" "$qr" "$qlat" "$nr" "$nlat" \
      "$ratio" "$([ "$qok$nok" = okok ] || echo "(errors)")"
  done
done
echo "ratio = qvserve requests/s / nginx requests/s (goal: small >= 0.5, large >= 0.8)"
