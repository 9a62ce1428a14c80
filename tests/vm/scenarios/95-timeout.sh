# A command that outlives the library's SG_IO time-out (120 s), last and alone: until the
# reset every scan waits on it. The update fails as a failed write, commits nothing, and after
# the device's reset the next update writes it whole.
. /vm/lib.sh
setup timeout
plug_device 0 --device rom=dev.rom --fault kind=rom-write,at=2,type=slow:125000 --rom-out out.rom --log log ||
  { fail "no device"; finish $scenario; exit; }
sg=$(sg_of 0)
dmesg -c >/dev/null
t0=$(uptime_s)
run_cli first.json --json --device "$sg" update --yes --backup bk.zfw new.zfw
awk -v a="$t0" -v b="$(uptime_s)" 'BEGIN { printf "the timed-out update took %.0f s\n", b - a }'
exit_is 6 "the timed-out update"
check "it says the write failed" contains first.json '"outcome":"device-write-failed"'
check "the backup is the old ROM" sh -c 'tail -c +257 bk.zfw | cmp -s - old.rom'
check "the kernel reset the device after the time-out" sh -c "dmesg | grep -q 'usb 1-1: reset '"
dmesg | grep -E 'usb 1-1: reset|sd [0-9:]+: .*(abort|timing out|offlined)' | tail -4 | sed 's/^/    [dmesg] /'
run_cli verify-old.txt --device "$sg" verify old.zfw
exit_is 0 "the ROM still the old one after the time-out"
run_cli second.txt --device "$sg" update --yes --no-backup new.zfw
exit_is 0 "the next update"
unplug_device 0
check "the ROM holds the second update" same out.rom updated.rom
finish $scenario
