"""cupsd inside the test bed VM (guest/cups starts it) and what the suite
asks it: jobs submitted with `lp`, and the state of jobs and queues read over
IPP from localhost:631, as any client does (the two requests needed are
encoded here, and a Print-Job with job attributes for the printer
application's block)."""

import http.client
import os
import re
import struct
import subprocess
import time

from bedlib import TESTBED

# IPP operations and job states (RFC 8011)
PRINT_JOB, GET_JOB_ATTRIBUTES, GET_PRINTER_ATTRIBUTES = 0x0002, 0x0009, 0x000B
JOB_STATES = {3: "pending", 4: "pending-held", 5: "processing", 6: "processing-stopped",
              7: "canceled", 8: "aborted", 9: "completed"}
PRINTER_STATES = {3: "idle", 4: "processing", 5: "stopped"}
_STRINGS = {0x41, 0x42, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49}


def _attr(tag, name, value):
    value = value.encode() if isinstance(value, str) else value
    return struct.pack(">BH", tag, len(name)) + name.encode() + struct.pack(">H", len(value)) + value


def ipp(operation, target_tag, target, wanted, port=631, path="/", job_keywords=(), document=b""):
    """One IPP request to cupsd on localhost:631 (or another IPP server on
    localhost, at `port` and `path`); the response's attributes as {name:
    [values]} (integers and enums as int, strings as str). A Print-Job gives
    its job attributes as (name, keyword) pairs, and its document."""
    body = struct.pack(">BBHI", 2, 0, operation, 1) + b"\x01"
    body += _attr(0x47, "attributes-charset", "utf-8")
    body += _attr(0x48, "attributes-natural-language", "en")
    body += _attr(0x45, target_tag, target)
    body += _attr(0x42, "requesting-user-name", "root")
    for i, name in enumerate(wanted):
        body += _attr(0x44, "requested-attributes" if i == 0 else "", name)
    if job_keywords:
        body += b"\x02" + b"".join(_attr(0x44, name, value) for name, value in job_keywords)
    body += b"\x03" + document
    conn = http.client.HTTPConnection("localhost", port, timeout=10)
    try:
        conn.request("POST", path, body, {"Content-Type": "application/ipp"})
        reply = conn.getresponse().read()
    finally:
        conn.close()
    status = struct.unpack(">H", reply[2:4])[0]
    if status >= 0x0400:
        raise RuntimeError("IPP status 0x%04x for %s" % (status, target))
    attrs, name, at = {}, None, 8
    while at < len(reply):
        tag = reply[at]
        at += 1
        if tag == 0x03:
            break
        if tag < 0x10:
            continue
        n = struct.unpack(">H", reply[at:at + 2])[0]
        key = reply[at + 2:at + 2 + n].decode()
        at += 2 + n
        n = struct.unpack(">H", reply[at:at + 2])[0]
        raw = reply[at + 2:at + 2 + n]
        at += 2 + n
        if key:
            name = key
        if tag in (0x21, 0x23):
            value = struct.unpack(">i", raw)[0]
        elif tag in _STRINGS:
            value = raw.decode(errors="replace")
        else:
            value = raw
        attrs.setdefault(name, []).append(value)
    return attrs


class Cups:
    """cupsd with the backend installed and one raw queue for the printer."""

    def __init__(self, backend, queue="counter"):
        self.backend = backend
        self.queue = queue
        self.uri = "ipp://localhost/printers/" + queue

    def start(self):
        subprocess.run([os.path.join(TESTBED, "guest", "cups"), "start", self.backend], check=True)

    def stop(self):
        """Stops cupsd; its error_log lands in the result directory."""
        subprocess.run([os.path.join(TESTBED, "guest", "cups"), "stop"], check=True)

    @staticmethod
    def run(*args, stdin=None):
        """(status, stdout, stderr) of a CUPS command."""
        p = subprocess.run(list(args), capture_output=True, text=True, stdin=stdin, timeout=60)
        return p.returncode, p.stdout, p.stderr

    def lp(self, *args):
        """Submits a job with lp; its job id (or raises with lp's words)."""
        rc, out, err = self.run("lp", "-d", self.queue, *args)
        m = re.search(r"request id is %s-(\d+)" % re.escape(self.queue), out)
        if rc != 0 or not m:
            raise RuntimeError("lp %s: status %d, %r %r" % (" ".join(args), rc, out, err))
        return int(m.group(1))

    def job(self, job_id):
        """(state name, reasons, job-printer-state-message) of a job."""
        a = ipp(GET_JOB_ATTRIBUTES, "job-uri", "ipp://localhost/jobs/%d" % job_id,
                ["job-state", "job-state-reasons", "job-printer-state-message"])
        return (JOB_STATES.get(a.get("job-state", [0])[0], "unknown"), a.get("job-state-reasons", []),
                (a.get("job-printer-state-message") or [""])[0])

    def printer(self):
        """(state name, reasons, printer-state-message, accepting) of the queue."""
        a = ipp(GET_PRINTER_ATTRIBUTES, "printer-uri", self.uri,
                ["printer-state", "printer-state-reasons", "printer-state-message",
                 "printer-is-accepting-jobs"])
        return (PRINTER_STATES.get(a.get("printer-state", [0])[0], "unknown"),
                a.get("printer-state-reasons", []), (a.get("printer-state-message") or [""])[0],
                bool((a.get("printer-is-accepting-jobs") or [b"\x00"])[0] not in (b"\x00", 0)))

    def wait_job(self, job_id, states, timeout):
        """Waits until the job is in one of states; (state, seconds waited),
        the last state seen if the time ran out."""
        start = time.monotonic()
        while True:
            state = self.job(job_id)[0]
            if state in states or time.monotonic() - start > timeout:
                return state, time.monotonic() - start
            time.sleep(0.1)

    def lpstat_printer(self):
        """What `lpstat -l -p QUEUE` shows a user."""
        return self.run("lpstat", "-l", "-p", self.queue)[1]
