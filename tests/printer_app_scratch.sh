# Sourced by the printer application's server tests, after `app` is set and
# with the scratch directory's name as $1: a server of its own in a scratch
# directory, without Bluetooth. Defines work, as, sock, port, fail, and
# start [OPTION...] / stop.
work=$(mktemp -d "/tmp/$1.XXXXXX")
# Sockets and the per-user state go to the scratch directory, not the user's.
export TMPDIR=$work HOME=$work
# As root, a server's socket would be the system one (/run): it runs as
# nobody instead, with its socket in the scratch directory.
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
fail() { echo "FAIL: $*" >&2; [[ -f $work/log ]] && tail -20 "$work/log" >&2; exit 1; }
port=$((20000 + RANDOM % 20000))

# PAPPL leaves its socket behind: a client that found the old one before
# the new server listened would start a private server of its own.
start() {
  rm -f "$sock"
  "${as[@]}" "$app" server -o server-port=$port -o spool-directory="$work/spool" -o log-file="$work/log" \
    -o log-level=info "$@" & server_pid=$!
  for _ in $(seq 50); do
    [[ -S $sock ]] && return
    kill -0 "$server_pid" 2>/dev/null || fail "the server exited at start"
    sleep 0.1
  done
  fail "the server made no socket"
}
# With SIGTERM, as systemd stops it: the shutdown subcommand is seen by the
# main loop only at its next wakeup, up to 30 s later.
stop() {
  kill -TERM "$server_pid"
  wait "$server_pid" || fail "the server exited with $? on SIGTERM"
  server_pid=
}
