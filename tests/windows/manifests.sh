#!/usr/bin/env bash
# windows.manifests: the winget and Scoop manifests, written for the release
# files. YAML 1.1 readers (PyYAML here) take an unquoted 2026-01-02 for a
# date; winget's ReleaseDate is a string. Scoop's autoupdate makes the next
# zip's URL from this one: with this version put back in, it gives this
# zip's URL again.
# shellcheck source=tests/windows/common.sh
source "$(dirname "$0")/common.sh"

manifests="$scratch/manifests"
mkdir -p "$manifests"
cp "$release_msi" "$release_zip" "$manifests/"
if ! scripts/windows-manifests "$manifests" "$release_version" >/dev/null; then
  check_failed "the manifests are written"
  finish
fi
release_date=$(python3 -c 'import sys, yaml
print(type(yaml.safe_load(open(sys.argv[1]))["ReleaseDate"]).__name__)' \
  "$manifests/winget/Astrovane.Astrovane.installer.yaml" 2>&1)
check "winget's ReleaseDate reads as a string, not a date (it reads as: $release_date)" \
  [ "$release_date" = str ]
scoop="$manifests/astrovane.json"
zip_url=$(jq -r '.architecture["64bit"].url' "$scoop")
checkver=$(jq -r '.checkver.url + " " + .checkver.jsonpath' "$scoop")
# shellcheck disable=SC2016 # $.version is a JSONPath, not a variable
check "Scoop's checkver reads the version of the manifest above the release folder ($checkver)" \
  [ "$checkver" = "${zip_url%/*/*}/astrovane.json \$.version" ]
autoupdate_url=$(jq -r '.autoupdate.architecture["64bit"].url' "$scoop")
autoupdate_url=${autoupdate_url//"\$version"/$release_version}
check "Scoop's autoupdate URL, with this version, is this zip's" [ "$autoupdate_url" = "$zip_url" ]
# shellcheck disable=SC2016 # $baseurl is Scoop's variable, not the shell's
check "and it takes the hash from the SHA256SUMS beside the zip" \
  [ "$(jq -r '.autoupdate.architecture["64bit"].hash.url' "$scoop")" = '$baseurl/SHA256SUMS' ]
finish
