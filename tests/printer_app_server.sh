#!/usr/bin/env bash
# tests/printer_app_server.sh APP: quillpost-printer-app's server without
# Bluetooth. Printers and their defaults survive a restart (a quillpost://
# device connects nothing until a job); it listens on loopback only unless
# told; sharing without authentication, or with an admin group that does not
# exist, is refused; once authentication is on, its admin pages answer 401
# without valid credentials, and its pages show no form's session token and
# no job's owner, and act on no form, to a client that has not logged in. A
# PNG or JPEG cut short aborts its job; a job the server was killed in is
# aborted at the next start. A raster stream that breaks off or stalls ends
# its job, aborted, and frees the printer; PAM is given the peer's address.
set -euo pipefail
app=$(realpath "${1:?usage: printer_app_server.sh APP}")
# shellcheck source=tests/printer_app_scratch.sh
source "$(dirname "$(realpath "$0")")/printer_app_scratch.sh" quill-app-server
http_status() {  # URL [USER:PASSWORD]
  /usr/bin/python3 - "$@" <<'PY'
import base64, sys, urllib.error, urllib.request
req = urllib.request.Request(sys.argv[1])
if len(sys.argv) > 2:
    req.add_header("Authorization", "Basic " + base64.b64encode(sys.argv[2].encode()).decode())
try:
    print(urllib.request.urlopen(req, timeout=10).status)
except urllib.error.HTTPError as e:
    print(e.code)
PY
}
web() {  # GET|POST tcp|unix PATH [NAME=VALUE...]: the status; the page in $work/page
  /usr/bin/python3 - "$port" "$sock" "$work/page" "$@" <<'PY'
import http.client, socket, sys, urllib.parse
port, sock, out, method, via, path, *fields = sys.argv[1:]
class Local(http.client.HTTPConnection):
    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.connect(sock)
conn = Local("localhost", timeout=10) if via == "unix" else http.client.HTTPConnection("localhost", int(port), timeout=10)
body = urllib.parse.urlencode([tuple(f.split("=", 1)) for f in fields]) if method == "POST" else None
conn.request(method, path, body, {"Content-Type": "application/x-www-form-urlencoded"} if body is not None else {})
response = conn.getresponse()
try:
    page = response.read()
except http.client.IncompleteRead as e:
    page = e.partial
open(out, "wb").write(page)
print(response.status)
PY
}
# raster_job close|stall: a Print-Job over TCP whose PWG raster page claims
# 1000 lines; 10 of them are sent, then the client closes its side, or sends
# nothing more with the connection open. Prints the answer's IPP status, the
# job-state in it and the seconds from the last byte to the answer.
raster_job() {
  /usr/bin/python3 - "$port" "$1" <<'PY'
import socket, struct, sys, time
port, mode = int(sys.argv[1]), sys.argv[2]
def attr(tag, name, value):
    return struct.pack(">BH", tag, len(name)) + name.encode() + struct.pack(">H", len(value)) + value.encode()
ipp = (b"\x02\x00\x00\x02\x00\x00\x00\x01\x01" + attr(0x47, "attributes-charset", "utf-8")
       + attr(0x48, "attributes-natural-language", "en")
       + attr(0x45, "printer-uri", f"ipp://localhost:{port}/ipp/print/counter")
       + attr(0x42, "requesting-user-name", "tester") + attr(0x49, "document-format", "image/pwg-raster") + b"\x03")
width, height = 384, 1000
h = bytearray(1796)  # the page header, big-endian
struct.pack_into(">II", h, 276, 203, 203)                   # HWResolution
struct.pack_into(">I", h, 340, 1)                           # NumCopies
struct.pack_into(">II", h, 372, width, height)              # cupsWidth, cupsHeight
struct.pack_into(">IIIII", h, 384, 8, 8, width, 0, 18)      # 8 bits, chunked, sgray
struct.pack_into(">I", h, 420, 1)                           # cupsNumColors
# Each line: once, white to its end.
sent_part = ipp + b"RaS2" + bytes(h) + b"\x00\x80" * 10
s = socket.create_connection(("127.0.0.1", port))
s.sendall((f"POST /ipp/print/counter HTTP/1.1\r\nHost: localhost:{port}\r\nContent-Type: application/ipp\r\n"
           f"Content-Length: {len(sent_part) + 2 * (height - 10)}\r\n\r\n").encode() + sent_part)
if mode == "close":
    s.shutdown(socket.SHUT_WR)
sent = time.monotonic()
s.settimeout(60)
reply = b""
try:
    while b"\r\n\r\n" not in reply or len(reply) < reply.index(b"\r\n\r\n") + 4 + 200:
        chunk = s.recv(65536)
        if not chunk:
            break
        reply += chunk
except socket.timeout:
    pass
took = time.monotonic() - sent
body = reply.partition(b"\r\n\r\n")[2]
key = b"\x23\x00\x09job-state\x00\x04"
state = struct.unpack(">I", body[body.index(key) + len(key):][:4])[0] if key in body else "none"
status = "0x%04x" % struct.unpack(">H", body[2:4])[0] if len(body) >= 4 else "none"
print(status, state, "%.1f" % took)
PY
}
# The local addresses listening on the port, from /proc/net/tcp{,6}.
listeners() {
  /usr/bin/python3 - "$port" <<'PY'
import sys
port = int(sys.argv[1])
for name in ("/proc/net/tcp", "/proc/net/tcp6"):
    try:
        lines = open(name).read().splitlines()[1:]
    except FileNotFoundError:
        continue
    for line in lines:
        local, state = line.split()[1], line.split()[3]
        addr, p = local.split(":")
        if state == "0A" and int(p, 16) == port:
            print(addr)
PY
}

