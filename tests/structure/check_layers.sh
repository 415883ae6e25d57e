#!/bin/sh
# The modules of src/ form layers, and a module includes only modules
# below its own: the include graph has no arrow upward and no cycle.  Of
# another module it includes the header named after it alone.
# Prints what each module includes; fails naming every include that
# goes up or sideways.  Usage: check_layers.sh SOURCE_DIR
set -eu
src=$1/src

# From the bottom; modules on one line are peers and include neither
# each other nor themselves through another's header.  The process
# mechanics (exec) and the selection know nothing of stamps and records:
# a job's life (life) tells each what an event does to it.
layers='fd settings
log
arena calendar
table
stamp exec select
record
life
driver status'

rank() {
  echo "$layers" | awk -v m="$1" '{ for (i = 1; i <= NF; i++) if ($i == m) { print NR; exit } }'
}

# Headers that a module gives others besides the one named after it: the
# record writer's, which oberlag-status, a reader, never includes.
public='record/record_writer.h'

status=0
for dir in "$src"/*/; do
  module=$(basename "$dir")
  own=$(rank "$module")
  if [ -z "$own" ]; then
    echo "src/$module: a module in no layer: add it to $0" >&2
    status=1
    continue
  fi
  uses=
  for file in "$dir"*.h "$dir"*.cc; do
    [ -e "$file" ] || continue
    for used in $(sed -n 's|^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([a-z_]*\)/[^"]*".*|\1|p' "$file" | sort -u); do
      [ "$used" = "$module" ] && continue
      # A module's other headers are its own files' (and its tests'), but
      # for the few that it gives others besides its own name's.
      for header in $(sed -n "s|^[[:space:]]*#[[:space:]]*include[[:space:]]*\"$used/\([a-z_]*\)\.h\".*|\1|p" "$file"); do
        case " $public " in *" $used/$header.h "*) continue ;; esac
        if [ "$header" != "$used" ]; then
          echo "${file#"$1"/}: includes $used/$header.h, which is $used/'s own; $used/$used.h is what others may use" >&2
          status=1
        fi
      done
      theirs=$(rank "$used")
      if [ -z "$theirs" ] || [ "$theirs" -ge "$own" ]; then
        echo "${file#"$1"/}: includes $used/, which is not below $module/" >&2
        status=1
      fi
      case " $uses " in *" $used "*) ;; *) uses="$uses $used" ;; esac
    done
  done
  echo "$module:${uses:- (nothing)}"
done
exit $status
