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
# shellcheck source=scripts/lib/common.sh
source "$(dirname "$0")/../../scripts/lib/common.sh"
build=$(cd "$1" && pwd)
client=${ASTROVANE_TEST_ROOTS_CLIENT:-$build/astrovane-test-roots}
ca=${ASTROVANE_TEST_CA_DIR:-$build/test-ca}
nginx=$(PATH=$PATH:/usr/sbin command -v nginx || true)
haproxy=$(PATH=$PATH:/usr/sbin command -v haproxy || true)
if [ -z "$nginx" ] || [ -z "$haproxy" ]; then
  echo "nginx or haproxy is not installed (scripts/setup installs both)"
  exit 77
fi

scratch=$(scratch_dir astrovane-proxies)
ASTROVANE_MANAGEMENT_TOKEN=$(new_token)
export ASTROVANE_MANAGEMENT_TOKEN
start_astrovane_local "$build/astrovane-local" "$scratch/local.out" --port 0 --provision-seconds 1 --phase-seconds 0.4
local_port=${local_origin##*:}
export ASTROVANE_WORKSPACE_ID=$local_workspace
# Each proxy runs in the foreground on the port it is given (nginx answers a
# taken port by retrying for a few seconds, then exits).
run_nginx() { # port
  mkdir -p "$scratch/nginx"
  : >"$scratch/nginx.err"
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
    listen 127.0.0.1:$1 ssl;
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
  exec "$nginx" -e "$scratch/nginx.err" -p "$scratch/nginx" -c "$scratch/nginx.conf"
}
run_haproxy() { # port
  cat "$ca/server.pem" "$ca/server.key" >"$scratch/haproxy.pem"
  cat >"$scratch/haproxy.cfg" <<CONF
defaults
  mode http
  timeout connect 5s
  timeout client 30s
  timeout server 160s
  timeout http-keep-alive 100ms
frontend front
  bind 127.0.0.1:$1 ssl crt $scratch/haproxy.pem
  default_backend local
backend local
  server local 127.0.0.1:$local_port
CONF
  exec "$haproxy" -q -db -f "$scratch/haproxy.cfg"
}
# Starts a proxy on a free port and sets `port` once it answers there.
# Another program may take the port between the check and the proxy's bind,
# so a proxy that exits without listening is started again on another port.
start_proxy() { # run_nginx|run_haproxy
  local pid
  for _ in 1 2 3 4 5; do
    port=$(free_port)
    "$1" "$port" </dev/null >>"$scratch/$1.log" 2>&1 &
    pid=$!
    stop_at_exit "$pid"
    wait_listening "$pid" "$port" 10 && return 0
    stop_process "$pid"
  done
  echo "$1 did not start:" >&2
  cat "$scratch/$1.log" "$scratch/nginx.err" >&2 2>/dev/null || true
  return 1
}
start_proxy run_nginx
nginx_port=$port
start_proxy run_haproxy
haproxy_port=$port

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
