#!/usr/bin/env bash
# What scripts/windows-release refuses and checks when it signs, with
# throwaway certificates of a root and an intermediate CA made here:
# - refused before anything is built: a certificate that is expired, not yet
#   valid, lacks the code-signing usage (server authentication only, or no
#   extended key usage), or does not chain to ASTROVANE_SIGNING_ROOT (another
#   root's, or a PKCS#12 file that holds only the signer's certificate, with
#   no ASTROVANE_SIGNING_CHAIN), no ASTROVANE_SIGNING_ROOT, a root or chain
#   without a key, a chain that is no PEM file;
# - signing with the signer's certificate alone in the PKCS#12 file and the
#   intermediate in ASTROVANE_SIGNING_CHAIN gives signatures that verify
#   against the root alone (the intermediate is carried), dated no earlier
#   than the certificate's first day;
# - a signature that does not verify stops the release before a file is
#   written (osslsigncode made to damage what it signs);
# - the MSI's product code is the same for the same build signed or not, and
#   another for another build; no versioned file has an MsiFileHash row
#   (Windows Installer's ICE60);
# - the manifests of a signed MSI refuse the placeholder download address,
#   and name an MSI installer and the project's licence file.
# Needs no wine. It repackages BUILD_DIR, whose THIRD-PARTY-NOTICES.txt it
# changes for a moment (put back on every way out): nothing else may package
# that build at the same time.
#   windows_signing.sh BUILD_DIR SCRATCH_PARENT   (a folder of its own below
#                                                 SCRATCH_PARENT, removed at its end)
# The conditions below are functions that check() calls by name.
# shellcheck disable=SC2317
set -uo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: windows_signing.sh BUILD_DIR SCRATCH_PARENT}" && pwd)
mkdir -p "${2:?usage: windows_signing.sh BUILD_DIR SCRATCH_PARENT}"
scratch=$(mktemp -d "$(cd "$2" && pwd)/windows-signing.XXXXXX")
cd "$source_dir" || exit 1
for tool in osslsigncode faketime msiinfo msiextract; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/build-windows installs it)"; exit 77; }
done
version=$(sed -nE 's/^set\(CPACK_PACKAGE_VERSION "(.*)"\)$/\1/p' "$build/CPackConfig.cmake")
notices="$build/THIRD-PARTY-NOTICES.txt"
cp "$notices" "$scratch/notices.kept"
trap 'cp "$scratch/notices.kept" "$notices"; rm -rf "$scratch"' EXIT
failed=0
check() { # description condition...
  local description=$1
  shift
  if "$@"; then echo "ok: $description"; else echo "FAILED: $description"; failed=1; fi
}
not() { ! "$@"; }

# ---- the certificates ------------------------------------------------------
pki="$scratch/pki"
mkdir -p "$pki"
unset ASTROVANE_SIGNING_PKCS12 ASTROVANE_SIGNING_PKCS11_MODULE ASTROVANE_SIGNING_KEY ASTROVANE_SIGNING_CERT \
  ASTROVANE_SIGNING_PASSWORD ASTROVANE_SIGNING_TIMESTAMP_URL ASTROVANE_SIGNING_ROOT ASTROVANE_SIGNING_CHAIN \
  ASTROVANE_RELEASE_URL
