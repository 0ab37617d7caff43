#!/bin/sh
# Link launcher of PEROVEX_LIST_UNUSED: runs the link command it is given and keeps, in
# <output>.gc-sections beside the output, for tools/unused-functions.py, the linker's "removing
# unused section" lines (--print-gc-sections) and the archive members it loaded ("(archive)member"
# lines of --trace given twice, as "# loaded archive(member)"); every other line of the linker
# still reaches the console.
# With --no-listing first (a test's program) it keeps no list, and the linker's tracing is left
# off the console all the same.
listed=yes
if [ "$1" = "--no-listing" ]; then
  listed=no
  shift
fi
output=
previous=
for argument in "$@"; do
  [ "$previous" = "-o" ] && output=$argument
  previous=$argument
done
[ -n "$output" ] || exec "$@"
listing=$output.gc-sections
"$@" >"$listing.trace" 2>"$listing.all"
status=$?
grep -v "removing unused section" "$listing.all" >&2
grep -v "^/\|^(\|^[^ ]*\.\(o\|a\|so\)\(\.[0-9.]*\)\?$" "$listing.trace"
if [ "$listed" = no ]; then
  rm -f "$listing.all" "$listing.trace"
  exit $status
fi
{
  echo "# linked in $(pwd)"
  grep "removing unused section" "$listing.all"
  sed -n 's/^(\(.*\))\([^()]*\)$/# loaded \1(\2)/p' "$listing.trace"
} >"$listing"
rm -f "$listing.all" "$listing.trace"
exit $status
