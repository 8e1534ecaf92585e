#!/usr/bin/env bash
# windows.version: the executable's version, and that it imports only DLLs
# that ship with Windows.
# shellcheck source=tests/windows/common.sh
source "$(dirname "$0")/common.sh"

said=$("$wrapper" --version) || said="(status $?) $said"
check "astrovane.exe --version says astrovane $release_version (it says: $said)" \
  [ "$said" = "astrovane $release_version" ]
check "it imports only DLLs that ship with Windows" scripts/check-windows-imports "$win_build/astrovane.exe"
finish
