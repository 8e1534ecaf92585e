#!/usr/bin/env bash
# windows.msi_tables: the MSI installs per machine only (a per-user install
# is refused at launch, and leaves nothing), and its tables: astrovane.exe's
# File row carries the executable's version and language, every file and
# folder name has a valid 8.3 short form unique in its folder (the rule of
# Windows Installer's ICE03 check), the zip and the MSI carry the HTML manual
# and the PowerShell completion, the latter in a folder of its own (beside
# astrovane.exe on PATH, PowerShell would run it for "astrovane"), the
# Uninstall entry names the install folder, and the README names no product
# code (each build has its own).
# shellcheck source=tests/windows/common.sh
source "$(dirname "$0")/common.sh"

msi=$(windows_path "$release_msi")
refused() { ! msiexec "$@"; }
check "a per-user install (MSIINSTALLPERUSER=1 ALLUSERS=2) is refused" \
  refused /i "$msi" /qn MSIINSTALLPERUSER=1 ALLUSERS=2
nothing_left() { [ ! -e "$install_dir" ] && [ "$(path_entries)" = 0 ] && [ -z "$(installed_products)" ]; }
check "and leaves no files, no PATH entry and no Apps & features entry" nothing_left
refusal=$(msi_table "$release_msi" LaunchCondition | awk -F'\t' '$1 ~ /MSIINSTALLPERUSER/ { print $2 }')
echo "the refusal: $refusal"
names_per_user_ways() { grep -q "scoop install astrovane" <<<"$refusal" && grep -qF "windows-x86_64.zip" <<<"$refusal"; }
check "the refusal names the per-user ways: Scoop and the zip" names_per_user_ways

exe_row=$(msi_table "$release_msi" File | awk -F'\t' '$1 == "astrovane.exe" { print $5, $6 }')
check "astrovane.exe's File row has version $release_version.0, language 1033 (it has: $exe_row)" \
  [ "$exe_row" = "$release_version.0 1033" ]

# "folder<TAB>name" for every file and folder the MSI installs.
installed_names() {
  {
    msi_table "$1" Component | awk -F'\t' '{ print "C\t" $1 "\t" $3 }'
    msi_table "$1" File | awk -F'\t' '{ print "F\t" $2 "\t" $3 }'
    msi_table "$1" Directory | awk -F'\t' '{ print "D\t" $2 "\t" $3 "\t" $1 }'
  } | awk -F'\t' '$1 == "C" { folder[$2] = $3; next }
                  $1 == "F" { print folder[$2] "\t" $3; next }
                  $4 != "TARGETDIR" && $3 != "." { sub(/:.*/, "", $3); print $2 "\t" $3 }'
}
# The names that lack a valid short form, or whose short form is taken in its folder.
short_name_faults() { # msi
  local short_char="[][A-Za-z0-9_~!#$%&'()@^\`{}-]" folder name short
  while IFS=$'\t' read -r folder name; do
    short=${name%%|*}
    if ! grep -qE "^$short_char{1,8}(\.$short_char{1,3})?$" <<<"$short"; then
      echo "$name (no valid short name)"
    fi
    printf '%s\t%s\n' "$folder" "${short^^}" >>"$scratch/short-names"
  done < <(installed_names "$1")
  sort "$scratch/short-names" | uniq -d | sed 's/$/ (short name taken twice)/'
}
short_faults=$(short_name_faults "$release_msi")
check "every file and folder name has a valid short name of its own${short_faults:+ (not: $short_faults)}" \
  [ -z "$short_faults" ]

zip_members=$(unzip -Z1 "$release_zip")
msi_files=$(msiextract -l "$release_msi" | sed 's|^[^/]*/||')
for document in astrovane.html completions/astrovane.ps1; do
  check "the zip carries $document" grep -qxF "$document" <<<"$zip_members"
  check "the MSI carries $document" grep -qxF "$document" <<<"$msi_files"
done
no_script_beside() { ! grep -qE '^[^/]+\.ps1$' <<<"$zip_members"$'\n'"$msi_files"; }
check "no PowerShell script beside astrovane.exe, in the zip or the MSI" no_script_beside

# SHORTFILENAMES=1 asks for the short names. wine's installer takes the long
# ones whatever it is told, so here this shows that the short forms leave
# an install intact; on Windows the files then take the short names.
check "the release MSI installs quietly with SHORTFILENAMES=1" msiexec /i "$msi" /qn SHORTFILENAMES=1
location=$("$wine" reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null |
  tr -d '\r' | awk '/^HKEY/ { key = $0 } $1 == "DisplayName" { name[key] = $3 }
    $1 == "InstallLocation" { sub(/^ +InstallLocation +REG_SZ +/, ""); at[key] = $0 }
    END { for (k in name) if (name[k] == "astrovane") print at[k] }')
check "the Uninstall entry's InstallLocation is the install folder (it is: $location)" \
  [ "$location" = "C:\\Program Files\\astrovane\\" ]
mkdir -p "$scratch/release-zip"
unzip -q -o -d "$scratch/release-zip" "$release_zip"
for document in astrovane.html completions/astrovane.ps1; do
  check "$document is installed as the zip carries it" \
    cmp -s "$install_dir/$document" "$scratch/release-zip/$document"
done
uninstalled() { msiexec /x "$msi" /qn && [ ! -e "$install_dir" ]; }
check "it uninstalls quietly, and the files are gone" uninstalled

# The README names no product code: each build has its own (it tells where
# to read the installed one).
readme_code=$(grep -oE '\{[0-9A-F-]{36}\}' README.md | sort -u || true)
release_code=$(msi_table "$release_msi" Property | awk -F'\t' '$1 == "ProductCode" { print $2 }')
check "the README names no product code (it names: ${readme_code:-none}; this build's: $release_code)" \
  [ -z "$readme_code" ]
finish
