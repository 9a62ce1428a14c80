# update --all over three devices, the second one failing its chunk writes: the other two
# are written, the failing one keeps its ROM, each has its own backup (in the state folder's
# backups/, where romtool-cli keeps them), the exit code is the worst.
. /vm/lib.sh
setup update-all
cp old.rom dev1.rom
cp old.rom dev2.rom
plug_device 0 --device rom=dev.rom --rom-out out0.rom --log log0 &&
  plug_device 1 --device rom=dev1.rom --fault kind=rom-write,at=2,type=check:5/24/00 --rom-out out1.rom --log log1 &&
  plug_device 2 --device rom=dev2.rom --rom-out out2.rom --log log2 ||
  { fail "no devices"; finish $scenario; exit; }
run_cli all.txt update --all --yes new.zfw
exit_is 6 "update --all with one failing"
backups=$(ls "$XDG_STATE_HOME"/romtool/backups/QOR-720KX-backup-*.zfw 2>/dev/null | wc -l)
check "one backup per device ($backups)" [ "$backups" = 3 ]
for b in "$XDG_STATE_HOME"/romtool/backups/QOR-720KX-backup-*.zfw; do
  check "$b is an old ROM" sh -c "tail -c +257 '$b' | cmp -s - old.rom"
done
unplug_device 0
unplug_device 1
unplug_device 2
check "the first device is updated" same out0.rom updated.rom
check "the failing device keeps its ROM" same out1.rom old.rom
check "the third device is updated" same out2.rom updated.rom
finish $scenario
