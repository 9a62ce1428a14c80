# A mounted partition: the update is refused (exit 15) and nothing written; --force writes
# and says the disk was not held.
. /vm/lib.sh
setup mounted
plug_device 0 --device rom=dev.rom --rom-out out.rom --log log || { fail "no device"; finish $scenario; exit; }
sg=$(sg_of 0) disk=$(disk_of 0)
mkdir -p /mnt/qor
if mount -t vfat "${disk}1" /mnt/qor; then
  run_cli refused.json --json --device "$sg" update --yes --no-backup new.zfw
  exit_is 15 "an update with a mounted partition"
  check "refused as mounted" contains refused.json '"outcome":"refused-mounted"'
  check "the refusal names the mount" contains refused.json "${disk}1 on /mnt/qor"
  run_cli verify-old.txt --device "$sg" verify old.zfw
  exit_is 0 "the ROM still the old one after the refusal"
  run_cli forced.json --json --device "$sg" update --yes --no-backup --force new.zfw
  exit_is 0 "update --force with a mounted partition"
  check "--force says the disk was not held" contains forced.json '"diskHeld":false'
  check "the partition stays mounted" grep -q "^${disk}1 /mnt/qor " /proc/mounts
  umount /mnt/qor
else
  fail "${disk}1 does not mount as vfat"
fi
unplug_device 0
check "the ROM holds the forced update" same out.rom updated.rom
finish $scenario
