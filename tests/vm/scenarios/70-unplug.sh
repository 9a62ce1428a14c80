# The device unplugged in the middle of the ROM writes and plugged back: the update fails
# and says so, nothing outside its range changes, and the next update writes it whole.
. /vm/lib.sh
setup unplug
plug_device 0 --device rom=dev.rom --fault kind=rom-write,at=2,type=slow:3000 --rom-out out.rom --log log ||
  { fail "no device"; finish $scenario; exit; }
sg=$(sg_of 0)
romtool-cli --device "$sg" update --yes --backup bk.zfw new.zfw >first.txt 2>&1 &
first=$!
# Unplugged while the second chunk is on its way.
n=0
until grep -q 'kind=rom-write' log 2>/dev/null || [ $n -gt 200 ]; do usleep 50000; n=$((n + 1)); done
usleep 500000
unbind 0
wait "$first"
rc=$?
sed 's/^/    [first] /' first.txt
echo "the interrupted update: exit $rc"
check "the interrupted update fails" [ "$rc" != 0 ]
case $rc in 6 | 9) ;; *) fail "the interrupted update exits $rc, not 6 or 9" ;; esac
check "the backup is the old ROM or absent" sh -c '[ ! -e bk.zfw ] || tail -c +257 bk.zfw | cmp -s - old.rom'
rebind 0 || fail "the device did not come back"
sg=$(sg_of 0)
run_cli second.txt --device "$sg" update --yes --no-backup new.zfw
exit_is 0 "the update after replugging"
unplug_device 0
check "the ROM holds the update" same out.rom updated.rom
finish $scenario
