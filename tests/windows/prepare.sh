#!/usr/bin/env bash
# The fixture of the Windows tests (windows.prepare): a wine prefix of their
# own with one persistent wine server, the client under wine as a program
# the process-level tests can start, the test-only client of the HTTPS
# tests, and the release files signed with a throwaway code-signing
# certificate (the MSI of the next patch version), in ASTROVANE_WINE_STATE.
# windows.clean-up stops the server and removes the folder.
# shellcheck source=tests/windows/common.sh
source "$(dirname "$0")/common.sh"

if [ -d "$WINEPREFIX" ]; then "$wineserver" -k 2>/dev/null || true; fi
rm -rf "$state"
mkdir -p "$WINEPREFIX" "$signing"
# One server for every wine process of the tests; without it each start pays
# for a new one and for shutting it down again. It stays a minute after its
# last client, should the clean-up never run. Its output, and that of wine's
# background services that wineboot starts, goes to /dev/null: inherited by
# a test, they would keep CTest waiting for the test's output to end.
"$wineserver" -p60 </dev/null >/dev/null 2>&1
"$wine" wineboot --init >/dev/null 2>&1 </dev/null || true

make_wrapper() { # executable wrapper
  cat >"$2" <<WRAPPER
#!/bin/sh
export WINEPREFIX='$WINEPREFIX' WINEDEBUG=-all WINEDLLOVERRIDES='$WINEDLLOVERRIDES'
exec '$wine' '$1' "\$@"
WRAPPER
  chmod +x "$2"
}
make_wrapper "$win_build/astrovane.exe" "$wrapper"
cmake --build "$win_build" --target astrovane-test-roots >/dev/null
make_wrapper "$win_build/astrovane-test-roots.exe" "$state/astrovane-test-roots-wine"

# The release files again, signed with a throwaway certificate, the MSI with
# the next patch version (for the upgrade).
openssl req -x509 -newkey rsa:2048 -nodes -subj "/CN=astrovane throwaway code signing" -days 1 \
  -addext keyUsage=critical,digitalSignature -addext extendedKeyUsage=codeSigning \
  -keyout "$signing/key.pem" -out "$signing/cert.pem" 2>/dev/null
openssl rand -hex 16 >"$signing/password"
openssl pkcs12 -export -inkey "$signing/key.pem" -in "$signing/cert.pem" \
  -out "$signing/signer.p12" -passout "file:$signing/password"
ASTROVANE_SIGNING_PKCS12="$signing/signer.p12" ASTROVANE_SIGNING_PASSWORD=$(cat "$signing/password") \
  ASTROVANE_SIGNING_ROOT="$signing/cert.pem" scripts/windows-release --msi-version "$upgrade_version" "$win_build" "$signing/out" >/dev/null
echo "prepared $state"
