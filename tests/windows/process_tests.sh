#!/usr/bin/env bash
# windows.process_tests: the Linux suite's process-level tests again, with
# astrovane.exe under wine as the client.
# shellcheck source=tests/windows/common.sh
source "$(dirname "$0")/common.sh"

check "the process-level tests pass with astrovane.exe" env ASTROVANE_TEST_CLIENT="$wrapper" \
  "$linux_build/astrovane_tests" --gtest_filter='EndToEnd.*:ImportEndToEnd.*:LocalEndToEnd.*:TokenSource.*' \
  --gtest_brief=1
finish
