#!/bin/sh
# Link launcher of PEROVEX_LIST_UNUSED: runs the link command it is given and keeps the linker's
# "removing unused section" lines (--print-gc-sections) in <output>.gc-sections beside the output,
# for tools/unused-functions.py; every other line of the linker still reaches the console.
output=
previous=
for argument in "$@"; do
  [ "$previous" = "-o" ] && output=$argument
  previous=$argument
done
[ -n "$output" ] || exec "$@"
listing=$output.gc-sections
"$@" 2>"$listing.all"
status=$?
grep -v "removing unused section" "$listing.all" >&2
{
  echo "# linked in $(pwd)"
  grep "removing unused section" "$listing.all"
} >"$listing"
rm -f "$listing.all"
exit $status