# State: a printer with a default changed, the server stopped and started.
state=$work/app.state
start -o state-file="$state"
"${as[@]}" "$app" add -d counter -m escpos_58mm -v quillpost://AABBCCDDEEFF || fail "add failed"
"${as[@]}" "$app" modify -d counter -o print-quality=high || fail "modify failed"
# On loopback only: 127.0.0.1 and ::1.
addrs=$(listeners)
[[ -n $addrs ]] || fail "nothing listens on port $port"
for a in $addrs; do
  [[ $a == 0100007F || $a == 00000000000000000000000001000000 ]] ||
    fail "listens on $a (hex, /proc/net) besides loopback"
done
stop
grep -q 'name="counter" uri="quillpost://AABBCCDDEEFF"' "$state" || fail "the state file has no printer"
start -o state-file="$state"
printers=$("${as[@]}" "$app" printers)
[[ $printers == counter ]] || fail "after a restart, printers shows '$printers'"
ipptool -tv "ipp://localhost:$port/ipp/print/counter" get-printer-attributes.test >"$work/attrs" 2>&1 || true
grep -q 'print-quality-default (enum) = high' "$work/attrs" || fail "the printer's default was lost"
stop
echo "ok: the printer and its default survive a restart; loopback only by default"

# A job's state, reasons and message, by Get-Job-Attributes.
job_attrs() {  # JOB-ID
  ipptool -tv -d job="$1" "ipp://localhost:$port/ipp/print/counter" /dev/stdin 2>/dev/null <<'T' |
{ OPERATION Get-Job-Attributes
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR integer job-id $job
  ATTR keyword requested-attributes job-state,job-state-reasons,job-state-message
}
T
    grep -E 'job-state|job-state-reasons|job-state-message' || true
}
# A PNG cut short ends its job at once, aborted with a message (PAPPL's own
# filter spun on it for good); the server then stops on SIGTERM at once.
start -o state-file="$state"
/usr/bin/python3 -c 'import io, sys; from PIL import Image
b = io.BytesIO(); Image.new("L", (64, 64), 128).save(b, "PNG"); sys.stdout.buffer.write(b.getvalue()[:70])' >"$work/cut.png"
ipptool -f "$work/cut.png" "ipp://localhost:$port/ipp/print/counter" print-job.test >/dev/null 2>&1 ||
  fail "print-job of a PNG refused"
for _ in $(seq 50); do
  attrs=$(job_attrs 1)
  [[ $attrs == *aborted* ]] && break
  sleep 0.1
done
[[ $attrs == *"job-state (enum) = aborted"* && $attrs == *document-format-error* && $attrs == *"cut short"* ]] ||
  fail "a PNG cut short: $attrs"
