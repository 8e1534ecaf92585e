#!/usr/bin/env bash
# The client behind two reverse proxies that nobody on this project wrote,
# nginx and HAProxy from Debian, each terminating TLS in front of
# astrovane-local and closing idle client connections sooner than the
# client's two-second poll interval (nginx after 1 s, HAProxy after 100 ms,
# the value its manual recommends). Through each: `db create --wait` and a
# small import with its verification wait, which poll across those closes.
# The client is the test-only one that trusts the build's throwaway CA.
# Skipped (status 77) when nginx or haproxy is not installed.
#   proxies.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
client=${ASTROVANE_TEST_ROOTS_CLIENT:-$build/astrovane-test-roots}
ca=${ASTROVANE_TEST_CA_DIR:-$build/test-ca}
nginx=$(PATH=$PATH:/usr/sbin command -v nginx || true)
haproxy=$(PATH=$PATH:/usr/sbin command -v haproxy || true)
if [ -z "$nginx" ] || [ -z "$haproxy" ]; then
  echo "nginx or haproxy is not installed (scripts/setup installs both)"
  exit 77
fi

scratch=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

# A port nothing listens on yet (a race with other programs is unlikely on loopback).
free_port() {
  local port
  for _ in $(seq 100); do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
  return 1
}
# Waits until something answers on `port`.
listening() { # port
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

token="avm_$(openssl rand -hex 16)_$(openssl rand -base64 48 | tr '+/' '-_' | tr -d '=\n' | cut -c1-43)"
export ASTROVANE_MANAGEMENT_TOKEN=$token
"$build/astrovane-local" --port 0 --provision-seconds 1 --phase-seconds 0.4 >"$scratch/local.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  grep -q listening "$scratch/local.out" && break
  sleep 0.05
done
line=$(grep listening "$scratch/local.out")
local_port=$(sed -E 's/.*endpoint=http:\/\/127\.0\.0\.1:([0-9]+).*/\1/' <<<"$line")
export ASTROVANE_WORKSPACE_ID=$(sed -E 's/.*workspace=([0-9a-f-]+).*/\1/' <<<"$line")

nginx_port=$(free_port)
mkdir -p "$scratch/nginx"
cat >"$scratch/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $scratch/nginx.pid;
error_log $scratch/nginx.err;
events {}
http {
  access_log off;
  client_body_temp_path $scratch/nginx/body;
  proxy_temp_path $scratch/nginx/proxy;
  fastcgi_temp_path $scratch/nginx/fastcgi;
  uwsgi_temp_path $scratch/nginx/uwsgi;
  scgi_temp_path $scratch/nginx/scgi;
  client_max_body_size 8m;
  keepalive_timeout 1s;
  server {
    listen 127.0.0.1:$nginx_port ssl;
    server_name localhost;
    ssl_certificate $ca/server.pem;
    ssl_certificate_key $ca/server.key;
    location / {
      proxy_pass http://127.0.0.1:$local_port;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }
  }
}
CONF
"$nginx" -e "$scratch/nginx.err" -p "$scratch/nginx" -c "$scratch/nginx.conf" &
pids+=($!)

haproxy_port=$(free_port)
cat "$ca/server.pem" "$ca/server.key" >"$scratch/haproxy.pem"
cat >"$scratch/haproxy.cfg" <<CONF
defaults
  mode http
  timeout connect 5s
  timeout client 30s
  timeout server 160s
  timeout http-keep-alive 100ms
frontend front
  bind 127.0.0.1:$haproxy_port ssl crt $scratch/haproxy.pem
  default_backend local
backend local
  server local 127.0.0.1:$local_port
CONF
"$haproxy" -q -db -f "$scratch/haproxy.cfg" &
pids+=($!)

listening "$nginx_port" || { echo "nginx did not start:"; cat "$scratch/nginx.err"; exit 1; }
listening "$haproxy_port" || { echo "haproxy did not start"; exit 1; }

printf 'CREATE TABLE t (a TEXT);\nINSERT INTO t VALUES (%s);\n' "'behind a proxy'" >"$scratch/small.sql"
failed=0
for proxy in nginx:$nginx_port haproxy:$haproxy_port; do
  name=${proxy%%:*}
  export ASTROVANE_MANAGEMENT_ORIGIN=https://localhost:${proxy#*:}
  status=0
  out=$("$client" --json db create --name "$name-db" --engine libsql --region local-1 \
    --idempotency-key "$name-proxy-create-1" --wait) || status=$?
  if [ "$status" -eq 0 ] && [ "$(jq -r .result.operation.status <<<"$out")" = succeeded ]; then
    echo "ok: db create --wait behind $name"
  else
    echo "FAILED: db create --wait behind $name (status $status): $out"
    failed=1
  fi
  status=0
  out=$("$client" --json db import "$scratch/small.sql" --name "$name-import" --region local-1 \
    --idempotency-key "$name-proxy-import-1" 2>/dev/null) || status=$?
  if [ "$status" -eq 0 ] && [ "$(jq -r .result.database_status <<<"$out")" = verified ]; then
    echo "ok: db import with its verification wait behind $name"
  else
    echo "FAILED: db import behind $name (status $status): $out"
    failed=1
  fi
done
exit "$failed"
