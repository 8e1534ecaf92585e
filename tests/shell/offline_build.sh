#!/usr/bin/env bash
# The build needs nothing but its tree and the installed Debian packages:
# configures and builds the client from a clean copy of the committed tree
# (git archive of HEAD) inside a network namespace without interfaces, then
# checks that the client carries the committed root set, certificate for
# certificate. The build goes through ccache (see CMakeLists.txt) with the
# options of scripts/test, so it mostly takes its objects from the cache.
# Skipped (status 77) where no network namespace can be made, or outside a
# git checkout.
#   offline_build.sh SOURCE_DIR
set -euo pipefail
source_dir=$1

if ! commit=$(git -C "$source_dir" rev-parse --short HEAD 2>/dev/null); then
  echo "$source_dir is not a git checkout: there is no committed tree to build"
  exit 77
fi
# Root makes the namespace itself; anyone else through a user namespace.
netns=(unshare -n)
if [ "$(id -u)" -ne 0 ]; then netns=(unshare -r -n); fi
if ! "${netns[@]}" true 2>/dev/null; then
  echo "no network namespace can be made here (${netns[*]} is not allowed)"
  exit 77
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
tree="$scratch/astrovane"
mkdir "$tree"
git -C "$source_dir" archive --format=tar HEAD | tar -x -C "$tree"

started=$SECONDS
echo "building $commit's client offline in $tree"
# /proc/net/dev lists the namespace's own interfaces: the loopback alone, down.
# shellcheck disable=SC2016 # the script is expanded by the shell in the namespace
if ! "${netns[@]}" bash -c '
  set -euo pipefail
  if [ "$(tail -n +3 /proc/net/dev | cut -d: -f1 | tr -d " ")" != lo ] ||
    [ -n "$(ip -o link show up 2>/dev/null)" ]; then
    echo "the namespace has a network"
    exit 1
  fi
  cd "$1"
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DASTROVANE_WERROR=ON
  cmake --build build --target astrovane
' bash "$tree" >"$scratch/build.log" 2>&1; then
  cat "$scratch/build.log"
  echo "the offline build failed"
  exit 1
fi
echo "configured and built in $((SECONDS - started)) s"

# The PEM blocks of the client and of the committed set, in their order.
pem_blocks() {
  tr -c '[:print:]\n' '\n' |
    awk '/^-----BEGIN CERTIFICATE-----$/ { on = 1 } on { print } /^-----END CERTIFICATE-----$/ { on = 0 }'
}
pem_blocks <"$tree/build/astrovane" >"$scratch/embedded"
find "$tree/third_party/ca-certificates/mozilla" -name '*.crt' -print0 | LC_ALL=C sort -z |
  xargs -0 cat | pem_blocks >"$scratch/committed"
recorded=$(sed -n 's/^count=//p' "$tree/third_party/ca-certificates/provenance")
embedded=$(grep -c -- '-----BEGIN CERTIFICATE-----' "$scratch/embedded" || true)
echo "the client embeds $embedded roots; the committed set counts $recorded"
if [ "$embedded" != "$recorded" ] || ! cmp -s "$scratch/embedded" "$scratch/committed"; then
  echo "the client built offline does not carry the committed root set"
  exit 1
fi
