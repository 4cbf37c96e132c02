#!/bin/sh
# Stands in for tvx to check the power-cut campaign itself: a copier that is safe by construction
# (each copy under a temporary name, stamped, fsynced, then renamed) must never be found lying:
#   bash tests/vm/run.sh --suite power_cut --tvx tests/vm/careful_copy.sh --tool build/tests/vm_tool
d=/mnt/t/BACKUP
for f in /src/*; do
  n=${f##*/}
  cp "$f" "$d/.tmp.$n" && touch -r "$f" "$d/.tmp.$n" && sync "$d/.tmp.$n" && mv "$d/.tmp.$n" "$d/$n"
done
sync "$d"
