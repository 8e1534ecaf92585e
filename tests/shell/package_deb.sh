#!/usr/bin/env bash
# Installs the .deb that scripts/package made into a scratch root, runs the
# installed program and checks the package with lintian (no error; every
# warning is a failure too, unless it is explained in the list below).
# Then checks the licences and the bills of materials (the block below).
# Skipped (status 77) when no package has been built.
#   package_deb.sh PACKAGES_DIR VERSION SOURCE_DIR
set -u
deb="$1/astrovane_$2_amd64.deb"
if [ ! -f "$deb" ]; then
  echo "no $deb: run scripts/package to build it"
  exit 77
fi
command -v dpkg-deb >/dev/null || { echo "dpkg-deb is not installed"; exit 77; }
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg -x "$deb" "$root" || exit 1
failed=0
version=$("$root/usr/bin/astrovane" --version) || failed=1
[ "$version" = "astrovane $2" ] || { echo "installed astrovane --version said: $version"; failed=1; }
version=$("$root/usr/bin/astrovane-local" --version) || failed=1
[ "$version" = "astrovane-local $2" ] || { echo "installed astrovane-local --version said: $version"; failed=1; }
for file in usr/share/man/man1/astrovane.1.gz usr/share/man/man1/astrovane-local.1.gz \
  usr/share/bash-completion/completions/astrovane usr/share/zsh/vendor-completions/_astrovane \
  usr/share/fish/vendor_completions.d/astrovane.fish usr/share/doc/astrovane/README.md \
  usr/share/doc/astrovane/copyright usr/share/doc/astrovane/changelog.gz; do
  [ -f "$root/$file" ] || { echo "missing from the package: /$file"; failed=1; }
done
# Every link between the installed documents leads to an installed file.
while IFS= read -r -d '' readme; do
  while read -r link; do
    [ -e "$(dirname "$readme")/$link" ] ||
      { echo "${readme#"$root"} links to $link, which the package lacks"; failed=1; }
  done < <(grep -oE '\]\([^)#]+' "$readme" | sed 's/^](//' | grep -vE '^[a-z]+:')
done < <(find "$root/usr/share/doc/astrovane" -name '*.md' -print0)
recommends=$(dpkg-deb -f "$deb" Recommends)
[ "$recommends" = bash-completion ] ||
  { echo "the package should recommend bash-completion, not: $recommends"; failed=1; }
