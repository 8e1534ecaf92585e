#!/usr/bin/env bash
# windows.token_signing: a release manager's key lives in hardware. Here a
# SoftHSM2 token made in this test's folder holds a throwaway key, its
# certificate beside it as a PEM file, and scripts/windows-release signs
# through the PKCS#11 path with a time stamp from an RFC 3161 authority on
# loopback (`openssl ts -reply` behind socat). Both signatures and their
# countersignatures verify, the time stamp is the authority's time, a
# time-stamped signature still verifies once the certificate has expired
# where one without does not, a failing authority stops the release, and
# half-set and mixed configurations, a wrong PIN and a certificate of
# another key are refused before anything is built.
# shellcheck source=tests/windows/common.sh
source "$(dirname "$0")/common.sh"

p11="$scratch/pkcs11" tsa="$scratch/tsa"
mkdir -p "$p11/tokens" "$tsa"
# The token, its PIN and the key on it.
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$p11/tokens" \
  >"$p11/softhsm2.conf"
export SOFTHSM2_CONF="$p11/softhsm2.conf"
pin="$RANDOM$RANDOM"
softhsm2-util --init-token --free --label astrovane-test --pin "$pin" --so-pin "$RANDOM$RANDOM" >/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -subj "/CN=astrovane throwaway token signer" -days 1 \
  -addext keyUsage=critical,digitalSignature -addext extendedKeyUsage=codeSigning \
  -keyout "$p11/key.pem" -out "$p11/cert.pem" 2>/dev/null
openssl pkcs8 -topk8 -nocrypt -in "$p11/key.pem" -out "$p11/key.p8"
softhsm2-util --import "$p11/key.p8" --token astrovane-test --label signer --id 01 --pin "$pin" >/dev/null
rm -f "$p11/key.pem" "$p11/key.p8"
module=$(dpkg -L libsofthsm2 | awk '!found && /\/libsofthsm2[.]so$/ { print; found = 1 }')
key="pkcs11:token=astrovane-test;object=signer;type=private"

# The time-stamping authority: a CA of its own, and a certificate for time
# stamping that the CA signs.
openssl req -x509 -newkey rsa:2048 -nodes -subj "/CN=astrovane throwaway TSA CA" -days 30 \
  -addext basicConstraints=critical,CA:true -addext keyUsage=critical,keyCertSign \
  -keyout "$tsa/ca.key" -out "$tsa/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=astrovane throwaway TSA" \
  -keyout "$tsa/tsa.key" -out "$tsa/tsa.csr" 2>/dev/null
printf 'basicConstraints=critical,CA:false\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=critical,timeStamping\n' \
  >"$tsa/tsa.ext"
openssl x509 -req -in "$tsa/tsa.csr" -CA "$tsa/ca.pem" -CAkey "$tsa/ca.key" -CAcreateserial -days 30 \
  -extfile "$tsa/tsa.ext" -out "$tsa/tsa.pem" 2>/dev/null
echo 01 >"$tsa/serial"
cat >"$tsa/tsa.cnf" <<TSA
[ tsa ]
default_tsa = tsa_config
[ tsa_config ]
serial = $tsa/serial
crypto_device = builtin
signer_cert = $tsa/tsa.pem
certs = $tsa/tsa.pem
signer_key = $tsa/tsa.key
signer_digest = sha256
default_policy = 1.3.6.1.4.1.99999.1
other_policies = 1.3.6.1.4.1.99999.2
digests = sha1, sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = yes
ess_cert_id_chain = no
ess_cert_id_alg = sha256
TSA
# A free port below the ephemeral range; another, should a program take it
# first. The authority is ready once socat itself listens there.
socat_pid=""
for _ in $(seq 5); do
  port=$(free_port)
  socat "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork" \
    EXEC:"$source_dir/tests/support/timestamp_authority.sh $tsa" 2>>"$tsa/socat.log" &
  socat_pid=$!
  stop_at_exit "$socat_pid"
  wait_listening "$socat_pid" "$port" 10 && break
  stop_process "$socat_pid"
  socat_pid=""
