#!/usr/bin/env bash
# scripts/sign-checksums with a throwaway OpenPGP key in a keyring of the
# test's own: the signature it makes of a release's SHA256SUMS verifies, and
# no longer does once one byte of the list has changed; a key that the
# keyring lacks is refused before anything is signed.
#   checksums_signature.sh SOURCE_DIR
# The conditions below are functions that check() calls by name.
# shellcheck disable=SC2317
set -uo pipefail
source_dir=$1
command -v gpg >/dev/null || { echo "gpg is not installed (scripts/setup installs gnupg)"; exit 77; }
scratch=$(mktemp -d)
export GNUPGHOME="$scratch/gnupg"
mkdir -m 700 "$GNUPGHOME"
# The agent that gpg starts for this keyring ends with it.
trap 'gpgconf --kill gpg-agent 2>/dev/null; rm -rf "$scratch"' EXIT
failed=0
not() { ! "$@"; }
check() { # description condition...
  local description=$1
  shift
  if "$@"; then echo "ok: $description"; else echo "FAILED: $description"; failed=1; fi
}

gpg --batch --quiet --passphrase '' --quick-generate-key 'astrovane throwaway <throwaway@example.invalid>' \
  ed25519 sign 1d 2>/dev/null
key=$(gpg --batch --with-colons --list-secret-keys 2>/dev/null | awk -F: '$1 == "fpr" && !found { print $10; found = 1 }')
mkdir "$scratch/release"
printf 'astrovane release file\n' >"$scratch/release/astrovane_1.1.0_amd64.deb"
(cd "$scratch/release" && sha256sum astrovane_1.1.0_amd64.deb >SHA256SUMS)

signed() { ASTROVANE_OPENPGP_KEY="$key" "$source_dir/scripts/sign-checksums" "$scratch/release" >/dev/null; }
check "the list is signed with the key" signed
verify() { gpg --batch --verify "$scratch/release/SHA256SUMS.asc" "$scratch/release/SHA256SUMS" 2>"$scratch/verify.log"; }
good_signature() { verify && grep -q "Good signature" "$scratch/verify.log"; }
sums_hold() { (cd "$scratch/release" && sha256sum --quiet --check SHA256SUMS); }
check "the signature verifies, made by that key" good_signature
check "and the list's checksums hold" sums_hold
# One byte of the list changed: the first digit of the checksum.
first=$(head -c 1 "$scratch/release/SHA256SUMS")
other=$([ "$first" = 0 ] && echo 1 || echo 0)
printf '%s' "$other" | dd of="$scratch/release/SHA256SUMS" bs=1 count=1 conv=notrunc 2>/dev/null
check "a list with one byte changed does not verify" not verify
unknown_key_refused() {
  local said
  ! said=$(ASTROVANE_OPENPGP_KEY=0123456789ABCDEF0123456789ABCDEF01234567 \
    "$source_dir/scripts/sign-checksums" --check 2>&1) && grep -q "names no secret key" <<<"$said"
}
check "a key the keyring lacks is refused before anything is signed" unknown_key_refused
exit "$failed"
