# shellcheck shell=bash
# Helpers shared by the scripts and the shell tests: a management token,
# astrovane-local started and its listening line read, ok/FAILED counters,
# and clean-up at exit. Sourced, never run:
#   source "$(dirname "$0")/lib/common.sh"          (from scripts/)
#   source "$(dirname "$0")/../../scripts/lib/common.sh"   (from tests/shell/)
# Sourcing it sets an EXIT trap that runs the clean-up below; a script that
# needs more at exit registers a function with at_exit instead of a trap of
# its own.

# ---- clean-up ------------------------------------------------------------
cleanup_hooks=()
cleanup_pids=()
cleanup_paths=()
# Registers a function (with its arguments) to run at exit, before the
# processes are stopped; the last registered runs first.
at_exit() { # function [arguments...]
  local quoted
  quoted=$(printf '%q ' "$@")
  cleanup_hooks+=("$quoted")
}
# Registers a process to be stopped (SIGTERM, then reaped) at exit.
stop_at_exit() { cleanup_pids+=("$@"); }
# Registers files or folders to be removed at exit.
remove_at_exit() { cleanup_paths+=("$@"); }
# A new private folder below $TMPDIR, removed at exit.
scratch_dir() { # name
  local dir
  dir=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  remove_at_exit "$dir"
  printf '%s\n' "$dir"
}
# Stops one process and reaps it; quiet when it has already ended.
stop_process() { # pid
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
run_cleanup() {
  local status=$? i
  for ((i = ${#cleanup_hooks[@]} - 1; i >= 0; i--)); do eval "${cleanup_hooks[i]}" || true; done
  for ((i = ${#cleanup_pids[@]} - 1; i >= 0; i--)); do stop_process "${cleanup_pids[i]}"; done
  if ((${#cleanup_paths[@]} > 0)); then rm -rf "${cleanup_paths[@]}"; fi
  return "$status"
}
trap run_cleanup EXIT

# ---- a management token --------------------------------------------------
# A fresh token of the accepted form, avm_<32 hex digits>_<43 base64url characters>.
new_token() {
  local secret
  secret=$(openssl rand -base64 48 | tr '+/' '-_' | tr -d '=\n')
  printf 'avm_%s_%s\n' "$(openssl rand -hex 16)" "${secret:0:43}"
}

# ---- astrovane-local -----------------------------------------------------
# Starts astrovane-local in the background with `options` and waits up to ten
# seconds for its listening line; its standard output goes to `out`, its
# standard error to `out`.err. Sets local_pid, local_line, local_origin
# (the endpoint) and local_workspace; the process is stopped at exit. When
# it does not come up, says why on standard error and returns 1.
start_astrovane_local() { # program out options...
  local program=$1 out=$2
  shift 2
  # Made here, not by the background job's redirections, which may come after
  # the first look below.
  : >"$out"
  : >"$out.err"
  "$program" "$@" >"$out" 2>"$out.err" &
  local_pid=$!
  stop_at_exit "$local_pid"
  local_line=""
  local _
  for _ in $(seq 200); do
    local_line=$(sed -n '/^astrovane-local listening /p' "$out")
    [ -n "$local_line" ] && break
    kill -0 "$local_pid" 2>/dev/null || break
    sleep 0.05
  done
  # The line may have come just before the process ended.
  [ -n "$local_line" ] || local_line=$(sed -n '/^astrovane-local listening /p' "$out")
  if [ -z "$local_line" ]; then
    if kill -0 "$local_pid" 2>/dev/null; then
      echo "astrovane-local printed no listening line within ten seconds" >&2
    else
      echo "astrovane-local ended before it listened:" >&2
    fi
    cat "$out.err" >&2
    return 1
  fi
  # shellcheck disable=SC2034 # read by the scripts that source this file
  local_origin=$(sed -E 's/.* endpoint=([^ ]+).*/\1/' <<<"$local_line")
  # shellcheck disable=SC2034 # read by the scripts that source this file
  local_workspace=$(sed -E 's/.* workspace=([^ ]+).*/\1/' <<<"$local_line")
}

# ---- ports ---------------------------------------------------------------
# A loopback port nothing listens on, below the kernel's ephemeral range:
# ports in that range are also the local ends of the many loopback
# connections other tests hold, and a listener cannot bind one of those.
free_port() {
  local low port _
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range
  for _ in $(seq 100); do
    port=$((20000 + RANDOM % (low - 20000)))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
  return 1
}
# Whether process `pid` itself listens on loopback `port` (and not another
# program that took the port first): its listening socket's inode is among
# the process's open files.
listens_on() { # pid port
  local inode fd
  inode=$(awk -v a="$(printf '0100007F:%04X' "$2")" '$2 == a && $4 == "0A" { print $10 }' /proc/net/tcp)
  [ -n "$inode" ] || return 1
  for fd in /proc/"$1"/fd/*; do
    [ "$(readlink "$fd" 2>/dev/null)" = "socket:[$inode]" ] && return 0
  done
  return 1
}
# Waits up to `seconds` for process `pid` to listen on loopback `port`;
# false when it ends first or the time runs out.
wait_listening() { # pid port seconds
  local _
  for _ in $(seq $(($3 * 20))); do
    listens_on "$1" "$2" && return 0
    kill -0 "$1" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

# ---- ok/FAILED counters --------------------------------------------------
checks_passed=0
checks_failed=0
check_ok() { # description
  checks_passed=$((checks_passed + 1))
  echo "ok: $1"
}
check_failed() { # description
  checks_failed=$((checks_failed + 1))
  echo "FAILED: $1"
}
# Runs the condition and counts it: ok when it succeeds, FAILED otherwise.
check() { # description condition...
  local description=$1
  shift
  if "$@"; then check_ok "$description"; else check_failed "$description"; fi
}
# The counts on one line; true when nothing failed.
checks_summary() {
  echo "$checks_passed passed, $checks_failed failed"
  ((checks_failed == 0))
}
