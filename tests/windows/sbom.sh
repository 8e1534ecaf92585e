#!/usr/bin/env bash
# windows.sbom: the bill of materials of astrovane.exe is valid CycloneDX 1.5
# by the schema of @cyclonedx/cyclonedx-library, lists the same parts,
# versions and licences as the notices the zip and the MSI carry and every
# file the link map shows, and the SHA-256 of the zip, the MSI and
# astrovane.exe.
# shellcheck source=tests/windows/common.sh
source "$(dirname "$0")/common.sh"

if npm_tools=$(scripts/npm-tools "$linux_build/npm-tools"); then
  check "it is valid and agrees with THIRD-PARTY-NOTICES.txt" \
    scripts/check-sbom "$npm_tools" "$win_build/astrovane-$release_version-windows-x86_64.cdx.json" \
    --notices "$win_build/THIRD-PARTY-NOTICES.txt" --link-map "$win_build/astrovane.map"
else
  check_failed "the npm packages of the checks install"
fi
finish
