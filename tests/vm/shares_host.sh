# The host's side of the shares suite, sourced by run.sh: a private smbd on a free port of the
# loopback address (the guest reaches it as 10.0.2.2 over qemu's user network) and a control
# service the guest asks, one line per connection to 10.0.2.100:7000, to kill the server, start
# it again, show files as the server sees them, or trace what the server does to them. A second
# share, [full], lies on a tmpfs of 64 pages of the server's own mount namespace (made anew at
# each start): a share that fills.
#
#   shares_prepare WORK   sets shares_skip (a reason) or shares_port and shares_nic (qemu args)
#   shares_stop           ends the server

shares_prepare() {
  local work=$1 d
  shares_skip=""
  command -v smbd >/dev/null && command -v smbclient >/dev/null ||
    { shares_skip="smbd or smbclient missing (apt-get install samba smbclient)"; return; }
  [ "$(id -u)" = 0 ] || { shares_skip="smbd needs root"; return; }
  shares_dir=$work/samba
  for d in share full private lock state cache pid ncalrpc; do mkdir -p "$shares_dir/$d"; done
  shares_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat >"$shares_dir/smb.conf" <<CONF
[global]
  server role = standalone server
  map to guest = Bad User
  smb ports = $shares_port
  interfaces = 127.0.0.1
  bind interfaces only = yes
  private dir = $shares_dir/private
  lock directory = $shares_dir/lock
  state directory = $shares_dir/state
  cache directory = $shares_dir/cache
  pid directory = $shares_dir/pid
  ncalrpc dir = $shares_dir/ncalrpc
  log file = $shares_dir/smbd.log
  load printers = no
  printcap name = /dev/null
  disable spoolss = yes
  store dos attributes = yes
[share]
  path = $shares_dir/share
  guest ok = yes
  read only = no
  force user = root
[full]
  path = $shares_dir/full
  guest ok = yes
  read only = no
  force user = root
CONF
  # The control service: qemu runs it for each connection, its output is the answer.
  cat >"$shares_dir/ctl.sh" <<CTL
#!/usr/bin/env bash
dir=$shares_dir port=$shares_port
CTL
  cat >>"$shares_dir/ctl.sh" <<'CTL'
exec 2>>"$dir/ctl.log"
accepting() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }
start() {
  # A session of its own: the kill reaches the server and every child serving a client.
  # The full share's tmpfs is mounted in a mount namespace of the server's own.
  setsid unshare -m --propagation private sh -c \
    'mount -t tmpfs -o size=$((64 * $(getconf PAGESIZE) / 1024))k tvxfull "$1" && shift && exec "$@"' \
    sh "$dir/full" smbd --foreground --no-process-group --debug-stdout --configfile="$dir/smb.conf" \
    >>"$dir/smbd.out" 2>&1 </dev/null &
  echo $! >"$dir/smbd.pid"
  for _ in $(seq 150); do accepting && return 0; sleep 0.1; done
  return 1
}
read -r what name
case "$what" in
  kill) kill -KILL -- "-$(cat "$dir/smbd.pid")" && echo ok ;;
  start) start && echo ok ;;
  # name, modification time (seconds.nanoseconds) and size of each file of a directory.
  stamps) cd "$dir/share/$name" && for f in *; do [ -f "$f" ] && echo "$f $(stat -c '%.9Y %s' "$f")"; done ;;
  # trace: every smbd process traced from now on; order: the trace ended, and what it shows
  # of the order of each copy's writes, time set, flush and name (server_order.py).
  trace)
    pids=$(pgrep -g "$(cat "$dir/smbd.pid")" | sed 's/^/-p /' | tr '\n' ' ')
    rm -f "$dir/trace"
    setsid strace -f -qq -o "$dir/trace" \
      -e trace=openat,close,write,pwrite64,writev,pwritev,pwritev2,ftruncate,fsync,fdatasync,utimensat,renameat,renameat2,linkat \
      $pids </dev/null >/dev/null 2>&1 &
    echo $! >"$dir/strace.pid"
    sleep 1
    kill -0 "$(cat "$dir/strace.pid")" 2>/dev/null && echo ok ;;
  order)
    kill -INT "$(cat "$dir/strace.pid")"
    for _ in $(seq 50); do kill -0 "$(cat "$dir/strace.pid")" 2>/dev/null || break; sleep 0.1; done
    python3 "$dir/server_order.py" "$dir/trace" ;;
  allinfo) smbclient //127.0.0.1/share -N -p "$port" -s "$dir/smb.conf" -c "allinfo \"$name\"" 2>&1 ;;
  *) echo "unknown: $what" ;;
esac
CTL
  chmod +x "$shares_dir/ctl.sh"
  cp "$(dirname "${BASH_SOURCE[0]}")/server_order.py" "$shares_dir/"
  echo start | "$shares_dir/ctl.sh" | grep -q '^ok$' ||
    { shares_skip="smbd did not start: $(tail -n 3 "$shares_dir/smbd.out" | tr '\n' ' ')"; return; }
  shares_nic=(-nic "user,model=virtio-net-pci,guestfwd=tcp:10.0.2.100:7000-cmd:$shares_dir/ctl.sh")
}

shares_stop() {
  [ -n "${shares_dir:-}" ] && [ -s "$shares_dir/smbd.pid" ] || return 0
  kill -TERM -- "-$(cat "$shares_dir/smbd.pid")" 2>/dev/null || true
  sleep 0.5
  kill -KILL -- "-$(cat "$shares_dir/smbd.pid")" 2>/dev/null || true
}
