# TVX on real media: FAT12, FAT16, FAT32 (vfat), exFAT and ext4, one row per behaviour, each on
# a freshly made image over a loop device, each followed by the medium's own fsck.
. /bin/lib.sh

mnt=/mnt/m
mkdir -p "$mnt" /src
mount -t tmpfs -o size=64m src /src

# mkfs command, fsck command and mount type per medium; image sizes in KiB.
medium_ok() {
  case "$1" in
    fat12|fat16|fat32) have mkfs.vfat && have fsck.vfat && grep -qw vfat /proc/filesystems ;;
    exfat) have mkfs.exfat && have fsck.exfat && grep -qw exfat /proc/filesystems ;;
    ext4) have mkfs.ext4 && have e2fsck ;;
  esac
}
why_not() {
  case "$1" in
    fat*) echo "mkfs.vfat/fsck.vfat or the vfat module missing" ;;
    exfat) echo "mkfs.exfat/fsck.exfat (exfatprogs) or the exfat module missing" ;;
    ext4) echo "mkfs.ext4/e2fsck missing" ;;
  esac
}

# make_medium FS KIB LABEL: a fresh image at /tmp/$FS.img, mounted on $mnt.
make_medium() {
  img=/tmp/$1.img
  rm -f "$img"
  truncate -s $(($2 * 1024)) "$img"
  case "$1" in
    fat12) mkfs.vfat -F 12 -n "$3" "$img" ;;
    fat16) mkfs.vfat -F 16 -n "$3" "$img" ;;
    fat32) mkfs.vfat -F 32 -n "$3" "$img" ;;
    exfat) mkfs.exfat -L "$3" "$img" ;;
    ext4) mkfs.ext4 -q -F -m 0 -b 4096 -L "$3" "$img" ;;
  esac >/tmp/mkfs.out 2>&1 || { cat /tmp/mkfs.out; return 1; }
  fstype=$1
  case "$1" in fat*) fstype=vfat ;; esac
  mount -t "$fstype" -o loop "$img" "$mnt"
}

# fsck_medium FS: unmounts and checks the image without repairing; prints the complaint.
fsck_medium() {
  umount "$mnt" || return 1
  case "$1" in
    fat*) fsck.vfat -n "$img" ;;
    exfat) fsck.exfat -n "$img" ;;
    ext4) e2fsck -fn "$img" ;;
  esac >/tmp/fsck.out 2>&1 && return 0
  tail -n 4 /tmp/fsck.out | tr '\n' ' '
  return 1
}

# The attribute letters fatattr shows for a file.
attrs() { fatattr "$1" 2>/dev/null | sed "s|[[:space:]]*$1\$||" | tr -d ' '; }

# tvx with drives C (tmpfs sources), D (sources on the medium) and A (the target directory).
run_tvx() {
  ( cd /src && TVX_DRIVES="C=/src;D=$mnt/SRC;A=$mnt/DST" exec tvx "$@" ) >/tmp/out 2>&1 <&-
  rc=$?
  return 0
}
line_says() { grep -q "^$1 .*$2\$" /tmp/out; }
show() { tr "\n" "|" </tmp/out | tr -s " " | cut -c1-400; }

# Each row: row_NAME FS; prints nothing and returns 0 on success, else prints why.
# The medium is the drive (its root is drive A's): its label answers /VA: at once.
row_label() {
  echo one >/src/ONE.TXT
  ( cd /src && TVX_DRIVES="C=/src;A=$mnt" exec tvx 'C:\ONE.TXT' A: /VA:TVXLBL ) >/tmp/out 2>&1 <&-
  rc=$?
  grep -q "Put disk" /tmp/out && { echo "prompted for the disk: $(show)"; return 1; }
  [ "$rc" = 3 ] && cmp -s /src/ONE.TXT "$mnt/ONE.TXT" || { echo "exit $rc: $(show)"; return 1; }
}

