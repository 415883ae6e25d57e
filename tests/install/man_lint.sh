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

mandoc -T ascii "$src/man/oberlag.8" | col -b | grep -qx SYNOPSIS || fail "oberlag(8) has no SYNOPSIS"

# The synopsis is the one that the usage text gives.
synopsis=$(mandoc -T ascii "$src/man/oberlag.8" | col -b | sed -n '/^SYNOPSIS/,/^DESCRIPTION/p' |
           tr -s ' \t\n' ' ')
for form in \
  "oberlag [-s] [-f] [-n] [-d] [-q] [-e] [-t oberlagtab] [-S spooldir] [-r recorddir] [job ...]" \
  "oberlag [-S spooldir] [-r recorddir] -u [job ...]" \
  "oberlag [-V | -h]" \
  "oberlag -T [-t oberlagtab]"; do
  case "$synopsis" in
    *"$form"*) ;;
    *) fail "oberlag(8) synopsis lacks: $form" ;;
  esac
done
finish
