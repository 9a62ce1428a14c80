# Media polling on while the device programs: the kernel's TEST UNIT READY arrives between
# the program's commands; the update succeeds all the same.
. /vm/lib.sh
setup polling
plug_device 0 --device rom=dev.rom,programming-ms=2000 --rom-out out.rom --log log ||
  { fail "no device"; finish $scenario; exit; }
sg=$(sg_of 0) disk=$(disk_of 0)
poll=/sys/block/${disk##*/}/events_poll_msecs
if echo 100 >"$poll" 2>/dev/null; then
  run_cli update.txt --device "$sg" update --yes --no-backup new.zfw
  exit_is 0 "update with polling on"
  echo 0 >"$poll"
else
  # Without media events of its own the disk polls through the block layer's parameter.
  echo 100 >/sys/module/block/parameters/events_dfl_poll_msecs
  run_cli update.txt --device "$sg" update --yes --no-backup new.zfw
  exit_is 0 "update with polling on"
  echo 0 >/sys/module/block/parameters/events_dfl_poll_msecs
fi
unplug_device 0
check "the ROM holds the update" same out.rom updated.rom
# The kernel's TEST UNIT READY (operation code 00) came while the device programmed, and
# was answered NOT READY, operation in progress.
echo "TEST UNIT READY: $(grep -c 'cdb=00 ' log), of them NOT READY 04/07: $(grep 'cdb=00 ' log | grep -c 'sense=2/04/07')"
check "the kernel polled while the device programmed" sh -c "grep 'cdb=00 ' log | grep -q 'sense=2/04/07'"
finish $scenario