row_stamps() {
  echo two >/src/TWO.TXT
  touch -d "2024-05-05 10:00:01" /src/TWO.TXT
  run_tvx 'C:\TWO.TXT' A:
  [ "$rc" = 3 ] || { echo "first run exit $rc: $(show)"; return 1; }
  run_tvx 'C:\TWO.TXT' A:
  line_says 'C:\\TWO.TXT' "Target still current" || { echo "rerun: $(show)"; return 1; }
}

row_attributes() {
  have fatattr || { echo "SKIP fatattr missing"; return 0; }
  for f in NORM SYS HID ARC RO; do echo "$f" >"$mnt/SRC/$f.TXT"; done
  fatattr +s "$mnt/SRC/SYS.TXT" && fatattr +h +a "$mnt/SRC/HID.TXT" && fatattr +a "$mnt/SRC/ARC.TXT" ||
    { echo "SKIP the kernel's $1 driver has no attribute ioctls (fatattr fails)"; return 0; }
  echo older >"$mnt/DST/RO.TXT"
  touch -d "2020-01-01 00:00:00" "$mnt/DST/RO.TXT"
  fatattr +r "$mnt/DST/RO.TXT"
  run_tvx 'D:\*.TXT' A: /A
  [ ! -e "$mnt/DST/SYS.TXT" ] || { echo "a system file was copied: $(show)"; return 1; }
  line_says 'D:\\RO.TXT' "Target is read only" || { echo "read-only target: $(show)"; return 1; }
  [ "$(cat "$mnt/DST/RO.TXT")" = older ] || { echo "the read-only target changed"; return 1; }
  cmp -s "$mnt/SRC/HID.TXT" "$mnt/DST/HID.TXT" || { echo "the hidden file was not copied: $(show)"; return 1; }
  case "$(attrs "$mnt/SRC/ARC.TXT")" in
    *a*) echo "/A left the archive bit: fatattr shows '$(attrs "$mnt/SRC/ARC.TXT")'"; return 1 ;;
  esac
  case "$(attrs "$mnt/SRC/HID.TXT")" in
    *a*|"") echo "/A on a hidden file: fatattr shows '$(attrs "$mnt/SRC/HID.TXT")', not h alone"; return 1 ;;
  esac
  case "$(attrs "$mnt/SRC/SYS.TXT"):$(attrs "$mnt/DST/RO.TXT")" in
    *s*:*r*) ;;
    *) echo "bits lost: SYS.TXT '$(attrs "$mnt/SRC/SYS.TXT")', target RO.TXT '$(attrs "$mnt/DST/RO.TXT")'"; return 1 ;;
  esac
}

