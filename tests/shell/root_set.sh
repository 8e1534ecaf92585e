#!/usr/bin/env bash
# The committed root set (third_party/ca-certificates) and what names it:
# cmake/check_roots.cmake, which configuring runs, accepts the set as it is
# committed and refuses each change that its provenance does not record; the
# README and the Debian copyright file name the recorded version.
#   root_set.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
roots="$source_dir/third_party/ca-certificates"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0

check() { # roots_dir
  cmake -DROOTS_DIR="$1" -P "$source_dir/cmake/check_roots.cmake" 2>&1
}
if ! output=$(check "$roots"); then
  echo "the committed set fails its own check:"
  echo "$output"
  failed=1
fi

# Each change, made to a copy of the set, and what the refusal must say.
# sed reads to the end: head would leave sort writing into a closed pipe,
# which pipefail counts as a failure.
first=$(find "$roots/mozilla" -name '*.crt' -printf '%f\n' | LC_ALL=C sort | sed -n 1p)
edit_a_certificate() { printf '\n' >>"$1/mozilla/$first"; }
remove_a_certificate() { rm "$1/mozilla/$first"; }
add_a_certificate() { cp "$1/mozilla/$first" "$1/mozilla/~copy.crt"; }
move_a_certificate_last() { mv "$1/mozilla/$first" "$1/mozilla/~$first"; }
record_another_count() { sed -i 's/^count=\([0-9]*\)$/count=1\1/' "$1/provenance"; }
record_another_digest() { sed -i 's/^bundle_sha256=./bundle_sha256=0/' "$1/provenance"; }
record_no_digest() { sed -i '/^bundle_sha256=/d' "$1/provenance"; }
lose_the_provenance() { rm "$1/provenance"; }
cases=(
  "edit_a_certificate|is not the one"
  "remove_a_certificate|is not the one"
  "add_a_certificate|is not the one"
  "move_a_certificate_last|is not the one"
  "record_another_count|is not the one"
  "record_another_digest|is not the one"
  "record_no_digest|records no bundle_sha256"
  "lose_the_provenance|provenance .* is missing"
)
for case in "${cases[@]}"; do
  IFS='|' read -r change expected <<<"$case"
  copy="$scratch/$change"
  cp -r "$roots" "$copy"
  "$change" "$copy"
  if output=$(check "$copy"); then
    echo "$change: the check accepted it"
    failed=1
  elif ! grep -q -- "$expected" <<<"$(tr '\n' ' ' <<<"$output" | tr -s ' ')"; then
    echo "$change: the refusal does not say \"$expected\":"
    echo "$output"
    failed=1
  fi
done

# The documents name the version the set comes from, and the README its count.
version=$(sed -n 's/^version=//p' "$roots/provenance")
count=$(sed -n 's/^count=//p' "$roots/provenance")
grep -qF "\`ca-certificates\` $version, $count certificates" "$source_dir/README.md" ||
  { echo "README.md does not name ca-certificates $version, $count certificates"; failed=1; }
grep -qF "ca-certificates $version " "$source_dir/packaging/debian/copyright" ||
  { echo "packaging/debian/copyright does not name ca-certificates $version"; failed=1; }
exit "$failed"