password="throwaway-$RANDOM$RANDOM"
ca() { # name subject [issuer]: a CA certificate, self-signed without an issuer
  local extensions="$pki/$1.ext"
  printf 'basicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash\n' \
    >"$extensions"
  openssl req -new -newkey rsa:2048 -nodes -subj "/CN=$2" -keyout "$pki/$1.key" -out "$pki/$1.csr" 2>/dev/null
  if [ -z "${3:-}" ]; then
    openssl x509 -req -in "$pki/$1.csr" -signkey "$pki/$1.key" -days 30 -extfile "$extensions" \
      -out "$pki/$1.pem" 2>/dev/null
  else
    openssl x509 -req -in "$pki/$1.csr" -CA "$pki/$3.pem" -CAkey "$pki/$3.key" -CAcreateserial -days 30 \
      -extfile "$extensions" -out "$pki/$1.pem" 2>/dev/null
  fi
}
# A signer's certificate from the intermediate (or ISSUER), in a PKCS#12 file
# alone: name extended-key-usage ("" for none) [faketime offset] [issuer]
signer() {
  local name=$1 usage=$2 offset=${3:-+0d} issuer=${4:-intermediate}
  printf 'basicConstraints=critical,CA:false\nkeyUsage=critical,digitalSignature\n%s' \
    "${usage:+extendedKeyUsage=$usage$'\n'}" >"$pki/$name.ext"
  openssl req -new -newkey rsa:2048 -nodes -subj "/CN=astrovane throwaway signer $name" \
    -keyout "$pki/$name.key" -out "$pki/$name.csr" 2>/dev/null
  faketime -f "$offset" openssl x509 -req -in "$pki/$name.csr" -CA "$pki/$issuer.pem" -CAkey "$pki/$issuer.key" \
    -CAcreateserial -days 1 -extfile "$pki/$name.ext" -out "$pki/$name.pem" 2>/dev/null
  openssl pkcs12 -export -inkey "$pki/$name.key" -in "$pki/$name.pem" -out "$pki/$name.p12" \
    -passout "pass:$password"
}
ca root "astrovane throwaway root"
ca intermediate "astrovane throwaway intermediate" root
ca other-root "astrovane throwaway other root"
signer good codeSigning
signer expired codeSigning -3d
signer future codeSigning +3d
signer server serverAuth
signer no-usage ""
signer other codeSigning +0d other-root
printf 'not a certificate\n' >"$pki/not-pem.txt"

release() { # environment...: scripts/windows-release with the signing variables given
  env ASTROVANE_SIGNING_PASSWORD="$password" ASTROVANE_SIGNING_ROOT="$pki/root.pem" \
    ASTROVANE_SIGNING_CHAIN="$pki/intermediate.pem" "$@"
}

# ---- refused before anything is built --------------------------------------
echo "== signing certificates refused before anything is built"
# description | a word of the refusal | the variables, beside the good configuration's
refusals=(
  "an expired certificate|expired on|ASTROVANE_SIGNING_PKCS12=$pki/expired.p12"
  "a certificate not yet valid|not valid before|ASTROVANE_SIGNING_PKCS12=$pki/future.p12"
  "a certificate for server authentication only|lacks the code-signing usage|ASTROVANE_SIGNING_PKCS12=$pki/server.p12"
  "a certificate without extended key usage|lacks the code-signing usage|ASTROVANE_SIGNING_PKCS12=$pki/no-usage.p12"
  "another root's certificate|does not chain to ASTROVANE_SIGNING_ROOT|ASTROVANE_SIGNING_PKCS12=$pki/other.p12"
  "the signer's certificate alone, without its intermediate|does not chain to ASTROVANE_SIGNING_ROOT|-ASTROVANE_SIGNING_CHAIN"
  "no root to check against|needs ASTROVANE_SIGNING_ROOT|-ASTROVANE_SIGNING_ROOT"
  "a chain that is no PEM file|no readable file of PEM certificates|ASTROVANE_SIGNING_CHAIN=$pki/not-pem.txt"
  "a root without a key|ASTROVANE_SIGNING_ROOT is set, but no key|-ASTROVANE_SIGNING_PKCS12 -ASTROVANE_SIGNING_PASSWORD -ASTROVANE_SIGNING_CHAIN"
  "a chain without a key|ASTROVANE_SIGNING_CHAIN is set, but no key|-ASTROVANE_SIGNING_PKCS12 -ASTROVANE_SIGNING_PASSWORD -ASTROVANE_SIGNING_ROOT"
)
for refusal in "${refusals[@]}"; do
  IFS='|' read -r description word changes <<<"$refusal"
  environment=(ASTROVANE_SIGNING_PKCS12="$pki/good.p12") unset=()
  read -r -a list <<<"$changes"
  for change in "${list[@]}"; do
    if [[ $change == -* ]]; then unset+=(-u "${change#-}"); else environment+=("$change"); fi
  done
  refused() {
    local said
    ! said=$(release "${environment[@]}" env "${unset[@]}" scripts/windows-release --check 2>&1) &&
      grep -qF -- "$word" <<<"$said" && echo "   ($(tail -n 1 <<<"$said"))"
  }
  check "$description: refused" refused
