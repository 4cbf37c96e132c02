# TVX onto an SMB share mounted with the kernel's cifs client, the server (Samba) on the host
# and asked there: what it shows of the copies' attributes and stamps, and the server killed
# in the middle of a run and started again; a share that fills; temporaries of killed runs.
. /bin/lib.sh

share=/mnt/share
mkdir -p "$share" /src
mount -t tmpfs -o size=64m src /src

# ask LINE: the host's answer (shares_host.sh).
ask() { echo "$*" | nc 10.0.2.100 7000; }
# The attribute word the server shows for a file of the share, as hex digits ("22").
server_word() { ask allinfo "$1" | sed -n 's/^attributes:.*(\([0-9a-fA-F]*\)).*/\1/p'; }
# The share's word as the client shows it, as hex digits.
client_word() {
  getfattr -n user.cifs.dosattrib -e hex "$1" 2>/dev/null |
    sed -n 's/^user.cifs.dosattrib=0x\(..\)\(..\).*/\2\1/p' | sed 's/^0*//'
}
set_word() {  # set_word FILE HEX: through the client, little-endian
  setfattr -n user.cifs.dosattrib -v "0x$(printf '%08x' "0x$2" | sed 's/\(..\)\(..\)\(..\)\(..\)/\4\3\2\1/')" "$1"
}
has_bit() { [ $((0x${1:-0} & $2)) -ne 0 ]; }

run_tvx() {  # run_tvx ARGS...: drive C the sources, D the share's sources, A the share's target
  ( cd /src && TVX_DRIVES="C=/src;D=$share/SRC;A=$share/DST" exec timeout 300 tvx "$@" ) >/tmp/out 2>&1 <&-
  rc=$?
}
line_says() { grep -q "^$1 .*$2\$" /tmp/out; }
show() { tr "\n" "|" </tmp/out | tr -s " " | cut -c1-400; }

# Each source's name and stamp against the server's: prints the files that look current but
# are not (same or newer stamp, other content) and, with "all", those not current at all.
# verdict DIR all|lies
verdict() {
  drop_caches
  ask stamps "$1" >/tmp/stamps
  for f in /src/K/*; do
    n=${f##*/}
    src=$(stat -c %Y "$f")
    got=$(sed -n "s/^$n \([0-9]*\)\.[0-9]* .*/\1/p" /tmp/stamps)
    if [ -z "$got" ]; then [ "$2" = all ] && echo "$n absent"; continue; fi
    if [ "$got" -lt "$src" ]; then [ "$2" = all ] && echo "$n older"; continue; fi
    cmp -s "$f" "$share/$1/$n" || echo "$n lies (stamp $got, source $src, other content)"
    [ "$got" = "$src" ] || echo "$n lies (stamp $got, source $src)"
  done
}
drop_caches() { sync; echo 3 >/proc/sys/vm/drop_caches; }

