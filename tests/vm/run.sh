#!/usr/bin/env bash
# Boots Debian's kernel under qemu (TCG) with an initramfs made here from busybox, the kernel's
# own modules and the built binaries, runs one suite of tests inside, and reads the results the
# machine prints on its serial console: lines "VMTEST <name> PASS|FAIL|SKIP <reason>".
#
#   run.sh --suite media|power_cut|shares|nfs|lying --tvx PATH --tool PATH [--expect-lies] [--cuts N] [--seed N]
#
# Exit 0 when every test passed or skipped, 1 on a FAIL or a machine that did not finish in
# time, 77 when qemu, the kernel or busybox is missing. With --expect-lies the power-cut
# campaign must find lying copies (it shows the campaign bites an eager publish).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

suite="" tvx="" tool="" expect_lies=0 cuts=50 seed="" timeout=900 keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --suite) suite=$2; shift 2 ;;
    --tvx) tvx=$2; shift 2 ;;
    --tool) tool=$2; shift 2 ;;
    --expect-lies) expect_lies=1; shift ;;
    --cuts) cuts=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --timeout) timeout=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "run.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
case "$suite" in media|power_cut|shares|nfs|lying) ;; *) echo "run.sh: --suite media|power_cut|shares|nfs|lying" >&2; exit 2 ;; esac
if [ -z "$tvx" ] || [ ! -x "$tvx" ]; then
  echo "SKIP: no binary $(basename "${tvx:-tvx}") in the build ('${tvx}' is missing)"; exit 77
fi
[ -n "$seed" ] || seed=$(( $(date +%s) % 100000 ))

