# erase: the whole blocks that hold the range, read back; recorded in the history.
. /vm/lib.sh
setup erase
plug_device 0 --device rom=dev.rom --rom-out out.rom --log log || { fail "no device"; finish $scenario; exit; }
sg=$(sg_of 0)
run_cli erase.txt --device "$sg" erase --yes 8000 27FFF
exit_is 0 erase
check "the history has the erase" grep -q '"operation":"erase"' state/romtool/history.jsonl
unplug_device 0
check "the ROM is erased over its blocks, and only there" same out.rom erased.rom
finish $scenario
