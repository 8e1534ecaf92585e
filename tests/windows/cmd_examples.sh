#!/usr/bin/env bash
# windows.cmd_examples: the README's cmd blocks, run as the example test
# runs its other blocks, against astrovane-local, here under wine's cmd with
# astrovane.exe found through PATH.
# shellcheck source=tests/windows/common.sh
source "$(dirname "$0")/common.sh"

check "the README's cmd examples pass under wine's cmd" \
  tests/shell/examples.py --cmd "$wine" "$win_build/astrovane.exe" README.md "$linux_build"
finish