echo "ok: a PNG cut short aborts its job with a message"
# A JPEG cut short, likewise (PAPPL's own filter printed it, the rest grey).
/usr/bin/python3 -c 'import io, sys; from PIL import Image
b = io.BytesIO(); Image.effect_noise((64, 64), 64).save(b, "JPEG"); d = b.getvalue(); sys.stdout.buffer.write(d[:len(d) // 2])' \
  >"$work/cut.jpg"
ipptool -f "$work/cut.jpg" "ipp://localhost:$port/ipp/print/counter" print-job.test >/dev/null 2>&1 ||
  fail "print-job of a JPEG refused"
for _ in $(seq 50); do
  attrs=$(job_attrs 2)
  [[ $attrs == *aborted* ]] && break
  sleep 0.1
done
[[ $attrs == *"job-state (enum) = aborted"* && $attrs == *document-format-error* && $attrs == *"cut short"* ]] ||
  fail "a JPEG cut short: $attrs"
stop
echo "ok: a JPEG cut short aborts its job with a message"

# The server killed in the middle of a job: the state file as PAPPL saves
# it then, the job "processing" with its files in the spool, and a file of a
# job the state never saw. The next start aborts the job and removes them.
/usr/bin/python3 - "$state" "$work/spool" <<'PY'
import sys
state, spool = sys.argv[1:]
text = open(state).read()
job = ('Job created="1" filename="%s/p00001j000000007-killed.png" format="image/png" id="7" name="killed" '
       'processing="1" state="5" state_reasons="16384" username="nobody"\n' % spool)
open(state, "w").write(text.replace("</Printer>\n", job + "</Printer>\n", 1))
PY
"${as[@]}" touch "$work/spool/p00001j000000007-killed.png" "$work/spool/p00001j000000007-killed.ipp" \
  "$work/spool/p00001j000000008-never-saved.pwg" "$work/spool/not-a-job-file"
start -o state-file="$state"
attrs=$(job_attrs 7)
[[ $attrs == *"job-state (enum) = aborted"* && $attrs == *"stopped while this job was printing"* ]] ||
  fail "a job killed while processing, after a restart: $attrs"
left=$(ls "$work/spool" | paste -sd' ')
[[ $left == not-a-job-file ]] || fail "after a restart the spool holds: $left"
stop
echo "ok: a job the server was killed in is aborted at the next start, its files removed"

# A raster page that breaks off ends its job, aborted (job-state 8), at
# once; one that stalls within the server's 10 s with no data, over TCP
# from localhost, where no password is asked; the printer takes the next.
start -o state-file="$state"
read -r status jstate took < <(raster_job close)
[[ $status == 0x0000 && $jstate == 8 ]] || fail "a page cut short: status $status, job-state $jstate"
read -r status jstate took < <(raster_job stall)
[[ $status == 0x0000 && $jstate == 8 ]] || fail "a stalled page: status $status, job-state $jstate after $took s"
awk -v t="$took" 'BEGIN { exit !(t >= 9 && t <= 13) }' || fail "a stalled page ended after $took s, not 10"
read -r status jstate took < <(raster_job close)
[[ $status == 0x0000 && $jstate == 8 ]] || fail "the next job: status $status (0x0507: busy), job-state $jstate"
grep -q "No data from the client for 10 seconds" "$work/log" || fail "the stall is not logged"
stop
echo "ok: a raster page that breaks off or stalls aborts its job within 10 s; the printer takes the next"

# Sharing without authentication, and an admin group that does not exist.
check_refused() {  # EXPECTED-MESSAGE OPTIONS...
  local expected=$1; shift
  set +e
  "${as[@]}" "$app" server -o server-port=$port -o spool-directory="$work/spool" "$@" >"$work/out" 2>&1
  local rc=$?
  set -e
  ((rc != 0)) || fail "server $* started"
  grep -q "$expected" "$work/out" || fail "server $*: $(cat "$work/out")"
}
check_refused "shares the printers" -o listen-hostname='*'
check_refused "shares the printers" -o listen-hostname=192.0.2.1
check_refused "no group 'quill-no-such-group'" -o listen-hostname='*' -o auth-service=login \
  -o admin-group=quill-no-such-group
echo "ok: sharing without authentication or with a missing admin group is refused"

# Authentication on: the admin pages ask for credentials, over TCP even from
# localhost; the status page stays open.
start -o state-file="$state" -o auth-service=quillpost-printer-app-test -o admin-group=root
for page in /config /addprinter; do
  code=$(http_status "http://localhost:$port$page")
  [[ $code == 401 ]] || fail "$page answered $code without credentials"
  code=$(http_status "http://localhost:$port$page" "root:not-the-password")
  [[ $code == 401 ]] || fail "$page answered $code with wrong credentials"
done
code=$(http_status "http://localhost:$port/")
[[ $code == 200 ]] || fail "the status page answered $code"
echo "ok: with authentication the admin pages answer 401 without valid credentials"

# The pages' forms: a second printer, not the default, and a job waiting on
# the first, paused. Without credentials the pages show neither a form's
# session token nor a job's owner, and each form answers 401 and changes
# nothing, even with the token that the local socket's page gives.
"${as[@]}" "$app" add -d shelf -m escpos_58mm -v quillpost://AABBCCDDEE00 || fail "add shelf failed"
"${as[@]}" "$app" pause -d counter || fail "pause failed"
printf '\x1b@web guard\n' >"$work/job.bin"
chmod a+r "$work/job.bin"
job=$("${as[@]}" "$app" submit -d counter "$work/job.bin") || fail "submit failed"
job=${job##*-}
owner=$("${as[@]}" id -un)
for page in / /counter/ /shelf/; do
  code=$(web GET tcp "$page")
  [[ $code == 200 ]] || fail "GET $page answered $code"
  ! grep -q 'name="session"' "$work/page" || fail "GET $page without credentials shows a session token"
  ! grep -qw "$owner" "$work/page" || fail "GET $page without credentials shows the job's owner $owner"
done
web GET tcp /counter/ >/dev/null
grep -q 'Stopped, 1 job, default printer' "$work/page" || fail "counter's page shows no status: $(cat "$work/page")"
web GET unix /counter/ >/dev/null
grep -qw "$owner" "$work/page" || fail "the local socket's page does not show the job's owner $owner"
token=$(grep -o 'name="session" value="[0-9a-f]*"' "$work/page" | head -1 | cut -d'"' -f4)
[[ -n $token ]] || fail "the local socket's page has no form"
printer_state() {  # PRINTER: its state, reasons and whether it accepts jobs
  ipptool -tv "ipp://localhost:$port/ipp/print/$1" get-printer-attributes.test 2>&1 |
    grep -E '^ +printer-(state|state-reasons|is-accepting-jobs) \(' | sed 's/^ *//' | sort | tr '\n' ' '
}
before_counter=$(printer_state counter)
before_shelf=$(printer_state shelf)
[[ $before_counter == *"printer-state (enum) = stopped"* ]] || fail "counter is not stopped: $before_counter"
[[ $before_shelf == *"printer-state (enum) = idle"* ]] || fail "shelf is not idle: $before_shelf"
while read -r path fields; do
  # shellcheck disable=SC2086
  code=$(web POST tcp "$path" session="$token" $fields)
  [[ $code == 401 || $code == 403 ]] || fail "POST $path $fields without credentials answered $code"
done <<FORMS
/counter/ action=resume-printer
/counter/ action=release-held-new-jobs
/shelf/ action=pause-printer
/shelf/ action=hold-new-jobs
/shelf/ action=set-as-default
/counter/jobs action=cancel-job job-id=$job
/counter/cancelall
/shelf/delete
/
FORMS
[[ $(printer_state counter) == "$before_counter" ]] || fail "counter changed: $(printer_state counter)"
[[ $(printer_state shelf) == "$before_shelf" ]] || fail "shelf changed: $(printer_state shelf)"
default=$("${as[@]}" "$app" default)
[[ $default == counter ]] || fail "the default printer is now '$default'"
# Earlier blocks leave jobs of their own in the history: this one's line.
jobs=$("${as[@]}" "$app" jobs -d counter | grep "^$job " || true)
[[ $jobs == "$job "*pending* ]] || fail "the job is not pending: $jobs"
printers=$("${as[@]}" "$app" printers | sort | tr '\n' ' ')
[[ $printers == "counter shelf " ]] || fail "the printers are now '$printers'"
# On SIGTERM PAPPL waits up to 60 s for the jobs not done.
"${as[@]}" "$app" cancel -d counter -j "$job" || fail "cancel failed"
stop
echo "ok: without credentials the pages show no session token or job owner, and their forms change nothing"

# PAM is given the connected peer as PAM_RHOST, whatever Host: the client
# names: a PAM service of this test's own records it, then denies.
if (($(id -u) != 0)); then
  echo "skip: PAM's remote address (needs root to add a PAM service)"
else
  pam_service=quillpost-printer-app-rhost-test.$$
  pam_file=/etc/pam.d/$pam_service
  trap 'rm -f "$pam_file"; cleanup' EXIT
  printf '#!/bin/sh\nprintf "%%s\\n" "$PAM_RHOST" >>%s/rhost\n' "$work" >"$work/rhost.sh"
  chmod 755 "$work/rhost.sh"
  printf 'auth required pam_exec.so %s\nauth required pam_deny.so\naccount required pam_deny.so\n' \
    "$work/rhost.sh" >"$pam_file"
  start -o state-file="$state" -o auth-service="$pam_service" -o admin-group=root
  # ::1 where localhost names it too.
  hosts=(127.0.0.1)
  [[ $(listeners) == *00000000000000000000000001000000* ]] && hosts+=(::1)
  for host in "${hosts[@]}"; do
    code=$(/usr/bin/python3 - "$host" "$port" <<'PY' || true
import base64, http.client, sys
c = http.client.HTTPConnection(sys.argv[1], int(sys.argv[2]), timeout=20)
c.putrequest("GET", "/config", skip_host=True)
c.putheader("Host", "192.168.77.77")
c.putheader("Authorization", "Basic " + base64.b64encode(b"root:not-the-password").decode())
c.endheaders()
print(c.getresponse().status)
PY
    )
    [[ $code == 401 ]] || fail "/config from $host answered $code"
  done
  stop
  rm -f "$pam_file"
  rhosts=$(tr '\n' ' ' <"$work/rhost" 2>/dev/null || true)
  [[ $rhosts == "${hosts[*]} " ]] || fail "PAM_RHOST was '$rhosts', not the peers '${hosts[*]}'"
  echo "ok: PAM is given the peer's address, not the client's Host:"
fi
