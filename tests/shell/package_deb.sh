#!/usr/bin/env bash
# Installs the .deb that scripts/package made into a scratch root, runs the
# installed program and checks the package with lintian (no error; every
# warning is a failure too, unless it is explained in the list below).
# Skipped (status 77) when no package has been built.
#   package_deb.sh PACKAGES_DIR VERSION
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
for readme in $(find "$root/usr/share/doc/astrovane" -name '*.md'); do
  for link in $(grep -oE '\]\([^)#]+' "$readme" | sed 's/^](//' | grep -vE '^[a-z]+:'); do
    [ -e "$(dirname "$readme")/$link" ] ||
      { echo "${readme#"$root"} links to $link, which the package lacks"; failed=1; }
  done
done
recommends=$(dpkg-deb -f "$deb" Recommends)
[ "$recommends" = bash-completion ] ||
  { echo "the package should recommend bash-completion, not: $recommends"; failed=1; }
for page in "$root"/usr/share/man/man1/*.1.gz; do
  MANWIDTH=80 man -l "$page" >/dev/null 2>&1 || { echo "man could not render $page"; failed=1; }
done
if file "$root/usr/bin/astrovane" | grep -q "not stripped"; then
  echo "the installed astrovane is not stripped"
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
# Debian's own checks. Its informational tags are not shown: the programs
# are built with the project's flags, not dpkg-buildflags' (no fortified
# functions, no -z now), and a stripped binary keeps its .comment section.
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
