#!/usr/bin/env bash
# Renders each generated manual page with man(1) and fails on any warning of
# the formatter, or on a page without the sections a reader looks for.
#   manual_pages.sh PAGE...
set -u
failed=0
for page in "$@"; do
  warnings=$(MANWIDTH=80 MAN_KEEP_FORMATTING=0 man --warnings -l "$page" 2>&1 >/dev/null)
  if [ -n "$warnings" ]; then
    printf '%s: the formatter warned:\n%s\n' "$page" "$warnings"
    failed=1
  fi
  text=$(MANWIDTH=80 man -l "$page" 2>/dev/null | col -b)
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT "EXIT STATUS"; do
    grep -q "^$section\|^GLOBAL $section" <<<"$text" || { echo "$page: no $section section"; failed=1; }
  done
done
exit "$failed"
