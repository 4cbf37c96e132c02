# Media that lie, FAT32 on device-mapper over a loop device:
#   fake:    a stick that claims twice its real size; what is written past its real size lands on
#            its lower half, as counterfeit sticks do (the first MiBs, the FAT's, are left to the
#            FAT: a stick whose tables were overwritten fails its mount rather than lying);
#   corrupt: a stick that keeps other bytes than it is given past its first quarter (dm-flakey,
#            corrupt_bio_byte on writes: this kernel's flakey does not change what reads return).
# Without --verify every line says "Copied" and some copies read back wrong: the test asserts that
# this is so. With it, every copy still under its name reads back as its source, every one that
# did not is reported and its line does not say "Copied", and the summary counts only the kept
# ones.
. /bin/lib.sh

for t in dmsetup mkfs.vfat losetup cmp; do
  have "$t" || { skip lying "$t missing in the machine"; exit 0; }
done
[ -e /dev/mapper/control ] || { skip lying "no device-mapper (dm-mod did not load)"; exit 0; }
grep -qw vfat /proc/filesystems || { skip lying "no vfat in the kernel"; exit 0; }

mib=2048          # sectors in a MiB
real=$((32 * mib))  # what the sticks really hold
kept=$((4 * mib))   # the fake's first part that nothing wraps onto
mnt=/mnt/lie
mkdir -p /src "$mnt"
mount -t tmpfs -o size=64m src /src
# 24 files of 2 MiB: 48 MiB, half as much again as the sticks hold.
i=10
while [ "$i" -lt 34 ]; do
  head -c $((2 * 1024 * 1024)) /dev/urandom >"/src/F$i.BIN"
  i=$((i + 1))
done
touch -d "2024-01-02 03:04:06" /src/*.BIN

table_fake() {  # LOOP: lower half as it is, upper half onto the lower one past $kept
  echo "0 $real linear $1 0"
  echo "$real $((real - kept)) linear $1 $kept"
  echo "$((2 * real - kept)) $kept linear $1 $kept"
}
table_clean() { echo "0 $real linear $1 0"; }
table_corrupt() {  # LOOP: past the first quarter, byte 200 of every write is kept as 0xA5
  echo "0 $((real / 4)) linear $1 0"
  echo "$((real / 4)) $((real * 3 / 4)) flakey $1 $((real / 4)) 0 1 5 corrupt_bio_byte 200 w 165 0"
}

# make_stick KIND: a fresh stick /dev/mapper/tvx$KIND, FAT32, mounted on $mnt.
make_stick() {
  img=/tmp/$1.img
  rm -f "$img"
  truncate -s $((real * 512)) "$img"
  loop=$(losetup -f) && losetup "$loop" "$img" || return 1
  dev=tvx$1
  case "$1" in
    fake) table_fake "$loop" | dmsetup create "$dev" ;;
    corrupt) table_clean "$loop" | dmsetup create "$dev" ;;
  esac || return 1
  mkfs.vfat -F 32 -s 8 -n LIE "/dev/mapper/$dev" >/tmp/mkfs.out 2>&1 || { cat /tmp/mkfs.out; return 1; }
  mount -t vfat "/dev/mapper/$dev" "$mnt" || return 1
  if [ "$1" = corrupt ]; then
    table_corrupt "$loop" >/tmp/table
    dmsetup suspend "$dev" && dmsetup load "$dev" /tmp/table && dmsetup resume "$dev" || return 1
  fi
}

drop_stick() {
  umount "$mnt" 2>/dev/null
  dmsetup remove "$dev" 2>/dev/null
  losetup -d "$loop" 2>/dev/null
  rm -f "$img"
}

# What is on the stick, not in the cache: unmounted and mounted again.
remount() { umount "$mnt" && mount -t vfat "/dev/mapper/$dev" "$mnt"; }

# The fake takes all 24 sources (more than it holds); the corrupt one the ten F1?.BIN, which fit.
sources() { if [ "$kind" = fake ]; then ls /src/*.BIN; else ls /src/F1?.BIN; fi; }
run_tvx() {
  pattern='C:\*.BIN'
  [ "$kind" = fake ] || pattern='C:\F1?.BIN'
  ( cd /src && TVX_DRIVES="C=/src;A=$mnt" exec tvx "$pattern" A: "$@" ) >/tmp/out 2>&1 <&-
  rc=$?
}
show() { tr "\n" "|" </tmp/out | tr -s " " | cut -c1-600; }

# The copies on the stick that do not read back as their sources: "F10 F11 ..." (missing ones
# are not counted).
wrong_copies() {
  for s in $(sources); do
    n=${s##*/}
    [ -e "$mnt/$n" ] || continue
    cmp -s "$s" "$mnt/$n" || printf '%s ' "${n%.BIN}"
  done
}

for kind in fake corrupt; do
  # Without the option: every copy reported, some of them wrong.
  name=lying.$kind.unchecked
  if ! make_stick "$kind" >/tmp/why 2>&1; then
    fail "$name" "could not make the stick: $(tr '\n' ' ' </tmp/why)"; drop_stick; continue
  fi
  run_tvx
  total=$(sources | wc -l)
  copied=$(grep -c ' Copied$' /tmp/out)
  remount || { fail "$name" "the stick no longer mounts"; drop_stick; continue; }
  wrong=$(wrong_copies)
  if [ "$rc" = 3 ] && [ "$copied" = "$total" ] && [ -n "$wrong" ]; then
    pass "$name" "all $total reported copied, wrong on the stick: $wrong"
  else
    fail "$name" "exit $rc, $copied Copied, wrong: '$wrong' (the lie was not shown): $(show)"
  fi
  drop_stick

  # With it: no copy under its name reads back wrong; each one missing was reported.
  name=lying.$kind.verify
  if ! make_stick "$kind" >/tmp/why 2>&1; then
    fail "$name" "could not make the stick: $(tr '\n' ' ' </tmp/why)"; drop_stick; continue
  fi
  run_tvx --verify
  remount || { fail "$name" "the stick no longer mounts"; drop_stick; continue; }
  wrong=$(wrong_copies)
  present=0 unreported=""
  for s in $(sources); do
    n=${s##*/}
    if [ -e "$mnt/$n" ]; then present=$((present + 1)); continue; fi
    grep -qF "Couldn't write target A:\\$n: it does not read back as written; it is not backed up" \
      /tmp/out || unreported="$unreported $n"
    # Its own line does not say it was copied.
    grep -qE "^C:.$n +Couldn't write target\$" /tmp/out || unreported="$unreported $n(line)"
  done
  # Every "Copied" line is a copy that stays.
  [ "$(grep -c ' Copied$' /tmp/out)" = "$present" ] || unreported="$unreported (Copied lines)"
  summary=$(grep -c "^$present file(s) copied\$" /tmp/out)
  if [ -z "$wrong" ] && [ -z "$unreported" ] && [ "$present" -lt "$total" ] && [ "$rc" = 2 ] &&
    [ "$summary" = 1 ]; then
    pass "$name" "$present of $total kept, the rest reported"
  else
    fail "$name" "exit $rc, $present kept, wrong: '$wrong', missing unreported: '$unreported': $(show)"
  fi
  drop_stick
done
