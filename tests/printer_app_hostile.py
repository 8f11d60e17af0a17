#!/usr/bin/python3
"""Hostile documents and users against quillpost-printer-app's server.

    printer_app_hostile.py APP                  the test: every case must pass
    printer_app_hostile.py --bench APP [APP2]   the peak memory of each case, side by side
    printer_app_hostile.py --case NAME ... APP  only the cases named

Each case runs against a server of its own, started on loopback on a random
port with a scratch spool, state and log (as nobody when run as root), so
that its peak memory is its own. The printers are on quillpost:// devices:
nothing connects until a job's end, and then the delivery waits for a printer
that never appears, so a good job stays "processing" and only a document the
server refused ends. A case passes when its bad job is refused or aborted
within the case's deadline, the server still answers Get-Printer-Attributes,
and it stops on SIGTERM within a few seconds. Memory is reported, not asserted.
VERBOSE=1 prints the end of a failed case's server log; KEEP=1 keeps the
scratch directories (/tmp/quill-hostile.*).
"""

import base64
import functools
import http.client
import io
import os
import random
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

LIBCRYPT = "/lib/x86_64-linux-gnu/libcrypt.so.1"

# ---------------------------------------------------------------- IPP

OP_PRINT_JOB, OP_CANCEL_JOB, OP_GET_JOB_ATTRIBUTES, OP_GET_JOBS, OP_GET_PRINTER_ATTRIBUTES = 0x02, 0x08, 0x09, 0x0A, 0x0B
TAG_OPERATION, TAG_JOB, TAG_END, TAG_PRINTER = 0x01, 0x02, 0x03, 0x04
TAG_INTEGER, TAG_BOOLEAN, TAG_ENUM = 0x21, 0x22, 0x23
TAG_NAME, TAG_KEYWORD, TAG_URI, TAG_CHARSET, TAG_LANGUAGE, TAG_MIME = 0x42, 0x44, 0x45, 0x47, 0x48, 0x49
JOB_STATES = {3: "pending", 4: "pending-held", 5: "processing", 6: "processing-stopped",
              7: "canceled", 8: "aborted", 9: "completed"}


def ipp_encode(op, attrs, request_id=1):
    """An IPP/2.0 request: operation attributes as (tag, name, value or list)."""
    out = bytearray(struct.pack(">BBHI", 2, 0, op, request_id))
    out.append(TAG_OPERATION)
    base = [(TAG_CHARSET, "attributes-charset", "utf-8"), (TAG_LANGUAGE, "attributes-natural-language", "en")]
    for tag, name, values in base + attrs:
        for i, value in enumerate(values if isinstance(values, list) else [values]):
            data = struct.pack(">i", value) if tag in (TAG_INTEGER, TAG_ENUM) else value.encode()
            key = name.encode() if i == 0 else b""
            out += struct.pack(">BH", tag, len(key)) + key + struct.pack(">H", len(data)) + data
    out.append(TAG_END)
    return bytes(out)


def ipp_decode(data):
    """(status, [(group tag, {name: [values]})]); collections are flattened."""
    status = struct.unpack(">H", data[2:4])[0]
    groups, pos, name = [], 8, None
    while pos < len(data):
        tag = data[pos]
        pos += 1
        if tag == TAG_END:
            break
        if tag < 0x10:
            groups.append((tag, {}))
            continue
        nlen = struct.unpack(">H", data[pos:pos + 2])[0]
        key = data[pos + 2:pos + 2 + nlen].decode(errors="replace")
        pos += 2 + nlen
        vlen = struct.unpack(">H", data[pos:pos + 2])[0]
        raw = data[pos + 2:pos + 2 + vlen]
        pos += 2 + vlen
        if tag in (TAG_INTEGER, TAG_ENUM) and vlen == 4:
            value = struct.unpack(">i", raw)[0]
        elif tag == TAG_BOOLEAN:
            value = raw == b"\x01"
        else:
            value = raw.decode(errors="replace")
        name = key or name
        if groups and name:
            groups[-1][1].setdefault(name, []).append(value)
    return status, groups


def first(groups, tag, name, default=None):
    for t, attrs in groups:
        if t == tag and name in attrs:
            return attrs[name][0]
    return default


class UnixConnection(http.client.HTTPConnection):
    """HTTP over the server's local socket, where PAPPL asks for no login."""

    def __init__(self, path, timeout):
        super().__init__("localhost", timeout=timeout)
        self.path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self.path)


