# Helpers of the guest's scenarios (sourced). Controller I is dummy_hcd.I (the host side)
# with dummy_udc.I (the gadget side); on it, gadget gI with one FunctionFS function served
# by one qor-usb.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
QOR_USB=${QOR_USB:-/vm/qor-usb}
GADGETS=/sys/kernel/config/usb_gadget
mkdir -p /run/vm

uptime_s() { cut -d' ' -f1 /proc/uptime; }

# The SCSI generic node of the device on controller I, when there is one.
sg_of() {
  local s
  for s in /sys/class/scsi_generic/sg*; do
    [ -e "$s" ] || continue
    case $(readlink -f "$s/device") in */dummy_hcd."$1"/*) echo "/dev/${s##*/}"; return 0 ;; esac
  done
  return 1
}

# Its disk's block node.
disk_of() {
  local sg b
  sg=$(sg_of "$1") || return 1
  for b in /sys/class/scsi_generic/"${sg##*/}"/device/block/*; do
    [ -e "$b" ] && { echo "/dev/${b##*/}"; return 0; }
  done
  return 1
}

# make_gadget I: the gadget's configfs tree and its FunctionFS mount, once.
make_gadget() {
  local g=$GADGETS/g$1
  [ -d "$g" ] && return 0
  mkdir -p "$g/strings/0x409" "$g/configs/c.1/strings/0x409" "$g/functions/ffs.qor$1"
  echo 0x1d6b >"$g/idVendor"
  echo 0x0104 >"$g/idProduct"
  echo 0x0200 >"$g/bcdUSB"
  echo NAVIR >"$g/strings/0x409/manufacturer"
  echo QOR-720KX >"$g/strings/0x409/product"
  printf 'VM%08d\n' "$1" >"$g/strings/0x409/serialnumber"
  echo "mass storage" >"$g/configs/c.1/strings/0x409/configuration"
  echo 100 >"$g/configs/c.1/MaxPower"
  ln -s "$g/functions/ffs.qor$1" "$g/configs/c.1/"
  mkdir -p "/dev/ffs/$1"
  mount -t functionfs "qor$1" "/dev/ffs/$1"
}

# plug_device I [QOR-USB OPTIONS...]: starts qor-usb on controller I's function, binds the
# gadget to its controller, and waits until the guest has the device's sg node and disk and
# udev has handled them. Its output goes to /run/vm/qor-usb.I.out.
plug_device() {
  local i=$1 n=0
  shift
  make_gadget "$i"
  if sg_of "$i" >/dev/null; then
    echo "controller $i has a device already"
    return 1
  fi
  "$QOR_USB" "$@" "/dev/ffs/$i" >"/run/vm/qor-usb.$i.out" 2>&1 &
  echo $! >"/run/vm/qor-usb.$i.pid"
  # The function is ready once the program has written its descriptors (the endpoints
  # appear).
  until [ -e "/dev/ffs/$i/ep1" ]; do
    n=$((n + 1))
    if [ $n -gt 200 ] || ! kill -0 "$(cat "/run/vm/qor-usb.$i.pid")" 2>/dev/null; then
      echo "qor-usb on controller $i did not start:"; cat "/run/vm/qor-usb.$i.out"; return 1
    fi
    usleep 50000
  done
  if ! echo "dummy_udc.$i" >"$GADGETS/g$i/UDC"; then
    echo "the gadget does not bind to dummy_udc.$i"
    unplug_device "$i"
    return 1
  fi
  wait_node "$i"
}

# wait_node I: until the device on controller I has its nodes (20 s at most).
wait_node() {
  local n=0
  until sg_of "$1" >/dev/null && disk_of "$1" >/dev/null; do
    n=$((n + 1))
    [ $n -gt 200 ] && { echo "no device on controller $1"; return 1; }
    usleep 100000
  done
  udevadm settle -t 20
}

# unbind I: the gadget off its controller (the device unplugged); the program keeps running.
unbind() {
  echo "" >"$GADGETS/g$1/UDC" 2>/dev/null
  local n=0
  while sg_of "$1" >/dev/null; do
    n=$((n + 1))
    [ $n -gt 200 ] && { echo "the device on controller $1 is still there"; return 1; }
    usleep 50000
  done
  udevadm settle -t 20
}

# rebind I: the gadget back on its controller.
rebind() {
  echo "dummy_udc.$1" >"$GADGETS/g$1/UDC" && wait_node "$1"
}

# unplug_device I: the gadget off its controller and its program ended (it saves the ROM
# and its log as it ends).
unplug_device() {
  local i=$1 pid
  unbind "$i"
  pid=$(cat "/run/vm/qor-usb.$i.pid" 2>/dev/null) || return 0
  kill "$pid" 2>/dev/null
  local n=0
  while kill -0 "$pid" 2>/dev/null; do
    n=$((n + 1))
    [ $n -gt 100 ] && { kill -9 "$pid"; echo "qor-usb on controller $i did not end"; }
    usleep 50000
  done
  wait "$pid" 2>/dev/null
  rm -f "/run/vm/qor-usb.$i.pid"
  return 0
}

# unplug_all: every device off its controller, every qor-usb ended (between scenarios).
unplug_all() {
  local f
  for f in /run/vm/qor-usb.*.pid; do
    [ -e "$f" ] || continue
    f=${f#/run/vm/qor-usb.}
    unplug_device "${f%.pid}"
  done
}

# Scenario results: check WHAT CONDITION... adds WHAT to the failures when the condition
# (a command) fails; finish prints PASS or FAIL with every failed check.
failures=""
check() {
  local what=$1
  shift
  "$@" || failures="$failures${failures:+; }$what"
}
fail() { failures="$failures${failures:+; }$*"; }
finish() {
  if [ -z "$failures" ]; then echo "PASS $1"; else echo "FAIL $1: $failures"; fi
}
same() { cmp -s "$1" "$2"; }
contains() { grep -q -- "$2" "$1"; }

# setup NAME: a fresh working folder (the current one, also HOME, so the history and the
# default backups land there) with the shared images; the device's ROM starts as old.rom.
setup() {
  scenario=$1
  work=/tmp/$1
  rm -rf "$work"
  mkdir -p "$work"
  cd "$work" || exit 1
  export HOME=$work XDG_STATE_HOME=$work/state
  /vm/vm-rows images "$work"
  cp old.rom dev.rom
}

# run_cli OUT CLI-ARGS...: romtool-cli with its output (both streams) in OUT; its exit code
# in $rc.
run_cli() {
  local out=$1
  shift
  romtool-cli "$@" </dev/null >"$out" 2>&1
  rc=$?
  sed "s/^/    [$out] /" "$out"
}
exit_is() { [ "$rc" = "$1" ] || { fail "$2: exit $rc, not $1"; return 1; }; }
