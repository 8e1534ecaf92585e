#!/usr/bin/env bash
# windows.signing: the release files signed with a throwaway certificate
# (windows.prepare made them): the signatures of the executable in the zip
# and in the MSI and of the MSI verify, the unsigned build carries none and
# is the signed one without its signature, a wrong password is refused
# before anything is built, and the zip carries every document its
# documents link to.
# shellcheck source=tests/windows/common.sh
source "$(dirname "$0")/common.sh"

wrong_password_refused() {
  ! ASTROVANE_SIGNING_PKCS12="$signing/signer.p12" ASTROVANE_SIGNING_PASSWORD=wrong \
    ASTROVANE_SIGNING_ROOT="$signing/cert.pem" scripts/windows-release --check 2>/dev/null
}
check "a wrong password is refused before anything is built" wrong_password_refused

unzip -p "$signing/out/astrovane-$release_version-windows-x86_64.zip" astrovane.exe >"$scratch/zip.exe"
(cd "$scratch" && msiextract -C msi "$upgrade_msi" >/dev/null)
msi_exe=$(find "$scratch/msi" -name astrovane.exe -print -quit)
verify() { osslsigncode verify -CAfile "$signing/cert.pem" -in "$1" >"$scratch/verify.log" 2>&1; }
check "astrovane.exe in the zip carries a valid signature" verify "$scratch/zip.exe"
check "astrovane.exe in the MSI carries a valid signature" verify "$msi_exe"
check "the MSI carries a valid signature" verify "$upgrade_msi"
unsigned() { ! verify "$win_build/astrovane.exe" && ! verify "$release_msi"; }
check "the release files made without a key are not signed" unsigned
osslsigncode remove-signature -in "$scratch/zip.exe" -out "$scratch/unsigned.exe" >/dev/null 2>&1 || true
check "without its signature the executable is the unsigned build's" \
  cmp -s "$scratch/unsigned.exe" "$win_build/astrovane.exe"

# Every link between the documents of the zip leads to a file it carries.
mkdir "$scratch/zip"
unzip -q -d "$scratch/zip" "$signing/out/astrovane-$release_version-windows-x86_64.zip"
broken_links=""
while IFS= read -r -d '' document; do
  while IFS= read -r link; do
    [ -e "$(dirname "$document")/$link" ] || broken_links+=" ${document#"$scratch/zip/"} -> $link"
  done < <(grep -oE '\]\([^)#]+' "$document" | sed 's/^](//' | grep -vE '^[a-z]+:')
done < <(find "$scratch/zip" -name '*.md' -print0)
check "the zip carries every document its documents link to${broken_links:+ (not:$broken_links)}" \
  [ -z "$broken_links" ]
finish
