#!/usr/bin/env bash
# tests/printer_app_attributes.sh APP: what IPP Everywhere clients read of
# each driver's printer (tests/printer_app_attributes.test), without
# Bluetooth: as added, and after a restart from a state saved with a
# receipt page under its old name (oe_ class), which comes back renamed
# (in memory at each load; the file keeps it until the next change).
set -euo pipefail
app=$(realpath "${1:?usage: printer_app_attributes.sh APP}")
here=$(dirname "$(realpath "$0")")
work=$(mktemp -d /tmp/quill-app-attrs.XXXXXX)
export TMPDIR=$work HOME=$work
# As root, the server's socket would be the system one: it runs as nobody.
as=()
if (($(id -u) == 0)); then
  as=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
  chown nobody:nogroup "$work"
fi
sock=$work/quillpost-printer-app$("${as[@]}" id -u).sock
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  [[ -n ${KEEP:-} ]] || rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
port=$((20000 + RANDOM % 20000))
state=$work/app.state
start() {
  rm -f "$sock"
  "${as[@]}" "$app" server -o server-port=$port -o spool-directory="$work/spool" -o log-file="$work/log" \
    -o state-file="$state" & server_pid=$!
  for _ in $(seq 50); do
    [[ -S $sock ]] && return
    kill -0 "$server_pid" 2>/dev/null || fail "the server exited at start"
    sleep 0.1
  done
  fail "the server made no socket"
}
stop() {
  kill -TERM "$server_pid"
  wait "$server_pid" || fail "the server exited with $? on SIGTERM"
  server_pid=
}
check() {  # PRINTER WHEN
  ipptool -t -d supply=-2 "ipp://localhost:$port/ipp/print/$1" "$here/printer_app_attributes.test" \
    >"$work/out" 2>&1 || { cat "$work/out" >&2; fail "$1 $2"; }
}

start
"${as[@]}" "$app" add -d r58 -m escpos_58mm -v quillpost://AABBCCDDEE01 || fail "add r58"
"${as[@]}" "$app" add -d r80 -m escpos_80mm -v quillpost://AABBCCDDEE02 || fail "add r80"
"${as[@]}" "$app" add -d lab -m tspl_labels -v quillpost://AABBCCDDEE03 || fail "add lab"
for p in r58 r80 lab; do check $p "as added"; done
stop
echo "ok: every driver's printer as added"

grep -q 'om_58mm-receipt_48.05x200mm' "$state" || fail "the state names no receipt page: $(cat "$state")"
sed -i 's/om_\([0-9]*mm-receipt\)/oe_\1/g' "$state"
start
for p in r58 r80 lab; do check $p "restarted from a state with oe_ receipt pages"; done
stop
echo "ok: after a restart from a state with oe_ receipt pages, renamed"
