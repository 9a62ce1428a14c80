# list and info through the whole stack; udev's view of the device (the packaged rule's tag,
# the persistent name); nothing written.
. /vm/lib.sh
setup list-info
plug_device 0 --device rom=dev.rom --rom-out out.rom --log log || { fail "no device"; finish $scenario; exit; }
sg=$(sg_of 0) disk=$(disk_of 0)
echo "device: $sg $disk"
run_cli list.json --json list
exit_is 0 list
check "list names $sg" contains list.json "\"node\":\"$sg\""
check "list names the model" contains list.json '"model":"QOR-720KX"'
run_cli info.txt --device "$sg" info
exit_is 0 info
check "info shows the product" contains info.txt "製品名: QOR-720KX"
check "info shows the BIOS version" contains info.txt "BIOS バージョン: 1.00"
udevadm info "$sg" >udev-sg.txt
udevadm info "$disk" >udev-disk.txt
check "the rule tags the sg node" contains udev-sg.txt "uaccess"
check "the rule tags the disk" contains udev-disk.txt "uaccess"
check "the disk has its by-id name" ls /dev/disk/by-id/usb-NAVIR_QOR-720KX_VM00000000-0:0
check "the nodes are root:disk 0660" [ "$(stat -c '%U:%G %a' "$sg")" = "root:disk 660" ]
unplug_device 0
check "the ROM is as it was" same out.rom old.rom
finish $scenario
