#!/usr/bin/env bash
# tests/printer_app_attributes.sh APP: what IPP Everywhere clients read of
# each driver's printer (tests/printer_app_attributes.test), without
# Bluetooth: as added, and after a restart from a state saved with a
# receipt page under its old name (oe_ class), which comes back renamed
# (in memory at each load; the file keeps it until the next change). The
# receipt printers' trim as set by their owner outlasts the restart. Each
# printer's icons, fetched from the printer-icons it lists, are PNGs of 48,
# 128 and 512 px, the drawn ones of its kind (printer_app/icons/), and its
# web page shows the middle one.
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
icons() {  # PRINTER KIND: the icons of printer-icons, in check's output
  local uris
  uris=$(sed -n 's/^ *printer-icons (1setOf uri) = //p' "$work/out")
  python3 - "$uris" "$here/../printer_app/icons/$2" <<'PY' ||
import struct, sys, urllib.parse, urllib.request
uris, drawn = sys.argv[1].split(","), sys.argv[2]
for uri, size in zip(uris, (48, 128, 512)):
    png = urllib.request.urlopen(uri, timeout=10).read()
    if png[:8] != b"\x89PNG\r\n\x1a\n" or png[12:16] != b"IHDR":
        sys.exit("%s: not a PNG: %r" % (uri, png[:16]))
    if struct.unpack(">II", png[16:24]) != (size, size):
        sys.exit("%s: %dx%d, expected %dx%d" % ((uri,) + struct.unpack(">II", png[16:24]) + (size, size)))
    if png != open("%s-%d.png" % (drawn, size), "rb").read():
        sys.exit("%s: not %s-%d.png" % (uri, drawn, size))
# The printer's page is the icons' directory.
page = uris[1].removesuffix("icon-md.png")
if f'src="{urllib.parse.urlparse(uris[1]).path}"' not in urllib.request.urlopen(page, timeout=10).read().decode():
    sys.exit("the web page %s shows no %s" % (page, uris[1]))
PY
    fail "$1's icons"
}

start -o state-file="$state"
"${as[@]}" "$app" add -d r58 -m escpos_58mm -v quillpost://AABBCCDDEE01 || fail "add r58"
"${as[@]}" "$app" add -d r80 -m escpos_80mm -v quillpost://AABBCCDDEE02 || fail "add r80"
"${as[@]}" "$app" add -d lab -m tspl_labels -v quillpost://AABBCCDDEE03 || fail "add lab"
for p in r58:receipt r80:receipt lab:label; do check "${p%:*}" "as added" && icons "${p%:*}" "${p#*:}"; done
check r58 "as added, its trim" -d trim=top-and-bottom
"${as[@]}" "$app" modify -d r80 -o receipt-trim-default=none || fail "modify r80"
check r80 "with its trim set" -d trim=none
stop
echo "ok: every driver's printer as added, with its icons"

grep -q 'om_58mm-receipt_48.05x200mm' "$state" || fail "the state names no receipt page: $(cat "$state")"
sed -i 's/om_\([0-9]*mm-receipt\)/oe_\1/g' "$state"
start -o state-file="$state"
for p in r58 r80 lab; do check $p "restarted from a state with oe_ receipt pages"; done
check r80 "restarted, its trim as set" -d trim=none
check r58 "restarted, its trim as it was" -d trim=top-and-bottom
stop
echo "ok: after a restart from a state with oe_ receipt pages, renamed"