class Ipp:
    """IPP over HTTP to one server: on loopback, or through its local socket."""

    def __init__(self, port, local_socket=None):
        self.port, self.local_socket = port, local_socket

    def uri(self, printer):
        return f"ipp://localhost:{self.port}/ipp/print/{printer}"

    def request(self, printer, op, attrs, document=b"", timeout=10, auth=None):
        """(status, groups); document is bytes or an iterable of chunks, sent chunked."""
        conn = (UnixConnection(self.local_socket, timeout) if self.local_socket
                else http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout))
        body = ipp_encode(op, [(TAG_URI, "printer-uri", self.uri(printer))] + attrs)
        headers = {"Content-Type": "application/ipp"}
        if auth:
            headers["Authorization"] = "Basic " + base64.b64encode(auth.encode()).decode()
        try:
            if isinstance(document, (bytes, bytearray)):
                conn.request("POST", f"/ipp/print/{printer}", body + document, headers)
            else:
                def chunks():
                    yield body
                    yield from document
                conn.request("POST", f"/ipp/print/{printer}", chunks(), headers, encode_chunked=True)
            response = conn.getresponse()
            data = response.read()
            if response.status != 200:
                return -response.status, []
            return ipp_decode(data)
        except (OSError, http.client.HTTPException):
            # A server that refuses a document may answer and close before
            # the whole of it is sent: its answer is read if it is there.
            try:
                response = conn.getresponse()
                data = response.read()
                return (ipp_decode(data) if response.status == 200 else (-response.status, []))
            except (OSError, http.client.HTTPException):
                return None, []
        finally:
            conn.close()

    def print_job(self, printer, fmt, document, timeout=30):
        return self.request(printer, OP_PRINT_JOB, [(TAG_NAME, "requesting-user-name", "hostile"),
                                                    (TAG_NAME, "job-name", "hostile-document"),
                                                    (TAG_MIME, "document-format", fmt)], document, timeout)

    def printer_attributes(self, printer, timeout=5):
        status, groups = self.request(printer, OP_GET_PRINTER_ATTRIBUTES, [
            (TAG_KEYWORD, "requested-attributes",
             ["printer-state", "printer-state-reasons", "printer-is-accepting-jobs", "printer-state-message"])],
            timeout=timeout)
        if status != 0:
            return None
        return {k: v for t, attrs in groups if t == TAG_PRINTER for k, v in attrs.items()}

    def jobs(self, printer, timeout=5):
        """{job id: (state, message)} of every job the printer has, or None."""
        status, groups = self.request(printer, OP_GET_JOBS, [
            (TAG_KEYWORD, "which-jobs", "all"), (TAG_NAME, "requesting-user-name", "hostile"),
            (TAG_KEYWORD, "requested-attributes", ["job-id", "job-state", "job-state-message",
                                                   "job-printer-state-message", "job-state-reasons"])],
            timeout=timeout)
        if status != 0:
            return None
        out = {}
        for tag, attrs in groups:
            if tag == TAG_JOB and "job-id" in attrs:
                message = "; ".join(m for m in attrs.get("job-state-message", []) +
                                    attrs.get("job-printer-state-message", []) if m)
                reasons = ",".join(attrs.get("job-state-reasons", []))
                out[attrs["job-id"][0]] = (attrs.get("job-state", [0])[0], message, reasons)
        return out

    def job(self, printer, job_id, timeout=5):
        """(state, message, reasons) from Get-Job-Attributes, or None."""
        status, groups = self.request(printer, OP_GET_JOB_ATTRIBUTES, [
            (TAG_INTEGER, "job-id", job_id), (TAG_NAME, "requesting-user-name", "hostile"),
            (TAG_KEYWORD, "requested-attributes", ["job-state", "job-state-message", "job-printer-state-message",
                                                   "job-state-reasons", "job-originating-user-name"])],
            timeout=timeout)
        if status != 0:
            return None
        messages = [first(groups, TAG_JOB, n) for n in ("job-state-message", "job-printer-state-message")]
        return (first(groups, TAG_JOB, "job-state", 0), "; ".join(m for m in messages if m),
                first(groups, TAG_JOB, "job-state-reasons", ""), first(groups, TAG_JOB, "job-originating-user-name"))


# ---------------------------------------------------------------- documents

