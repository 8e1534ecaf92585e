#!/usr/bin/env bash
# windows.console: the console in tmux panes (tests/windows/tmux.sh):
# --prompt-token, --token-stdin from the console, Ctrl-C at the prompt and
# during an upload (status 130, the console restored, the same import then
# resumes at the committed offset), and non-ASCII text from the service.
# shellcheck source=tests/windows/common.sh
source "$(dirname "$0")/common.sh"
ASTROVANE_MANAGEMENT_TOKEN=$(new_token)
export ASTROVANE_MANAGEMENT_TOKEN
# shellcheck source=tests/windows/tmux.sh
source "$(dirname "$0")/tmux.sh"
start_astrovane_local "$linux_build/astrovane-local" "$scratch/quick" --port 0 --provision-seconds 0 \
  --phase-seconds 0
quick=(--endpoint "$local_origin" --workspace "$local_workspace")
start_astrovane_local "$linux_build/astrovane-local" "$scratch/slow" --port 0 --provision-seconds 0 \
  --phase-seconds 0 --chunk-max-bytes 16384 --latency-ms 200
slow=(--endpoint "$local_origin" --workspace "$local_workspace")

echo "== --prompt-token"
console prompt "${quick[@]}" --prompt-token workspace
if wait_for prompt "$prompt_text" && takes_keys prompt; then
  keys prompt -l "$ASTROVANE_MANAGEMENT_TOKEN"
  keys prompt Enter
fi
ended prompt || true
check "the typed token is accepted" on_screen prompt '"name": "astrovane-local"'
check "the token is not echoed" not_on_screen prompt "$ASTROVANE_MANAGEMENT_TOKEN"
check "status 0, console mode and code page restored" on_screen prompt "harness: exit=0 $kept"

echo "== Ctrl-C at the prompt"
console interrupt "${quick[@]}" --prompt-token workspace
if wait_for interrupt "$prompt_text" && takes_keys interrupt; then
  keys interrupt -l "avm_partial"
  keys interrupt C-c
fi
ended interrupt || true
check "status 130, console mode and code page restored" on_screen interrupt "harness: exit=130 $kept"
check "nothing typed is shown" not_on_screen interrupt "avm_partial"
check "what follows starts on a line of its own" line_starts interrupt "harness: exit="

echo "== --token-stdin with the console as standard input"
# The option is for a pipe or a file; from a console it fails at once
# instead of waiting, without a word, for what would be echoed.
console stdin "${quick[@]}" --json --token-stdin workspace
ended stdin || true
check "status 1, console mode and code page restored" on_screen stdin "harness: exit=1 $kept"
check "the token-stdin failure" on_screen stdin '"message":"Could not read the management token from stdin"'

echo "== Ctrl-C during an upload, then the same import resumes"
dump="$scratch/bookshop.sql"
cp examples/bookshop.sql "$dump"
dump_size=$(stat -c %s "$dump")
import_args=(db import "$(windows_path "$dump")" --name bookshop --region local-1
  --idempotency-key console-ctrl-c-1)
console upload "${slow[@]}" "${import_args[@]}"
wait_for upload "32768/$dump_size bytes uploaded" >/dev/null && keys upload C-c
ended upload || true
check "status 130, console mode and code page restored" on_screen upload "harness: exit=130 $kept"
upload_screen=$(screen upload) || upload_screen=""
import_id=$(sed -n 's/^Import \([0-9a-f-]*\): .*/\1/p' <<<"$upload_screen" | sed -n 1p)
committed=$("$linux_build/astrovane" --json --allow-local-http "${slow[@]}" imports status "$import_id" |
  jq -r .result.received_bytes) || true
resumed=$("$wrapper" --json --allow-local-http "${slow[@]}" "${import_args[@]}" 2>"$scratch/resumed.err") ||
  true
echo "interrupted at $committed committed bytes; the next run: $(sed -n 1p "$scratch/resumed.err")"
check "the interrupted upload had committed part of the dump" \
  test "${committed:-0}" -gt 0 -a "${committed:-0}" -lt "$dump_size"
check "the same import resumes at the committed offset" \
  grep -qx "Import $import_id: resuming at $committed/$dump_size bytes" "$scratch/resumed.err"
check "and is verified" [ "$(jq -r '.result.database_status' <<<"$resumed" 2>/dev/null)" = verified ]

echo "== non-ASCII text from the service"
# The service keeps the dump's file name and shows it in the import's record.
named="$scratch/Zürich — Süd.sql"
cp examples/bookshop.gen.sql "$named"
named_import=$("$linux_build/astrovane" --json --allow-local-http "${quick[@]}" db import "$named" \
  --name zurich --region local-2 --idempotency-key console-non-ascii-1 --no-wait 2>/dev/null |
  jq -r .result.id) || true
console text "${quick[@]}" imports status "$named_import"
ended text || true
check "the service's text is shown as sent" on_screen text '"source_filename": "Zürich — Süd.sql"'
check "status 0 and the code page restored" on_screen text "harness: exit=0 $kept"
finish