row_copies() {
  for f in ONE TWO THREE; do echo "$f" >"/src/$f.TXT"; done
  touch -d "2017-03-04 05:06:07" /src/*.TXT
  run_tvx 'C:\*.TXT' A:
  [ "$rc" = 3 ] && line_says 'C:\\THREE.TXT' Copied || { echo "first run exit $rc: $(show)"; return 1; }
  ask stamps DST >/tmp/stamps
  for f in ONE TWO THREE; do
    grep -q "^$f.TXT $(stat -c %Y /src/$f.TXT)\.000000000 " /tmp/stamps ||
      { echo "$f.TXT on the server: $(tr '\n' '|' </tmp/stamps)"; return 1; }
    [ "$(server_word "DST/$f.TXT")" = 20 ] || { echo "$f.TXT: the server shows $(ask allinfo "DST/$f.TXT" | grep attributes)"; return 1; }
  done
  ls -a "$share/DST" | grep -q '^\.tvx' && { echo "temporaries left: $(ls -a "$share/DST" | tr '\n' ' ')"; return 1; }
  run_tvx 'C:\*.TXT' A:
  grep -q Copied /tmp/out || ! line_says 'C:\\ONE.TXT' "Target still current" &&
    { echo "rerun exit $rc: $(show)"; return 1; }
  return 0
}

# Copies on the share under their sources' own names, as the server keeps them: a long name,
# lower case, the clashing pair; a name with a character SMB refuses under its alias; the rerun
# finds all current.
row_names() {
  make_name_sources
  touch -d "2017-03-04 05:06:07" /src/*
  run_tvx 'C:\*.*' A:
  [ "$rc" = 3 ] || { echo "exit $rc: $(show)"; return 1; }
  ask stamps DST >/tmp/stamps
  for name in "Quarterly report.text" budget.txt "report 43290.txt" "report 2912.txt"; do
    grep -qxF "$name $(stat -c %Y "/src/$name").000000000 $(stat -c %s "/src/$name")" /tmp/stamps &&
      cmp -s "/src/$name" "$share/DST/$name" ||
      { echo "'$name' on the server: $(tr '\n' '|' </tmp/stamps)"; return 1; }
  done
  n=0
  for f in "$share/DST"/*~*; do cmp -s "/src/a:b.txt" "$f" && n=$((n + 1)); done
  [ "$n" = 1 ] && [ "$(grep -vc '^\.' /tmp/stamps)" = 5 ] ||
    { echo "a:b.txt has $n copies under an alias: $(tr '\n' '|' </tmp/stamps)"; return 1; }
  run_tvx 'C:\*.*' A:
  [ "$rc" = 1 ] && ! grep -q Copied /tmp/out || { echo "rerun exit $rc: $(show)"; return 1; }
}

# Older copies on the share with hidden and system bits (words as the server keeps them): the
# new copies keep them, with the archive bit; /A on sources on the share clears the server's
# own archive bit.
row_attributes() {
  for w in 22 24 26 20; do
    echo "new $w" >"/src/W$w.TXT"
    echo "old $w" >"$share/DST/W$w.TXT"
    touch -d "2017-01-01 00:00:00" "$share/DST/W$w.TXT"
    set_word "$share/DST/W$w.TXT" "$w" || { echo "SKIP the share takes no attribute word"; return 0; }
    [ "$(server_word "DST/W$w.TXT")" = "$w" ] || { echo "fixture: the server shows $(server_word "DST/W$w.TXT") for $w"; return 1; }
  done
  echo source >"$share/SRC/ARCH.TXT"
  set_word "$share/SRC/ARCH.TXT" 20
  run_tvx 'C:\W*.TXT' A:
  [ "$rc" = 3 ] || { echo "exit $rc: $(show)"; return 1; }
  for w in 22 24 26 20; do
    [ "$(cat "$share/DST/W$w.TXT")" = "new $w" ] || { echo "W$w.TXT not replaced: $(show)"; return 1; }
    got=$(server_word "DST/W$w.TXT")
    [ "$got" = "$w" ] || { echo "W$w.TXT: the server shows $got, not $w (the client $(client_word "$share/DST/W$w.TXT"))"; return 1; }
  done
  run_tvx 'D:\ARCH.TXT' A: /A
  [ "$rc" = 3 ] || { echo "/A exit $rc: $(show)"; return 1; }
  got=$(server_word SRC/ARCH.TXT)
  [ "$got" = 80 ] || { echo "/A: the server shows $got for the source, not 80 (normal)"; return 1; }
  ls -a "$share/DST" | grep -q '^\.tvx' && { echo "temporaries left: $(ls -a "$share/DST" | tr '\n' ' ')"; return 1; }
  return 0
}

# What makes a copy durable on the server, measured there: smbd traced while tvx copies onto the
# share. Each copy's last write and its time set must reach a flush of the server's own (fsync,
# which cifs's fsync asks for with an SMB flush) before the name is given.
row_server_order() {
  for i in $(seq 12); do head -c $((i * 7000)) /dev/urandom >"/src/O$i.BIN"; done
  touch -d "2017-03-04 05:06:07" /src/O*.BIN
  [ "$(ask trace)" = ok ] || { echo "SKIP strace could not attach to the server"; return 0; }
  run_tvx 'C:\O*.BIN' A:
  ask order >/tmp/order
  [ "$rc" = 3 ] || { echo "exit $rc: $(show)"; return 1; }
  named=$(sed -n 's/^renamed //p' /tmp/order)
  [ "$named" = 12 ] || { echo "the server named $named temporaries: $(tr '\n' '|' </tmp/order | cut -c1-300)"; return 1; }
  ! grep -v -e ' ok$' -e '^renamed ' /tmp/order || return 1
  return 0
}

# The server killed (SIGKILL) in the middle of the run and started again a few seconds later:
# tvx ends within the mount's timeouts, nothing it reported Copied is missing or wrong once the
# server is back, no copy looks current that is not, and the next run converges.
row_server_killed() {
  start_outage_run "$share/KILL"
  # Up to three outages, after 40, 120 and 200 copies: each one a new chance to fall between
  # a copy's writes (into the client's cache) and its stamp.
  kills=0
  for at in 40 120 200; do
    n=0
    while [ "$n" -lt 1200 ] && [ "$(grep -c Copied /tmp/kill.out)" -lt "$at" ] && kill -0 "$pid" 2>/dev/null; do
      sleep 0.05; n=$((n + 1))
    done
    kill -0 "$pid" 2>/dev/null || break
    [ "$(ask kill)" = ok ] || { echo "could not kill the server"; return 1; }
    kills=$((kills + 1))
    t0=$(cut -d' ' -f1 /proc/uptime)
    sleep 3
    [ "$(ask start)" = ok ] || { echo "could not start the server again"; return 1; }
  done
  [ "$kills" -gt 0 ] || { echo "tvx ended before the kill: $(tr '\n' '|' </tmp/kill.out | cut -c1-300)"; return 1; }
  wait "$pid"; krc=$?
  took=$(awk -v a="$t0" -v b="$(cut -d' ' -f1 /proc/uptime)" 'BEGIN { print int(b - a) }')
  echo "VMNOTE shares.server_killed: $kills kills, exit $krc, $took s after the last, $(grep -c Copied /tmp/kill.out) Copied, $(grep -c "Couldn't" /tmp/kill.out) failed or lost" >&2
  [ "$krc" != 124 ] && [ "$krc" != 143 ] || { echo "tvx hung: still running ${took}s after the kill"; return 1; }
  # Every copy reported and not reported lost since (its flush or name failed with the server
  # gone) is there, whole, with its source's stamp.
  drop_caches
  ask stamps KILL >/tmp/stamps
  sed -n "s/.*Couldn't write target A:\\\\\([^:]*\): .*/\1/p" /tmp/kill.out >/tmp/lost
  echo / >>/tmp/lost  # never a name: the pattern list is never empty
  for n in $(sed -n 's/^C:\\\([^ ]*\) .*Copied$/\1/p' /tmp/kill.out | grep -vxF -f /tmp/lost); do
    grep -q "^$n $(stat -c %Y "/src/K/$n")\.000000000 " /tmp/stamps && cmp -s "/src/K/$n" "$share/KILL/$n" ||
      { echo "$n was reported Copied, the server has: $(grep "^$n " /tmp/stamps)"; return 1; }
  done
  lies=$(verdict KILL lies)
  [ -z "$lies" ] || { echo "after the kill: $(echo "$lies" | head -n 5 | tr '\n' ' ')"; return 1; }
  # The rerun converges: everything current, and one more run copies nothing.
  ( cd /src/K && TVX_DRIVES="C=/src/K;A=$share/KILL" exec timeout 400 tvx 'C:\*.BIN' A: ) >/tmp/out 2>&1 <&-
  rc=$?
  left=$(verdict KILL all)
  [ -z "$left" ] || { echo "after the rerun (exit $rc): $(echo "$left" | head -n 5 | tr '\n' ' ')"; return 1; }
  ( cd /src/K && TVX_DRIVES="C=/src/K;A=$share/KILL" exec timeout 400 tvx 'C:\*.BIN' A: ) >/tmp/out 2>&1 <&-
  ! grep -q Copied /tmp/out || { echo "the third run still copied: $(show)"; return 1; }
  ls -a "$share/KILL" | grep '^\.tvx' >/tmp/temps
  [ -s /tmp/temps ] && echo "VMNOTE shares.server_killed: temporaries left on the share (said once, by design): $(tr '\n' ' ' </tmp/temps)" >&2
  return 0
}

