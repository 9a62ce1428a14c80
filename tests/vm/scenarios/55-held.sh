# Another program holds the disk exclusively (nothing mounted): the update is refused as in
# use (exit 15) and nothing written; --force writes and says the disk was not held.
. /vm/lib.sh
setup held
plug_device 0 --device rom=dev.rom --rom-out out.rom --log log || { fail "no device"; finish $scenario; exit; }
sg=$(sg_of 0) disk=$(disk_of 0)
/vm/holder "$disk" >holder.out 2>&1 &
holder=$!
n=0
until grep -q held holder.out || [ $n -gt 100 ]; do usleep 50000; n=$((n + 1)); done
if grep -q held holder.out; then
  run_cli refused.json --json --device "$sg" update --yes --no-backup new.zfw
  exit_is 15 "an update of a disk another program holds"
  check "refused as in use" contains refused.json '"outcome":"refused-mounted"'
  check "the disk is said to be in use" contains refused.json '"volumeInUse":true'
  run_cli verify-old.txt --device "$sg" verify old.zfw
  exit_is 0 "the ROM still the old one after the refusal"
  run_cli forced.json --json --device "$sg" update --yes --no-backup --force new.zfw
  exit_is 0 "update --force of a held disk"
  check "--force says the disk was not held" contains forced.json '"diskHeld":false'
else
  fail "the holder could not open $disk exclusively: $(cat holder.out)"
fi
kill "$holder"
wait "$holder" 2>/dev/null
unplug_device 0
check "the ROM holds the forced update" same out.rom updated.rom
finish $scenario
