# A user without access to the nodes is told which node and what to do (exit 16); the
# packaged rule's group variant gives a user of that group the device.
. /vm/lib.sh
setup access
chmod 777 "$work"
chmod 644 ./*
plug_device 0 --device rom=dev.rom --rom-out out.rom --log log || { fail "no device"; finish $scenario; exit; }
sg=$(sg_of 0)
as_user() { # as_user USER OUT ARGS...: romtool-cli as USER, with the groups /etc/group gives
  local user=$1 out=$2
  shift 2
  su -s /bin/sh "$user" -c "HOME=$work/home.$user XDG_STATE_HOME=$work/home.$user/state romtool-cli $*" \
    </dev/null >"$out" 2>&1
  rc=$?
  sed "s/^/    [$out] /" "$out"
}
mkdir -p home.tester home.operator
chown tester:tester home.tester
chown operator:operator home.operator
check "tester is in no group of the nodes" [ "$(su -s /bin/sh tester -c 'id -Gn')" = tester ]
check "operator is in plugdev" sh -c "su -s /bin/sh operator -c 'id -Gn' | grep -qw plugdev"
as_user tester denied.txt info
exit_is 16 "a user without access"
check "names the node" contains denied.txt "$sg"
check "names the remedy" contains denied.txt "70-navir-qor.rules"
check "names the node's group" contains denied.txt "group disk"
as_user tester denied-update.txt --device "$sg" update --yes --no-backup "$work/new.zfw"
exit_is 16 "an update by a user without access"

# The group variant: the packaged rule with its GROUP line in force, in /etc (which
# overrides the packaged file of that name).
mkdir -p /etc/udev/rules.d
sed 's/^# *\(SUBSYSTEM=="scsi_generic|block", GROUP=.*\)$/\1/' /usr/lib/udev/rules.d/70-navir-qor.rules \
  >/etc/udev/rules.d/70-navir-qor.rules
check "the rule has a group variant" grep -q '^SUBSYSTEM=="scsi_generic|block", GROUP="plugdev"' /etc/udev/rules.d/70-navir-qor.rules
udevadm control --reload
udevadm trigger --action=add --subsystem-match=scsi_generic --subsystem-match=block
udevadm settle -t 20
disk=$(disk_of 0)
check "the sg node is the group's" [ "$(stat -c %G "$sg")" = plugdev ]
check "the disk is the group's" [ "$(stat -c %G "$disk")" = plugdev ]
as_user operator granted.txt --device "$sg" info
exit_is 0 "info by a user of the group"
as_user operator granted-update.txt --device "$sg" update --yes --backup "$work/home.operator/bk.zfw" "$work/new.zfw"
exit_is 0 "an update by a user of the group"
as_user tester still-denied.txt --device "$sg" info
exit_is 16 "a user outside the group"

rm -f /etc/udev/rules.d/70-navir-qor.rules
udevadm control --reload
udevadm trigger --action=add --subsystem-match=scsi_generic --subsystem-match=block
udevadm settle -t 20
unplug_device 0
check "the ROM holds the group user's update" same out.rom updated.rom
finish $scenario
