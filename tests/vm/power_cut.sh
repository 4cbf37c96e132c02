. /bin/lib.sh
echo hello from media
ls /dev/mapper /dev/loop* /dev/vd* 2>&1 | head
tvx 2>&1 | head -3
pass boot