def pwg_header(width, height, bits=8, colorspace=18, resolution=203):
    """A PWG raster page header (cups_page_header2_t, big-endian): sgray_8 unless told."""
    h = bytearray(1796)
    def u32(offset, value):
        struct.pack_into(">I", h, offset, value & 0xFFFFFFFF)
    u32(276, resolution); u32(280, resolution)  # HWResolution
    u32(340, 1)                                 # NumCopies
    u32(352, width * 72 // resolution); u32(356, height * 72 // resolution)  # PageSize, points
    u32(372, width); u32(376, height)           # cupsWidth, cupsHeight
    u32(384, bits); u32(388, bits)              # cupsBitsPerColor, cupsBitsPerPixel
    u32(392, (width * bits + 7) // 8)           # cupsBytesPerLine
    u32(400, colorspace)                        # cupsColorSpace: 18 = sgray
    u32(420, 1)                                 # cupsNumColors
    u32(452 + 4 * 7, 1)                         # cupsInteger[7]: TotalPageCount
    return bytes(h)


def pwg_white_lines(width, lines):
    """PWG run-length lines of white: each a repeat byte, then runs of up to 128 pixels."""
    line = bytearray([0])
    left = width
    while left > 0:
        run = min(left, 128)
        line += bytes([run - 1, 0xFF])
        left -= run
    return bytes(line) * lines


def pwg(width, height, data=b""):
    return b"RaS2" + pwg_header(width, height) + data


def urf(width, height, pages=1):
    """Apple raster: "UNIRAST\\0", a page count, one 32-byte page header, no lines."""
    page = bytearray(32)
    page[0], page[1] = 8, 0                     # 8 bits per pixel, sGray
    struct.pack_into(">III", page, 12, width, height, 203)
    return b"UNIRAST\0" + struct.pack(">I", pages) + bytes(page)


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png(width, height, color_type=0):
    """A black PNG made row by row, never held whole uncompressed: a few hundred KB
    that decode to width x height pixels."""
    line = bytes(1 + width * {0: 1, 2: 3}[color_type])
    z = zlib.compressobj(6)
    idat = bytearray()
    for _ in range(height):
        idat += z.compress(line)
    idat += z.flush()
    ihdr = struct.pack(">IIBBBBB", width, height, 8, color_type, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) + png_chunk(b"IDAT", bytes(idat)) + png_chunk(b"IEND", b"")


def noise_png(width=384, height=240):
    rnd = random.Random(7)
    z = zlib.compressobj(9)
    idat = b"".join(z.compress(b"\0" + rnd.randbytes(width)) for _ in range(height)) + z.flush()
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) + png_chunk(b"IDAT", idat) + png_chunk(b"IEND", b"")


def corrupt_png():
    """A good header, then an IDAT of garbage whose CRC does not match."""
    good = noise_png()
    start = good.index(b"IDAT") + 4
    rnd = random.Random(9)
    return good[:start] + rnd.randbytes(len(good) - start - 12) + good[-12:]


def jpeg(width=384, height=240):
    from PIL import Image  # python3-pil, only for the JPEG cases
    rnd = random.Random(5)
    out = io.BytesIO()
    Image.frombytes("L", (width, height), rnd.randbytes(width * height)).save(out, "JPEG", quality=90)
    return out.getvalue()


def jpeg_claiming(width, height):
    """A small JPEG whose frame header claims another size: its data runs out long before."""
    data = bytearray(jpeg(64, 64))
    sof = data.index(b"\xff\xc0")
    struct.pack_into(">HH", data, sof + 5, height, width)
    return bytes(data)


def corrupt_jpeg():
    """A good header, then garbage for the entropy-coded data."""
    data = jpeg()
    start = data.index(b"\xff\xda") + 20
    rnd = random.Random(11)
    garbage = bytes(b if b != 0xFF else 0x00 for b in rnd.randbytes(len(data) - start - 2))
    return data[:start] + garbage + b"\xff\xd9"


def raw_escpos(total):
    """`total` bytes of ESC/POS text, as a stream of 1 MiB chunks."""
    chunk = (b"hostile receipt line " * 50 + b"\n")
    chunk = chunk * (1024 * 1024 // len(chunk))
    yield b"\x1b@"
    sent = 2
    while sent < total:
        piece = chunk[:total - sent]
        sent += len(piece)
        yield piece


# ---------------------------------------------------------------- server

# A user with a yescrypt password hash, seen by PAM only: the server runs in
# a mount namespace of its own whose /etc/passwd and /etc/shadow have it.
# Its password is "quill-right-password"; every case uses a wrong one.
PAM_USER = "quillguess"
PAM_HASH = "$y$j9T$F5Jx5fExrKuPp53xLKQ..1$iogCAxqhduXB.BpT0g4mpvBQzll/PtSIpbW47i5JY51"
PAM_SERVICE = "quillpost-printer-app-test"  # not in /etc/pam.d: PAM's "other", Debian's common-auth


class Server:
    """One quillpost-printer-app server with its scratch directory."""

    def __init__(self, app, auth=False):
        self.app, self.auth = app, auth
        self.work = tempfile.mkdtemp(prefix="quill-hostile.")
        self.root = os.getuid() == 0
        self.as_ = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"] if self.root else []
        if self.root:
            os.chown(self.work, pwnam("nobody"), grnam("nogroup"))
        uid = pwnam("nobody") if self.root else os.getuid()
        # PAPPL names the socket after the program.
        self.sock = os.path.join(self.work, f"{os.path.basename(app)}{uid}.sock")
        self.env = dict(os.environ, TMPDIR=self.work, HOME=self.work)
        # Under AddressSanitizer, pam_unix's crypt() goes through the
        # sanitizer's hook, which crashes when libcrypt is loaded late (by
        # PAM's dlopen): loaded at the start, it is found. Harmless otherwise.
        if os.path.exists(LIBCRYPT):
            self.env["LD_PRELOAD"] = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), LIBCRYPT]))
            # The sanitizer then no longer comes first, which it takes for a
            # mistake unless told.
            self.env["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                                             "verify_asan_link_order=0"]))
        self.proc = None
        self.pam_user = False
        self.log = os.path.join(self.work, "log")

    def start(self, printers):
        for _ in range(5):
            self.port = random.randint(20000, 40000)
            command = self.as_ + [self.app, "server", "-o", f"server-port={self.port}",
                                  "-o", f"spool-directory={self.work}/spool", "-o", f"log-file={self.log}",
                                  "-o", "log-level=info", "-o", f"state-file={self.work}/state"]
            if self.auth:
                command += ["-o", f"auth-service={PAM_SERVICE}", "-o", "admin-group=root"]
                command = self.with_pam_user(command)
            if os.path.exists(self.sock):
                os.unlink(self.sock)
            self.proc = subprocess.Popen(command, env=self.env, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline and self.proc.poll() is None and not os.path.exists(self.sock):
                time.sleep(0.05)
            if self.proc.poll() is None and os.path.exists(self.sock) and self.port_open():
                break
            self.kill()
        else:
            raise RuntimeError("the server did not start")
        self.ipp = Ipp(self.port)
        self.local = Ipp(self.port, self.sock)
        for name, driver in printers:
            subprocess.run(self.as_ + [self.app, "add", "-d", name, "-m", driver, "-v", "quillpost://AABBCCDDEEFF"],
                           env=self.env, check=True, timeout=10, stdout=subprocess.DEVNULL)

    def cancel_leftovers(self, seconds=3.0):
        """Cancels the jobs still waiting or processing; returns those a cancel did not end."""
        left = []
        for printer in ("receipt", "label"):
            for job_id, (state, _, _) in (self.local.jobs(printer) or {}).items():
                if state in (3, 4, 5, 6):
                    self.local.request(printer, OP_CANCEL_JOB, [(TAG_INTEGER, "job-id", job_id),
                                                                (TAG_NAME, "requesting-user-name", "hostile")])
                    left.append((printer, job_id))
        deadline = time.monotonic() + seconds
        while left and time.monotonic() < deadline and self.alive():
            left = [(p, j) for p, j in left if (self.local.job(p, j) or [0])[0] not in (7, 8, 9)]
            if left:
                time.sleep(0.2)
        return [j for _, j in left]

    def with_pam_user(self, command):
        """As root, the server sees PAM_USER in its own mount namespace, and runs as
        nobody with the shadow group, as the service does when it shares."""
        if not self.root or not shutil.which("unshare"):
            return command
        passwd, shadow = os.path.join(self.work, "passwd"), os.path.join(self.work, "shadow")
        with open("/etc/passwd") as src, open(passwd, "w") as dst:
            dst.write(src.read() + f"{PAM_USER}:x:64999:64999::/nonexistent:/usr/sbin/nologin\n")
        with open("/etc/shadow") as src, open(shadow, "w") as dst:
            dst.write(src.read() + f"{PAM_USER}:{PAM_HASH}:19000:0:99999:7:::\n")
        os.chmod(passwd, 0o644)
        os.chown(shadow, 0, grnam("shadow"))
        os.chmod(shadow, 0o640)
        if subprocess.run(["unshare", "--mount", "true"], stderr=subprocess.DEVNULL).returncode != 0:
            return command
        self.pam_user = True
        inner = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--groups=shadow"] + command[len(self.as_):]
        script = (f"mount --bind {passwd} /etc/passwd && mount --bind {shadow} /etc/shadow && "
                  "exec \"$@\"")
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh"] + inner

    def port_open(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def subcommand(self, *args):
        result = subprocess.run(self.as_ + [self.app, *args], env=self.env, capture_output=True, text=True,
                                timeout=10)
        return result.stdout.strip()

    def cpu_seconds(self):
        try:
            fields = open(f"/proc/{self.proc.pid}/stat").read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        except (OSError, IndexError):
            return 0.0

    def hwm_mib(self):
        try:
            for line in open(f"/proc/{self.proc.pid}/status"):
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
        except OSError:
            pass
        return None

    def stop(self, seconds=5.0):
        """Seconds SIGTERM took to stop the server, or None (then it is killed)."""
        if not self.alive():
            return None
        start = time.monotonic()
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(seconds)
            return time.monotonic() - start
        except subprocess.TimeoutExpired:
            self.kill()
            return None

    def kill(self):
        if self.alive():
            self.proc.kill()
            self.proc.wait()

    def log_tail(self, lines=8):
        try:
            with open(self.log, "rb") as f:
                f.seek(0, os.SEEK_END)
                f.seek(max(0, f.tell() - 4096))
                return b"\n".join(f.read().splitlines()[-lines:]).decode(errors="replace")
        except OSError:
            return ""

    def cleanup(self):
        self.kill()
        if not os.environ.get("KEEP"):
            shutil.rmtree(self.work, ignore_errors=True)


def pwnam(name):
    import pwd
    return pwd.getpwnam(name).pw_uid


def grnam(name):
    import grp
    return grp.getgrnam(name).gr_gid


class TreeMemory(threading.Thread):
    """The peak of the summed RSS of the server and its children (PAM's helpers), sampled."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak, self.done = pid, 0, threading.Event()
        self.page = os.sysconf("SC_PAGE_SIZE")

    def run(self):
        while not self.done.wait(0.05):
            parents, rss = {}, {}
            for entry in os.listdir("/proc"):
                if not entry.isdigit():
                    continue
                try:
                    stat = open(f"/proc/{entry}/stat").read().rsplit(")", 1)[1].split()
                except OSError:
                    continue
                parents[int(entry)] = int(stat[1])
                rss[int(entry)] = int(stat[21]) * self.page
            total = 0
            for pid in rss:
                p = pid
                while p and p != self.pid:
                    p = parents.get(p)
                if p == self.pid:
                    total += rss[pid]
            self.peak = max(self.peak, total)

    def stop(self):
        self.done.set()
        self.join()
        return self.peak / (1024 * 1024)


# ---------------------------------------------------------------- checks

class CaseFailed(Exception):
    pass


def wait_job_end(server, printer, job_id, seconds):
    """(state, message, reasons, seconds taken) once the job ended, or raises."""
    start = time.monotonic()
    last = None
    while time.monotonic() - start < seconds:
        if not server.alive():
            raise CaseFailed("server died")
        last = server.ipp.job(printer, job_id) or last
        if last and last[0] in (7, 8, 9):
            return last[:3] + (time.monotonic() - start,)
        time.sleep(0.2)
    state = f"{JOB_STATES.get(last[0], last[0])}: {last[1]}" if last else "no answer"
    raise CaseFailed(f"job {job_id} did not end in {seconds:.0f} s ({state})")


def newest_job(server, printer, before):
    jobs = server.ipp.jobs(printer) or {}
    new = [j for j in jobs if j > before]
    return max(new) if new else None


def known_jobs(server, printer):
    return max((server.ipp.jobs(printer) or {0: None}).keys())


def send_in_background(server, printer, fmt, document, seconds):
    """Print-Job from a thread of its own: a raster job is answered only once it has
    been printed, which on these printers is never. Returns the thread, whose
    .answer is (status, groups) once it came."""
    thread = threading.Thread(daemon=True)
    thread.answer = None

    def send():
        thread.answer = server.ipp.print_job(printer, fmt, document, timeout=seconds)
    thread.run = send
    thread.start()
    return thread


def expect_refused(server, printer, fmt, document, seconds):
    """A bad document: refused by Print-Job, or its job aborted within `seconds`."""
    before = known_jobs(server, printer)
    start = time.monotonic()
    sender = send_in_background(server, printer, fmt, document, seconds)
    last = None
    while time.monotonic() - start < seconds:
        if not server.alive():
            raise CaseFailed("server died")
        status, groups = sender.answer or (None, [])
        job_id = first(groups, TAG_JOB, "job-id") or newest_job(server, printer, before)
        if job_id is None and status is not None and status != 0:
            message = first(groups, TAG_OPERATION, "status-message", "")
            return f"refused (0x{status & 0xFFFF:04x} {message})" if status > 0 else f"refused (HTTP {-status})"
        if job_id is not None:
            last = server.ipp.job(printer, job_id) or last
            if last and last[0] in (7, 8, 9):
                state, message, reasons, _ = last
                if state != 8:
                    raise CaseFailed(f"job {job_id} {JOB_STATES.get(state, state)}, not aborted "
                                     f"({message or reasons})")
                return f"aborted ({message or reasons or 'no message'})"
        time.sleep(0.2)
    if last is None:
        told = "no answer" if sender.answer is None or sender.answer[0] is None else f"status {sender.answer[0]}"
        raise CaseFailed(f"no job and no refusal in {seconds:.0f} s ({told})")
    raise CaseFailed(f"job did not end in {seconds:.0f} s ({JOB_STATES.get(last[0], last[0])}: {last[1]})")


def document_case(printer, fmt, make, seconds):
    make = functools.lru_cache(make)  # made once for all the binaries a bench compares

    def case(server):
        return expect_refused(server, printer, fmt, make(), seconds)
    case.seconds = seconds
    return case


def stalled_raster(server):
    """Header and a few lines of a 240-line page, then the client waits with the connection open."""
    before = known_jobs(server, "receipt")
    body = ipp_encode(OP_PRINT_JOB, [(TAG_URI, "printer-uri", server.ipp.uri("receipt")),
                                     (TAG_NAME, "requesting-user-name", "hostile"),
                                     (TAG_MIME, "document-format", "image/pwg-raster")])
    raster = pwg(384, 240, pwg_white_lines(384, 10))
    conn = socket.create_connection(("127.0.0.1", server.port), timeout=5)
    conn.sendall(b"POST /ipp/print/receipt HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/ipp\r\n"
                 + f"Content-Length: {len(body) + len(raster) + 384 * 240}\r\n\r\n".encode() + body + raster)
    start = time.monotonic()
    try:
        job_id = None
        while job_id is None and time.monotonic() - start < 5:
            job_id = newest_job(server, "receipt", before)
            time.sleep(0.1)
        if job_id is None:
            raise CaseFailed("no job for the stalled stream")
        state, message, reasons, _ = wait_job_end(server, "receipt", job_id, STALL_SECONDS)
        took = time.monotonic() - start
    finally:
        conn.close()
    if state != 8:
        raise CaseFailed(f"stalled job {JOB_STATES.get(state, state)}, not aborted ({message})")
    # The printer is free again: a good page is taken (and then waits for the printer).
    before = known_jobs(server, "receipt")
    sender = send_in_background(server, "receipt", "image/pwg-raster", pwg(384, 8, pwg_white_lines(384, 8)), 10)
    taken = None
    for _ in range(25):
        time.sleep(0.2)
        job_id = newest_job(server, "receipt", before)
        state = server.ipp.job("receipt", job_id) if job_id else None
        if state and state[0] in (5, 9) or sender.answer and sender.answer[0] == 0:
            taken = True
            break
        if state and state[0] in (7, 8) or sender.answer:
            break
    if not taken:
        answer = sender.answer[0] if sender.answer else None
        raise CaseFailed(f"the next job was not taken (status {answer}, job {state})")
    return f"aborted after {took:.1f} s ({message}); next job taken"


STALL_SECONDS = 30
stalled_raster.seconds = STALL_SECONDS + 10


def large_raw(server):
    return expect_refused(server, "receipt", "application/vnd.escpos", raw_escpos(RAW_BYTES), 20)


RAW_BYTES = 128 * 1024 * 1024  # twice the command line's cap for a file
large_raw.seconds = 25


def web_page(server, path, auth=None, form=None, timeout=10):
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=timeout)
    headers = {}
    if auth:
        headers["Authorization"] = "Basic " + base64.b64encode(auth.encode()).decode()
    try:
        if form is None:
            conn.request("GET", path, headers=headers)
        else:
            headers["Content-Type"] = "application/x-www-form-urlencoded"
            conn.request("POST", path, "&".join(f"{k}={v}" for k, v in form.items()), headers)
        response = conn.getresponse()
        return response.status, response.read().decode(errors="replace")
    except (OSError, http.client.HTTPException) as e:
        return None, str(e)
    finally:
        conn.close()


def forms_without_login(server):
    """The printer page's forms, posted by someone not logged in, change nothing; the page
    shows neither the form's session token nor a job's owner."""
    # A job through the local socket, which needs no login: its owner is the socket's user.
    status, groups = server.local.print_job("receipt", "application/vnd.escpos", b"\x1b@hello\n")
    job_id = first(groups, TAG_JOB, "job-id")
    owner = (server.local.job("receipt", job_id) or [None] * 4)[3] if job_id else None
    if not owner:
        raise CaseFailed(f"no job to show (status {status})")
    default = server.subcommand("default")
    status, page = web_page(server, "/receipt/")
    token = re.search(r'name="session" value="([0-9a-f]+)"', page)
    problems = []
    if token:
        problems.append("the page shows the form's session token")
    if f">{owner}<" in page:
        problems.append(f"the page shows the job's owner ({owner})")
    session = token.group(1) if token else "0" * 64
    for action in ("pause-printer", "hold-new-jobs", "set-as-default"):
        web_page(server, "/label/", form={"session": session, "action": action})
        web_page(server, "/receipt/", form={"session": session, "action": action})
    for printer in ("label", "receipt"):
        attrs = server.ipp.printer_attributes(printer) or {}
        if attrs.get("printer-state", [0])[0] == 5:
            problems.append(f"{printer} paused")
        if "hold-new-jobs" in attrs.get("printer-state-reasons", []):
            problems.append(f"{printer} holds new jobs")
    if server.subcommand("default") != default:
        problems.append(f"default changed from {default!r} to {server.subcommand('default')!r}")
    if problems:
        raise CaseFailed("without login: " + ", ".join(problems))
    return f"page {status}, forms changed nothing"


forms_without_login.seconds = 20


def wrong_passwords(server):
    """300 wrong passwords at once over Basic authentication; the server keeps answering."""
    results = []
    lock = threading.Lock()

    def guess(i):
        status, _ = web_page(server, "/config", auth=f"{PAM_USER}:wrong-{i}", timeout=GUESS_SECONDS)
        with lock:
            results.append(status)

    start = time.monotonic()
    threads = [threading.Thread(target=guess, args=(i,), daemon=True) for i in range(300)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(max(0.1, GUESS_SECONDS + 5 - (time.monotonic() - start)))
    took = time.monotonic() - start
    accepted = sum(1 for s in results if s == 200)
    if accepted:
        raise CaseFailed(f"{accepted} wrong passwords accepted")
    counts = {s: results.count(s) for s in set(results)}
    told = ", ".join(f"{n}x {s or 'no answer'}" for s, n in sorted(counts.items(), key=lambda x: str(x[0])))
    user = "" if server.pam_user else " (no user with a password hash: PAM checked nothing)"
    return f"{told} in {took:.1f} s{user}"


GUESS_SECONDS = 15
wrong_passwords.seconds = GUESS_SECONDS + 10

def after_restart(case):
    """The case, then a restart on the same state and spool: no job is left to process
    and no document is left in the spool."""
    def checked(server):
        outcome = case(server)
        server.cancel_leftovers()
        if server.stop(5) is None:
            raise CaseFailed("did not stop on SIGTERM in 5 s")
        server.start([])
        left = {j: JOB_STATES.get(v[0], v[0]) for j, v in (server.local.jobs("receipt") or {}).items()
                if v[0] in (3, 5, 6)}
        spool = os.path.join(server.work, "spool")
        files = [f for f in os.listdir(spool) if not f.endswith(".ipp")] if os.path.isdir(spool) else []
        if left or files:
            raise CaseFailed(f"after a restart: jobs {left}, spool {files}")
        return outcome + "; restart clean"
    checked.seconds = case.seconds + 10
    return checked


RECEIPT = [("receipt", "escpos_58mm"), ("label", "tspl_labels")]

# name, printer, what is sent, deadline in seconds; or name, case function.
CASES = [
    ("pwg-height-4G", document_case("receipt", "image/pwg-raster", lambda: pwg(384, 0xFFFFFFFF), 10)),
    ("pwg-10M-lines", document_case("receipt", "image/pwg-raster", lambda: pwg(384, 10_000_000), 10)),
    ("pwg-width-100000", document_case("receipt", "image/pwg-raster", lambda: pwg(100_000, 100), 10)),
    ("pwg-label-height-4G", document_case("label", "image/pwg-raster", lambda: pwg(832, 0xFFFFFFFF), 10)),
    ("urf-height-4G", document_case("receipt", "image/urf", lambda: urf(384, 0xFFFFFFFF), 10)),
    ("pwg-stalled-stream", stalled_raster),
    ("png-16384x16384", document_case("receipt", "image/png", lambda: png(16384, 16384, color_type=2), 15)),
    ("jpeg-claims-16384x16384", document_case("receipt", "image/jpeg", lambda: jpeg_claiming(16384, 16384), 15)),
    ("png-truncated", after_restart(document_case("receipt", "image/png", lambda: noise_png()[:3000], 10))),
    ("png-corrupt", document_case("receipt", "image/png", corrupt_png, 10)),
    ("jpeg-truncated", document_case("receipt", "image/jpeg", lambda: jpeg()[:4000], 10)),
    ("jpeg-corrupt", document_case("receipt", "image/jpeg", corrupt_jpeg, 10)),
    ("raw-128MiB", large_raw),
    ("web-forms-without-login", forms_without_login, True),
    ("300-wrong-passwords", wrong_passwords, True),
]


# ---------------------------------------------------------------- runner

def run_case(app, name, case, auth):
    """(passed, outcome, seconds, server peak MiB, tree peak MiB)."""
    server = Server(app, auth)
    try:
        server.start(RECEIPT)
    except (RuntimeError, subprocess.SubprocessError) as e:
        server.cleanup()
        return False, str(e), 0.0, None, None
    memory = TreeMemory(server.proc.pid)
    memory.start()
    result = {}

    def body():
        try:
            result["outcome"] = case(server)
        except CaseFailed as e:
            result["failure"] = str(e)
        except Exception as e:  # a broken case names itself, it does not stop the others
            result["failure"] = f"{type(e).__name__}: {e}"

    start = time.monotonic()
    thread = threading.Thread(target=body, daemon=True)
    thread.start()
    thread.join(case.seconds + 5)
    took = time.monotonic() - start
    failures = []
    if thread.is_alive():
        failures.append(f"did not end in {case.seconds} s")
    elif "failure" in result:
        failures.append(result["failure"])
    stops_server = getattr(case, "stops_server", False)
    hwm = None
    if server.alive():
        cpu = server.cpu_seconds()
        time.sleep(0.5)
        if server.cpu_seconds() - cpu > 0.4:
            failures.append("spinning")
        if server.ipp.printer_attributes("receipt") is None:
            failures.append("Get-Printer-Attributes unanswered")
        hwm = server.hwm_mib()
        uncancelled = server.cancel_leftovers()
        if uncancelled:
            failures.append(f"cancel did not end job {uncancelled} in 3 s")
    elif not stops_server:
        failures = [f for f in failures if f != "server died"]
        failures.insert(0, f"server died (exit {server.proc.returncode})")
    tree = memory.stop()
    if server.alive():
        stopped = server.stop(5)
        if stopped is None:
            failures.append("did not stop on SIGTERM in 5 s")
    if failures and os.environ.get("VERBOSE"):
        print(f"--- {name} log:\n{server.log_tail()}", file=sys.stderr)
    server.cleanup()
    if failures:
        return False, "; ".join(dict.fromkeys(failures)), took, hwm, tree
    return True, result["outcome"], took, hwm, tree


def selected(names):
    cases = []
    for entry in CASES:
        name, case, auth = entry if len(entry) == 3 else entry + (False,)
        if not names or name in names:
            cases.append((name, case, auth))
    return cases


def mib(value):
    return "-" if value is None else f"{value:.0f}"


def main(argv):
    names, bench = [], False
    args = argv[1:]
    while args and args[0].startswith("--"):
        if args[0] == "--bench":
            bench = True
            args = args[1:]
        elif args[0] == "--case" and len(args) > 1:
            names.append(args[1])
            args = args[2:]
        else:
            break
    apps = [os.path.realpath(a) for a in args]
    if not apps or (not bench and len(apps) != 1):
        print(__doc__, file=sys.stderr)
        return 2
    cases = selected(names)
    rows = {name: [] for name, _, _ in cases}
    failed = []
    for name, case, auth in cases:
        for app in apps:
            passed, outcome, took, hwm, tree = run_case(app, name, case, auth)
            rows[name].append((passed, outcome, took, hwm, tree))
            if not passed:
                failed.append(name)
            if not bench:
                print(f"{'ok  ' if passed else 'FAIL'} {name:26} {took:5.1f} s  server {mib(hwm):>5} MiB  "
                      f"with helpers {mib(tree):>5} MiB  {outcome}", flush=True)
            else:
                print(f"  {name} on {app}: {took:.1f} s, {mib(hwm)} MiB", file=sys.stderr, flush=True)
    if bench:
        print("Peak memory per case: the server's VmHWM, and (in brackets) the sampled sum of the server")
        print("and its child processes (PAM's helpers). Each case on a fresh server.")
        for i, app in enumerate(apps):
            print(f"  [{i + 1}] {app}")
        print()
        header = f"{'case':26}" + "".join(f" | [{i + 1}] {'':4} {'s':>5} {'peak MiB':>14}" for i in range(len(apps)))
        print(header)
        print("-" * len(header))
        for name, results in rows.items():
            line = f"{name:26}"
            for passed, outcome, took, hwm, tree in results:
                line += f" |     {'ok' if passed else 'FAIL':4} {took:5.1f} {mib(hwm):>6} ({mib(tree):>5})"
            print(line)
        print()
        for name, results in rows.items():
            for i, (passed, outcome, took, hwm, tree) in enumerate(results):
                print(f"[{i + 1}] {name}: {'ok' if passed else 'FAIL'}: {outcome}")
        return 0
    if failed:
        print(f"{len(failed)} of {len(cases)} cases failed: {', '.join(failed)}")
        return 1
    print(f"all {len(cases)} cases passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