for page in "$root"/usr/share/man/man1/*.1.gz; do
  MANWIDTH=80 man -l "$page" >/dev/null 2>&1 || { echo "man could not render $page"; failed=1; }
done
if [[ $(file "$root/usr/bin/astrovane") == *"not stripped"* ]]; then
  echo "the installed astrovane is not stripped"
  failed=1
fi
# Both programs are hardened: position-independent, stack protector and
# stack clash protection, checked string and memory functions, read-only
# relocations bound at start-up. (Not the control-flow marking: Debian 12's
# C library start-up files carry none, so no program linked with them can.)
if command -v hardening-check >/dev/null; then
  hardening=$(hardening-check --nocfprotection "$root/usr/bin/astrovane" "$root/usr/bin/astrovane-local") ||
    { echo "hardening-check:"; echo "$hardening"; failed=1; }
else
  echo "hardening-check is not installed (scripts/package installs devscripts)"
  failed=1
fi
# The release files as scripts/package leaves them: checksums beside them, and
# a tarball whose members are sorted and owned by root.
if [ -f "$1/SHA256SUMS" ]; then
  (cd "$1" && sha256sum --quiet --check SHA256SUMS) || { echo "SHA256SUMS does not match"; failed=1; }
fi
tarball="$1/astrovane-$2-Linux.tar.gz"
if [ -f "$tarball" ]; then
  members=$(tar --list --gzip --file "$tarball")
  [ "$members" = "$(LC_ALL=C sort <<<"$members")" ] || { echo "the tarball's members are not sorted"; failed=1; }
  owners=$(tar --list --verbose --numeric-owner --gzip --file "$tarball" | awk '{ print $2 }' | sort -u)
  [ "$owners" = "0/0" ] || { echo "the tarball's members are owned by $owners"; failed=1; }
fi
depends=$(dpkg-deb -f "$deb" Depends)
case "$depends" in
  *libc6*libcurl4*) ;;
  *) echo "the package's Depends lack the derived libraries: $depends"; failed=1 ;;
esac
# ---- Licences and bills of materials -----------------------------------------
# The source is REUSE-compliant: every file carries its licence and copyright
# or is covered by .reuse/dep5 (Debian 12's reuse, 1.1.2, reads no
# REUSE.toml). Each bill of materials in PACKAGES_DIR is valid CycloneDX 1.5
# by the schema of @cyclonedx/cyclonedx-library, named in SHA256SUMS, and
# agrees with what the release says of its parts elsewhere: the Linux one
# with the .deb's Depends and copyright file, the Windows one with the
# THIRD-PARTY-NOTICES.txt its zip carries.
check_licences_and_boms() { # packages-dir version source-dir
  local packages=$1 version=$2 source=$3 tools lint_root scratch sbom
  scratch=$(mktemp -d)
  if git -C "$source" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    lint_root=$source # reuse leaves out what git ignores (the build folders)
  else
    lint_root="$scratch/source"
    mkdir "$lint_root"
    # (An unpacked source bundle's debian-sources/ holds Debian's source
    # packages, each with its own copyright file.)
    tar -C "$source" --exclude='./build*' --exclude=./compile_commands.json --exclude=./debian-sources \
      -cf - . | tar -C "$lint_root" -xf -
  fi
  if command -v reuse >/dev/null; then
    reuse --root "$lint_root" lint >"$scratch/reuse.log" 2>&1 ||
      { echo "reuse lint:"; cat "$scratch/reuse.log"; failed=1; }
    tail -n 1 "$scratch/reuse.log"
  else
    echo "reuse is not installed (scripts/package installs it)"
    failed=1
  fi
  tools=$("$source/scripts/npm-tools" "$(dirname "$packages")/npm-tools") ||
    { echo "the npm packages of the checks could not be installed"; failed=1; rm -rf "$scratch"; return; }
  sbom="$packages/astrovane_${version}_amd64.cdx.json"
  if [ -f "$sbom" ]; then
    local build
    build=$(dirname "$packages")
    local maps=(--link-map "$build/astrovane.map" --link-map "$build/astrovane-local.map")
    "$source/scripts/check-sbom" "$tools" "$sbom" --deb "$deb" "${maps[@]}" || failed=1
    # And the check refuses what it is there to refuse: each change below,
    # made to a copy beside the same release files, with its reason.
    # description | a word of the refusal | jq filter
    local curl_entry
    curl_entry=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed -n 's/^ *\(libcurl4 .*\)$/\1/p')
    local refusals=(
      'a library the programs load, left out|load libnghttp2.so.14|del(.components[] | select(."bom-ref" == "libnghttp2-14"))'
      'a library file with another SHA-256|load libz.so.1|(.components[] | select(."bom-ref" == "zlib1g") | .hashes[0].content) |= ("0" * 64)'
      'a range the version built against does not satisfy|does not satisfy libssl3 (>= 9)|(.components[] | select(."bom-ref" == "libssl3") | .properties[] | select(.name == "astrovane:debian:accepts") | .value) = "libssl3 (>= 9)"'
      "a Depends entry of the .deb that no range holds|the package depends on $curl_entry|(.components[] | select(.\"bom-ref\" == \"libcurl4\") | .properties[] | select(.name == \"astrovane:debian:accepts\") | .value) = \"libcurl4\""
      'a file the link map shows, left out|libstdc++.a|(.components[] | select(."bom-ref" == "gcc-runtime-static") | .components) |= map(select(.name != "libstdc++.a"))'
      'two components with one package URL|more than one component|(.components[] | select(."bom-ref" == "libc-start") | .purl) = (.components[] | select(."bom-ref" == "libc6") | .purl)'
      'a release file with another SHA-256|another SHA-256|(.metadata.component.components[0].hashes[0].content) |= ("0" * 64)'
    )
    local refusal description filter word said copy="$scratch/refused"
    mkdir -p "$copy"
    ln -s "$packages"/*.deb "$packages"/*.tar.gz "$copy/"
    for refusal in "${refusals[@]}"; do
      IFS='|' read -r description word filter <<<"$refusal"
      jq "$filter" "$sbom" >"$copy/${sbom##*/}"
      if said=$("$source/scripts/check-sbom" "$tools" "$copy/${sbom##*/}" --deb "$deb" "${maps[@]}" 2>&1); then
        echo "SBOM check: $description: not refused"
        failed=1
      elif ! grep -qF -- "$word" <<<"$said"; then
        echo "SBOM check: $description: refused, but not for it:"
        echo "$said"
        failed=1
      fi
    done
    echo "SBOM check: ${#refusals[@]} faulty bills of materials refused"
  else
    echo "no bill of materials $sbom"
    failed=1
  fi
  sbom="$packages/astrovane-$version-windows-x86_64.cdx.json"
  if [ -f "$sbom" ]; then
    unzip -p "$packages/astrovane-$version-windows-x86_64.zip" THIRD-PARTY-NOTICES.txt >"$scratch/notices" ||
      { echo "the Windows zip carries no THIRD-PARTY-NOTICES.txt"; failed=1; }
    "$source/scripts/check-sbom" "$tools" "$sbom" --notices "$scratch/notices" || failed=1
  fi
  if [ -f "$packages/SHA256SUMS" ]; then
    for sbom in "$packages"/*.cdx.json; do
      grep -qE "  ${sbom##*/}\$" "$packages/SHA256SUMS" ||
        { echo "SHA256SUMS does not name ${sbom##*/}"; failed=1; }
    done
  fi
  rm -rf "$scratch"
}
check_licences_and_boms "$1" "$2" "${3:-$(cd "$(dirname "$0")/../.." && pwd)}"

# Debian's own checks. Its informational tags are not shown: a stripped
# binary keeps its .comment section.
if command -v lintian >/dev/null; then
  # lintian refuses nothing as root, but says so on every run.
  report=$(lintian --fail-on none "$deb" 2>&1 | grep -v '^running with root privileges')
  if [ -n "$report" ]; then
    echo "lintian reports:"
    echo "$report"
    failed=1
  else
    echo "lintian: no error or warning"
  fi
else
  echo "lintian is not installed (scripts/package installs it)"
  failed=1
fi
exit "$failed"
