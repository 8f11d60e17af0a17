#!/usr/bin/env bash
# tests/printer_app_attributes.sh APP: what IPP Everywhere clients read of
# each driver's printer (tests/printer_app_attributes.test), without
# Bluetooth: as added, and after a restart from a state saved with a
# receipt page under its old name (oe_ class), which comes back renamed
# (in memory at each load; the file keeps it until the next change). The
# receipt printers' trim as set by their owner outlasts the restart.
set -euo pipefail
app=$(realpath "${1:?usage: printer_app_attributes.sh APP}")
here=$(dirname "$(realpath "$0")")
# shellcheck source=tests/printer_app_scratch.sh
source "$here/printer_app_scratch.sh" quill-app-attrs
state=$work/app.state
check() {  # PRINTER WHEN [IPPTOOL-OPTION...]
  ipptool -t -d supply=-2 "${@:3}" "ipp://localhost:$port/ipp/print/$1" "$here/printer_app_attributes.test" \
    >"$work/out" 2>&1 || { cat "$work/out" >&2; fail "$1 $2"; }
}

start -o state-file="$state"
"${as[@]}" "$app" add -d r58 -m escpos_58mm -v quillpost://AABBCCDDEE01 || fail "add r58"
"${as[@]}" "$app" add -d r80 -m escpos_80mm -v quillpost://AABBCCDDEE02 || fail "add r80"
"${as[@]}" "$app" add -d lab -m tspl_labels -v quillpost://AABBCCDDEE03 || fail "add lab"
for p in r58 r80 lab; do check $p "as added"; done
check r58 "as added, its trim" -d trim=top-and-bottom
"${as[@]}" "$app" modify -d r80 -o receipt-trim-default=none || fail "modify r80"
check r80 "with its trim set" -d trim=none
stop
echo "ok: every driver's printer as added"

grep -q 'om_58mm-receipt_48.05x200mm' "$state" || fail "the state names no receipt page: $(cat "$state")"
sed -i 's/om_\([0-9]*mm-receipt\)/oe_\1/g' "$state"
start -o state-file="$state"
for p in r58 r80 lab; do check $p "restarted from a state with oe_ receipt pages"; done
check r80 "restarted, its trim as set" -d trim=none
check r58 "restarted, its trim as it was" -d trim=top-and-bottom
stop
echo "ok: after a restart from a state with oe_ receipt pages, renamed"
