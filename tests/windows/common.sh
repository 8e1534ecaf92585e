# shellcheck shell=bash
# shellcheck disable=SC2034 # its variables are read by the sections that source it
# What every section of the Windows tests shares, sourced first: the wine
# prefix and the files that windows.prepare made (ASTROVANE_WINE_STATE), the
# Windows build (ASTROVANE_WINDOWS_BUILD, set by CTest) and the Linux build
# (ASTROVANE_LINUX_BUILD, build/ of the clone unless set), the client under
# wine as the process-level tests start it, and the helpers of the MSI
# sections. Each section counts its checks and ends with finish.
set -euo pipefail
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=scripts/lib/common.sh
source "$source_dir/scripts/lib/common.sh"
cd "$source_dir"
state=${ASTROVANE_WINE_STATE:?run through CTest: ctest --test-dir build-windows}
win_build=${ASTROVANE_WINDOWS_BUILD:?run through CTest: ctest --test-dir build-windows}
linux_build=${ASTROVANE_LINUX_BUILD:-$source_dir/build}
case $linux_build in /*) ;; *) linux_build=$source_dir/$linux_build ;; esac

# Debian 12's wine64 keeps its programs outside PATH.
wine_program() { dpkg -L wine64 | awk -v name="/$1\$" '!found && $0 ~ name { print; found = 1 }'; }
wine=$(wine_program wine64)
wineserver=$(wine_program wineserver64)
export WINEPREFIX="$state/prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
# wine maps file names and console text through the locale's character set:
# UTF-8, whatever the caller's locale. (The process-level tests give their
# clients a minimal environment, without it.)
export LC_ALL=C.UTF-8

# The client under wine, as a program the process-level tests can start.
wrapper="$state/astrovane-wine"
scratch=$(scratch_dir astrovane-windows-test)

release_version=$(sed -nE 's/^set\(CPACK_PACKAGE_VERSION "(.*)"\)$/\1/p' "$win_build/CPackConfig.cmake")
upgrade_version="${release_version%.*}.$((${release_version##*.} + 1))"
release_msi="$win_build/astrovane-$release_version-windows-x86_64.msi"
release_zip="$win_build/astrovane-$release_version-windows-x86_64.zip"
# The release files signed with a throwaway certificate (signing/cert.pem),
# the MSI of the next patch version: windows.prepare made them.
signing="$state/signing"
upgrade_msi="$signing/out/astrovane-$upgrade_version-windows-x86_64.msi"

# ---- the MSI sections ------------------------------------------------------
msiexec() { (cd "$scratch" && "$wine" msiexec "$@" </dev/null >/dev/null 2>&1); }
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
install_dir="$WINEPREFIX/drive_c/Program Files/astrovane"
# The system PATH's entries naming the install folder.
path_entries() {
  "$wine" reg query 'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' /v PATH 2>/dev/null |
    tr -d '\r' | sed -nE 's/^ +PATH +REG_[A-Z_]+ +//p' | tr ';' '\n' |
    grep -ciE '^C:\\Program Files\\astrovane\\?$' || true
}
# Apps & features: one line per installed astrovane, "version publisher help-link".
installed_products() {
  "$wine" reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null | tr -d '\r' |
    awk '/^HKEY/ { if (name == "astrovane") print version, publisher, help; name = version = publisher = help = "" }
         $1 == "DisplayName" { name = $3 } $1 == "DisplayVersion" { version = $3 }
         $1 == "Publisher" { publisher = $3 } $1 == "HelpLink" { help = $3 }
         END { if (name == "astrovane") print version, publisher, help }'
}
# An MSI's table, without its three header lines (msiinfo ends lines with CR LF).
msi_table() { msiinfo export "$1" "$2" | tr -d '\r' | tail -n +4; } # msi table

# Ends the section with its counts on the last line: status 0 when every
# check passed, 1 otherwise.
finish() {
  if checks_summary; then exit 0; fi
  exit 1
}
