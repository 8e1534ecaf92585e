#!/usr/bin/env bash
# windows.prompt: a prompt that nobody can answer. CI runners and service
# managers start programs with standard input from NUL, often in a console
# of their own that has no window (CREATE_NO_WINDOW). There --prompt-token
# must fail at once with the prompt's failure, as on Linux without a
# terminal, and never wait for input that cannot come. The launcher starts
# the client so and ends it with status 124 if it still runs after ten
# seconds.
# shellcheck source=tests/windows/common.sh
source "$(dirname "$0")/common.sh"
ASTROVANE_MANAGEMENT_TOKEN=$(new_token)
export ASTROVANE_MANAGEMENT_TOKEN
# shellcheck source=tests/windows/tmux.sh
source "$(dirname "$0")/tmux.sh"
start_astrovane_local "$linux_build/astrovane-local" "$scratch/service" --port 0 --provision-seconds 0 \
  --phase-seconds 0
launcher="$scratch/launcher.exe"
x86_64-w64-mingw32-gcc-posix -municode -O2 -Wall -Wextra -Werror -o "$launcher" \
  tests/support/launcher_win32.c
prompt_command="\"$client\" --json --allow-local-http --endpoint $local_origin"
prompt_command+=" --workspace $local_workspace --prompt-token workspace"
prompt_failure="Private console prompt unavailable; use a CI secret environment variable or --token-stdin"

echo "== in a console without a window, standard input from NUL"
no_window_status=0
started=$SECONDS
no_window=$("$wine" "$launcher" no-window 10000 "$prompt_command" 2>"$scratch/no-window.err") ||
  no_window_status=$?
echo "status $no_window_status after $((SECONDS - started)) s: $no_window"
check "status 1 within ten seconds" [ "$no_window_status" = 1 ]
check "the prompt's failure" [ "$(jq -r .error.message <<<"$no_window" 2>/dev/null)" = "$prompt_failure" ]

echo "== in a console window, standard input from NUL"
pane redirected "$(windows_path "$launcher")" same-console 10000 "$prompt_command"
ended redirected || true
check "status 1 within ten seconds, console mode and code page restored" \
  on_screen redirected "harness: exit=1 $kept"
check "the prompt's failure" on_screen redirected "$prompt_failure"
check "no prompt shown" not_on_screen redirected "$prompt_text"
finish
