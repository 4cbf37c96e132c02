# TVX onto an NFS v4 export of the test machine's own kernel server, mounted over loopback: first
# copy, rerun, no silly-renamed or temporary files left, and the server stopped in the middle of
# a run and started again; a killed run's temporary.
. /bin/lib.sh

nfs=/mnt/nfs
mkdir -p "$nfs" /src /export /var/lib/nfs/v4recovery /proc/fs/nfsd
mount -t tmpfs -o size=64m src /src
mount -t tmpfs -o size=200m export /export

run_tvx() {  # run_tvx ARGS...: drive C the sources, A the export's target
  ( cd /src && TVX_DRIVES="C=/src;A=$nfs/DST" exec timeout 300 tvx "$@" ) >/tmp/out 2>&1 <&-
  rc=$?
}
line_says() { grep -q "^$1 .*$2\$" /tmp/out; }
show() { tr "\n" "|" </tmp/out | tr -s " " | cut -c1-400; }
server_on() { rpc.nfsd -p 2049 -N 3 4 >/tmp/nfsd.out 2>&1; }
server_off() { rpc.nfsd 0 >/tmp/nfsd.out 2>&1; }
# Stray names on the export itself: the client's silly renames and our temporaries.
strays() { ls -a "/export/$1" | grep -E '^\.(nfs|tvx)' | tr '\n' ' '; }

row_copies() {
  for f in ONE TWO THREE; do echo "$f" >"/src/$f.TXT"; done
  touch -d "2017-03-04 05:06:07" /src/*.TXT
  run_tvx 'C:\*.TXT' A:
  [ "$rc" = 3 ] && line_says 'C:\\THREE.TXT' Copied || { echo "first run exit $rc: $(show)"; return 1; }
  for f in ONE TWO THREE; do
    [ "$(stat -c %Y "/export/DST/$f.TXT")" = "$(stat -c %Y "/src/$f.TXT")" ] && cmp -s "/src/$f.TXT" "/export/DST/$f.TXT" ||
      { echo "$f.TXT on the server: $(ls -l --full-time /export/DST | tr '\n' '|')"; return 1; }
  done
  echo newer >/src/TWO.TXT
  run_tvx 'C:\*.TXT' A:
  line_says 'C:\\ONE.TXT' "Target still current" && line_says 'C:\\TWO.TXT' Copied || { echo "rerun exit $rc: $(show)"; return 1; }
  s=$(strays DST)
  [ -z "$s" ] || { echo "stray names on the export: $s"; return 1; }
}

# The server's threads stopped after 40 copies and started again 5 s later (a hard mount waits
# for it): nothing reported Copied and not reported lost is missing or wrong, no copy looks
# current that is not, and the next run converges.
row_server_stopped() {
  start_outage_run "$nfs/KILL"
  n=0
  while [ "$n" -lt 2400 ] && [ "$(grep -c Copied /tmp/kill.out)" -lt 40 ] && kill -0 "$pid" 2>/dev/null; do
    sleep 0.05; n=$((n + 1))
  done
  kill -0 "$pid" 2>/dev/null || { echo "tvx ended before the stop: $(tr '\n' '|' </tmp/kill.out | cut -c1-300)"; return 1; }
  server_off || { echo "could not stop the server: $(cat /tmp/nfsd.out)"; return 1; }
  sleep 5
  server_on || { echo "could not start the server again: $(cat /tmp/nfsd.out)"; return 1; }
  wait "$pid"; krc=$?
  echo "VMNOTE nfs.server_stopped: exit $krc, $(grep -c Copied /tmp/kill.out) Copied, $(grep -c "Couldn't" /tmp/kill.out) failed or lost" >&2
  [ "$krc" != 124 ] && [ "$krc" != 143 ] || { echo "tvx hung"; return 1; }
  sed -n "s/.*Couldn't write target A:\\\\\([^:]*\): .*/\1/p" /tmp/kill.out >/tmp/lost
  echo / >>/tmp/lost  # never a name: the pattern list is never empty
  for n in $(sed -n 's/^C:\\\([^ ]*\) .*Copied$/\1/p' /tmp/kill.out | grep -vxF -f /tmp/lost); do
    [ "$(stat -c %Y "/export/KILL/$n" 2>/dev/null)" = "$(stat -c %Y "/src/K/$n")" ] && cmp -s "/src/K/$n" "/export/KILL/$n" ||
      { echo "$n was reported Copied, the server has: $(ls -l --full-time "/export/KILL/$n" 2>&1)"; return 1; }
  done
  for pass in first rerun; do
    for f in /src/K/*; do
      n=${f##*/}
      [ -e "/export/KILL/$n" ] || { [ "$pass" = first ] && continue; echo "$n absent after the rerun"; return 1; }
      got=$(stat -c %Y "/export/KILL/$n") src=$(stat -c %Y "$f")
      [ "$got" -lt "$src" ] && { [ "$pass" = first ] && continue; echo "$n older after the rerun"; return 1; }
      cmp -s "$f" "/export/KILL/$n" && [ "$got" = "$src" ] || { echo "$n lies after the $pass run (stamp $got, source $src)"; return 1; }
    done
    [ "$pass" = first ] || break
    ( cd /src/K && TVX_DRIVES="C=/src/K;A=$nfs/KILL" exec timeout 400 tvx 'C:\*.BIN' A: ) >/tmp/out 2>&1 <&-
  done
  s=$(strays KILL)
  [ -z "$s" ] || echo "VMNOTE nfs.server_stopped: left on the export: $s" >&2
  return 0
}

