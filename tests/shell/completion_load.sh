#!/usr/bin/env bash
# Loads the generated completions of the named shells (zsh, fish, pwsh) in
# those shells and fails on any error. When none of them is installed the test
# is skipped (status 77); PowerShell is not a Debian package.
#   completion_load.sh COMPLETIONS_DIR SHELL...
set -u
here=$(cd "$(dirname "$0")" && pwd)
dir=$1
shift
wanted=" $* "
skipped=()
loaded=0
failed=0

if [[ $wanted != *" zsh "* ]]; then
  :
elif command -v zsh >/dev/null; then
  loaded=1
  # compinit registers the function from its #compdef line; sourcing the file
  # the way a plugin manager does must work as well.
  out=$(zsh -f -c "
    fpath=('$dir/zsh' \$fpath)
    autoload -Uz compinit && compinit -u -D
    [[ \${_comps[astrovane]} == _astrovane ]] || { print 'not registered by compinit'; exit 1 }
    source '$dir/zsh/_astrovane' || exit 1
    [[ \${_astrovane_values[astrovane db import|--engine]} == 'libsql zarid-iviz' ]] || { print 'tables missing'; exit 1 }
  " 2>&1) || { echo "zsh: $out"; failed=1; }
  [ -z "$out" ] || { echo "zsh printed: $out"; failed=1; }
  # What an interactive zsh offers on Tab: values, the words after help, and
  # for a dump both kinds of file, in any letter case, and directories.
  files=$(mktemp -d)
  mkdir "$files/dumps"
  touch "$files/orders.sql" "$files/shop.kvd" "$files/OLD.KVD" "$files/notes.txt"
  out=$(cd "$files" && timeout 60 zsh -f "$here/completion_zsh.zsh" "$dir" \
    'astrovane db import --engine ' 'astrovane help db ' 'astrovane db import ' 2>&1) ||
    { echo "zsh: $out"; failed=1; }
  rm -rf "$files"
  want=$'libsql zarid-iviz\nconnection create get help import list wait\nOLD.KVD dumps orders.sql shop.kvd'
  if [[ $out != "$want" ]]; then
    printf 'zsh offered:\n%s\nwanted:\n%s\n' "$out" "$want"
    failed=1
  fi
else
  skipped+=(zsh)
fi

if [[ $wanted != *" fish "* ]]; then
  :
elif command -v fish >/dev/null; then
  loaded=1
  # Values carry no description of their own (the option's would repeat its
  # list of values); after help come the words below the named command;
  # a dump is offered among .sql and .kvd files and directories only.
  files=$(mktemp -d)
  mkdir "$files/dumps"
  touch "$files/orders.sql" "$files/shop.kvd" "$files/notes.txt"
  out=$(cd "$files" && fish --no-config -c "
    source '$dir/fish/astrovane.fish'; or exit 1
    complete -C 'astrovane db import --engine ' | string join ' '
    complete -C 'astrovane help db ' | string join ' '
    complete -C 'astrovane db import ' | string join ' '
  " 2>&1) || { echo "fish: $out"; failed=1; }
  rm -rf "$files"
  want=$'libsql zarid-iviz\nconnection create get help import list wait\ndumps/ orders.sql shop.kvd'
  if [[ $out != "$want" ]]; then
    printf 'fish offered:\n%s\nwanted:\n%s\n' "$out" "$want"
    failed=1
  fi
else
  skipped+=(fish)
fi

if [[ $wanted != *" pwsh "* ]]; then
  :
elif command -v pwsh >/dev/null; then
  loaded=1
  out=$(pwsh -NoProfile -NonInteractive -Command ". '$dir/powershell/astrovane.ps1'" 2>&1) ||
    { echo "pwsh: $out"; failed=1; }
else
  skipped+=(PowerShell)
fi

((failed == 0)) || exit 1
if ((${#skipped[@]} > 0)); then
  echo "not installed, so not loaded: ${skipped[*]} (PowerShell is not a Debian package)"
fi
((loaded == 1)) || exit 77
