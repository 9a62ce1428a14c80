# download to a new file, refused over an existing one, then --force.
. /vm/lib.sh
setup download
plug_device 0 --device rom=dev.rom --rom-out out.rom --log log || { fail "no device"; finish $scenario; exit; }
sg=$(sg_of 0)
run_cli dl1.txt --device "$sg" download dl.zfw
exit_is 0 download
check "the file is the ROM" sh -c 'tail -c +257 dl.zfw | cmp -s - old.rom'
echo "a file that was here" >keep.zfw
run_cli dl2.txt --device "$sg" download keep.zfw
exit_is 14 "download over a file"
check "the file is kept" grep -qx "a file that was here" keep.zfw
run_cli dl3.txt --device "$sg" download --force keep.zfw
exit_is 0 "download --force"
check "the forced file is the ROM" sh -c 'tail -c +257 keep.zfw | cmp -s - old.rom'
unplug_device 0
check "the ROM is as it was" same out.rom old.rom
finish $scenario