mount_share() {  # mount_share SHARE POINT [OPTIONS]
  mkdir -p "$2"
  mount -t cifs -o "vers=3.0,port=$SHARE_PORT,username=tvx,password=tvx,ip=10.0.2.2${3:+,$3}" "//10.0.2.2/$1" "$2"
}

# The Part's table on a share that fills, whose client tells a full disk only at the flush: a
# copy that does not fit fails before its line ("Couldn't write target"), its partial copy goes;
# then each file is measured: one too big is skipped, one that fits is copied, and at 0 bytes
# free the run stops. 64 pages: A.DAT takes 49, B.DAT 25 fails, C.DAT 15 and a byte is skipped,
# D.DAT fills the 15 left, E.DAT meets a full share.
row_full() {
  full=/mnt/full
  mount_share full "$full" 2>/tmp/why || { echo "mount of [full]: $(cat /tmp/why)"; return 1; }
  # The server's pages: the share is 64 of them.
  pg=$(($(df -k "$full" | awk 'NR == 2 { print $2 }') * 1024 / 64))
  mkdir -p /src/F
  head -c $((48 * pg + pg / 2)) /dev/urandom >/src/F/A.DAT
  head -c $((25 * pg)) /dev/urandom >/src/F/B.DAT
  head -c $((15 * pg + 1)) /dev/urandom >/src/F/C.DAT
  head -c $((15 * pg)) /dev/urandom >/src/F/D.DAT
  head -c 1 /dev/urandom >/src/F/E.DAT
  ( cd /src/F && TVX_DRIVES="C=/src/F;A=$full" exec timeout 300 tvx 'C:\*.DAT' A: ) >/tmp/out 2>/tmp/err <&-
  rc=$?
  printf '%s\n' "A.DAT Copied" "B.DAT Couldn't write target" "C.DAT Not enough room" \
    "D.DAT Copied" "E.DAT Target full" >/tmp/want
  sed -n 's/^C:\\\([A-E]\.DAT\)  */\1 /p' /tmp/out >/tmp/got
  held=$(ls -A "$full" | tr '\n' ' ')
  same=yes
  for f in A D; do cmp -s "/src/F/$f.DAT" "$full/$f.DAT" || same=no; done
  umount "$full"
  cmp -s /tmp/want /tmp/got && [ "$rc" = 2 ] || { echo "exit $rc: $(show)"; return 1; }
  [ "$(cat /tmp/err)" = "Couldn't write target A:B.DAT: No space left on device" ] ||
    { echo "the error stream: $(tr '\n' '|' </tmp/err)"; return 1; }
  [ "$held" = "A.DAT D.DAT " ] || { echo "the share holds: $held"; return 1; }
  [ "$same" = yes ] || { echo "A.DAT or D.DAT differs on the share"; return 1; }
  return 0
}

