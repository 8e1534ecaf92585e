#!/usr/bin/env bash
# windows.compare: one session against astrovane-local with both clients;
# every document and exit status is the same (scripts/compare-windows).
# shellcheck source=tests/windows/common.sh
source "$(dirname "$0")/common.sh"

check "the same documents and statuses from both clients" \
  scripts/compare-windows "$linux_build/astrovane" "$wrapper" "$linux_build/astrovane-local"
finish
