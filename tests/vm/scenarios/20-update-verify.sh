# update with a backup, then verify the file and the old image; the backup and the history.
. /vm/lib.sh
setup update-verify
plug_device 0 --device rom=dev.rom --rom-out out.rom --log log || { fail "no device"; finish $scenario; exit; }
sg=$(sg_of 0)
run_cli update.json --json --device "$sg" update --yes --backup bk.zfw new.zfw
exit_is 0 update
check "update says updated" contains update.json '"outcome":"updated"'
check "the disk was held" contains update.json '"diskHeld":true'
check "the backup is the old ROM" sh -c 'tail -c +257 bk.zfw | cmp -s - old.rom'
run_cli verify-new.txt --device "$sg" verify new.zfw
exit_is 0 "verify of the written file"
run_cli verify-old.txt --device "$sg" verify old.zfw
exit_is 8 "verify of the old image"
run_cli history.txt history
exit_is 0 history
check "the history has the update" grep -q '"operation":"update".*"outcome":"updated"' state/romtool/history.jsonl
check "the history has the backup" grep -q "\"operation\":\"backup\".*$work/bk.zfw" state/romtool/history.jsonl
unplug_device 0
check "the ROM holds the update" same out.rom updated.rom
finish $scenario
