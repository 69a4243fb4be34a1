#!/usr/bin/env bash
# Compares a DLL's export names with the export table: a name missing from
# the DLL, or one the table does not list, fails.
set -euo pipefail
dll=$1
def=$2
want=$(awk '/^EXPORTS/{on=1; next} on && NF {print $1}' "$def" | sort)
have=$(i686-w64-mingw32-objdump -p "$dll" |
       sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
       sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p' | sort)
if [ "$want" != "$have" ]; then
  echo "Export table of $dll differs from $def:" >&2
  diff <(echo "$want") <(echo "$have") >&2 || true
  exit 1
fi
echo "$dll exports the $(echo "$want" | wc -l) names of $def"