done
check "the good configuration passes the check" release ASTROVANE_SIGNING_PKCS12="$pki/good.p12" \
  scripts/windows-release --check

# ---- signed, verified, dated ------------------------------------------------
echo "== signing with the signer's certificate, the intermediate from ASTROVANE_SIGNING_CHAIN"
out="$scratch/signed"
signed() { release ASTROVANE_SIGNING_PKCS12="$pki/good.p12" scripts/windows-release "$build" "$out" >/dev/null; }
check "the release files are signed" signed
unzip -p "$out/astrovane-$version-windows-x86_64.zip" astrovane.exe >"$scratch/zip.exe"
(mkdir -p "$scratch/msi" && cd "$scratch/msi" && msiextract "$out/astrovane-$version-windows-x86_64.msi" >/dev/null)
cp "$(find "$scratch/msi" -name astrovane.exe)" "$scratch/msi.exe"
cp "$out/astrovane-$version-windows-x86_64.msi" "$scratch/release.msi"
# Only the root is given: the intermediate must come from the signature.
verified() { osslsigncode verify -CAfile "$pki/root.pem" -in "$1" >"$1.verify" 2>&1; }
# The signing time the signature states, in seconds.
signed_at() {
  osslsigncode extract-signature -pem -in "$1" -out "$1.p7" >/dev/null 2>&1 &&
    date -u -d "$(openssl pkcs7 -print -in "$1.p7" | awk '/signingTime/ { on = 1 } on && /UTCTIME:/ && !found {
      sub(/.*UTCTIME:/, ""); print; found = 1 }')" +%s
}
not_before=$(date -u -d "$(openssl x509 -noout -startdate -in "$pki/good.pem" | cut -d= -f2-)" +%s)
commit_time=$(scripts/source-date-epoch)
for file in zip.exe msi.exe release.msi; do
  check "$file: verifies against the root alone, with the intermediate it carries" verified "$scratch/$file"
  at=$(signed_at "$scratch/$file")
  not_early() { [ -n "$at" ] && ((at >= not_before)); }
  check "$file: signed at $(date -u -d "@${at:-0}" '+%F %T'), not before the certificate's first day ($(date -u -d "@$not_before" '+%F %T'); the commit's time is $(date -u -d "@$commit_time" '+%F %T'))" not_early
done

