#!/bin/sh
# The bash completion of oberlag and oberlag-status, run in bash as a
# completion runs it: the function gets the words of a command line and
# leaves its answers in COMPREPLY.  Job identifiers come from the table
# that the command line names, through the built oberlag-status --list,
# quoted for the shell, and nothing that a table holds is executed.
# Usage: completion_test.sh BUILD_DIR SOURCE_DIR SCRATCH_DIR
set -u
. "$(dirname "$0")/lib.sh"
build=$1 src=$2 scratch=$3
completion=$src/dist/oberlag.bash-completion

command -v bash >/dev/null || skip "bash is not installed"
rm -rf "$scratch"
mkdir -p "$scratch/bin" "$scratch/home/.config" "$scratch/cwd" "$scratch/dir.d" || exit 1
ln -s "$build/oberlag-status" "$scratch/bin/oberlag-status" || exit 1
tab=$scratch/tab
cat >"$tab" <<'TABLE'
PATH=/usr/bin:/bin
1 5 daily-disk df -h /
1 5 daily-date date
7 10 weekly-old-tmp true
1 0 daily-disk echo a second line of daily-disk
1 0 a;b true
1 0 $(touch${IFS}pwned) true
TABLE
printf '1 0 mine true\n' >"$scratch/home/.config/oberlagtab"
: >"$scratch/tab-file"

# complete FUNCTION WORD...: the answers, one a line, to the command line
# of the words, the last being the one completed.
complete() {
  (cd "$scratch/cwd" && env -i PATH="$scratch/bin:/usr/bin:/bin" HOME="$scratch/home" \
    bash --norc --noprofile -c '
      . "$1" || exit 1
      f=$2
      shift 2
      COMP_WORDS=("$@")
      COMP_CWORD=$(($# - 1))
      COMP_LINE="$*"
      COMP_POINT=${#COMP_LINE}
      "$f"
      [ ${#COMPREPLY[@]} -eq 0 ] || printf "%s\n" "${COMPREPLY[@]}"
    ' sh "$completion" "$@")
}

# check NAME EXPECTED FUNCTION WORD...: the answers, sorted and joined by
# blanks, are EXPECTED.
check() {
  name=$1 want=$2
  shift 2
  got=$(complete "$@" | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')
  [ "$got" = "$want" ] || fail "$name: got '$got', not '$want'"
}

all='\$\(touch\$\{IFS\}pwned\) a\;b daily-date daily-disk weekly-old-tmp'
#     name                             expected             function        words
check "a job of oberlag-status"        "daily-date daily-disk" _oberlag_status oberlag-status -t "$tab" daily
check "every job"                      "$all"               _oberlag_status oberlag-status -t "$tab" ""
check "--history"                      "weekly-old-tmp"     _oberlag_status oberlag-status --history -t "$tab" w
check "--output"                       "daily-date daily-disk" _oberlag_status oberlag-status -t "$tab" --output d
check "--output before -t"             "weekly-old-tmp"     _oberlag_status oberlag-status --output w -t "$tab" --json w
check "a quoted name"                  'a\;b'               _oberlag_status oberlag-status -t "$tab" 'a\;'
check "the user's table"               "mine"               _oberlag_status oberlag-status --user ""
check "-t over --user"                 "weekly-old-tmp"     _oberlag_status oberlag-status --user -t "$tab" w
check "-t at the table's path with ~"  "weekly-old-tmp"     _oberlag_status oberlag-status -t "~/../tab" w
check "oberlag -f"                     "daily-date daily-disk" _oberlag       oberlag -t "$tab" -f daily
check "oberlag, -t in a cluster"       "weekly-old-tmp"     _oberlag        oberlag -dnt "$tab" w
check "oberlag, -t's argument joined"  "weekly-old-tmp"     _oberlag        oberlag -ft"$tab" w
check "oberlag, -S passed over"        "weekly-old-tmp"     _oberlag        oberlag -S "$tab" -t "$tab" -f w
check "after --"                       "weekly-old-tmp"     _oberlag        oberlag -t "$tab" -- w
check "no table"                       ""                   _oberlag        oberlag -t "$scratch/none" ""
check "options"                        "--help --history"   _oberlag_status oberlag-status --h
check "oberlag's options"              "-S -T -V -d -e -f -h -n -q -r -s -t -u" _oberlag oberlag -
check "a table is a file"              "$scratch/tab $scratch/tab-file" _oberlag oberlag -t "$scratch/ta"
check "-dt takes a file"               "$scratch/tab $scratch/tab-file" _oberlag oberlag -dt "$scratch/ta"
check "a spool is a directory"         "$scratch/dir.d"     _oberlag_status oberlag-status -S "$scratch/d"
[ -e "$scratch/cwd/pwned" ] && fail "a name in the table was executed"
finish
