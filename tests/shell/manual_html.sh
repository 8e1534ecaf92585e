#!/usr/bin/env bash
# Checks the client's HTML manual against its manual page, from which it is
# written: the page is well-formed (as XML, so that every element is closed
# and every & and < in the text escaped), each link within it leads to an id,
# and its text is, word for word, the text man shows of the manual page.
#   manual_html.sh MANUAL_PAGE HTML_MANUAL
set -u
page=$1 html=$2
failed=0

xmllint --noout "$html" || { echo "$html is not well-formed"; failed=1; }

unresolved=$(perl -0777 -ne 'my %ids = map { $_ => 1 } /\bid="([^"]+)"/g;
  print "$_\n" for grep { !$ids{$_} } /href="#([^"]+)"/g' "$html")
[ -z "$unresolved" ] || { printf 'links to no id in %s:\n%s\n' "$html" "$unresolved"; failed=1; }

# One word a line. The manual page's text without the header and footer
# lines man adds; the HTML page's from its first heading after the table of
# contents, its tags taken out and its three escapes resolved.
words() { tr -s ' \t\n' '\n' | sed '/^$/d'; }
from_page=$(LC_ALL=C.UTF-8 MANWIDTH=10000 man -l "$page" 2>/dev/null | col -bx |
  grep -vE '^[A-Z-]+\(1\) .*\(1\)$|^[a-z-]+ [0-9.]+ .*[A-Z-]+\(1\)$' | words)
from_html=$(perl -0777 -pe 's{\A.*?</nav>}{}s; s{</?[bi]>}{}g; s{<[^>]*>}{ }g; s{&lt;}{<}g; s{&gt;}{>}g; s{&amp;}{&}g' \
  "$html" | words)
if [ -z "$from_page" ] || [ "$from_page" != "$from_html" ]; then
  echo "the HTML manual's text differs from the manual page's (< page, > HTML):"
  diff <(echo "$from_page") <(echo "$from_html") | sed -n 1,20p
  failed=1
fi
exit "$failed"
