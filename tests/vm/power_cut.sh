# The power-cut campaign: an ext4 target on device-mapper over a loop device; at a random instant
# of a backup every later write is dropped silently (the table becomes flakey with drop_writes),
# TVX is killed, the filesystem unmounted, the device switched back and mounted again (journal
# replay). Then every target file must be absent, a complete copy of its source, or stamped older
# than its source (the next run copies it). Anything else is a lying copy (or, with the right
# bytes, a misstamped one).
. /bin/lib.sh

name=power_cut
for t in dmsetup mkfs.ext4 losetup vm_tool; do
  have "$t" || { skip $name "$t missing in the machine"; exit 0; }
done
[ -e /dev/mapper/control ] || { skip $name "no device-mapper (dm-mod did not load)"; exit 0; }

CUTS=${CUTS:-50}
SEED=${SEED:-1}
img=/tmp/cow.img
pristine=/tmp/pristine.img
dev=tvxcut
mnt=/mnt/t

now() { cut -d' ' -f1 /proc/uptime; }

# Sources on their own filesystem (many small files and a few large ones); the target as the
# backup found it: an older copy (other bytes, an old stamp) of every second file. Each cut starts
# from it afresh through a snapshot whose changes live in a new file. The same sources are also
# on the target's filesystem (SRC), for the cuts that copy from there: between files of one
# filesystem the kernel moves a large file's bytes itself (copy_file_range).
mkdir -p /src "$mnt"
mount -t tmpfs -o size=100m src /src
sectors=$((160 * 2048))
truncate -s $((sectors * 512)) "$pristine"
mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 "$pristine" || { fail $name "mkfs.ext4 failed"; exit 0; }
base=$(losetup -f)
losetup "$base" "$pristine"
mount -t ext4 "$base" "$mnt"
mkdir "$mnt/BACKUP"
vm_tool tree "$SEED" 300 /src "$mnt/BACKUP" || { fail $name "could not make the trees"; exit 0; }
cp -a /src "$mnt/SRC" || { fail $name "could not copy the sources onto the target's filesystem"; exit 0; }
umount "$mnt"
losetup -d "$base"
losetup -r "$base" "$pristine"

linear() { echo "0 $sectors linear /dev/mapper/tvxsnap 0"; }
dropping() { echo "0 $sectors flakey /dev/mapper/tvxsnap 0 0 1 1 drop_writes"; }
switch_table() {  # the table, without freezing the filesystem (a freeze would flush it)
  dmsetup suspend --nolockfs "$dev" && dmsetup load "$dev" --table "$1" && dmsetup resume "$dev"
}

start_target() {
  rm -f "$img"
  truncate -s $((64 * 1048576)) "$img"
  cow=$(losetup -f)
  losetup "$cow" "$img"
  dmsetup create tvxsnap --table "0 $sectors snapshot $base $cow N 8" &&
    dmsetup create "$dev" --table "$(linear)" &&
    mount -t ext4 "/dev/mapper/$dev" "$mnt"
}
stop_target() {
  umount "$mnt" 2>/dev/null
  dmsetup remove "$dev"
  dmsetup remove tvxsnap
  losetup -d "$cow"
}

# Another writer on the same filesystem commits the journal every 0.1 s, as a long backup's
# own commits would.
start_ticker() {
  vm_tool ticker "$mnt/tick" &
  ticker=$!
}

# start_tvx [descriptors [sources]]: with a descriptor limit, batches are a fraction of the run,
# so that the flush thread names some while others are copied.
start_tvx() {
  local from=${2:-/src}
  ( [ -z "${1:-}" ] || ulimit -n "$1"
    cd "$from" && TVX_DRIVES="C=$from;A=$mnt/BACKUP" exec ${traced:-} tvx '*.*' A: ) >/tmp/tvx.out 2>&1 </dev/null &
  tvx_pid=$!
}

classify() { vm_tool verdict /src "$mnt/BACKUP"; }

# A whole run without a cut: its length spreads the cuts, and every file must then be complete.
start_target || { dmesg | tail -n 15; fail $name "dmsetup create failed"; exit 0; }
start_ticker
t0=$(now)
start_tvx
wait "$tvx_pid"; rc=$?
t1=$(now)
kill -9 "$ticker"; wait "$ticker" 2>/dev/null
umount "$mnt" && mount -t ext4 "/dev/mapper/$dev" "$mnt"
set -- $(classify)
stop_target
run_secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')
echo "VMNOTE uncut run: ${run_secs}s, exit code $rc, $2 complete of 300"
if [ "$2" != 300 ]; then
  fail $name "a run without a cut left $1 absent, $3 stale, $4 lying, $6 misstamped: $(tail -n 3 /tmp/tvx.out | tr "\n" " ")"
  exit 0
