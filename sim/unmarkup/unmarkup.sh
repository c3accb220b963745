#!/bin/sh
# Stand-in for the board's markup stripper: unmarkup.sh PAGE SCRATCH1 SCRATCH2
# Turns the index page PAGE into plain text in place (tags removed, the common entities
# decoded), using the two scratch files, which it removes. Exits 0 on success.
# A test makes it fail by creating $KVX_ROOT/sim/unmarkup_fail (exit status 3).
[ $# -eq 3 ] || exit 2
[ -e "${KVX_ROOT}/sim/unmarkup_fail" ] && exit 3
page=$1
s1=$2
s2=$3
sed -e 's/<[^>]*>//g' "$page" > "$s1" || exit 1
sed -e 's/&lt;/</g' -e 's/&gt;/>/g' -e 's/&quot;/"/g' -e 's/&#x27;/'"'"'/g' -e 's/&amp;/\&/g' "$s1" > "$s2" || exit 1
cat "$s2" > "$page" || exit 1
rm -f "$s1" "$s2"
exit 0
