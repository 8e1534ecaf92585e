#!/usr/bin/env bash
# scripts/source-date-epoch, the time every release file's time stamps take:
# in a clone the commit's time; in a source archive without .git (as
# `git archive` makes it) the same time, read off the files, whatever newer
# build folders hold; SOURCE_DATE_EPOCH when set; a clear failure otherwise.
# Skipped (status 77) outside a clone with git.
#   source_date.sh SOURCE_DIR
set -u
source_dir=$1
if ! command -v git >/dev/null || ! git -C "$source_dir" rev-parse HEAD >/dev/null 2>&1; then
  echo "not a git clone with git installed: nothing to compare with"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
expect() { # description expected actual
  if [ "$2" = "$3" ]; then echo "ok: $1"; else echo "FAILED: $1: expected '$2', got '$3'"; failed=1; fi
}
commit_time=$(git -C "$source_dir" log -1 --format=%ct)
expect "a clone gives the commit's time" "$commit_time" "$(env -u SOURCE_DATE_EPOCH "$source_dir/scripts/source-date-epoch")"

# The committed tree as a source archive, with a build folder made later.
git -C "$source_dir" archive --format=tar HEAD | tar -x -C "$work"
mkdir -p "$work/build" "$work/build-windows"
touch "$work/build/CMakeCache.txt" "$work/build-windows/astrovane.exe"
expect "an archive without .git gives the commit's time" "$commit_time" \
  "$(env -u SOURCE_DATE_EPOCH "$work/scripts/source-date-epoch")"
expect "SOURCE_DATE_EPOCH wins" 1234567890 "$(SOURCE_DATE_EPOCH=1234567890 "$work/scripts/source-date-epoch")"
if SOURCE_DATE_EPOCH=yesterday "$work/scripts/source-date-epoch" >/dev/null 2>&1; then
  echo "FAILED: a SOURCE_DATE_EPOCH that is not a number is taken"
  failed=1
else
  echo "ok: a SOURCE_DATE_EPOCH that is not a number is refused"
fi
# A .git that cannot be read is an error, not a reason to take the files' times.
mkdir "$work/.git"
if env -u SOURCE_DATE_EPOCH "$work/scripts/source-date-epoch" >/dev/null 2>&1; then
  echo "FAILED: a broken .git falls back to the files' times"
  failed=1
else
  echo "ok: a broken .git is an error"
fi
exit "$failed"
