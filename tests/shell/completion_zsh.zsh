#!/usr/bin/env zsh
# Asks an interactive zsh what it offers when Tab is pressed after each of
# the given command lines, with the generated completion loaded through
# compinit, and prints the offers of each line on one line, sorted.
#   zsh -f completion_zsh.zsh COMPLETIONS_DIR LINE...
# The shell runs on a pseudo-terminal (zpty), so the completion system runs
# as it does for a user. Every match it adds goes through compadd, which is
# wrapped to record them; the matches it only computes (-O, -A, -D) are not
# offers.
emulate -L zsh
zmodload zsh/zpty || exit 1
dir=$1
shift
hits=$(mktemp) || exit 1
trap 'zpty -d shell 2>/dev/null; rm -f $hits' EXIT

zpty shell zsh -f -i || exit 1
zpty -w shell "PS1='%% '; fpath=(${(q)dir}/zsh \$fpath); autoload -Uz compinit && compinit -u -D"
zpty -w shell "compadd() {
  if [[ \${@[1,(i)(-|--)]} == *-(O|A|D)* ]]; then builtin compadd \"\$@\"; return; fi
  local -a h; builtin compadd -O h \"\$@\"; print -rl -- \$h >> ${(q)hits}; builtin compadd \"\$@\"
}"
# Tab completes, then says so under the line, so that the answer is read
# once the completion has ended.
zpty -w shell "complete-and-say() { zle complete-word; zle -M __com''pleted__ }
zle -N complete-and-say; bindkey '^I' complete-and-say"
# zsh drops what was typed ahead of its line editor: wait for each line.
zpty -w shell "print -r -- __re''ady__"
zpty -r -m shell screen '*__ready__*' || exit 1
for line in "$@"; do
  : >$hits
  zpty -w -n shell "$line"$'\t'
  zpty -r -m shell screen '*__completed__*' || exit 1
  print -r -- ${(j: :)${(fo)"$(<$hits)"}}
  # Ctrl-U empties the line; the next one is typed once the prompt is back.
  zpty -w shell $'\C-u'"print -r -- __re''ady__"
  zpty -r -m shell screen '*__ready__*' || exit 1
done
