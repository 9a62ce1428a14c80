# The CLI's fault rows that a real stack runs alike, each on a fresh device, each checked by
# the rows' own expectations (vm-rows check): a chunk write failing, the commit failing,
# a device that never finishes, failing read-backs.
. /vm/lib.sh
rows="update_write_host update_write_check update_commit_host update_commit_failure_bits
update_commit_never_finishes update_readback_host update_readback_always_flipped
erase_write_check verify_always_flipped"
for row in $rows; do
  dir=/tmp/row.$row
  rm -rf "$dir"
  mkdir -p "$dir"
  export HOME=$dir XDG_STATE_HOME=$dir/state
  /vm/vm-rows prepare "$row" "$dir" >"$dir/run"
  device=$(sed -n 's/^device //p' "$dir/run")
  cli=$(sed -n 's/^cli //p' "$dir/run")
  t0=$(uptime_s)
  # shellcheck disable=SC2086 # the rows' words hold no spaces
  if plug_device 0 $device --log "$dir/log"; then
    romtool-cli --device "$(sg_of 0)" $cli >"$dir/out" 2>&1
    rc=$?
    unplug_device 0
    if /vm/vm-rows check "$row" "$rc" "$dir" >"$dir/check" 2>&1; then
      echo "PASS fault-$row"
    else
      sed 's/^/    /' "$dir/out"
      grep -vE '^\[|^$' "$dir/check" | sed 's/^/    /'
      echo "FAIL fault-$row: exit $rc; $(grep -m1 -E 'Failure|Expected|Which is' "$dir/check")"
    fi
  else
    unplug_device 0
    echo "FAIL fault-$row: no device"
  fi
  awk -v a="$t0" -v b="$(uptime_s)" -v n="$row" 'BEGIN { printf "  (%s: %.1f s)\n", n, b - a }'
done
