#!/usr/bin/env bash
# windows.deep_path: an import from a directory nested beyond 260 characters.
# shellcheck source=tests/windows/common.sh
source "$(dirname "$0")/common.sh"

ASTROVANE_MANAGEMENT_TOKEN=$(new_token)
export ASTROVANE_MANAGEMENT_TOKEN
start_astrovane_local "$linux_build/astrovane-local" "$scratch/service" --port 0 --provision-seconds 0 \
  --phase-seconds 0
deep="$scratch"
for part in 1 2 3 4 5; do deep="$deep/nested-directory-$part-abcdefghijklmnopqrstuvwxyz-0123456789"; done
mkdir -p "$deep"
cp examples/bookshop.gen.sql "$deep/orders.sql"
# wine's drive Z: is the root of the host's file system.
deep_windows="$(windows_path "$deep")\\orders.sql"
result=$("$wrapper" --json --allow-local-http --endpoint "$local_origin" --workspace "$local_workspace" \
  db import "$deep_windows" --name deep --region local-1 --idempotency-key deep-path-import-1 \
  2>"$scratch/deep.err") || true
echo "path of ${#deep_windows} characters: $deep_windows"
check "the import from ${#deep_windows} characters deep is verified" \
  [ "$(jq -r '.result.database_status' <<<"$result" 2>/dev/null)" = verified ]
finish