done
if [ -z "$socat_pid" ]; then
  check_failed "the time-stamping authority listens on loopback: $(cat "$tsa/socat.log")"
  finish
fi
p11_env=(ASTROVANE_SIGNING_PKCS11_MODULE="$module" ASTROVANE_SIGNING_KEY="$key"
  ASTROVANE_SIGNING_CERT="$p11/cert.pem" ASTROVANE_SIGNING_PASSWORD="$pin" ASTROVANE_SIGNING_ROOT="$p11/cert.pem")
timestamp_url="http://127.0.0.1:$port/"

started=$(date +%s)
out="$p11/out"
sign_through_token() {
  env "${p11_env[@]}" ASTROVANE_SIGNING_TIMESTAMP_URL="$timestamp_url" \
    scripts/windows-release "$win_build" "$1" >/dev/null
}
check "the release files are signed through the token and time-stamped" sign_through_token "$out"
unzip -p "$out/astrovane-$release_version-windows-x86_64.zip" astrovane.exe >"$p11/zip.exe" || true
(cd "$p11" && msiextract -C msi "$out/astrovane-$release_version-windows-x86_64.msi" >/dev/null) || true
cp "$(find "$p11/msi" -name astrovane.exe -print -quit)" "$p11/msi.exe" || true
cp "$out/astrovane-$release_version-windows-x86_64.msi" "$p11/release.msi" || true

# Verified against the signer's certificate and the authority's CA.
p11_verify() { # file [verify options...]
  local file=$1
  shift
  osslsigncode verify -CAfile "$p11/cert.pem" -TSA-CAfile "$tsa/ca.pem" "$@" -in "$file" >"$file.verify" 2>&1
}
# The time of a file's time stamp, in seconds since the epoch: the genTime of
# the RFC 3161 token among the unsigned attributes of its signature, read
# with openssl (not every osslsigncode prints it when it verifies).
stamped_at() { # file
  local file=$1 offset header length
  # As PEM, the signature alone (a PE file's comes with a header of its own).
  osslsigncode extract-signature -pem -in "$file" -out "$file.p7.pem" >/dev/null 2>&1 || return 1
  openssl asn1parse -in "$file.p7.pem" -noout -out "$file.p7" || return 1
  # The attribute's value, a SET holding the token, follows its type.
  read -r offset header length < <(openssl asn1parse -inform DER -in "$file.p7" |
    awk '/:1\.3\.6\.1\.4\.1\.311\.3\.3\.1$/ { after = 1; next }
         after && /cons: SEQUENCE/ && !found {
           match($0, /^ *[0-9]+/); offset = substr($0, RSTART, RLENGTH) + 0
           match($0, /hl= *[0-9]+/); header = substr($0, RSTART + 3, RLENGTH - 3) + 0
           match($0, / l= *[0-9]+/); length_ = substr($0, RSTART + 3, RLENGTH - 3) + 0
           print offset, header, length_; found = 1 }')
  [ -n "$length" ] || return 1
  dd if="$file.p7" of="$file.token" iflag=skip_bytes,count_bytes skip="$offset" \
    count=$((header + length)) status=none
  date -d "$(openssl ts -reply -token_in -in "$file.token" -text 2>/dev/null |
    sed -n 's/^Time stamp: //p')" +%s
}
for file in zip.exe msi.exe release.msi; do
  check "$file: the signature and its time stamp verify" p11_verify "$p11/$file"
  check "$file: the countersignature verifies" \
    grep -q '^Timestamp Server Signature verification: ok' "$p11/$file.verify"
  stamp=$(stamped_at "$p11/$file") || stamp=0
  check "$file: time-stamped now by the authority ($(date -u -d "@$stamp" '+%F %T UTC'))" \
    test "$stamp" -ge "$((started - 60))" -a "$stamp" -le "$(($(date +%s) + 60))"
