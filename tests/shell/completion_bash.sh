#!/usr/bin/env bash
# Sources the generated bash completion and checks what it offers for a few
# command lines, the way bash itself calls it.
#   completion_bash.sh PATH_TO_GENERATED_COMPLETION
set -u
# shellcheck source=/dev/null
source "$1" || { echo "the completion file could not be sourced"; exit 1; }

failures=0
# Completes the words of `line` (the last one is the word under the cursor;
# a line ending in a space completes an empty word) and compares the offers.
expect() {
  local line=$1 want=$2
  read -r -a COMP_WORDS <<<"$line"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _astrovane
  local got="${COMPREPLY[*]}"
  if [[ $got != "$want" ]]; then
    printf 'FAIL: "%s"\n  want: %s\n  got:  %s\n' "$line" "$want" "$got"
    failures=$((failures + 1))
  fi
}

expect "astrovane d" "db"
expect "astrovane " "workspace db tokens imports help"
expect "astrovane db import --e" "--engine"
expect "astrovane db import --engine " "libsql zarid-iviz"
expect "astrovane db import --engine z" "zarid-iviz"
expect "astrovane tokens create --permission " "read write full"
# bash splits "--engine=" at "="; without "=" among the word breaks it does not.
expect "astrovane db create --engine =" "libsql zarid-iviz"
expect "astrovane db create --engine = l" "libsql"
(COMP_WORDBREAKS=" " expect "astrovane db create --engine=z" "--engine=zarid-iviz")
# Global options are accepted at every level, and taken before the command words too.
expect "astrovane db list --all" "--allow-local-http"
expect "astrovane --workspace 123e4567-e89b-12d3-a456-426614174000 im" "imports"
expect "astrovane --json imports a" "activate"
expect "astrovane imports list --page-size 10 -" "-h --help --page --page-size"
expect "astrovane -" "-h --help -V --version --endpoint --workspace --json --token-stdin --prompt-token --allow-local-http"
# A value that looks like a command word is still the option's value.
expect "astrovane db create --name db " ""
expect "astrovane help d" "db"
expect "astrovane db help i" "import"
# After help, the words name a command: the words below it come next.
expect "astrovane help db " "import list get connection create wait help"
expect "astrovane help imports a" "activate"
expect "astrovane help db import " ""
expect "astrovane help nothing " ""
expect "astrovane db help " "import list get connection create wait help"

# <FILE> offers .sql and .kvd files, in any letter case, and directories; nothing else.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
mkdir dumps
touch notes.txt orders.sql shop.kvd OLD.SQL dumps/inner.sql dumps/inner.txt
expect "astrovane db import " "OLD.SQL dumps orders.sql shop.kvd"
expect "astrovane db import dumps/" "dumps/inner.sql"
expect "astrovane imports resume 123e4567-e89b-12d3-a456-426614174000 o" "orders.sql"
# The first positional of resume is an id: no files there.
expect "astrovane imports resume " ""

if ((failures > 0)); then
  echo "$failures completion(s) differ"
  exit 1
fi
echo "bash completion: all offers as expected"
