# the version guard: an older file is refused (nothing written) until --allow-older.
. /vm/lib.sh
setup version-guard
plug_device 0 --device rom=dev.rom,bios=2.00,cardif=2.00 --rom-out out1.rom --log log ||
  { fail "no device"; finish $scenario; exit; }
sg=$(sg_of 0)
run_cli older.json --json --device "$sg" update --yes --no-backup new.zfw
exit_is 15 "an older file"
run_cli verify-old.txt --device "$sg" verify old.zfw
exit_is 0 "the ROM still the old one after the refusal"
run_cli older2.txt --device "$sg" update --yes --no-backup --allow-older new.zfw
exit_is 0 "--allow-older"
unplug_device 0
check "the ROM holds the update" same out1.rom updated.rom
finish $scenario