# A temporary that a killed run left, proven ours by its mark, and a user's file of the same
# form: NFS v4 keeps the locks on the server, so the run that writes there clears the killed
# run's, silently, and leaves the user's.
row_temporaries() {
  dead=.tvx-0123456789-5.tmp
  user=.tvx-notes00000-l7.tmp
  echo partial >"$nfs/DST/$dead"
  echo mine >"$nfs/DST/$user"
  have setfattr || { echo "SKIP setfattr (attr) missing on the host"; return 0; }
  setfattr -n user.tvx.temp -v "0123456789:$(stat -c %i "$nfs/DST/$dead")" "$nfs/DST/$dead" 2>/tmp/why ||
    { echo "SKIP the export keeps no extended attributes: $(cat /tmp/why)"; return 0; }
  echo new >/src/NEW.TXT
  run_tvx 'C:\NEW.TXT' A:
  [ "$rc" = 3 ] && ! grep -q holds /tmp/out || { echo "exit $rc: $(show)"; return 1; }
  [ ! -e "/export/DST/$dead" ] || { echo "the killed run's temporary stayed"; return 1; }
  [ "$(cat "/export/DST/$user")" = mine ] || { echo "the user's file of that form went"; return 1; }
  return 0
}

grep -qw nfsd /proc/filesystems && grep -qw nfs4 /proc/filesystems || { skip nfs "the nfsd or nfsv4 module is missing"; exit 0; }
have rpc.nfsd && have exportfs && have rpc.mountd || { skip nfs "rpc.nfsd/exportfs/rpc.mountd (nfs-kernel-server) missing on the host"; exit 0; }
ip link set lo up
mount -t nfsd nfsd /proc/fs/nfsd
# A short grace period: every start of the server waits it out before new opens.
echo 10 >/proc/fs/nfsd/nfsv4leasetime
echo 10 >/proc/fs/nfsd/nfsv4gracetime
echo "/export 127.0.0.1(rw,no_root_squash,fsid=0,insecure,no_subtree_check)" >/etc/exports
exportfs -ra >/tmp/why 2>&1 && rpc.mountd -N 3 >>/tmp/why 2>&1 && server_on ||
  { fail nfs "server: $(cat /tmp/why /tmp/nfsd.out | tr '\n' ' ')"; exit 0; }
mount -t nfs4 -o vers=4.2,addr=127.0.0.1,clientaddr=127.0.0.1 127.0.0.1:/ "$nfs" 2>/tmp/why ||
  { fail nfs "mount: $(cat /tmp/why; dmesg | tail -n 3 | tr '\n' ' ')"; exit 0; }
for row in copies temporaries server_stopped; do
  rm -rf /src/* /export/* /export/.[!.]* 2>/dev/null
  mkdir -p /export/DST
  why=$("row_$row"); ok=$?
  case "$why" in
    SKIP*) skip "nfs.$row" "${why#SKIP }" ;;
    *) if [ "$ok" = 0 ]; then pass "nfs.$row"; else fail "nfs.$row" "$why"; fi ;;
  esac
done
umount "$nfs"
