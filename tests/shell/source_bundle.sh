#!/usr/bin/env bash
# The release's source bundle rebuilds the Windows executable with no
# network: it holds the commit's tree and, in debian-sources/, exactly the
# Debian source files packaging/windows-sources pins; unpacked, its
# scripts/build-windows builds OpenSSL, libcurl, libidn2 and the client in a
# network namespace without interfaces (unshare -n), into a dependency cache
# of its own, giving the same libraries, the same executable (when the clone
# has no uncommitted changes) and the same bundle again. A bundle whose
# Debian source file has one byte changed is refused before anything is
# built. Skipped (status 77) where no network namespace can be made.
#   source_bundle.sh BUILD_DIR SCRATCH_PARENT   (a folder of its own below
#                                               SCRATCH_PARENT, removed at its end)
# BUILD_DIR is a Windows build that scripts/build-windows made (with its
# bundle). Takes a full build of the three libraries: about two minutes on
# many cores, ten on two.
# The conditions below are functions that check() calls by name.
# shellcheck disable=SC2317
set -uo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: source_bundle.sh BUILD_DIR SCRATCH_PARENT}" && pwd)
mkdir -p "${2:?usage: source_bundle.sh BUILD_DIR SCRATCH_PARENT}"
scratch=$(mktemp -d "$(cd "$2" && pwd)/source-bundle.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
netns=(unshare -n)
if [ "$(id -u)" -ne 0 ]; then netns=(unshare -r -n); fi
if ! "${netns[@]}" true 2>/dev/null; then
  echo "no network namespace can be made here (${netns[*]} is not allowed)"
  exit 77
fi
version=$(sed -nE 's/^set\(CPACK_PACKAGE_VERSION "(.*)"\)$/\1/p' "$build/CPackConfig.cmake")
bundle="$build/astrovane-$version-source.tar.gz"
prefix=$(cat "$build/windows-dependencies")
failed=0
check() { # description condition...
  local description=$1
  shift
  if "$@"; then echo "ok: $description"; else echo "FAILED: $description"; failed=1; fi
}
[ -f "$bundle" ] || { echo "FAILED: no source bundle $bundle (scripts/build-windows makes it)"; exit 1; }
echo "the bundle: ${bundle##*/}, $(stat -c %s "$bundle") bytes"

# ---- what it holds ----------------------------------------------------------
name=astrovane-$version
tar -x -z -C "$scratch" -f "$bundle"
tree="$scratch/$name"
pinned=$(grep -v '^#' "$source_dir/packaging/windows-sources" | awk '{ print $3 }' | LC_ALL=C sort)
bundled=$(find "$tree/debian-sources" -type f -printf '%f\n' | LC_ALL=C sort)
same_files() { [ -n "$pinned" ] && [ "$pinned" = "$bundled" ]; }
check "debian-sources/ holds the pinned files, and no others" same_files
all_pinned() {
  (cd "$tree/debian-sources" && grep -v '^#' "$source_dir/packaging/windows-sources" |
    awk '{ print $4 "  " $3 }' | sha256sum --check --quiet)
}
check "each with its pinned SHA-256" all_pinned
clean=0
if git -C "$source_dir" rev-parse --git-dir >/dev/null 2>&1; then
  mkdir "$scratch/commit"
  git -C "$source_dir" archive --format=tar HEAD | tar -x -C "$scratch/commit"
  same_tree() { diff -r -q --exclude=debian-sources "$scratch/commit" "$tree" >"$scratch/tree.diff"; }
  check "the tree is the commit's$(head -n 3 "$scratch/tree.diff" 2>/dev/null | sed 's/^/ /')" same_tree
  [ -n "$(git -C "$source_dir" status --porcelain --untracked-files=no)" ] || clean=1
fi

# ---- one byte changed: refused before a build -----------------------------------
echo "== a bundle with a changed Debian source file"
cp -r "$tree" "$scratch/changed"
changed=$(find "$scratch/changed/debian-sources" -name 'openssl_*.debian.tar.xz')
printf '\x00' | dd of="$changed" bs=1 seek=100 conv=notrunc 2>/dev/null
refused() {
  ! (cd "$scratch/changed" && env -u SOURCE_DATE_EPOCH ASTROVANE_WINDOWS_CACHE="$scratch/changed-cache" \
    "${netns[@]}" scripts/build-windows --deps >"$scratch/changed.log" 2>&1) &&
    grep -q "is not the file" "$scratch/changed.log" && [ -z "$(find "$scratch/changed-cache" -name libssl.a)" ]
}
check "is refused, and nothing is built" refused
grep -m1 'is not the file' "$scratch/changed.log" | sed 's/^/   /'
rm -rf "$scratch/changed" "$scratch/changed-cache"

# ---- rebuilt offline ------------------------------------------------------------
echo "== scripts/build-windows in the unpacked bundle, with no network"
started=$SECONDS
built() {
  (cd "$tree" && env -u SOURCE_DATE_EPOCH -u ASTROVANE_WINDOWS_BUILD ASTROVANE_WINDOWS_CACHE="$scratch/cache" \
    "${netns[@]}" scripts/build-windows >"$scratch/offline.log" 2>&1) || { tail -n 30 "$scratch/offline.log"; return 1; }
}
check "it builds the libraries, the client and the release files" built
echo "offline build: $((SECONDS - started)) s"
offline_prefix=$(cat "$tree/build-windows/windows-dependencies" 2>/dev/null)
for library in libssl.a libcrypto.a libcurl.a libidn2.a; do
  check "$library is the build's own" cmp -s "$offline_prefix/lib/$library" "$prefix/lib/$library"
done
check "the bundle it makes is the same bundle" cmp -s "$tree/build-windows/${bundle##*/}" "$bundle"
if ((clean)); then
  check "astrovane.exe is the build's own" cmp -s "$tree/build-windows/astrovane.exe" "$build/astrovane.exe"
else
  echo "skipped: astrovane.exe is compared only when the clone has no uncommitted changes"
fi
exit "$failed"
