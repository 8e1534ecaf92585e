#!/usr/bin/env bash
# windows.roots: both executables embed the same committed root set.
# shellcheck source=tests/windows/common.sh
source "$(dirname "$0")/common.sh"

# The PEM blocks compiled into a program, in their order.
embedded_roots() { # executable
  tr -c '[:print:]\n' '\n' <"$1" |
    awk '/^-----BEGIN CERTIFICATE-----$/ { on = 1 } on { print } /^-----END CERTIFICATE-----$/ { on = 0 }'
}
embedded_roots "$linux_build/astrovane" >"$scratch/roots.linux"
embedded_roots "$win_build/astrovane.exe" >"$scratch/roots.windows"
recorded=$(sed -n 's/^count=//p' third_party/ca-certificates/provenance)
embedded=$(grep -c -- '-----BEGIN CERTIFICATE-----' "$scratch/roots.windows" || true)
check "astrovane.exe embeds the $recorded committed roots (it embeds $embedded)" [ "$embedded" = "$recorded" ]
check "the same roots as the Linux client, in the same order" cmp -s "$scratch/roots.linux" "$scratch/roots.windows"
finish