# Copies under their sources' own names where the medium holds them: long names, case, the
# clashing pair; a name FAT refuses, and a case variant, under their aliases; the older copies an
# earlier version made under DOS names replaced, not doubled; the rerun finds all current.
row_names() {
  make_name_sources
  echo lower >/src/notes.txt
  echo upper >/src/NOTES.TXT
  echo readme-new >/src/README.TXT
  echo readme-old >"$mnt/DST/readme.txt"
  echo budget-old >"$mnt/DST/BUDGET.TXT"
  touch -d "2020-01-01 00:00:00" "$mnt/DST/readme.txt" "$mnt/DST/BUDGET.TXT"
  run_tvx 'C:\*.*' A:
  [ "$rc" = 3 ] || { echo "exit $rc: $(show)"; return 1; }
  listing=$(ls "$mnt/DST" | tr '\n' '|')
  for name in "Quarterly report.text" "report 43290.txt" "report 2912.txt" NOTES.TXT budget.txt; do
    cmp -s "/src/$name" "$mnt/DST/$name" && ls "$mnt/DST" | grep -qxF "$name" ||
      { echo "no copy of '$name' under its own name: $listing $(show)"; return 1; }
  done
  # readme.txt, made by another name of the DOS name README.TXT, keeps its name as before.
  for name in readme.txt budget.txt; do
    [ "$(ls "$mnt/DST" | grep -cix "$name")" = 1 ] || { echo "two copies of $name: $listing"; return 1; }
    cmp -s "/src/$(ls /src | grep -ix "$name")" "$mnt/DST/$name" || { echo "$name not replaced: $listing"; return 1; }
  done
  # Under aliases: a:b.txt (':' is refused) and notes.txt (NOTES.TXT holds its name here).
  for name in "a:b.txt" notes.txt; do
    n=0
    for f in "$mnt/DST"/*~*; do cmp -s "/src/$name" "$f" && n=$((n + 1)); done
    [ "$n" = 1 ] || { echo "'$name' has $n copies under an alias: $listing"; return 1; }
  done
  [ "$(ls "$mnt/DST" | wc -l)" = 8 ] || { echo "not one copy each: $listing"; return 1; }
  echo "VMNOTE $1.names: the copies are $listing" >&2
  run_tvx 'C:\*.*' A:
  [ "$rc" = 1 ] && ! grep -q Copied /tmp/out || { echo "the rerun: exit $rc: $(show)"; return 1; }
  if have mdir && [ "$1" != exfat ]; then
    umount "$mnt"
    mdir -i "$img" ::DST >/tmp/mdir.out 2>&1
    mount -t "$fstype" -o loop "$img" "$mnt"
    grep -qi "Quarterly report.text" /tmp/mdir.out ||
      { echo "mdir does not show the long name: $(tr '\n' '|' </tmp/mdir.out)"; return 1; }
  fi
}

# A copy has its source's permission bits less the umask where the medium keeps bits of its own
# (ext4); on FAT and exFAT the mount gives them, as before. Never read-only: a copy of a
# read-only source is replaced by the next run.
row_modes() {
  echo key >/src/KEY.TXT && chmod 600 /src/KEY.TXT
  echo ro >/src/RO.TXT && chmod 444 /src/RO.TXT
  touch -d "2024-05-05 10:00:00" /src/KEY.TXT /src/RO.TXT
  was=$(umask); umask 022
  run_tvx 'C:\*.TXT' A:
  umask "$was"
  [ "$rc" = 3 ] || { echo "exit $rc: $(show)"; return 1; }
  key=$(stat -c %a "$mnt/DST/KEY.TXT") ro=$(stat -c %a "$mnt/DST/RO.TXT")
  case "$1:$key:$ro" in
    ext4:600:644) ;;
    ext4:*) echo "modes $key and $ro, not 600 and 644"; return 1 ;;
    *:*:[67]??) ;;
    *) echo "the copy of a read-only source reads as read-only (mode $ro)"; return 1 ;;
  esac
  touch -d "2024-06-06 10:00:00" /src/RO.TXT
  run_tvx 'C:\RO.TXT' A:
  line_says 'C:\\RO.TXT' Copied || { echo "the copy was not replaced: $(show)"; return 1; }
}

# Room for three files, then one that does not fit, then one that fills the medium to the last
# cluster, then any file: "Target full" and the run stops. On the medium's root, whose
# directory does not grow on FAT12/16.
row_full() {
  set -- $(stat -f -c '%a %S' "$mnt")
  free=$(($1 * $2)) cl=$2
  piece=$(( (free / 4 + cl - 1) / cl * cl ))
  head -c "$piece" /dev/zero >/src/A1.BIN; cp /src/A1.BIN /src/A2.BIN; cp /src/A1.BIN /src/A3.BIN
  head -c $((2 * piece)) /dev/zero >/src/BIG.BIN
  head -c $((free - 3 * piece)) /dev/zero >/src/FILL.BIN
  echo x >/src/LAST.TXT
  ( cd /src && TVX_DRIVES="C=/src;A=$mnt" exec tvx 'C:\A1.BIN' 'C:\A2.BIN' 'C:\A3.BIN' 'C:\BIG.BIN' \
      'C:\FILL.BIN' 'C:\LAST.TXT' A: ) >/tmp/out 2>&1 <&-
  rc=$?
  if [ "$fstype" = ext4 ]; then
    # ext4 may need a block of its extent tree beyond the data once free space is in pieces, so
    # a file of exactly the free space may not fit: it must then fail cleanly.
    line_says 'C:\\A3.BIN' Copied && line_says 'C:\\BIG.BIN' "Couldn't write target" &&
      { line_says 'C:\\FILL.BIN' Copied && grep -q "Target full" /tmp/out ||
        line_says 'C:\\FILL.BIN' "Couldn't write target"; } ||
      { echo "free $free, cluster $cl, exit $rc: $(show)"; return 1; }
    [ ! -e "$mnt/FILL.BIN" ] || cmp -s /src/FILL.BIN "$mnt/FILL.BIN" ||
      { echo "a partial FILL.BIN was left behind"; return 1; }
  else
    line_says 'C:\\A3.BIN' Copied && line_says 'C:\\BIG.BIN' "Couldn't write target" &&
      line_says 'C:\\FILL.BIN' Copied && grep -q "Target full" /tmp/out ||
      { echo "free $free, cluster $cl, exit $rc: $(show)"; return 1; }
  fi
  [ ! -e "$mnt/BIG.BIN" ] || { echo "the failed copy was left behind"; return 1; }
}

# An older copy of eight clusters, the medium filled beside it: a new copy of the same size fits
# in place and is copied. ext4 counts room exactly and is filled to the last block; FAT keeps
# one cluster for the directory's growth by the new name, so one is left free there.
row_in_place() {
  cl=$(stat -f -c '%S' "$mnt")
  head -c $((8 * cl)) /dev/urandom >"$mnt/DST/OLD.BIN"
  touch -d "2000-01-01" "$mnt/DST/OLD.BIN"
  if [ "$fstype" = ext4 ]; then
    head -c 1073741824 /dev/zero >"$mnt/FILL.BIN" 2>/dev/null
  else
    # One cluster left free, written to its size: the FAT driver's last allocations before
    # the disk is full scan the whole table each, minutes under emulation.
    head -c $(( ($(stat -f -c '%a' "$mnt") - 1) * cl )) /dev/zero >"$mnt/FILL.BIN"
  fi
  sync
  free=$(stat -f -c '%a' "$mnt")
  head -c $((8 * cl)) /dev/urandom >/src/OLD.BIN
  run_tvx 'C:\OLD.BIN' A:
  line_says 'C:\\OLD.BIN' Copied && cmp -s /src/OLD.BIN "$mnt/DST/OLD.BIN" ||
    { echo "free clusters $free, cluster $cl, exit $rc: $(show)"; return 1; }
}

# Killed mid-copy (as soon as the copy's name appears): the medium must still be clean.
row_killed() {
  set -- $(stat -f -c '%a %S' "$mnt/DST")
  head -c $(($1 * $2 * 4 / 5)) /dev/zero >/src/KILL.BIN
  ( cd /src && TVX_DRIVES="C=/src;A=$mnt/DST" exec tvx 'C:\KILL.BIN' A: ) >/tmp/out 2>&1 <&- &
  pid=$!
  i=0
  while [ ! -e "$mnt/DST/KILL.BIN" ] && [ "$i" -lt 100000 ]; do i=$((i + 1)); done
  kill -9 "$pid" 2>/dev/null || { wait "$pid"; echo "tvx ended before the kill: $(show)"; return 1; }
  wait "$pid" 2>/dev/null
  return 0
}


# Killed while its copy has a temporary name (FAT and exFAT have no unnamed files): nothing on
# these media can prove the file TVX's own, so the next run leaves it and says so once.
row_stale() {
  [ "$1" = ext4 ] && { echo "SKIP copies are unnamed files here: no temporary to leave"; return 0; }
  set -- $(stat -f -c '%a %S' "$mnt/DST")
  head -c $(($1 * $2 * 4 / 5)) /dev/zero >/src/KILL.BIN
  echo one >/src/ONE.TXT
  ( cd /src && TVX_DRIVES="C=/src;A=$mnt/DST" exec tvx 'C:\KILL.BIN' A: ) >/tmp/out 2>&1 <&- &
  pid=$!
  i=0
  set -- "$mnt"/DST/.tvx-*
  while [ ! -e "$1" ] && [ "$i" -lt 100000 ]; do i=$((i + 1)); set -- "$mnt"/DST/.tvx-*; done
  kill -9 "$pid" 2>/dev/null || { wait "$pid"; echo "tvx ended before the kill: $(show)"; return 1; }
  wait "$pid" 2>/dev/null
  [ -e "$1" ] || { echo "no temporary seen before the kill"; return 1; }
  left=$1
  ( cd /src && TVX_DRIVES="C=/src;A=$mnt/DST" exec tvx 'C:\ONE.TXT' A: ) >/tmp/out 2>/tmp/err <&-
  rc=$?
  [ "$rc" = 3 ] || { echo "exit $rc: $(show)"; return 1; }
  [ "$(grep -c 'keeps no mark' /tmp/err)" = 1 ] && [ "$(wc -l </tmp/err)" = 1 ] ||
    { echo "the run said: $(tr '\n' '|' </tmp/err)"; return 1; }
  [ -e "$left" ] || { echo "the killed run's temporary went"; return 1; }
  return 0
}

rows="label stamps attributes names modes full in_place killed stale"
for fs in fat12 fat16 fat32 exfat ext4; do
  if ! medium_ok "$fs"; then skip "$fs" "$(why_not "$fs")"; continue; fi
  case "$fs" in fat12) kib=2048 ;; fat32) kib=40960 ;; *) kib=16384 ;; esac
  for row in $rows; do
    case "$fs:$row" in ext4:attributes|ext4:names) continue ;; esac
    rm -rf /src/*
    if ! make_medium "$fs" "$kib" TVXLBL >/tmp/why 2>&1; then
      fail "$fs.$row" "could not make the medium: $(tr '\n' ' ' </tmp/why)"; continue
    fi
    mkdir -p "$mnt/SRC" "$mnt/DST"
    case "$row" in full|label) rmdir "$mnt/SRC" "$mnt/DST" ;; esac
    why=$("row_$row" "$fs"); ok=$?
    clean=$(fsck_medium "$fs") || { fail "$fs.$row" "fsck after the run: $clean ${why:+($why)}"; continue; }
    case "$why" in
      SKIP*) skip "$fs.$row" "${why#SKIP }" ;;
      *) if [ "$ok" = 0 ]; then pass "$fs.$row"; else fail "$fs.$row" "$why"; fi ;;
    esac
  done
done

# A source of 4 GiB does not fit in a FAT file: "Couldn't write target", and no partial copy.
# On the virtio disk, whose host file stays sparse.
huge() {
  [ -b /dev/vda ] || { skip fat32.huge "no virtio disk (virtio_blk missing)"; return; }
  medium_ok fat32 || { skip fat32.huge "$(why_not fat32)"; return; }
  rm -rf /src/*
  mkfs.vfat -F 32 -n TVXBIG /dev/vda >/tmp/mkfs.out 2>&1 && mount -t vfat /dev/vda "$mnt" ||
    { fail fat32.huge "could not make the medium: $(tr '\n' ' ' </tmp/mkfs.out)"; return; }
  truncate -s 4294967296 /src/HUGE.BIN
  t0=$(cut -d' ' -f1 /proc/uptime)
  ( cd /src && TVX_DRIVES="C=/src;A=$mnt" exec tvx 'C:\HUGE.BIN' A: ) >/tmp/out 2>&1 <&-
  rc=$?
  echo "VMNOTE fat32.huge: the run took $(awk -v a="$t0" -v b="$(cut -d' ' -f1 /proc/uptime)" 'BEGIN { print b - a }')s"
  left=$(ls "$mnt")
  umount "$mnt"
  fsck.vfat -n /dev/vda >/tmp/fsck.out 2>&1 || { fail fat32.huge "fsck: $(tail -n 4 /tmp/fsck.out | tr '\n' ' ')"; return; }
  if line_says 'C:\\HUGE.BIN' "Couldn't write target" && [ -z "$left" ]; then pass fat32.huge
  else fail fat32.huge "exit $rc, left: '$left': $(show)"; fi
}
[ "${MEDIA_HUGE:-1}" = 0 ] || huge
