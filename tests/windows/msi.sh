#!/usr/bin/env bash
# windows.msi: the release MSI that scripts/build-windows made is installed
# quietly into the tests' prefix, found through PATH by a new cmd, replaced
# by the signed MSI of the next version (one copy, one PATH entry), and
# uninstalled (the files and the PATH entry gone).
# shellcheck source=tests/windows/common.sh
source "$(dirname "$0")/common.sh"

# A new cmd started in a folder without astrovane.exe, so that only PATH can find it.
run_through_path() { (cd "$scratch" && "$wine" cmd /c astrovane --version </dev/null 2>/dev/null | tr -d '\r'); }
not_installed() { ! msiexec "$@"; }

check "the release MSI installs quietly" msiexec /i "$(windows_path "$release_msi")" /qn
check "a new cmd finds astrovane through PATH" [ "$(run_through_path)" = "astrovane $release_version" ]
check "PATH holds the install folder once" [ "$(path_entries)" = 1 ]
products=$(installed_products)
check "Apps & features lists it with its version, publisher and help link ($products)" \
  [ "$products" = "$release_version Astrovane https://astrovane.dev" ]
check "the signed MSI of version $upgrade_version installs over it" \
  msiexec /i "$(windows_path "$upgrade_msi")" /qn
products=$(installed_products)
check "one astrovane remains, the newer ($products)" \
  [ "$products" = "$upgrade_version Astrovane https://astrovane.dev" ]
# The system PATH has no empty entry: wine's cmd stops searching PATH at one.
# (Its installer leaves the separator of an entry appended at the end when
# it removes it; the MSI puts its entry first, which it removes whole.)
path_has_no_empty_entry() {
  local path
  path=$("$wine" reg query 'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' /v PATH 2>/dev/null |
    tr -d '\r' | sed -nE 's/^ +PATH +REG_[A-Z_]+ +//p')
  [[ -n $path && $path != *";;"* && $path != ";"* && $path != *";" ]]
}
check "one copy of astrovane.exe, in the install folder" \
  [ "$(find "$WINEPREFIX/drive_c" -iname astrovane.exe)" = "$install_dir/astrovane.exe" ]
check "PATH still holds the install folder once" [ "$(path_entries)" = 1 ]
check "and no empty entry" path_has_no_empty_entry
check "the older MSI does not install over the newer one" not_installed /i "$(windows_path "$release_msi")" /qn
upgrade_product=$(msi_table "$upgrade_msi" Property | awk -F'\t' '$1 == "ProductCode" { print $2 }')
check "it uninstalls quietly" msiexec /x "$upgrade_product" /qn
check "the files are gone" [ ! -e "$install_dir" ]
check "PATH no longer holds the install folder" [ "$(path_entries)" = 0 ]
check "and no empty entry is left" path_has_no_empty_entry
check "Apps & features no longer lists it" [ -z "$(installed_products)" ]
finish
