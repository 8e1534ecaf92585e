#!/usr/bin/env bash
# The end of the Windows tests' fixture (windows.clean-up): the wine server
# and the processes of the prefix stop, and the folder goes.
# shellcheck source=tests/windows/common.sh
source "$(dirname "$0")/common.sh"
"$wineserver" -k 2>/dev/null || true
rm -rf "$state"
