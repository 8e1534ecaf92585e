#!/usr/bin/env bash
# The token prompt under job control, in bash in a tmux pane, as a user meets
# it: type part of the token, Ctrl-Z, look at the terminal while the client is
# stopped, fg, type the rest. The terminal echoes again while the client is
# stopped, the prompt comes back after fg, the screen never shows any of the
# token, and the token is accepted. Skipped (status 77) without tmux.
#   prompt_job_control.sh BUILD_DIR
set -euo pipefail
# shellcheck source=scripts/lib/common.sh
source "$(dirname "$0")/../../scripts/lib/common.sh"
build=$(cd "$1" && pwd)
command -v tmux >/dev/null || { echo "tmux is not installed"; exit 77; }

scratch=$(mktemp -d)
socket=$scratch/tmux
cleanup() {
  tmux -S "$socket" kill-server 2>/dev/null || true
  # The service removes its pid file once it has stopped.
  if [ -s "$scratch/service.pid" ] && kill "$(cat "$scratch/service.pid")" 2>/dev/null; then
    for _ in $(seq 100); do [ -e "$scratch/service.pid" ] || break; sleep 0.1; done
  fi
  rm -rf "$scratch"
}
at_exit cleanup

token=$(new_token)
line=$(ASTROVANE_MANAGEMENT_TOKEN=$token "$build/astrovane-local" --detach --pid-file "$scratch/service.pid" \
  --port 0)
endpoint=$(sed -n 's/.* endpoint=\([^ ]*\).*/\1/p' <<<"$line")
workspace=$(sed -n 's/.* workspace=\([^ ]*\).*/\1/p' <<<"$line")

tmux -S "$socket" -f /dev/null new-session -d -s job -x 200 -y 50 \
  env -i PATH="$PATH" HOME="$scratch" TERM=xterm PS1='$ ' bash --norc --noprofile
screen() { tmux -S "$socket" capture-pane -p -J -S - -t job; }
keys() { tmux -S "$socket" send-keys -t job "$@"; }
# Types `text` as it stands; after --, a part of the token that starts with -
# is not taken for an option.
type_text() { keys -l -- "$1"; }
# Waits up to 30 seconds until `text` is on the screen `times` times.
wait_for() { # text [times]
  local text=$1 times=${2:-1} shown
  for _ in $(seq 300); do
    shown=$(screen | grep -cF -- "$text" || true)
    ((shown >= times)) && return 0
    sleep 0.1
  done
  echo "never shown $times time(s): $text"
  screen
  exit 1
}
# Waits up to 30 seconds until the shell's prompt is the last line: the
# client has ended, and what is typed next is the shell's. Typed earlier, it
# would meet the client's terminal, which drops unread input as it is put back.
wait_for_shell() {
  for _ in $(seq 300); do
    [[ $(screen | grep -v '^[[:space:]]*$' | tail -n 1) =~ ^\$\ ?$ ]] && return 0
    sleep 0.1
  done
  echo "the shell's prompt never came back"
  screen
  exit 1
}

on_screen() { [[ $(screen) == *"$1"* ]]; }
off_screen() { [[ $(screen) != *"$1"* ]]; }

prompt="Management token (not saved):"
wait_for '$ '
type_text "$build/astrovane --allow-local-http --endpoint $endpoint --workspace $workspace --prompt-token workspace"
keys Enter
wait_for "$prompt"
type_text "${token:0:40}"
keys C-z
wait_for "Stopped"
# The shell has the terminal back, echoing as before.
type_text "stty -a | tr ' ' '\n' | grep -x -e echo -e -echo; echo looked-\$((1 + 1))"
keys Enter
wait_for "looked-2"
check "the terminal echoes while the client is stopped" on_screen $'\necho'
type_text "fg"
keys Enter
wait_for "$prompt" 2
type_text "${token:40}"
keys Enter
wait_for_shell
# After fg, $? is the client's status.
type_text "echo ended-\$((40 + 2))-\$?"
keys Enter
wait_for "ended-42-"
check "the token is accepted" on_screen '"name": "astrovane-local"'
check "status 0" on_screen "ended-42-0"
check "the part typed before Ctrl-Z is not shown" off_screen "${token:4:36}"
check "the part typed after fg is not shown" off_screen "${token:40:30}"
checks_summary
