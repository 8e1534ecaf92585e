#!/usr/bin/env bash
# windows.version: the executable's version, that it imports only DLLs that
# ship with Windows, and its hardening in the PE headers.
# shellcheck source=tests/windows/common.sh
source "$(dirname "$0")/common.sh"

said=$("$wrapper" --version) || said="(status $?) $said"
check "astrovane.exe --version says astrovane $release_version (it says: $said)" \
  [ "$said" = "astrovane $release_version" ]
check "it imports only DLLs that ship with Windows" scripts/check-windows-imports "$win_build/astrovane.exe"
check "its headers ask for ASLR, DEP and high-entropy addresses" \
  scripts/check-windows-hardening "$win_build/astrovane.exe"
finish
