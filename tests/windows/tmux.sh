# shellcheck shell=bash
# shellcheck disable=SC2034,SC2154 # reads common.sh's variables; its own are the sections'
# The console under wine, in tmux panes on a private server: each client
# runs under console_harness (a shell that survives Ctrl-C) in a session of
# its own. The harness sets the console's output code page to 850 and prints
# the client's exit status, whether the console's input mode is as it found
# it, and the code page after the client's end. Panes stay after their
# program ended, for the last look at the screen. Sourced after common.sh, once
# ASTROVANE_MANAGEMENT_TOKEN is exported: the tmux server, started here,
# passes its environment on to every pane.
harness="$win_build/console_harness.exe"
client=$(windows_path "$win_build/astrovane.exe")
tmux_socket="$scratch/tmux"
tmux_stop() { tmux -S "$tmux_socket" kill-server 2>/dev/null || true; }
at_exit tmux_stop
tmux -u -S "$tmux_socket" -f /dev/null new-session -d -s idle
tmux -S "$tmux_socket" set-option -g remain-on-exit on
# A pane running `command...` under the harness.
pane() { # name command...
  local name=$1
  shift
  tmux -u -S "$tmux_socket" new-session -d -s "$name" -x 220 -y 50 -e LC_ALL=C.UTF-8 \
    "$wine" "$harness" 850 "$@"
}
# A pane running the client with `arguments`.
console() { # name client-arguments...
  local name=$1
  shift
  pane "$name" "$client" --allow-local-http "$@"
}
# The pane's whole screen; fails when tmux cannot show it.
screen() { tmux -S "$tmux_socket" capture-pane -p -J -S - -t "$1"; }
# Whether `text` is on the screen. The screen is read whole before it is
# searched, so that a search that stops at the first match cannot cut the
# reading short; a screen that cannot be read is no answer either way.
on_screen() { # name text
  local text
  text=$(screen "$1") || return 2
  grep -qF -- "$2" <<<"$text"
}
not_on_screen() { # name text
  local status=0
  on_screen "$1" "$2" || status=$?
  ((status == 1))
}
# Whether a line of the screen starts with `text`.
line_starts() { # name text
  local text
  text=$(screen "$1") || return 2
  grep -q -- "^$2" <<<"$text"
}
# Waits up to three minutes for `text` on the screen; false if it never shows.
# A console under wine can take most of a minute to come up on a busy machine.
wait_for() { # name text
  local _
  for _ in $(seq 900); do
    on_screen "$1" "$2" && return 0
    sleep 0.2
  done
  echo "never shown on $1: $2"
  screen "$1" || true
  return 1
}
# Waits up to three minutes for the pane's program to end, then shows the harness's line.
ended() { # name
  local _ text
  for _ in $(seq 900); do
    if [ "$(tmux -S "$tmux_socket" display-message -p -t "$1" '#{pane_dead}')" = 1 ]; then
      text=$(screen "$1") || return 1
      grep -F "harness: exit=" <<<"$text"
      return
    fi
    sleep 0.2
  done
  echo "still running in $1; its processes:"
  ps -o pid,ppid,stat,etime,args -g "$(tmux -S "$tmux_socket" display-message -p -t "$1" '#{pane_pid}')" || true
  screen "$1" || true
  return 1
}
keys() { tmux -S "$tmux_socket" send-keys -t "$@"; }
# Waits up to three minutes until the pane's terminal has stopped echoing by
# itself. Under wine the console takes the terminal over (raw, no echo of its
# own: the console's mode decides what is echoed) only once a program first
# asks it for input, and then on a thread of its own: a prompt can be on the
# screen a few milliseconds (on a loaded machine, tens of them) before that,
# and keys typed then are echoed by the terminal, beyond the program. On
# Windows there is no such layer; a person takes longer than that to type.
takes_keys() { # name
  local tty _ state
  tty=$(tmux -S "$tmux_socket" display-message -p -t "$1" '#{pane_tty}')
  for _ in $(seq 900); do
    state=$(stty -F "$tty" -a 2>/dev/null | tr '\n;' '  ') || state=""
    [[ " $state " == *" -echo "* ]] && return 0
    sleep 0.2
  done
  echo "the terminal of $1 still echoes by itself: $state"
  return 1
}
kept="input-mode=kept echo=on code-page=850"
# (A pane's lines are read without their trailing blanks.)
prompt_text="Management token (not saved):"
