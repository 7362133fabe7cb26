#!/usr/bin/env bash
# The agent reports over HTTPS to nginx on 127.0.0.1: the certificate is checked against a test
# authority named by SSL_CERT_FILE, HTTP/2 is chosen by ALPN, the public-address probe asks the
# same nginx, and every request rides on one pooled connection.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/failed_step.bash"

agent=${NODE_AGENT_BINARY:?}
here=$(cd "$(dirname "$0")" && pwd)
command -v nginx >/dev/null 2>&1 || { echo "nginx is not installed: skipped"; exit 77; }
command -v openssl >/dev/null 2>&1 || { echo "openssl is not installed: skipped"; exit 77; }

work=$(mktemp -d /tmp/net-nginx-XXXXXX)
nginx_pid=
cleanup() {
  set +e
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

bash "$here/net_test_pki.bash" "$work/pki"
mkdir -p "$work/empty"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

cat > "$work/nginx.conf" <<EOF
worker_processes 1;
daemon off;
user root root;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 64; }
http {
  log_format e2e '\$connection \$request_method \$request_uri \$server_protocol \$status \$request_length';
  access_log $work/access.log e2e;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  server {
    listen 127.0.0.1:$port ssl http2;
    ssl_certificate $work/pki/server.pem;
    ssl_certificate_key $work/pki/server.key;
    location = /api/report { return 200; }
    location = / { default_type text/plain; return 200 "203.0.113.7\n"; }
  }
}
EOF
nginx -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!
for _ in $(seq 50); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done

# Three cycles at a one-second interval, then the agent is stopped.
SSL_CERT_FILE="$work/pki/ca.pem" SSL_CERT_DIR="$work/empty" \
  PUBLIC_IP_URL="https://127.0.0.1:$port/?format=text" \
  timeout -s TERM 3.5 "$agent" -server "https://127.0.0.1:$port" -name-tag e2e-https -interval 1s \
  2> "$work/agent.log" || true

fail() {
  echo "FAIL: $*"
  echo "--- agent log"; cat "$work/agent.log"
  echo "--- access log"; cat "$work/access.log" 2>/dev/null || true
  echo "--- error log"; cat "$work/error.log" 2>/dev/null || true
  exit 1
}

grep -q "Successfully reported status" "$work/agent.log" || fail "no successful report"
grep -q "Failed" "$work/agent.log" && fail "a report failed"
grep -qE '^[0-9]+ POST /api/report HTTP/2.0 200 [0-9]+$' "$work/access.log" ||
  fail "no HTTP/2 report in the access log"
grep -qE '^[0-9]+ GET /\?format=text HTTP/2.0 200 ' "$work/access.log" ||
  fail "the public-address probe did not ask over HTTP/2"
reports=$(grep -c 'POST /api/report' "$work/access.log")
[ "$reports" -ge 2 ] || fail "expected at least two reports, got $reports"
connections=$(cut -d' ' -f1 "$work/access.log" | sort -u | wc -l)
[ "$connections" -eq 1 ] || fail "expected one pooled connection, got $connections"

# A server whose certificate the agent does not trust: every report fails, nothing reaches it.
: > "$work/access.log"
SSL_CERT_FILE="$work/empty/none.pem" SSL_CERT_DIR="$work/empty" PUBLIC_IP_URL="http://127.0.0.1:1/" \
  timeout -s TERM 1.5 "$agent" -server "https://127.0.0.1:$port" -name-tag e2e-https -interval 1s \
  2> "$work/agent.log" || true
grep -q "Failed to report to server: failed to post to server: Post \"https://127.0.0.1:$port/api/report\": " \
  "$work/agent.log" || fail "untrusted server was not refused"
[ ! -s "$work/access.log" ] || fail "a request reached the untrusted server"

echo "https_nginx: passed"
