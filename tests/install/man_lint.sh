#!/bin/sh
# The manual pages have no mandoc warnings or errors.
# Usage: man_lint.sh SOURCE_DIR
set -u
. "$(dirname "$0")/lib.sh"
src=$1

command -v mandoc >/dev/null || skip "mandoc is not installed (Debian package mandoc)"

for page in "$src/man/oberlag.8" "$src/man/oberlag-status.8" "$src/man/oberlagtab.5"; do
  # -W warning leaves out the style hints, such as pages referred to by
  # .Xr that this machine lacks.
  out=$(mandoc -T lint -W warning "$page" 2>&1)
  rc=$?
  [ "$rc" -eq 0 ] && [ -z "$out" ] || fail "mandoc -T lint on $page (status $rc): $out"
  # The rendered page must have the sections a reader looks for.
  text=$(mandoc -T ascii "$page" | col -b)
  for section in NAME DESCRIPTION FILES EXAMPLES "SEE ALSO"; do
    printf '%s\n' "$text" | grep -qx "$section" || fail "$page has no $section section"
  done
done

# Every section that a page refers to (.Sx) is one of its own, or, when
# the reference goes on with "in" and .Xr of one of these pages, one of
# that page's; mandoc does not check that.
sections_of() { sed -n 's/^\.S[hs] //p' "$1"; }
refs=$(mktemp) || exit 1
for page in "$src"/man/*.[0-9]; do
  awk '
    # The words after Sx up to a delimiter or the next macro.
    function name_after(i,    n, w) {
      n = ""
      for (; i <= NF; i++) {
        w = $i
        if (w ~ /^[][(){}.,:;|!?]+$/ || w ~ /^[A-Z][a-z][a-z]?$/) break
        n = n == "" ? w : n " " w
      }
      return n
    }
    pending != "" {
      # "in" on the next line and an .Xr after it name another page.
      if ($0 == "in") { inline = 1; next }
      if (inline && $1 == ".Xr") print $2 "." $3 "|" pending
      else print "|" pending
      pending = ""; inline = 0
    }
    /^\./ { for (i = 1; i <= NF; i++) if ($i == "Sx" || $i == ".Sx") pending = name_after(i + 1) }
    END { if (pending != "") print "|" pending }
  ' "$page" | sort -u >"$refs"
  while IFS="|" read -r other name; do
    target=$page
    [ -n "$other" ] && target="$src/man/$other"
    # A section of a page of another package is not ours to check.
    [ -f "$target" ] || continue
    sections_of "$target" | grep -qxF "$name" ||
      fail "${page##*/} refers to a section that ${target##*/} does not have: $name"
  done <"$refs"
done
rm -f "$refs"

mandoc -T ascii "$src/man/oberlag.8" | col -b | grep -qx SYNOPSIS || fail "oberlag(8) has no SYNOPSIS"

# The synopsis is the one that the usage text gives.
synopsis=$(mandoc -T ascii "$src/man/oberlag.8" | col -b | sed -n '/^SYNOPSIS/,/^DESCRIPTION/p' |
           tr -s ' \t\n' ' ')
for form in \
  "oberlag [-s] [-f] [-n] [-d] [-q] [-e] [-g grace] [-t oberlagtab] [-S spooldir] [-r recorddir] [job ...]" \
  "oberlag [-S spooldir] [-r recorddir] -u [job ...]" \
  "oberlag [-V | -h]" \
  "oberlag -T [-t oberlagtab]"; do
  case "$synopsis" in
    *"$form"*) ;;
    *) fail "oberlag(8) synopsis lacks: $form" ;;
  esac
done
finish
