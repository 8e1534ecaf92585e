#!/usr/bin/env bash
# windows.https: the HTTPS tests against the throwaway CA of the Windows
# build (test-ca/), with the Windows test-only client whose root set also
# holds it: a run completes where the released client refuses the CA,
# nothing in the environment changes the TLS policy, and the waits hold
# behind a front that closes idle connections.
# shellcheck source=tests/windows/common.sh
source "$(dirname "$0")/common.sh"

ca="$win_build/test-ca"
check "the HTTPS tests pass with astrovane.exe and its test-only client" env \
  ASTROVANE_TEST_CLIENT="$wrapper" ASTROVANE_TEST_ROOTS_CLIENT="$state/astrovane-test-roots-wine" \
  ASTROVANE_TEST_TLS_CA="$ca/ca.pem" ASTROVANE_TEST_TLS_CERT="$ca/server.pem" \
  ASTROVANE_TEST_TLS_KEY="$ca/server.key" "$linux_build/astrovane_tests" \
  --gtest_filter='HttpsEndToEnd.*:*/HttpsIdleClose.*' --gtest_brief=1
finish