fi
# The same from the target's own filesystem, its kernel copies counted where strace is there.
start_target || { fail $name "dmsetup create failed"; exit 0; }
have strace && traced="strace -f -qq -c -e trace=copy_file_range -o /tmp/kernel_copies"
start_tvx "" "$mnt/SRC"
wait "$tvx_pid"; rc=$?
traced=""
if [ -r /tmp/kernel_copies ]; then
  calls=$(awk '$NF == "copy_file_range" { print $4 }' /tmp/kernel_copies)
  echo "VMNOTE run from the target's filesystem: ${calls:-0} copy_file_range calls"
  [ "${calls:-0}" -gt 0 ] || { fail $name "the run from the target's filesystem made no kernel copy: $(cat /tmp/kernel_copies | tr '\n' ' ')"; exit 0; }
fi
umount "$mnt" && mount -t ext4 "/dev/mapper/$dev" "$mnt"
set -- $(classify)
stop_target
if [ "$2" != 300 ]; then
  fail $name "a run from the target's filesystem without a cut (exit $rc) left $1 absent, $3 stale, $4 lying, $6 misstamped: $(tail -n 3 /tmp/tvx.out | tr "\n" " ")"
  exit 0
fi

# The cuts, one in each of CUTS equal slices of the run, at a random place inside its slice.
awk -v seed="$SEED" -v n="$CUTS" -v d="$run_secs" 'BEGIN {
  srand(seed + 1)
  for (i = 0; i < n; i++) printf "%d\n", (i + rand()) / n * d * 1000000
}' >/tmp/cuts
cut_no=0 lying_cuts=0 lying_files=0 lying_replacing=0 sum_misstamped=0 sum_absent=0 sum_complete=0 sum_stale=0 first_lie=""
while read -r delay; do
  cut_no=$((cut_no + 1))
  start_target || { fail $name "cut $cut_no: dmsetup create failed"; exit 0; }
  start_ticker
  # Every other pair of cuts copies from the target's own filesystem.
  from=/src
  [ $((cut_no / 2 % 2)) = 1 ] && from=$mnt/SRC
  if [ $((cut_no % 2)) = 1 ]; then start_tvx 700 "$from"; else start_tvx "" "$from"; fi
  usleep "$delay"
  switch_table "$(dropping)" || { fail $name "cut $cut_no: could not load the dropping table"; exit 0; }
  kill -9 "$tvx_pid" "$ticker" 2>/dev/null
  wait "$tvx_pid" 2>/dev/null; wait "$ticker" 2>/dev/null
  umount "$mnt" || { fail $name "cut $cut_no: umount failed"; exit 0; }
  switch_table "$(linear)" || { fail $name "cut $cut_no: could not load the linear table"; exit 0; }
  blockdev --flushbufs "/dev/mapper/$dev" 2>/dev/null
  echo 3 >/proc/sys/vm/drop_caches
  mount -t ext4 "/dev/mapper/$dev" "$mnt" || { fail $name "cut $cut_no: the target does not mount again"; exit 0; }
  classify >/tmp/verdict
  set -- $(head -n 1 /tmp/verdict)
  echo "VMNOTE cut $cut_no at ${delay}us: $1 absent, $2 complete, $3 stale, $4 lying ($5 in place of an older copy), $6 misstamped"
  sum_absent=$((sum_absent + $1)) sum_complete=$((sum_complete + $2)) sum_stale=$((sum_stale + $3))
  sum_misstamped=$((sum_misstamped + $6))
  if [ "$4" -gt 0 ]; then
    lying_cuts=$((lying_cuts + 1)); lying_files=$((lying_files + $4)) lying_replacing=$((lying_replacing + $5))
  fi
  if [ "$4" -gt 0 ] || [ "$6" -gt 0 ]; then
    [ -n "$first_lie" ] || first_lie="cut $cut_no at ${delay}us: $(sed -n 2,4p /tmp/verdict | tr '\n' ';')"
  fi
  stop_target
done </tmp/cuts

summary="$cut_no cuts over a ${run_secs}s run, seed $SEED; files over all cuts: $sum_absent absent, $sum_complete complete, $sum_stale stale"
if [ "$lying_cuts" -gt 0 ]; then
  fail $name "lying copies after $lying_cuts of $cut_no cuts ($lying_files files, $lying_replacing of them in place of an older copy); $sum_misstamped misstamped; $summary; first: $first_lie"
elif [ "$sum_misstamped" -gt 0 ]; then
  fail $name "complete copies without their source's stamp: $sum_misstamped; $summary; first: $first_lie"
else
  pass $name "$summary, no lying copy"
fi