# Temporaries that killed runs left on the share, one proven by its mark and one a user's of the
# same form: where the server keeps the locks, the run that writes there clears the killed run's
# and leaves the user's; under nobrl, where the client alone keeps them, both stay and the run
# says so once.
row_temporaries() {
  dead=.tvx-0123456789-5.tmp
  user=.tvx-notes00000-l7.tmp
  for f in ONE TWO; do echo "$f" >"/src/$f.TXT"; done
  touch -d "2017-03-04 05:06:07" /src/*.TXT
  echo partial >"$share/DST/$dead"
  echo mine >"$share/DST/$user"
  setfattr -n user.tvx.temp -v "0123456789:$(stat -c %i "$share/DST/$dead")" "$share/DST/$dead" 2>/tmp/why ||
    { echo "SKIP the share keeps no extended attributes: $(cat /tmp/why)"; return 0; }
  local_locks=/mnt/nobrl
  mount_share share "$local_locks" nobrl 2>/tmp/why || { echo "mount with nobrl: $(cat /tmp/why)"; return 1; }
  ( cd /src && TVX_DRIVES="C=/src;A=$local_locks/DST" exec timeout 300 tvx 'C:\ONE.TXT' A: ) >/tmp/out 2>/tmp/err <&-
  rc=$?
  umount "$local_locks"
  [ "$rc" = 3 ] || { echo "under nobrl: exit $rc: $(show)"; return 1; }
  [ "$(grep -c 'holds temporary files of another run' /tmp/err)" = 1 ] && [ "$(wc -l </tmp/err)" = 1 ] ||
    { echo "under nobrl the run said: $(tr '\n' '|' </tmp/err)"; return 1; }
  [ -e "$share/DST/$dead" ] && [ -e "$share/DST/$user" ] ||
    { echo "under nobrl a temporary went: $(ls -A "$share/DST" | tr '\n' ' ')"; return 1; }
  ( cd /src && TVX_DRIVES="C=/src;A=$share/DST" exec timeout 300 tvx 'C:\TWO.TXT' A: ) >/tmp/out 2>/tmp/err <&-
  rc=$?
  [ "$rc" = 3 ] && [ ! -s /tmp/err ] || { echo "exit $rc: $(show) err: $(tr '\n' '|' </tmp/err)"; return 1; }
  [ ! -e "$share/DST/$dead" ] || { echo "the killed run's temporary stayed"; return 1; }
  [ "$(cat "$share/DST/$user")" = mine ] || { echo "the user's file of that form went"; return 1; }
  return 0
}

ip link set lo up && ip link set eth0 up && ip addr add 10.0.2.15/24 dev eth0 2>/tmp/why ||
  { skip shares "no network in the machine (virtio_net missing?): $(cat /tmp/why)"; exit 0; }
grep -qw cifs /proc/filesystems || { skip shares "the cifs module is missing"; exit 0; }
have getfattr && have setfattr || { skip shares "getfattr/setfattr (attr) missing on the host"; exit 0; }
mount_share share "$share" 2>/tmp/why ||
  { fail shares "mount: $(cat /tmp/why; dmesg | grep -i cifs | tail -n 3 | tr '\n' ' ')"; exit 0; }
for row in copies names attributes server_order full temporaries server_killed; do
  rm -rf /src/* "$share"/* "$share"/.tvx* 2>/dev/null
  mkdir -p "$share/SRC" "$share/DST"
  why=$("row_$row"); ok=$?
  case "$why" in
    SKIP*) skip "shares.$row" "${why#SKIP }" ;;
    *) if [ "$ok" = 0 ]; then pass "shares.$row"; else fail "shares.$row" "$why"; fi ;;
  esac
done
umount "$share"