echo "== a signature that does not verify stops the release"
# osslsigncode as a faulty signer would be: it signs, then a byte of what it
# wrote changes.
mkdir -p "$scratch/faulty-bin"
cat >"$scratch/faulty-bin/osslsigncode" <<FAULTY
#!/usr/bin/env bash
$(command -v osslsigncode) "\$@" || exit
if [ "\$1" = sign ]; then
  for ((i = 1; i < \$#; i++)); do [ "\${!i}" = -out ] && { j=\$((i + 1)); out=\${!j}; }; done
  printf '\\x5a' | dd of="\$out" bs=1 seek=4096 conv=notrunc 2>/dev/null
fi
FAULTY
chmod +x "$scratch/faulty-bin/osslsigncode"
faulty="$scratch/faulty"
mkdir -p "$faulty"
stopped() {
  local said
  ! said=$(PATH="$scratch/faulty-bin:$PATH" release ASTROVANE_SIGNING_PKCS12="$pki/good.p12" \
    scripts/windows-release "$build" "$faulty" 2>&1) && grep -q "does not verify" <<<"$said" &&
    [ -z "$(ls -A "$faulty")" ]
}
check "the release stops at the damaged signature, and no release file is written" stopped

# ---- the MSI's product code and tables --------------------------------------
echo "== the MSI: one product code per build; no file hash of a versioned file"
property() { msiinfo export "$1" Property | tr -d '\r' | awk -F'\t' -v p="$2" '$1 == p { print $2 }'; }
scripts/windows-release "$build" "$scratch/unsigned" >/dev/null
unsigned_msi="$scratch/unsigned/astrovane-$version-windows-x86_64.msi"
code=$(property "$unsigned_msi" ProductCode)
same_code() { [ -n "$code" ] && [ "$(property "$scratch/release.msi" ProductCode)" = "$code" ]; }
check "the same build, signed, has the same product code ($code)" same_code
# Another build: a packaged file changed.
printf '\nanother build\n' >>"$notices"
scripts/windows-release "$build" "$scratch/other" >/dev/null
cp "$scratch/notices.kept" "$notices"
other_code=$(property "$scratch/other/astrovane-$version-windows-x86_64.msi" ProductCode)
another_code() { [ -n "$other_code" ] && [ "$other_code" != "$code" ]; }
check "another build of the same version has another product code ($other_code)" another_code
# Windows Installer's ICE60: an MsiFileHash row only for an unversioned file.
hashed_versioned=$({
  msiinfo export "$unsigned_msi" File | tr -d '\r' | tail -n +4 | awk -F'\t' '$5 != "" { print "V\t" $1 }'
  msiinfo export "$unsigned_msi" MsiFileHash | tr -d '\r' | tail -n +4 | awk -F'\t' '{ print "H\t" $1 }'
} | awk -F'\t' '$1 == "V" { versioned[$2] = 1 } $1 == "H" && versioned[$2] { print $2 }')
no_hashed_versioned() { [ -z "$hashed_versioned" ]; }
check "no versioned file has an MsiFileHash row${hashed_versioned:+ (has: $hashed_versioned)}" no_hashed_versioned

# ---- the manifests -----------------------------------------------------------
echo "== the manifests of a signed MSI"
manifests="$scratch/manifests"
mkdir -p "$manifests"
cp "$out"/*.msi "$out"/*.zip "$manifests/"
placeholder_refused() {
  ! scripts/windows-manifests "$manifests" "$version" 2>"$scratch/manifests.err" &&
    grep -q "placeholder" "$scratch/manifests.err"
}
check "the placeholder download address is refused for a signed MSI" placeholder_refused
url=https://releases.example.invalid/astrovane/$version
written() { ASTROVANE_RELEASE_URL="$url" scripts/windows-manifests "$manifests" "$version" >/dev/null; }
check "with ASTROVANE_RELEASE_URL they are written" written
installer_types=$(grep -h 'InstallerType:' "$manifests/winget/"*.installer.yaml | awk '{ print $2 }' | sort -u)
msi_type() { [ "$installer_types" = msi ]; }
check "winget's InstallerType is msi (it is: $(echo "$installer_types" | xargs))" msi_type
licence_url=$(sed -n 's/^LicenseUrl: //p' "$manifests/winget/"*.locale.en-US.yaml)
own_licence() { [ "$licence_url" = "$url/LICENSE" ] && [ "$(jq -r .license.url "$manifests/astrovane.json")" = "$url/LICENSE" ]; }
check "both name the project's licence file, published beside the files ($licence_url)" own_licence
refused_early() {
  ! env ASTROVANE_SIGNING_PKCS12="$pki/good.p12" scripts/windows-manifests --check 2>/dev/null
}
check "a signing configuration without ASTROVANE_RELEASE_URL is refused before a build" refused_early
exit "$failed"