skip() { echo "SKIP: $*"; exit 77; }
qemu=$(command -v qemu-system-x86_64 || true)
[ -n "$qemu" ] || skip "qemu-system-x86_64 missing (apt-get install qemu-system-x86)"
kernel=$(ls -1 /boot/vmlinuz-*-cloud-amd64 2>/dev/null | sort -V | tail -n 1 || true)
[ -n "$kernel" ] || skip "no Debian cloud kernel in /boot (apt-get install linux-image-cloud-amd64)"
[ -r "$kernel" ] || skip "$kernel is not readable by this user (Debian keeps it for root)"
kver=${kernel#/boot/vmlinuz-}
moddir=/lib/modules/$kver
[ -r "$moddir/modules.dep" ] || skip "no modules for $kver in $moddir"
busybox=""
for b in /bin/busybox /usr/bin/busybox; do
  [ -x "$b" ] || continue
  out=$(ldd "$b" 2>&1 || true)
  if [[ "$out" == *"not a dynamic"* || "$out" == *"statically linked"* ]]; then busybox=$b; break; fi
done
[ -n "$busybox" ] || skip "no statically linked busybox (apt-get install busybox-static)"

work=$(mktemp -d "${TMPDIR:-/tmp}/tvx-vm.XXXXXX")
cleanup() {
  [ "$suite" != shares ] || shares_stop
  if [ "$keep" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
root=$work/root
mkdir -p "$root"/{bin,sbin,dev,proc,sys,tmp,mnt,etc,lib/modules,run,var/tmp}

# Busybox and its applets.
cp "$busybox" "$root/bin/busybox"
for applet in $("$busybox" --list); do
  [ -e "$root/bin/$applet" ] || ln -s busybox "$root/bin/$applet"
done

# A binary with every shared library it needs, at the paths the loader looks for them.
copy_libs() {
  { ldd "$1" 2>/dev/null || true; } | awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^\//) print $i }' |
    while read -r lib; do
      [ -e "$root$lib" ] && continue
      mkdir -p "$root$(dirname "$lib")"
      cp -L "$lib" "$root$lib"
    done
}
add_bin() {  # add_bin NAME [PATH]: installs PATH (or NAME from PATH) as /bin/NAME, real binary first
  local name=$1 path=${2:-}
  [ -n "$path" ] || path=$(PATH=/usr/sbin:/sbin:/usr/bin:/bin command -v "$name" || true)
  [ -n "$path" ] && [ -x "$path" ] || { echo "note: $name missing on this machine; its tests skip"; return 0; }
  rm -f "$root/bin/$name"
  cp -L "$path" "$root/bin/$name"
  copy_libs "$path"
}
add_bin tvx "$tvx"
[ -z "$tool" ] || add_bin vm_tool "$tool"
for t in dmsetup mkfs.vfat fsck.vfat mkfs.exfat fsck.exfat mkfs.ext4 e2fsck fatattr blkid losetup; do
  add_bin "$t"
done
# mtools chooses its command by the name it is called by.
if mt=$(command -v mtools); then add_bin mtools "$mt"; ln -sf mtools "$root/bin/mdir"; else
  echo "note: mtools missing on this machine; its checks skip"; fi
printf 'mtools_skip_check=1\n' >"$root/etc/mtools.conf"
# mtools converts names through iconv, which loads glibc's code page modules.
gconv=$(ls -d /usr/lib/x86_64-linux-gnu/gconv 2>/dev/null || true)
if [ -n "$gconv" ]; then
  mkdir -p "$root$gconv"
  cp -r "$gconv"/gconv-modules* "$gconv"/IBM850.so "$gconv"/IBM437.so "$root$gconv/" 2>/dev/null || true
fi

# The kernel's modules, decompressed (busybox insmod takes plain ones), in dependency order.
# dm-linear is built into dm-mod.
wanted="vfat exfat nls_cp437 nls_iso8859-1 nls_utf8 nls_ascii loop dm-mod dm-flakey dm-log-writes dm-snapshot virtio_pci virtio_blk"
if [ "$suite" = shares ]; then
  # cifs asks for its ciphers and hashes by name at the first mount (its soft dependencies).
  wanted="$wanted virtio_net ecb ctr ccm gcm ghash-generic cmac sha512_generic des_generic cifs"
  for t in getfattr setfattr; do add_bin "$t"; done
fi
# The power cuts count the kernel's own copies of the run from the target's filesystem.
if [ "$suite" = power_cut ] && command -v strace >/dev/null; then add_bin strace; fi
if [ "$suite" = nfs ]; then
  wanted="$wanted nfsd nfsv4"
  for t in rpc.nfsd exportfs rpc.mountd setfattr; do add_bin "$t"; done
  # libtirpc reads its transports from /etc/netconfig.
  [ ! -r /etc/netconfig ] || cp /etc/netconfig "$root/etc/"
fi
declare -A deps=() placed=()
while IFS= read -r line; do
  mod=${line%%:*}; deps[$mod]=${line#*:}
done <"$moddir/modules.dep"
order=()
place() {
  local m=$1 i
  [ -n "${placed[$m]:-}" ] && return 0
  placed[$m]=1
  # modules.dep lists a module's dependencies with the deepest last.
  local -a list=(${deps[$m]})
  for ((i = ${#list[@]} - 1; i >= 0; i--)); do place "${list[$i]}"; done
  order+=("$m")
}
for w in $wanted; do
  found=""
  for m in "${!deps[@]}"; do
    base=${m##*/}; base=${base%%.ko*}
    if [ "$base" = "$w" ] || [ "${base//-/_}" = "${w//-/_}" ]; then found=$m; break; fi
  done
  if [ -n "$found" ]; then place "$found"
  elif ! grep -qE "/${w//-/[-_]}\.ko" "$moddir/modules.builtin" 2>/dev/null; then
    echo "note: module $w not found for $kver; its tests skip"
  fi
done
: >"$root/etc/modules"
for m in "${order[@]}"; do
  src=$moddir/$m; base=${m##*/}; out=$root/lib/modules/${base%%.ko*}.ko
  case "$m" in
    *.ko) cp "$src" "$out" ;;
    *.ko.xz) xz -dc "$src" >"$out" ;;
    *.ko.zst) zstd -qdc "$src" >"$out" ;;
    *.ko.gz) gzip -dc "$src" >"$out" ;;
  esac
  echo "${base%%.ko*}.ko" >>"$root/etc/modules"
done

# The harness and the settings of this boot.
cp "$here/init" "$root/init"
cp "$here/lib.sh" "$here/media.sh" "$here/power_cut.sh" "$here/shares.sh" "$here/nfs.sh" "$here/lying.sh" "$root/bin/"
chmod +x "$root/init" "$root/bin/media.sh" "$root/bin/power_cut.sh" "$root/bin/shares.sh" "$root/bin/nfs.sh" "$root/bin/lying.sh"
cat >"$root/etc/vmtest.conf" <<CONF
SUITE=$suite
SEED=$seed
CUTS=$cuts
MEDIA_HUGE=${TVX_VM_HUGE:-1}
CONF

# The shares suite's server, on this machine.
nic_args=(-nic none)
if [ "$suite" = shares ]; then
  . "$here/shares_host.sh"
  shares_prepare "$work"
  [ -z "$shares_skip" ] || skip "$shares_skip"
  nic_args=("${shares_nic[@]}")
  echo "SHARE_PORT=$shares_port" >>"$root/etc/vmtest.conf"
fi

(cd "$root" && find . | LC_ALL=C sort | "$busybox" cpio -o -H newc 2>/dev/null) >"$work/initrd"

# A sparse host file as a second disk: room for a FAT32 medium past 4 GiB without the RAM for
# it (zero writes become holes).
disk_args=()
if [ "$suite" = media ]; then
  truncate -s 4600M "$work/big.img"
  disk_args=(-drive "file=$work/big.img,format=raw,if=virtio,cache=unsafe,discard=unmap,detect-zeroes=unmap")
fi

echo "booting $kver under $(basename "$qemu") (TCG), suite $suite, seed $seed"
start=$(date +%s.%N)
log=$work/console.log
rc=0
timeout --foreground -k 10 "$timeout" "$qemu" -accel tcg -cpu max -smp 2 -m 1536 -nographic -no-reboot "${nic_args[@]}" \
  -kernel "$kernel" -initrd "$work/initrd" "${disk_args[@]}" \
  -append "console=ttyS0 panic=-1 quiet loglevel=3 rdinit=/init" </dev/null 2>&1 |
  tee "$log.raw" || rc=$?
tr -d '\r' <"$log.raw" >"$log"
end=$(date +%s.%N)
secs=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')

fails=$(grep -c '^VMTEST [^ ]* FAIL' "$log" || true)
passes=$(grep -c '^VMTEST [^ ]* PASS' "$log" || true)
skips=$(grep -c '^VMTEST [^ ]* SKIP' "$log" || true)
echo "== $passes passed, $fails failed, $skips skipped in ${secs}s (seed $seed)"
if ! grep -q '^VMTEST-END' "$log"; then
  echo "FAIL: the machine did not finish (timeout ${timeout}s or crash; qemu status $rc)"; exit 1
fi
if [ "$expect_lies" = 1 ]; then
  # The campaign's verdict is reversed: lying copies are the evidence that it bites.
  if grep -q '^VMTEST power_cut FAIL .*lying' "$log"; then echo "the campaign found lying copies, as it must"; exit 0; fi
  echo "FAIL: the campaign found no lying copy of an eager publish"; exit 1
fi
[ "$fails" -eq 0 ] || exit 1
[ "$passes" -gt 0 ] || { echo "SKIP: every test skipped"; exit 77; }
exit 0
