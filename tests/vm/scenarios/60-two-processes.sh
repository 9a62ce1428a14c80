# Two processes on one device: one writes, the other stops before sending anything (exit 12).
. /vm/lib.sh
setup two-processes
plug_device 0 --device rom=dev.rom,programming-ms=1500 --rom-out out.rom --log log ||
  { fail "no device"; finish $scenario; exit; }
sg=$(sg_of 0)
romtool-cli --device "$sg" update --yes --backup bk1.zfw new.zfw >a.txt 2>&1 &
a=$!
usleep 300000
romtool-cli --device "$sg" update --yes --backup bk2.zfw new.zfw >b.txt 2>&1
rc_b=$?
wait "$a"
rc_a=$?
sed 's/^/    [a] /' a.txt
sed 's/^/    [b] /' b.txt
case "$rc_a,$rc_b" in
  0,12 | 12,0) ;;
  *) fail "exits $rc_a and $rc_b, not 0 and 12" ;;
esac
# The refused one leaves no backup: it read nothing.
[ "$rc_a" = 12 ] && check "the refused process left no backup" [ ! -e bk1.zfw ]
[ "$rc_b" = 12 ] && check "the refused process left no backup" [ ! -e bk2.zfw ]
unplug_device 0
check "the ROM holds the update" same out.rom updated.rom
finish $scenario