done
later=$(($(date +%s) + 3 * 86400)) # the signers' certificates are valid for one day
check "after the certificate expired, the time-stamped signature still verifies" \
  p11_verify "$p11/zip.exe" -time "$later"
unzip -p "$signing/out/astrovane-$release_version-windows-x86_64.zip" astrovane.exe >"$scratch/unstamped.exe"
expired_refused() {
  ! osslsigncode verify -CAfile "$signing/cert.pem" -time "$later" -in "$scratch/unstamped.exe" >/dev/null 2>&1
}
check "after the certificate expired, a signature without time stamp does not" expired_refused
osslsigncode remove-signature -in "$p11/zip.exe" -out "$p11/unsigned.exe" >/dev/null 2>&1 || true
check "without its signature the executable is the unsigned build's" \
  cmp -s "$p11/unsigned.exe" "$win_build/astrovane.exe"
failing_authority_stops() {
  ! sign_through_token "$p11/failed" 2>/dev/null && ! ls "$p11/failed"/*.msi >/dev/null 2>&1
}
touch "$tsa/fail"
check "an authority that answers with an error stops the release, and leaves no MSI" failing_authority_stops
rm -f "$tsa/fail"

# description | the variables, beside the token's | a word of the refusal
refusals=(
  "a PKCS#12 file and a PKCS#11 key|ASTROVANE_SIGNING_PKCS12=$signing/signer.p12|not both"
  "the module alone|-ASTROVANE_SIGNING_KEY -ASTROVANE_SIGNING_CERT -ASTROVANE_SIGNING_PASSWORD|not set"
  "the token without its PIN|-ASTROVANE_SIGNING_PASSWORD|not set: ASTROVANE_SIGNING_PASSWORD"
  "a PIN alone|-ASTROVANE_SIGNING_PKCS11_MODULE -ASTROVANE_SIGNING_KEY -ASTROVANE_SIGNING_CERT -ASTROVANE_SIGNING_ROOT|no key"
  "a time-stamping authority alone|-ASTROVANE_SIGNING_PKCS11_MODULE -ASTROVANE_SIGNING_KEY -ASTROVANE_SIGNING_CERT -ASTROVANE_SIGNING_PASSWORD -ASTROVANE_SIGNING_ROOT ASTROVANE_SIGNING_TIMESTAMP_URL=$timestamp_url|no key"
  "a wrong PIN|ASTROVANE_SIGNING_PASSWORD=wrong$pin|could not sign"
  "a key that is not on the token|ASTROVANE_SIGNING_KEY=pkcs11:token=astrovane-test;object=other;type=private|could not sign"
  "a certificate of another key|ASTROVANE_SIGNING_CERT=$signing/cert.pem|not the key"
  "a key that is no pkcs11: URI|ASTROVANE_SIGNING_KEY=$p11/cert.pem|pkcs11: URI"
  "a PIN in the key's URI|ASTROVANE_SIGNING_KEY=$key?pin-value=$pin|holds a PIN"
)
for refusal in "${refusals[@]}"; do
  IFS='|' read -r description changes word <<<"$refusal"
  environment=("${p11_env[@]}") unset=()
  read -r -a list <<<"$changes"
  for change in "${list[@]}"; do
    if [[ $change == -* ]]; then unset+=(-u "${change#-}"); else environment+=("$change"); fi
  done
  refused=1
  said=$(env "${environment[@]}" env "${unset[@]}" scripts/windows-release --check 2>&1) && refused=0
  check "$description: refused ($(tail -n 1 <<<"$said"))" \
    test "$refused" = 1 -a -n "$(grep -F -- "$word" <<<"$said")"
done
check "the token's configuration itself passes the check" env "${p11_env[@]}" scripts/windows-release --check
echo "signing through the token, time stamps and refusals: $(($(date +%s) - started)) s"
finish
