#!/usr/bin/env bash
# One exchange of a throwaway RFC 3161 time-stamping authority over HTTP,
# for the signing tests of scripts/test-windows: socat runs it once per
# connection, with the connection on standard input and output. It reads a
# POSTed time-stamp query, has `openssl ts -reply` answer it with the
# configuration DIR/tsa.cnf, and sends the reply. While DIR/fail exists it
# answers 500 instead, as an authority that is down does.
#   socat TCP-LISTEN:PORT,bind=127.0.0.1,fork EXEC:"timestamp_authority.sh DIR"
set -u
dir=$1
length=0
while IFS= read -r line; do
  line=${line%$'\r'}
  [ -n "$line" ] || break
  case ${line,,} in content-length:*) length=${line#*:} length=${length//[^0-9]/} ;; esac
done
query="$dir/query.$$" reply="$dir/reply.$$"
head -c "${length:-0}" >"$query"
if [ ! -e "$dir/fail" ] &&
  openssl ts -reply -config "$dir/tsa.cnf" -queryfile "$query" -out "$reply" 2>>"$dir/tsa.log"; then
  printf 'HTTP/1.1 200 OK\r\nContent-Type: application/timestamp-reply\r\nContent-Length: %d\r\nConnection: close\r\n\r\n' \
    "$(stat -c %s "$reply")"
  cat "$reply"
  echo "stamped a query of $length bytes" >>"$dir/tsa.log"
else
  printf 'HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n'
  echo "refused a query of $length bytes" >>"$dir/tsa.log"
fi
rm -f "$query" "$reply"
