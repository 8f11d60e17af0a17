"""The printer application (quillpost-printer-app, beside the command-line
tool as build/printer_app/) inside the test bed VM, and the suite's block
for it: a server run as nobody (group bluetooth: it needs only the system
bus) with a private home, spool and state, on a fixed port; pages made
here (PWG raster, PNG, JPEG, PDF) and what the bed printer received decoded
and compared with them."""

import io
import os
import re
import signal
import socket
import statistics
import struct
import subprocess
import threading
import time
import urllib.request

from PIL import Image, ImageChops, ImageDraw, ImageFilter, ImageFont

import dnssdbed
import escpos_render
import everywhere
import tspl_render
from bedlib import NAME, OUT, adapter_address, payload
from cupsbed import GET_PRINTER_ATTRIBUTES, PRINT_JOB, Cups, ipp
from statusbed import (DONE, ESCPOS_QUERY, TSPL_QUERY, asked_figure, early_writes_errors, queries,
                       sensor_change, status_errors, watch)

PORT = 8631
ROOT = "/tmp/appbed"
NOBODY = 65534
RECEIPT, LABEL = "receipt", "label"
CUT = b"\x1dVB\x00"  # the driver's cut after the job, the end of every raster job

# Pictures are compared after a box blur of this radius (dots), as the eye
# sees them: dithering puts single dots where the source has grey, so a
# dot-level comparison says nothing about a photo. The bound is the mean
# absolute difference of the blurred grey levels (0 to 255). For the PNG
# here: dithered 2.6, the same 8 dots to the side 17, thresholded instead of
# dithered 39, blank or upside down over 100; the bed saw 3.7 to 4.2.
BLUR = 3
PICTURE_BOUND = 12.0
PDF_BOUND = 12.0


def bluetooth_gid():
    with open("/etc/group") as f:
        for line in f:
            parts = line.split(":")
            if parts[0] == "bluetooth":
                return int(parts[2])
    raise RuntimeError("no group bluetooth")


# ------------------------------------------------------------------- pages

def pwg_raster(pages, dpi=203, media=""):
    """A PWG raster stream of 8-bit grey pages ("L" images): the sync word,
    then per page its 1796-byte header and its lines, each a repeat count
    and PackBits-like runs of pixels (runs only: n-1 then the pixel)."""
    out = bytearray(b"RaS2")
    for img in pages:
        w, h = img.size
        hdr = bytearray(1796)
        hdr[0:8] = b"PwgRaster"[:8]
        struct.pack_into(">II", hdr, 276, dpi, dpi)               # HWResolution
        struct.pack_into(">I", hdr, 340, 1)                       # NumCopies
        struct.pack_into(">II", hdr, 352, round(w * 72 / dpi), round(h * 72 / dpi))  # PageSize
        struct.pack_into(">IIIIII", hdr, 372, w, h, 0, 8, 8, w)   # width, height, media type, bits
        struct.pack_into(">III", hdr, 396, 0, 18, 0)              # chunky, sgray, compression
        struct.pack_into(">I", hdr, 420, 1)                       # NumColors
        struct.pack_into(">III", hdr, 452, 1, 1, 1)               # TotalPageCount, transforms
        struct.pack_into(">IIII", hdr, 464, 0, 0, w, h)           # ImageBox
        hdr[1668:1668 + 8] = b"relative"                          # RenderingIntent
        hdr[1732:1732 + len(media)] = media.encode()              # PageSizeName
        out += hdr
        px = img.tobytes()
        for y in range(h):
            line = px[y * w:(y + 1) * w]
            out.append(0)  # this line once
            x = 0
            while x < w:
                run = 1
                while x + run < w and run < 128 and line[x + run] == line[x]:
                    run += 1
                out += bytes((run - 1, line[x]))
                x += run
    return bytes(out)


def pattern(width, height, seed=0):
    """Black and white only (halftoning keeps it dot for dot): a frame, a
    pattern that differs from dot to dot, and bars; its last line is not
    blank, so a receipt is not trimmed."""
    img = Image.new("L", (width, height), 255)
    d = ImageDraw.Draw(img)
    px = img.load()
    for y in range(height):
        for x in range(width):
            if (x * x + 3 * y + seed) % 7 < 3 and (x // 50 + y // 40) % 2 == 0:
                px[x, y] = 0
    for i, w in enumerate(payload(40, seed=seed + 1)):
        x = 10 + i * (width - 20) // 40
        d.rectangle([x, height // 2, x + 1 + w % 4, height // 2 + 40], fill=0)
    d.rectangle([0, 0, width - 1, height - 1], outline=0, width=3)
    return img


def picture(width, height, photo=False):
    """A portrait picture in a black frame (which marks its extent on the
    paper): grey ramps and shapes; the photo gets smooth shading and noise."""
    img = Image.new("RGB", (width, height), "white")
    d = ImageDraw.Draw(img)
    for y in range(height):
        v = int(255 * y / height)
        d.line([(0, y), (width // 2, y)], fill=(v, v, 255 - v) if photo else (v, v, v))
    d.ellipse([width // 2 + 10, 20, width - 20, height // 3], fill=(40, 40, 40))
    d.rectangle([width // 2 + 20, height // 2, width - 30, height // 2 + 60], fill=(128, 128, 128))
    font = ImageFont.truetype("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", width // 10)
    d.text((width // 2 + 10, height * 3 // 4), "Q42", fill="black", font=font)
    if photo:
        noise = Image.effect_noise((width, height), 24).convert("RGB")
        img = Image.blend(img, noise, 0.15).filter(ImageFilter.GaussianBlur(1))
        d = ImageDraw.Draw(img)
    d.rectangle([0, 0, width - 1, height - 1], outline="black", width=max(4, width // 60))
    return img


def receipt_pdf(width_mm=48.05, height_mm=200, box_pt=40):
    """A one-page receipt as a PDF, by default of the roll's default page
    (CUPS then scales nothing): text, rules and a filled box `box_pt` high in
    its top 80 mm, the rest white as the driver trims it; written by hand
    (Helvetica, not embedded)."""
    pt = 72 / 25.4
    w, h = width_mm * pt, height_mm * pt
    lines = ["QUILL CAFE", "Order 42", "Flat white   3.40", "Croissant    2.10", "Water        1.00",
             "TOTAL        6.50"]
    ops = ["0 g", "3 w 4 %.2f %.2f 10 re S" % (h - 16, w - 8)]  # a bar on top, the rest content-long
    y = h - 36
    for i, text in enumerate(lines):
        size = 16 if i == 0 else 10
        ops.append("BT /F1 %d Tf 8 %.2f Td (%s) Tj ET" % (size, y, text))
        y -= size + 10
        if i in (1, 4):
            ops.append("1 w 6 %.2f m %.2f %.2f l S" % (y + 4, w - 6, y + 4))
            y -= 6
    ops.append("10 %.2f %.2f %d re f" % (y - 20 - box_pt, w - 20, box_pt))
    return pdf_page(w, h, ops)


def label_pdf(width_mm, height_mm, box_mm):
    """A one-page label as a PDF of the label's size: a hairline frame on its
    edge and a filled box at box_mm (left, top, width, height, from the
    label's top left corner)."""
    pt = 72 / 25.4
    w, h = width_mm * pt, height_mm * pt
    left, top, bw, bh = (v * pt for v in box_mm)
    ops = ["0 g", "2 w 1 1 %.2f %.2f re S" % (w - 2, h - 2), "%.2f %.2f %.2f %.2f re f" % (left, h - top - bh, bw, bh),
           "BT /F1 9 Tf %.2f %.2f Td (LABEL 7) Tj ET" % (left, h - top - bh - 12)]
    return pdf_page(w, h, ops)


def pdf_page(w, h, ops):
    """A PDF of one page w x h points drawn by the content operators ops."""
    stream = "\n".join(ops).encode()
    objs = [b"<< /Type /Catalog /Pages 2 0 R >>",
            b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            ("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %.2f %.2f] /Contents 4 0 R "
             "/Resources << /Font << /F1 5 0 R >> >> >>" % (w, h)).encode(),
            b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"\nendstream",
            b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for i, body in enumerate(objs, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % i + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
    for o in offsets:
        out += b"%010d 00000 n \n" % o
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, xref)
    return bytes(out)


def png_bytes(img, fmt="PNG"):
    buf = io.BytesIO()
    img.save(buf, fmt, **({"quality": 90} if fmt == "JPEG" else {}))
    return buf.getvalue()


# ---------------------------------------------------------------- compares

def escpos_dots(data):
    """The receipt's dots as an "L" image (0 a dot), and what the decoder did
    not understand."""
    printout = escpos_render.render(data)
    return escpos_render.printed_dots(printout.image()).convert("L"), printout.unknown


def same_dots(printed, source):
    """Errors unless printed (cropped to the source) equals it and is blank
    elsewhere."""
    if printed.width < source.width or printed.height < source.height:
        return ["%dx%d dots printed, the page is %dx%d" % (printed.size + source.size)]
    diff = ImageChops.difference(printed.crop((0, 0) + source.size), source.convert("L")).getbbox()
    errors = ["the printed dots differ from the page within %s" % (diff,)] if diff else []
    rest = Image.new("L", printed.size, 255)
    rest.paste(printed.crop((0, 0) + source.size), (0, 0))
    if ImageChops.difference(rest, printed).getbbox():
        errors.append("dots printed outside the page")
    return errors


def likeness(printed, reference):
    """Mean absolute difference (0 to 255) of the two greys box-blurred,
    the printed one first brought to the reference's size."""
    a = printed.convert("L").resize(reference.size, Image.BOX).filter(ImageFilter.BoxBlur(BLUR))
    b = reference.convert("L").filter(ImageFilter.BoxBlur(BLUR))
    return statistics.fmean(ImageChops.difference(a, b).getdata())


def raster_rows(data):
    """The dot rows of the GS v 0 bands in a receipt's bytes: the paper its
    raster takes."""
    rows, i = 0, 0
    while True:
        i = data.find(b"\x1dv0", i)
        if i < 0 or i + 8 > len(data):
            return rows
        across, down = data[i + 4] | data[i + 5] << 8, data[i + 6] | data[i + 7] << 8
        rows += down
        i += 8 + across * down


def content_box(dots):
    """The box of the printed dots, or None."""
    return ImageChops.invert(dots.convert("L")).getbbox()


def shown(reasons, keyword):
    """Whether printer-state-reasons hold keyword, with or without a
    severity suffix (-report, -warning, -error)."""
    return any(r == keyword or r.startswith(keyword + "-") for r in reasons)


# ------------------------------------------------------------------- server

class App:
    """quillpost-printer-app as a server, run as nobody with the group
    bluetooth, its home, spool and state file under ROOT; its subcommands
    run as the same user, so they find its domain socket."""

    def __init__(self, binary):
        self.binary = binary
        self.proc = None
        self.home = os.path.join(ROOT, "home")
        # In a directory of its own that the server may write: PAPPL renames a
        # full log (1 MiB) to .O there.
        self.log_path = os.path.join(OUT, "printer-app", "printer-app.log")
        self.env = {"HOME": self.home, "TMPDIR": os.path.join(ROOT, "tmp"), "PATH": "/usr/bin:/bin",
                    "LANG": "C.UTF-8"}
        self.as_user = dict(user=NOBODY, group=NOBODY, extra_groups=[bluetooth_gid()])

    def prepare(self):
        for d in (ROOT, self.home, self.env["TMPDIR"], os.path.join(ROOT, "spool")):
            os.makedirs(d, exist_ok=True)
            os.chown(d, NOBODY, NOBODY)
        # The printer lock's directory, as the first run of any tool makes it.
        os.makedirs("/run/lock/quillpost", exist_ok=True)
        os.chmod("/run/lock/quillpost", 0o1777)
        os.makedirs(os.path.dirname(self.log_path), exist_ok=True)
        os.chown(os.path.dirname(self.log_path), NOBODY, NOBODY)
        if not os.path.exists(self.log_path):
            open(self.log_path, "w").close()
        os.chown(self.log_path, NOBODY, NOBODY)

    def start(self, timeout=30):
        """Starts the server; True once it answers on its port and socket."""
        with self.stderr_file() as said:
            self.proc = subprocess.Popen(
                [self.binary, "server", "-o", "server-port=%d" % PORT, "-o",
                 "spool-directory=" + os.path.join(ROOT, "spool"), "-o", "state-file=" + os.path.join(ROOT, "state"),
                 "-o", "log-file=" + self.log_path,
                 "-o", "log-level=debug"],
                env=self.env, stdout=subprocess.DEVNULL, stderr=said, **self.as_user)
        # The server listens on its port before its domain socket, and the
        # socket file a stopped server left stays: a subcommand run while it
        # still refuses connections starts a server of its own, which keeps
        # the subcommand's output open (PAPPL's mainloop). So the socket
        # must take a connection.
        sock = os.path.join(self.env["TMPDIR"], "quillpost-printer-app%d.sock" % NOBODY)
        end = time.monotonic() + timeout
        while time.monotonic() < end and self.proc.poll() is None:
            try:
                socket.create_connection(("localhost", PORT), 1).close()
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as local:
                    local.settimeout(1)
                    local.connect(sock)
                return True
            except OSError:
                pass
            time.sleep(0.2)
        return False

    def stderr_file(self):
        """The server's own output (what it says before its log is open),
        kept beside its log."""
        return open(os.path.join(os.path.dirname(self.log_path), "server-stderr.log"), "a")

    def not_started(self):
        """Why start() failed, in a few words: the exit and the last of the
        server's own output."""
        path = os.path.join(os.path.dirname(self.log_path), "server-stderr.log")
        with open(path, errors="replace") as f:
            said = " / ".join(f.read().strip().splitlines()[-3:])
        code = self.proc.poll() if self.proc is not None else None
        return "%s; it said %r" % ("still running" if code is None else "it exited with status %d" % code, said)

    def stop(self, timeout=40):
        """SIGTERM, then waits (PAPPL shuts down slowly); seconds it took."""
        if self.proc is None or self.proc.poll() is not None:
            return 0.0
        start = time.monotonic()
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        return time.monotonic() - start

    def cli(self, *args, timeout=90):
        """(status, stdout, stderr) of a subcommand."""
        p = subprocess.run([self.binary, *args], capture_output=True, text=True, env=self.env,
                           timeout=timeout, **self.as_user)
        return p.returncode, p.stdout, p.stderr

    def submit(self, printer, path, *options):
        """Submits a file; its job id (or raises with the tool's words)."""
        args = ["submit", "-d", printer]
        for o in options:
            args += ["-o", o]
        rc, out, err = self.cli(*args, path)
        prefix = printer + "-"
        if rc != 0 or not out.strip().startswith(prefix):
            raise RuntimeError("submit %s: status %d, %r %r" % (path, rc, out, err))
        return int(out.strip()[len(prefix):])

    def jobs(self, printer):
        """{job id: state} from the jobs subcommand."""
        rc, out, _ = self.cli("jobs", "-d", printer)
        states = {}
        for line in out.splitlines():
            parts = line.split()
            if len(parts) >= 2 and parts[0].isdigit():
                states[int(parts[0])] = parts[1]
        return states

    def wait_jobs(self, printer, ids, timeout=90):
        """Errors for the jobs that did not end completed within timeout."""
        end = time.monotonic() + timeout
        states = {}
        while time.monotonic() < end:
            states = self.jobs(printer)
            if all(states.get(i) in ("completed", "canceled", "aborted") for i in ids):
                break
            time.sleep(0.3)
        return ["job %d %s, expected completed" % (i, states.get(i, "missing"))
                for i in ids if states.get(i) != "completed"]

    def memory(self):
        """(VmRSS, VmHWM) of the server in kB."""
        found = {}
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                key, _, value = line.partition(":")
                if key in ("VmRSS", "VmHWM"):
                    found[key] = int(value.split()[0])
        return found.get("VmRSS", 0), found.get("VmHWM", 0)

    def file(self, name, data):
        path = os.path.join(ROOT, name)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, 0o644)
        return path


# -------------------------------------------------------------------- block

APP_CASES = ["app: devices, add, printers", "app: PWG raster page on the 58 mm driver", "app: print speed",
             "app: 4x6 in label page on the TSPL driver", "app: PNG", "app: JPEG photo",
             "app: through CUPS", "app: found over DNS-SD", "app: receipt PDF, paper used",
             "app: receipt PDF, blank kept by the setting",
             "app: label PDF on the TSPL driver", "app: raw ESC/POS", "app: printer off when the job starts",
             "app: cancel mid-job", "app: a held job behind", "app: ipptool's IPP Everywhere tests",
             "app: restart", "app: web page in Chromium", "app: figures",
             "app: status, out of paper before the job", "app: status, paper out part-way",
             "app: status, paper near its end", "app: status, a printer that answers nothing",
             "app: status, cover open on the label driver"]
OFF_FOR = 20.0
OFF_LONGEST = 45.0
CANCEL_DROP = 5.0
TIMED_RUNS = 3
CUPS_QUEUE = "appq"
LABEL_QUEUE = "appl"
DNSSD_QUEUE = "foundq"
TRIM = "receipt-trim"
# A receipt of 80 mm (640 rows) content nearly end to end, which CUPS places
# in the middle of the roll's 200 mm (1600 row) page.
SHORT_RECEIPT_MM = 80
# A 40 x 30 mm label, the driver's default, and where its box is drawn (mm
# from its top left corner).
LABEL_MM, LABEL_MEDIA, LABEL_BOX_MM = (40, 30), "om_40x30mm_40x30mm", (6, 5, 12, 8)
# The status cases' printers (testbed/printer.py options): out of paper as
# the job starts; out after 8 kB of a 40 kB job with credits and given paper
# 25 s later (longer than the 20 s a spooled job's stalled bytes were once
# given before it was sent again); the cover open on the label printer.
PAPER_OUT = "normal,status,paper=out,paper_back_after=5"
PAPER_OUT_MIDWAY = "normal,queue=16,rate=16000,credits,status,paper_out_after=8192,paper_back_after=25"
PART_WAY_SIZE = 40960
# Paper near its end all along, printing at 16,000 bytes/s: a 24 kB job
# takes 1.5 s, several looks.
PAPER_LOW = "normal,queue=16,rate=16000,credits,status,paper=near-end"
PAPER_LOW_SIZE = 24576
# The cover is closed 6 s after the first link: with 3 s, a loaded VM whose
# submit took long left one look inside the span, before the reason showed.
COVER_OPEN = "normal,status,cover=open,cover_closed_after=6"
# A raw label, as the label driver passes it on.
TSPL_JOB = (b"SIZE 40 mm,30 mm\r\nGAP 2 mm,0 mm\r\nCLS\r\nBITMAP 0,0,4,64,0," + payload(256, seed=340)
            + b"\r\nPRINT 1,1\r\n")


class AppBlock:
    """The block, run by the suite (its printer, bluez, link, verdicts)."""

    def __init__(self, suite, quill, chosen, cups_backend):
        self.s = suite
        self.quill = quill
        self.cups_backend = cups_backend
        self.chosen = chosen
        self.app = App(os.path.normpath(os.path.join(os.path.dirname(quill), "..", "printer_app",
                                                    "quillpost-printer-app")))
        self.case_start = time.monotonic()

    def verdict(self, name, errors, summary):
        # Not the suite's: the server may hold its link between jobs, which
        # is not a failure here, and the device must stay known to bluez.
        took = time.monotonic() - self.case_start
        self.case_start = time.monotonic()
        self.s.log("%s %-52s %s (%.0f s)" % ("ok  " if not errors else "FAIL", name, summary, took))
        for e in errors:
            self.s.log("       " + e)
        if errors:
            self.s.failed(name, errors)

    def attempt(self, name, case):
        try:
            case()
        except (RuntimeError, subprocess.TimeoutExpired, OSError) as e:
            self.verdict(name, ["%s: %s" % (type(e).__name__, e)], "")

    def cancel_all(self):
        """No job of a case before is left to print into the next."""
        for printer in (RECEIPT, LABEL):
            self.app.cli("cancel", "-d", printer, "-a")

    def run(self):
        if not any(self.chosen(n) for n in APP_CASES):
            return
        if not os.access(self.app.binary, os.X_OK):
            self.s.log("-- printer application: left out, not built (%s)" % self.app.binary)
            return
        self.s.log("-- printer application: quillpost-printer-app as nobody on port %d" % PORT)
        if self.s.stack_args:
            self.s.restart([])
        self.s.printer.switch("normal")
        self.uri = "quillpost://" + adapter_address("hci1").replace(":", "").upper()
        self.app.prepare()
        # Before the server, which advertises as it starts; only for the case
        # that looks, so the others run as on a machine without avahi.
        self.avahi_errors = dnssdbed.avahi("start") if self.chosen("app: found over DNS-SD") else None
        if not self.app.start():
            self.verdict("app: server starts", ["the server did not answer on port %d within 30 s (see "
                                                "printer-app.log): %s" % (PORT, self.app.not_started())], "")
            self.app.stop()
            if self.avahi_errors is not None:
                dnssdbed.avahi("stop")
            return
        self.idle_memory = self.app.memory()
        self.cups = None
        self.pdf_bands = None
        self.browser = None
        try:
            if not self.setup():
                return
            for name, case in (("app: PWG raster page on the 58 mm driver", self.raster_receipt),
                               ("app: 4x6 in label page on the TSPL driver", self.raster_label),
                               ("app: print speed", self.print_speed),
                               ("app: PNG", self.png),
                               ("app: JPEG photo", self.jpeg),
                               ("app: raw ESC/POS", self.raw),
                               ("app: through CUPS", self.through_cups),
                               ("app: found over DNS-SD", self.found_over_dnssd),
                               ("app: receipt PDF, paper used", self.receipt_paper),
                               ("app: receipt PDF, blank kept by the setting", self.receipt_kept),
                               ("app: label PDF on the TSPL driver", self.label_pdf),
                               ("app: printer off when the job starts", self.printer_off),
                               ("app: cancel mid-job", self.cancel),
                               ("app: a held job behind", self.held_behind),
                               ("app: web page in Chromium", self.web_page),
                               ("app: figures", self.timed),
                               ("app: status, out of paper before the job", self.paper_out),
                               ("app: status, paper out part-way", self.paper_out_midway),
                               ("app: status, paper near its end", self.paper_low),
                               ("app: status, a printer that answers nothing", self.unanswered),
                               ("app: status, cover open on the label driver", self.cover_open),
                               ("app: ipptool's IPP Everywhere tests", self.ipp_everywhere),
                               ("app: restart", self.restart)):
                if self.chosen(name):
                    if case == self.printer_off and self.chosen("app: web page in Chromium"):
                        self.browser_start()
                    self.s.guarded(lambda: self.attempt(name, case), self.cancel_all)
        finally:
            if self.browser is not None and self.browser.poll() is None:
                self.browser.kill()
                self.browser.communicate()
            if self.cups is not None:
                self.cups.stop()
            took = self.app.stop()
            self.s.log("info printer application stopped in %.1f s" % took)
            if self.avahi_errors is not None:
                dnssdbed.avahi("stop")

    def setup(self):
        name = "app: devices, add, printers"
        errors = []
        start = time.monotonic()
        rc, out, err = self.app.cli("devices")
        listed = time.monotonic() - start
        if rc != 0 or self.uri not in out.split():
            errors.append("devices: status %d, %r %r; expected %s listed" % (rc, out, err, self.uri))
        for printer, driver in ((RECEIPT, "escpos_58mm"), (LABEL, "tspl_labels")):
            rc, out, err = self.app.cli("add", "-d", printer, "-m", driver, "-v", self.uri)
            if rc != 0:
                errors.append("add %s: status %d, %r %r" % (printer, rc, out, err))
        rc, out, err = self.app.cli("printers")
        shown = out.split()
        if rc != 0 or RECEIPT not in shown or LABEL not in shown:
            errors.append("printers: status %d, %r %r; expected %s and %s" % (rc, out, err, RECEIPT, LABEL))
        self.verdict(name, errors, "devices listed in %.1f s; printers %r" % (listed, " ".join(shown)))
        return not errors

    def received(self, pmark, ends=CUT, expect=None, timeout=30):
        """What the printer got since pmark, once it ends with `ends` (or
        `expect` bytes are there) and nothing came for 1 s, or nothing for 5 s."""
        last, since = None, time.monotonic()
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            got, pwrites = self.s.printer.received_since(pmark)
            done = (expect is not None and len(got) >= expect) or (expect is None and got.endswith(ends))
            if len(got) != last:
                last, since = len(got), time.monotonic()
            elif time.monotonic() - since > (1.0 if done else 5.0):
                break
            time.sleep(0.1)
        return self.s.printer.received_since(pmark)

    def job(self, printer, path, *options, expect=None):
        """One job: (errors, bytes the printer got, writes, seconds from the
        submission to the last byte)."""
        pmark = self.s.printer.mark()
        began = time.monotonic()
        jid = self.app.submit(printer, path, *options)
        errors = self.app.wait_jobs(printer, [jid])
        got, pwrites = self.received(pmark, ends=CUT if printer == RECEIPT else b"PRINT 1,1\r\n",
                                     expect=expect)
        last = pwrites[-1]["t"] - began if pwrites else None
        return errors, got, pwrites, last

    def raster_receipt(self):
        name = "app: PWG raster page on the 58 mm driver"
        page = pattern(384, 300)
        errors, got, _, last = self.job(RECEIPT, self.app.file("pattern.pwg", pwg_raster([page])))
        dots, unknown = escpos_dots(got)
        bands = got.count(b"\x1dv0")
        if not got.startswith(b"\x1b@") or bands == 0:
            errors.append("%d bytes, %d GS v 0 bands, starting %r" % (len(got), bands, got[:8]))
        if unknown:
            errors.append("not understood: %r" % unknown[:3])
        errors += same_dots(dots, page)
        self.verdict(name, errors, "%d bytes in %d bands, last byte %.1f s after submit" % (
            len(got), bands, last or -1))

    def print_speed(self):
        """A job's print-speed paces its raster: at 25 mm/s a 58 mm page's
        48-byte dot lines go at 8 a millimetre, 9.6 kB/s, however fast the
        link; the page prints as it would at full speed."""
        name = "app: print speed 25 mm/s paces the raster"
        page = pattern(384, 400, seed=5)
        errors, got, pwrites, last = self.job(RECEIPT, self.app.file("speed.pwg", pwg_raster([page])),
                                              "print-speed=2500")
        dots, unknown = escpos_dots(got)
        if unknown:
            errors.append("not understood: %r" % unknown[:3])
        errors += same_dots(dots, page)
        rate = 48 * 203 / 25.4 * 25
        span = pwrites[-1]["t"] - pwrites[0]["t"] if pwrites else 0.0
        least = (len(got) - (pwrites[0]["len"] if pwrites else 0)) / rate
        # Arrival times at the printer lag the sending by up to a connection
        # event or two.
        if span < least - 0.2:
            errors.append("%d bytes arrived over %.2f s, expected at least %.2f s at %.0f bytes/s" % (
                len(got), span, least, rate))
        self.verdict(name, errors, "%d bytes over %.2f s (at least %.2f s at %.0f bytes/s), last byte %.1f s "
                     "after submit" % (len(got), span, least, rate, last or -1))

    def raster_label(self):
        name = "app: 4x6 in label page on the TSPL driver"
        page = pattern(812, 1218, seed=3)
        errors, got, _, last = self.job(LABEL, self.app.file("label.pwg", pwg_raster([page], media="na_index-4x6_4x6in")),
                                        "media=na_index-4x6_4x6in")
        labels = tspl_render.render(got)
        if labels.unknown:
            errors.append("not understood: %r" % [(o, b[:40]) for o, b in labels.unknown[:3]])
        if len(labels.printed) != 1:
            errors.append("%d labels printed, expected 1" % len(labels.printed))
        else:
            errors += same_dots(labels.printed[0], page)
        head = got[:got.find(b"BITMAP")] if b"BITMAP" in got else got[:80]
        self.verdict(name, errors, "%d bytes, %r, last byte %.1f s after submit" % (
            len(got), head.decode("latin-1").strip(), last or -1))

    def picture_case(self, name, src, fmt, bound):
        path = self.app.file("picture." + fmt.lower().replace("jpeg", "jpg"), png_bytes(src, fmt))
        errors, got, _, last = self.job(RECEIPT, path, "print-scaling=fit")
        dots, unknown = escpos_dots(got)
        stem = name.split(": ")[1].split()[0].lower()
        dots.save(os.path.join(OUT, "app-%s-printed.png" % stem))
        box = content_box(dots)
        score = None
        if unknown:
            errors.append("not understood: %r" % unknown[:3])
        if box is None:
            errors.append("nothing printed (%d bytes)" % len(got))
        else:
            width = box[2] - box[0]
            if width < 380:
                errors.append("printed %d dots wide, expected the head's 384" % width)
            ref = src.convert("L").resize((width, box[3] - box[1]), Image.LANCZOS)
            score = likeness(dots.crop(box), ref)
            if score > bound:
                errors.append("mean difference of the blurred greys %.1f, over %.0f" % (score, bound))
        self.verdict(name, errors, "%d bytes, picture %s, mean blurred difference %s (bound %.0f), "
                     "app-%s-printed.png" % (len(got), box and "%dx%d" % (box[2] - box[0], box[3] - box[1]),
                                             "%.1f" % score if score is not None else "-", bound, stem))

    def png(self):
        self.picture_case("app: PNG", picture(480, 640), "PNG", PICTURE_BOUND)

    def jpeg(self):
        self.picture_case("app: JPEG photo", picture(600, 800, photo=True), "JPEG", PICTURE_BOUND)

    def raw(self):
        name = "app: raw ESC/POS"
        first = b"\x1b@" + payload(3000, seed=300)
        second = b"\x1b@" + payload(2000, seed=301)
        pmark = self.s.printer.mark()
        ids = [self.app.submit(RECEIPT, self.app.file("raw1.bin", first), "document-format=application/vnd.escpos"),
               self.app.submit(RECEIPT, self.app.file("raw2.bin", second))]  # by its first bytes
        errors = self.app.wait_jobs(RECEIPT, ids)
        got, _ = self.s.printer.received_since(pmark, expect=len(first) + len(second))
        if got != first + second:
            errors.append("the printer received %d bytes, expected the two jobs' %d byte for byte"
                          % (len(got), len(first) + len(second)))
        self.verdict(name, errors, "%d bytes (document-format given, then by first bytes)" % len(got))

    def cups_queue(self):
        """The bed's cupsd with everywhere queues for the receipt and the label
        printers, the receipt PDF and pdftoppm's page of it; errors if not.
        Once: a later call finds them made."""
        if self.cups is not None:
            return []
        self.cups = Cups(self.cups_backend, CUPS_QUEUE)
        self.cups.start()
        self.label_cups = Cups(self.cups_backend, LABEL_QUEUE)
        for queue, printer in ((CUPS_QUEUE, RECEIPT), (LABEL_QUEUE, LABEL)):
            rc, out, err = self.cups.run("lpadmin", "-p", queue, "-v",
                                         "ipp://localhost:%d/ipp/print/%s" % (PORT, printer), "-m", "everywhere",
                                         "-E")
            if rc != 0:
                return ["lpadmin -p %s -m everywhere: status %d, %r %r" % (queue, rc, out, err)]
        self.pdf = self.app.file("receipt.pdf", receipt_pdf())
        # The roll's default size, 48.05 x 200 mm: 385 columns at 203 dpi, the head's 384.
        self.pdf_ref = self.pdftoppm(self.pdf).crop((0, 0, 384, 1599))
        return []

    def pdftoppm(self, pdf):
        """pdftoppm's page of the PDF at the printers' 203 dpi, grey."""
        stem = os.path.splitext(pdf)[0] + "-ref"
        subprocess.run(["pdftoppm", "-r", "203", "-gray", "-singlefile", pdf, stem], check=True)
        with Image.open(stem + ".pgm") as page:
            return page.convert("L")

    def through_cups(self):
        name = "app: through CUPS"
        errors = self.cups_queue()
        if errors:
            self.verdict(name, errors, "")
            return
        ref = self.pdf_ref
        more, got, last, _ = self.lp_job(self.pdf)
        errors += more
        dots, unknown = escpos_dots(got)
        dots.save(os.path.join(OUT, "app-cups-printed.png"))
        score, content = None, None
        if unknown:
            errors.append("not understood: %r" % unknown[:3])
        if got.count(b"\x1dv0") == 0:
            errors.append("no GS v 0 bands in %d bytes" % len(got))
        else:
            # The roll is trimmed above the first dots and after the last:
            # the printed page is pdftoppm's from its first inked row.
            inked, printed_box = content_box(ref.point(lambda v: 0 if v < 128 else 255)), content_box(dots)
            ref, content = ref.crop((0, inked[1], ref.width, ref.height)), inked[3] - inked[1]
            page = Image.new("L", (384, max(ref.height, dots.height)), 255)
            page.paste(dots.crop((0, 0, 384, dots.height)), (0, 0))
            page = page.crop((0, 0, ref.width, ref.height)) if page.height > ref.height else page
            # Measured over the receipt's content, not the white below it.
            rows = (0, 0, ref.width, min(ref.height, content + 8))
            score = likeness(page.crop(rows), ref.crop(rows))
            if printed_box is None or printed_box[1] > 1 or abs(printed_box[3] - content) > 4:
                errors.append("the printed dots span rows %s, pdftoppm's content %d rows" % (
                    printed_box and printed_box[1::2], content))
            if score > PDF_BOUND:
                errors.append("mean difference of the blurred greys %.1f against pdftoppm's, over %.0f"
                              % (score, PDF_BOUND))
        if not errors:
            self.pdf_bands = got
        self.verdict(name, errors, "%d bytes, %d rows against pdftoppm's content of %s, mean blurred "
                     "difference %s (bound %.0f), lp to last byte %.1f s; app-cups-printed.png" % (
                         len(got), raster_rows(got), content, "-" if score is None else "%.1f" % score,
                         PDF_BOUND, last or -1))

    def found_over_dnssd(self):
        """Clients on the bed find both printers as AirPrint and
        IPP Everywhere clients look for them (_ipp._tcp with the subtypes
        _print and _universal; the TXT keys rp, pdl, URF, UUID, kind),
        driverless lists them, and an everywhere queue made from the service
        ippfind found takes a job to the printer."""
        name = "app: found over DNS-SD: ippfind, driverless, a queue from it"
        errors = list(self.avahi_errors or [])
        if errors:
            self.verdict(name, errors, "")
            return
        # The three look side by side.
        began = time.monotonic()
        finds = {sub: dnssdbed.ippfind_start("_ipp._tcp," + sub) for sub in ("_print", "_universal")}
        lister = dnssdbed.driverless_start()
        found = {sub: dnssdbed.ippfind_found(proc) for sub, proc in finds.items()}
        # A client browses on until it hears a printer; one look of 2 s once
        # heard only one of the two under emulation: up to two more looks.
        looks = 1
        while looks < 3:
            missing = [sub for sub, services in found.items() if not {RECEIPT, LABEL} <= services.keys()]
            if not missing:
                break
            looks += 1
            again = {sub: dnssdbed.ippfind_start("_ipp._tcp," + sub) for sub in missing}
            for sub, proc in again.items():
                found[sub].update(dnssdbed.ippfind_found(proc))
        if looks > 1:
            self.s.notes.append("%s: ippfind looked %d times for the two printers" % (name, looks))
        more, listed = dnssdbed.driverless_errors(lister, [RECEIPT, LABEL])
        looked = time.monotonic() - began
        errors += more
        for printer, driver in ((RECEIPT, "escpos_58mm"), (LABEL, "tspl_labels")):
            path = "/ipp/print/" + printer
            uuid = ipp(GET_PRINTER_ATTRIBUTES, "printer-uri", "ipp://localhost:%d%s" % (PORT, path),
                       ["printer-uuid"], port=PORT, path=path).get("printer-uuid", ["?"])[0]
            for sub, services in found.items():
                if printer not in services:
                    errors.append("ippfind _ipp._tcp,%s found no %s (found %s)" % (
                        sub, printer, ", ".join(sorted(services)) or "nothing"))
                else:
                    errors += dnssdbed.service_errors(printer, driver, PORT, uuid.removeprefix("urn:uuid:"),
                                                      services[printer])
        # The service by its DNS-SD name, as CUPS names the printers it finds:
        # CUPS resolves it as it prints, to localhost for a service of this
        # machine. The host name ippfind gives (service_uri) would need
        # nss-mdns, and the server listens on localhost only.
        seen = found["_print"].get(RECEIPT)
        uri = seen and dnssdbed.service_uri(seen)
        got, waited = b"", None
        if uri is None:
            errors.append("no URI for %s to make a queue of" % RECEIPT)
        else:
            if self.cups is None:
                errors += self.cups_queue()
            queue = Cups(self.cups_backend, DNSSD_QUEUE)
            rc, out, err = queue.run("lpadmin", "-p", DNSSD_QUEUE, "-v", uri, "-m", "everywhere", "-E")
            if rc != 0:
                errors.append("lpadmin -v %s -m everywhere: status %d, %r %r" % (uri, rc, out, err))
            else:
                # cupsd makes the PPD of a DNS-SD URI after lpadmin returns; a
                # job sent before goes out unfiltered (the PDF as it is).
                made, waited = "", time.monotonic()
                end = time.monotonic() + 30
                while time.monotonic() < end:
                    made = (ipp(GET_PRINTER_ATTRIBUTES, "printer-uri", "ipp://localhost/printers/" + DNSSD_QUEUE,
                                ["printer-make-and-model"], path="/printers/" + DNSSD_QUEUE)
                            .get("printer-make-and-model", [""])[0])
                    if made.endswith("IPP Everywhere"):
                        break
                    time.sleep(0.2)
                if not made.endswith("IPP Everywhere"):
                    errors.append("the queue's model is %r 30 s after lpadmin, no IPP Everywhere PPD" % made)
                waited = time.monotonic() - waited
                # A raw job, byte for byte: the PDF's way through the filters
                # is the localhost queue's case.
                data = b"\x1b@" + payload(3000, seed=350)
                pmark = self.s.printer.mark()
                jid = queue.lp("-o", "raw", self.app.file("found.bin", data))
                state, _ = queue.wait_job(jid, ("completed", "canceled", "aborted"), 60)
                if state != "completed":
                    errors.append("the job through %s is %s" % (DNSSD_QUEUE, state))
                got, _ = self.s.printer.received_since(pmark, expect=len(data))
                if got != data:
                    errors.append("the printer received %d bytes, expected the job's %d byte for byte" % (
                        len(got), len(data)))
        self.verdict(name, errors, "ippfind found %s, driverless listed %s (%.1f s); a raw job through %s (%s, its "
                     "PPD made %s after lpadmin): %d bytes" % (
                         "/".join("%s:%s" % (sub, ",".join(sorted(found[sub]))) for sub in found),
                         " ".join(listed), looked, DNSSD_QUEUE, uri, "-" if waited is None else "%.1f s" % waited,
                         len(got)))

    def short_receipt(self, tag):
        """The 80 mm receipt through the everywhere queue, the receipt
        printer's receipt-trim-default as it is: (errors, rows sent, blank
        rows above the first dot, below the last, pdftoppm's content rows)."""
        pdf = self.app.file("short.pdf", receipt_pdf(height_mm=SHORT_RECEIPT_MM, box_pt=20))
        ref = self.pdftoppm(pdf).crop((0, 0, 384, SHORT_RECEIPT_MM * 8))
        inked = content_box(ref.point(lambda v: 0 if v < 128 else 255))
        errors, got, _, _ = self.lp_job(pdf)
        dots, unknown = escpos_dots(got)
        dots.save(os.path.join(OUT, "app-short-%s-printed.png" % tag))
        rows, box = raster_rows(got), content_box(dots)
        if unknown:
            errors.append("not understood: %r" % unknown[:3])
        if box is None:
            return errors + ["nothing printed (%d bytes)" % len(got)], rows, 0, 0, inked[3] - inked[1]
        # The receipt itself, wherever it was put, is pdftoppm's.
        content = inked[3] - inked[1]
        score = likeness(dots.crop((0, box[1], 384, box[1] + content)), ref.crop((0, inked[1], 384, inked[3])))
        if score > PDF_BOUND:
            errors.append("mean difference of the blurred greys %.1f against pdftoppm's, over %.0f"
                          % (score, PDF_BOUND))
        return errors, rows, box[1], rows - box[3], content

    def set_trim(self, value):
        """The receipt printer's receipt-trim-default, as its owner sets it."""
        rc, out, err = self.app.cli("modify", "-d", RECEIPT, "-o", "%s-default=%s" % (TRIM, value))
        return [] if rc == 0 else ["modify -o %s-default=%s: status %d, %r %r" % (TRIM, value, rc, out, err)]

    @staticmethod
    def paper(rows):
        return "%d rows (%.1f mm)" % (rows, rows / 8)

    def receipt_paper(self):
        """By default the receipt takes its content's rows: no blank above
        or below it, where CUPS centred it on the roll's 200 mm page."""
        name = "app: receipt PDF, paper used"
        errors = self.cups_queue()
        if errors:
            self.verdict(name, errors, "")
            return
        errors, rows, above, below, content = self.short_receipt("default")
        if above > 1 or below > 1 or abs(rows - content) > 4:
            errors.append("%d rows sent, %d blank above, %d below; expected the content's %d" % (
                rows, above, below, content))
        figure = "%s sent, %d blank above, %d below, content %d rows" % (self.paper(rows), above, below, content)
        self.s.notes.append("%s: %s" % (name, figure))
        self.verdict(name, errors, figure)

    def receipt_kept(self):
        """receipt-trim-default=none feeds the page as sent: the roll's 200
        mm, the receipt where CUPS centred it. (bottom, keeping only the
        blank above, is the unit tests'; an lp here takes 10 s.) The
        default is set back after."""
        name = "app: receipt PDF, blank kept by the setting"
        errors = self.cups_queue()
        if errors:
            self.verdict(name, errors, "")
            return
        try:
            errors += self.set_trim("none")
            more, rows, above, below, content = self.short_receipt("none")
            errors += more
        finally:
            errors += self.set_trim("top-and-bottom")
        # Centred on the roll's page, give or take CUPS's rounding.
        least = (1600 - SHORT_RECEIPT_MM * 8) // 2 - 8
        if min(above, below) < least or abs(rows - 1600) > 3:
            errors.append("%d rows sent, %d blank above, %d below; expected the page's 1600, %d or more blank at "
                          "each end" % (rows, above, below, least))
        figure = "none: %s, %d blank above, %d below, content %d rows" % (self.paper(rows), above, below, content)
        self.s.notes.append("%s: %s" % (name, figure))
        self.verdict(name, errors, figure)

    def label_pdf(self):
        """A PDF of the default label's size through the label printer's
        everywhere queue: one label of that size, its box where the page
        has it."""
        name = "app: label PDF on the TSPL driver"
        errors = self.cups_queue()
        if errors:
            self.verdict(name, errors, "")
            return
        pdf = self.app.file("label.pdf", label_pdf(*LABEL_MM, LABEL_BOX_MM))
        ref = self.pdftoppm(pdf)
        more, got, last, _ = self.lp_job(pdf, self.label_cups, ends=b"PRINT 1,1\r\n")
        errors += more
        labels = tspl_render.render(got)
        with open(os.path.join(OUT, "app-label-pdf.bin"), "wb") as f:
            f.write(got)
        tspl_render.labels_picture(labels).save(os.path.join(OUT, "app-label-pdf-printed.png"))
        bitmaps = [m.group().decode() for m in re.finditer(rb"BITMAP \d+,\d+,\d+,\d+,\d+", got)]
        head = got[:got.find(b"BITMAP")] if b"BITMAP" in got else got[:80]
        if labels.unknown:
            errors.append("not understood: %r" % [(o, b[:40]) for o, b in labels.unknown[:3]])
        size = tuple(v * 8 for v in LABEL_MM)
        score, boxes = None, None
        if len(labels.printed) != 1 or got.count(b"PRINT") != 1:
            errors.append("%d labels printed (%d PRINT), expected 1" % (len(labels.printed), got.count(b"PRINT")))
        elif labels.size != size:
            errors.append("label of %s dots, expected %s" % (labels.size, size))
        else:
            printed = labels.printed[0]
            # The filled box, inside the frame: where the page has it.
            inner = (8, 8, size[0] - 8, size[1] - 8)
            boxes = [content_box(img.crop(inner).point(lambda v: 0 if v < 128 else 255)) for img in (printed, ref)]
            if boxes[0] is None or any(abs(a - b) > 3 for a, b in zip(boxes[0], boxes[1])):
                errors.append("the box printed at %s, pdftoppm's at %s (inside the frame)" % tuple(boxes))
            score = likeness(printed, ref.crop((0, 0) + size))
            if score > PDF_BOUND:
                errors.append("mean difference of the blurred greys %.1f against pdftoppm's, over %.0f"
                              % (score, PDF_BOUND))
        self.verdict(name, errors, "%d bytes, %d label(s), %r, %s; box %s against pdftoppm's %s, mean blurred "
                     "difference %s; app-label-pdf-printed.png" % (
                         len(got), len(labels.printed), head.decode("latin-1").strip(), bitmaps,
                         boxes and boxes[0], boxes and boxes[1], "-" if score is None else "%.1f" % score))

    def lp_job(self, pdf, cups=None, ends=CUT):
        """An lp of the PDF through an everywhere queue (the receipt's by
        default): (errors, bytes, seconds from lp to the last byte, the
        server's peak VmRSS in kB)."""
        cups = cups or self.cups
        pmark = self.s.printer.mark()
        began = time.monotonic()
        errors = []
        jid = cups.lp(pdf)
        peak = 0
        end = time.monotonic() + 120
        while time.monotonic() < end:
            peak = max(peak, self.app.memory()[0])
            state = cups.job(jid)[0]
            if state in ("completed", "canceled", "aborted"):
                break
            time.sleep(0.05)
        if state != "completed":
            errors.append("the CUPS job is %s" % state)
        got, pwrites = self.received(pmark, ends=ends, timeout=60)
        peak = max(peak, self.app.memory()[0])
        return errors, got, (pwrites[-1]["t"] - began if pwrites else None), peak

    def printer_reasons(self, printer):
        """The printer's printer-state-reasons, as IPP clients read them."""
        path = "/ipp/print/" + printer
        got = ipp(GET_PRINTER_ATTRIBUTES, "printer-uri", "ipp://localhost:%d%s" % (PORT, path),
                  ["printer-state-reasons"], port=PORT, path=path)
        return ",".join(got.get("printer-state-reasons", ["unread"]))

    def printer_off(self):
        """Both jobs wait while the printer is away, the printer showing as
        offline, and print in order once it is back, over one link: the
        first job's delivery leaves it up for the job queued behind it."""
        name = "app: printer off when the job starts, on %.0f s later" % OFF_FOR
        errors = []
        first, later = b"\x1b@" + payload(2046, seed=310), b"\x1b@" + payload(2046, seed=311)
        # Off is silent: neither seen nor reachable, as the command line's
        # "printer not advertising" case shows. Its process stays up, so
        # that it is back at once when switched on, however busy the VM is
        # with Chromium starting meanwhile (a new process took 9 s then).
        self.s.printer.switch("silent")
        pmark = self.s.printer.mark()
        began = time.monotonic()
        states, reasons = set(), set()
        ids = []
        switched_on = {}
        switching = threading.Lock()
        due, offline_seen = threading.Event(), threading.Event()

        def switch_on():
            with switching:
                if switched_on:
                    return
                switched_on["wall"], switched_on["at"] = time.time(), time.monotonic() - began
                self.s.printer.switch("normal")

        def when_due():
            due.set()
            if offline_seen.is_set():
                switch_on()
        # On at OFF_FOR on the dot, however long each look below takes, if
        # the app shows the printer offline by then: its first attempt ends
        # 15 s after the job starts, which a VM busy with Chromium starting
        # put off by seconds (it showed 16.1 s after the first submit on a
        # quiet host). Else on as soon as it shows, or OFF_LONGEST after.
        timer = threading.Timer(OFF_FOR, when_due)
        timer.start()
        try:
            ids.append(self.app.submit(RECEIPT, self.app.file("off1.bin", first)))
            time.sleep(1.0)
            ids.append(self.app.submit(RECEIPT, self.app.file("off2.bin", later)))
            while not switched_on:
                now = self.printer_reasons(RECEIPT)
                reasons.add(now)
                if "offline" in now.split(","):
                    offline_seen.set()
                states.add(self.app.jobs(RECEIPT).get(ids[0]))
                if due.is_set() and (offline_seen.is_set() or time.monotonic() - began > OFF_LONGEST):
                    switch_on()
                    break
                time.sleep(0.5)
        finally:
            timer.cancel()
            timer.join()
            if not switched_on:  # ended early by an error
                switch_on()
        on_wall, on_at = switched_on["wall"], switched_on["at"]
        errors += self.app.wait_jobs(RECEIPT, ids, timeout=120)
        got, pwrites = self.s.printer.received_since(pmark, expect=len(first) + len(later))
        if got != first + later:
            errors.append("the printer received %d bytes, expected the two jobs' %d whole and in order"
                          % (len(got), len(first) + len(later)))
        if states - {"processing", "pending"}:
            errors.append("the first job was %s while the printer was off" % ", ".join(map(str, states)))
        if not offline_seen.is_set():
            errors.append("the printer never showed as offline while away (printer-state-reasons: %s)"
                          % ", ".join(sorted(reasons)))
        after = self.printer_reasons(RECEIPT)
        if "offline" in after:
            errors.append("the printer still shows as offline after its jobs printed (%s)" % after)
        # One link from the first job's first byte to the second's last: an
        # attempt that the printer's return overtook may have linked before.
        breaks = [e for e in self.s.printer.events() if e["kind"] in ("connected", "disconnected")
                  and pwrites and pwrites[0]["t"] <= e["t"] <= pwrites[-1]["t"]]
        if breaks:
            errors.append("the link changed between the first job's first byte and the second's last "
                          "(%s): the first job's link is left up for the second"
                          % ", ".join(e["kind"] for e in breaks))
        links = self.s.monitor.links(on_wall)
        self.verdict(name, errors, "first job %s while off, printer %s; on at %.1f s, last byte at %s; "
                     "%d LE link(s) after it was on, %s between the jobs" % (
                         "/".join(sorted(map(str, states))), "/".join(sorted(reasons)), on_at,
                         "%.1f s" % (pwrites[-1]["t"] - began) if pwrites else "none", links["le link"],
                         "none dropped" if not breaks else "dropped"))

    def status_look(self, printer, job_id=None):
        """(the job's state, printer-state-reasons, the roll's printer-supply
        level) as clients read them; the level None when no supply is given."""
        path = "/ipp/print/" + printer
        got = ipp(GET_PRINTER_ATTRIBUTES, "printer-uri", "ipp://localhost:%d%s" % (PORT, path),
                  ["printer-state-reasons", "printer-supply", "printer-supply-description"],
                  port=PORT, path=path)
        level = None
        for supply in got.get("printer-supply", []):
            text = supply.decode(errors="replace") if isinstance(supply, bytes) else supply
            fields = dict(f.split("=", 1) for f in text.split(";") if "=" in f)
            if "level" in fields:
                level = int(fields["level"])
                break
        state = self.app.jobs(printer).get(job_id) if job_id is not None else None
        return state, got.get("printer-state-reasons", []), level

    def status_job(self, printer, variant, data, timeout=90):
        """One job to the bed printer serving `variant`, watched: (errors,
        bytes the printer got, its writes, its events, the looks, seconds
        from the submission). The link of the cases before is let go first,
        so that the variant's timers count from this job's link."""
        errors = []
        if self.link_gone_after(time.monotonic()) is None:
            errors.append("a link from the cases before is still up")
        self.s.printer.switch(variant)
        pmark = self.s.printer.mark()
        emark = len(self.s.printer.events())
        began = time.monotonic()
        looks = []
        try:
            jid = self.app.submit(printer, self.app.file("status.bin", data))
            looks = watch(lambda: self.status_look(printer, jid), lambda seen: seen[0] in DONE, timeout)
            if looks[-1][1][0] != "completed":
                errors.append("job %d %s, expected completed" % (jid, looks[-1][1][0]))
                self.app.cli("cancel", "-d", printer, "-a")
        finally:
            got, pwrites = self.s.printer.received_since(pmark, expect=len(data))
            events = self.s.printer.events()[emark:]
            self.s.printer.switch("normal")
        if got != data:
            errors.append("the printer received %d bytes, expected the job's %d byte for byte, once"
                          % (len(got), len(data)))
        return errors, got, pwrites, events, looks, began

    def paper_out(self):
        """Out of paper as the job starts: the printer shows media-empty and
        its roll empty, the job waits unsent, then prints once the paper is
        in, and the roll shows as not empty."""
        name = "app: status, out of paper before the job"
        data = b"\x1b@" + payload(6142, seed=341)
        before = self.status_look(RECEIPT)[2]
        errors, got, pwrites, events, looks, began = self.status_job(RECEIPT, PAPER_OUT, data)
        back = sensor_change(events, "paper", "present")
        errors += status_errors(events, ESCPOS_QUERY, began, back, looks, lambda seen: seen[0],
                                lambda seen: shown(seen[1], "media-empty"))
        errors += early_writes_errors(pwrites, back)
        out_levels = {seen[2] for t, seen in looks if back is not None and t < back}
        if 0 not in out_levels:
            errors.append("the roll never showed as empty (level 0) while out: levels %s" % sorted(
                out_levels, key=str))
        after = self.status_look(RECEIPT)
        if after[2] is None or not (after[2] > 0 or after[2] == -3):  # -3: some left, amount unknown
            errors.append("the roll's level %s after the paper was in, expected above 0 or -3"
                          % after[2])
        if shown(after[1], "media-empty"):
            errors.append("media-empty still shown after the job (%s)" % ",".join(after[1]))
        self.verdict(name, errors, "roll level %s before, %s while out, %s after; paper in at %s, "
                     "first byte at %s" % (before, "/".join(map(str, sorted(out_levels, key=str))) or "-", after[2],
                                          "never" if back is None else "%.1f s" % (back - began),
                                          "%.1f s" % (pwrites[0]["t"] - began) if pwrites else "none"))

    def paper_out_midway(self):
        """The paper runs out after 8 kB of a 40 kB job with credits and is
        put in 25 s later: the queue stops giving credits, and the job waits
        on the same link (a printer out of credits is full, not lost) and is
        printed once, whole. The printer is asked before the job and after
        it, not in its middle, where the question would be read as the data
        of the command it fell into; switched to automatic status before
        the job's first byte, it says itself that its paper ran out, which
        shows as media-empty, and it is switched off after the last."""
        name = "app: status, paper out part-way, 40 kB with credits"
        data = b"\x1b@" + payload(PART_WAY_SIZE - 2, seed=342)
        qmark = self.s.printer.queue_counts()
        errors, got, pwrites, events, looks, began = self.status_job(RECEIPT, PAPER_OUT_MIDWAY, data,
                                                                    timeout=120)
        out = sensor_change(events, "paper", "out")
        back = sensor_change(events, "paper", "present")
        if out is None:
            errors.append("the paper never ran out: the bed's fault")
        else:
            errors += status_errors(events, ESCPOS_QUERY, out, back, looks, lambda seen: seen[0],
                                    lambda seen: shown(seen[1], "media-empty"))
        switched = [(e["t"], e["on"]) for e in events if e["kind"] == "automatic-status"]
        first = pwrites[0]["t"] if pwrites else None
        if not any(on and first is not None and t < first for t, on in switched):
            errors.append("automatic status was not switched on before the job's first byte (%s)" % switched)
        # The job was part-way until the paper was back: off only after that.
        if not any(not on and back is not None and t > back for t, on in switched):
            errors.append("automatic status was not switched off once the job was through (%s)" % switched)
        if any(not on and out is not None and back is not None and out <= t <= back for t, on in switched):
            errors.append("automatic status was switched off while the job was part-way")
        errors += self.s.printer.printed_once_errors(qmark, len(data))
        gaps = [e for e in events if e["kind"] in ("connected", "disconnected")
                and out is not None and back is not None and out <= e["t"] <= back]
        if gaps:
            errors.append("the link changed while the paper was out (%s): the job is waited for on it"
                          % ", ".join(e["kind"] for e in gaps))
        asked = asked_figure(events, out or 0, back or 0)
        if asked:
            errors.append("%d queries while the job was part-way: they would print as its data" % asked)
        self.verdict(name, errors, "out at %s, in at %s, %d queries between, last byte at %s" % (
            "-" if out is None else "%.1f s" % (out - began), "-" if back is None else "%.1f s" % (back - began),
            asked, "%.1f s" % (pwrites[-1]["t"] - began) if pwrites else "none"))

    def paper_low(self):
        """Paper near its end: the job prints at once, whole, with media-low
        shown while it goes, and the roll's level low (5) after."""
        name = "app: status, paper near its end"
        data = b"\x1b@" + payload(PAPER_LOW_SIZE - 2, seed=345)
        qmark = self.s.printer.queue_counts()
        errors, got, pwrites, events, looks, began = self.status_job(RECEIPT, PAPER_LOW, data)
        if not any(shown(seen[1], "media-low") for _, seen in looks):
            errors.append("none of the %d looks showed media-low: %s" % (
                len(looks), "; ".join(sorted({str(seen) for _, seen in looks}))[:300]))
        errors += self.s.printer.printed_once_errors(qmark, len(data))
        after = self.status_look(RECEIPT)[2]
        if after != 5:
            errors.append("the roll's level %s after the job, expected 5 (low)" % after)
        low = [t - began for t, seen in looks if shown(seen[1], "media-low")]
        self.verdict(name, errors, "media-low in %d of %d looks, from %s; roll level %s after; done at %s" % (
            len(low), len(looks), "%.1f s" % low[0] if low else "-", after,
            "%.1f s" % (looks[-1][0] - began) if looks else "-"))

    def unanswered(self):
        """A printer that answers nothing (the notify characteristic silent):
        jobs go as before, asked at most once a link; their times noted for
        what the wait for an answer costs."""
        name = "app: status, a printer that answers nothing"
        errors = []
        times, firsts, asked = [], [], []
        for i in range(TIMED_RUNS):
            data = b"\x1b@" + payload(2046, seed=343 + i)
            more, got, pwrites, events, looks, began = self.status_job(RECEIPT, "normal", data)
            errors += more
            times.append(looks[-1][0] - began if looks else None)
            firsts.append(pwrites[0]["t"] - began if pwrites else None)
            links = max(1, sum(1 for e in events if e["kind"] == "connected"))
            asked.append(len(queries(events)))
            if asked[-1] > links:
                errors.append("asked %d times over %d link(s), expected at most once a link" % (
                    asked[-1], links))

        def figures(ts):
            done = sorted(t for t in ts if t is not None)
            return "%s s (median %s)" % ("/".join("-" if t is None else "%.2f" % t for t in ts),
                                        "%.2f" % done[len(done) // 2] if done else "-")
        figure = "submit to completed %s, to the first byte %s; queries %s" % (
            figures(times), figures(firsts), "/".join(map(str, asked)))
        self.s.notes.append("%s: %s" % (name, figure))
        self.verdict(name, errors, figure)

    def cover_open(self):
        """A raw TSPL label to the label driver while the cover is open for
        6 s: asked in TSPL (ESC !?), cover-open shown, the label sent once
        the cover is closed, whole."""
        name = "app: status, cover open on the label driver"
        errors, got, pwrites, events, looks, began = self.status_job(LABEL, COVER_OPEN, TSPL_JOB)
        closed = sensor_change(events, "cover", "closed")
        errors += status_errors(events, TSPL_QUERY, began, closed, looks, lambda seen: seen[0],
                                lambda seen: shown(seen[1], "cover-open"))
        errors += early_writes_errors(pwrites, closed)
        after = self.status_look(LABEL)[1]
        if shown(after, "cover-open"):
            errors.append("cover-open still shown after the job (%s)" % ",".join(after))
        self.verdict(name, errors, "cover closed at %s, first byte at %s" % (
            "never" if closed is None else "%.1f s" % (closed - began),
            "%.1f s" % (pwrites[0]["t"] - began) if pwrites else "none"))

    def link_gone_after(self, since, limit=15.0):
        """Seconds from `since` until bluez has no link up, or None if one is
        still up `limit` s after it."""
        while time.monotonic() - since < limit:
            if not self.s.bluez.state()[0]:
                return time.monotonic() - since
            time.sleep(0.05)
        return None

    def cancel(self):
        name = "app: cancel mid-job, 400 kB on the paced link"
        errors = []
        # 400 kB, not 100 kB: with Chromium still starting in the VM, the
        # cancel subcommand once reached the server 18 s after the job's
        # first byte, and 100 kB (24 s on the paced link then) had nearly
        # all gone. Cancelled, the job sends no more whatever its size.
        big, nxt = b"\x1b@" + payload(400000, seed=320), b"\x1b@" + payload(2046, seed=321)
        pmark = self.s.printer.mark()
        dropped = None
        jid = None
        self.s.link.pace(16000, 50)
        try:
            jid = self.app.submit(RECEIPT, self.app.file("big.bin", big))
            started, _ = self.s.printer.received_since(pmark, expect=1, quiet=30)
            if not started:
                errors.append("no byte of the job reached the printer in 30 s")
            rc, out, err = self.app.cli("cancel", "-d", RECEIPT, "-j", str(jid))
            if rc != 0:
                errors.append("cancel: status %d, %r" % (rc, out + err))
            dropped = self.link_gone_after(time.monotonic())
        finally:
            self.s.link.fast()
        if dropped is None or dropped > CANCEL_DROP:
            errors.append("the link was gone %s after the cancel, expected within %.0f s" % (
                "not 15 s" if dropped is None else "%.1f s" % dropped, CANCEL_DROP))
        end = time.monotonic() + 15
        while jid is not None and self.app.jobs(RECEIPT).get(jid) != "canceled" and time.monotonic() < end:
            time.sleep(0.3)
        state = self.app.jobs(RECEIPT).get(jid)
        if state != "canceled":
            errors.append("the cancelled job is %s" % state)
        cut, _ = self.s.printer.received_since(pmark, expect=len(big), quiet=3)
        nid = self.app.submit(RECEIPT, self.app.file("next.bin", nxt))
        errors += self.app.wait_jobs(RECEIPT, [nid])
        got, _ = self.s.printer.received_since(pmark, expect=len(cut) + len(nxt))
        if not (big.startswith(cut) and len(cut) < len(big) and got == cut + nxt):
            errors.append("the printer received %d bytes: %d of the cancelled job %s, then %s" % (
                len(got), len(cut), "a proper prefix" if big.startswith(cut) else "NOT its prefix",
                "the next whole" if got[len(cut):] == nxt else "not the next whole"))
        self.verdict(name, errors, "link gone %s after the cancel; %d bytes of it printed" % (
            "never" if dropped is None else "%.1f s" % dropped, len(cut)))

    def held_behind(self):
        """A job held (job-hold-until=indefinite) behind one printing: the
        printing job's link is not left up for it, and it prints nothing."""
        name = "app: a held job behind a printing one"
        errors = []
        first, held = b"\x1b@" + payload(40000, seed=340), b"\x1b@" + payload(1000, seed=341)
        pmark = self.s.printer.mark()
        path = "/ipp/print/" + RECEIPT
        gone, hid = None, None
        self.s.link.pace(16000, 50)
        try:
            jid = self.app.submit(RECEIPT, self.app.file("first.bin", first))
            started, _ = self.s.printer.received_since(pmark, expect=1, quiet=30)
            if not started:
                errors.append("no byte of the first job reached the printer in 30 s")
            reply = ipp(PRINT_JOB, "printer-uri", "ipp://localhost:%d%s" % (PORT, path), [], port=PORT,
                        path=path, job_keywords=[("job-hold-until", "indefinite")], document=held)
            hid = reply.get("job-id", [None])[0]
            errors += self.app.wait_jobs(RECEIPT, [jid])
            gone = self.link_gone_after(time.monotonic())
        finally:
            self.s.link.fast()
        if gone is None or gone > CANCEL_DROP:
            errors.append("the link was gone %s after the first job completed, expected within %.0f s: "
                          "it was left up for the held job" % (
                              "not 15 s" if gone is None else "%.1f s" % gone, CANCEL_DROP))
        state = self.app.jobs(RECEIPT).get(hid) if hid is not None else None
        if state in ("completed", "processing"):
            errors.append("the held job is %s" % state)
        if hid is not None:
            self.app.cli("cancel", "-d", RECEIPT, "-j", str(hid))
        else:
            errors.append("Print-Job with job-hold-until gave no job-id: %r" % reply)
        got, _ = self.s.printer.received_since(pmark, expect=len(first), quiet=2)
        if got != first:
            errors.append("the printer received %d bytes, expected the first job's %d alone" % (
                len(got), len(first)))
        self.verdict(name, errors, "held job %s; link gone %s after the first job completed" % (
            state, "never" if gone is None else "%.1f s" % gone))

    def ipp_everywhere(self):
        """ipptool's IPP Everywhere tests on each driver's printer, its jobs
        printed by the bed's printer: no test fails but those left failing
        with a reason (testbed/everywhere.py), and every job ends."""
        name = "app: ipptool's IPP Everywhere tests"
        errors, figures = [], []
        directory = os.path.join(ROOT, "everywhere")
        sample = everywhere.prepare(directory, picture(192, 160))
        # Kept after: PAPPL 1.3.1's delete subcommand fails ("Unable to get
        # information for printer").
        r80 = "receipt80"
        rc, out, err = self.app.cli("add", "-d", r80, "-m", "escpos_80mm", "-v", self.uri)
        if rc != 0:
            errors.append("add %s: status %d, %r %r" % (r80, rc, out, err))
        for printer, driver in ((RECEIPT, "escpos_58mm"), (r80, "escpos_80mm"), (LABEL, "tspl_labels")):
            pmark = self.s.printer.mark()
            began = time.monotonic()
            verdicts, out = everywhere.run(directory, sample, "ipp://localhost:%d/ipp/print/%s" % (PORT, printer))
            took = time.monotonic() - began
            with open(os.path.join(OUT, "ipptool-%s.txt" % driver), "w") as f:
                f.write(out)
            n = everywhere.counts(verdicts)
            got, _ = self.s.printer.received_since(pmark, quiet=1)
            figures.append("%s %d/%d/%d in %.0f s, %d bytes printed" % (
                driver, n["PASS"], n["FAIL"], n["SKIP"], took, len(got)))
            errors += ["%s: %s" % (driver, e) for e in everywhere.unexpected(verdicts, out)]
            if not got:
                errors.append("%s: the printer received nothing" % driver)
            end, left = time.monotonic() + 60, None
            while left != {} and time.monotonic() < end:
                if left is not None:
                    time.sleep(0.5)
                left = {i: st for i, st in self.app.jobs(printer).items()
                        if st not in ("completed", "canceled", "aborted")}
            if left:
                errors.append("%s: jobs left %r" % (driver, left))
        figure = "passed/failed/skipped: " + "; ".join(figures)
        self.s.notes.append("%s: %s" % (name, figure))
        self.verdict(name, errors, figure + "; ipptool-DRIVER.txt")

    def restart(self):
        name = "app: restart, the printers kept"
        errors = []
        took = self.app.stop()
        if not os.path.exists(os.path.join(ROOT, "state")):
            errors.append("no state file %s after the stop" % os.path.join(ROOT, "state"))
        if not self.app.start():
            errors.append("the server did not answer again within 30 s: %s" % self.app.not_started())
        rc, out, err = self.app.cli("printers")
        if rc != 0 or RECEIPT not in out.split() or LABEL not in out.split():
            errors.append("printers after the restart: status %d, %r %r" % (rc, out, err))
        else:
            # And it still prints.
            data = b"\x1b@" + payload(1000, seed=330)
            more, got, _, _ = self.job(RECEIPT, self.app.file("after.bin", data), expect=len(data))
            errors += more
            if got != data:
                errors.append("a job after the restart: %d bytes, expected %d" % (len(got), len(data)))
        self.verdict(name, errors, "stopped in %.1f s; printers %r" % (took, " ".join(out.split())))

    def browser_start(self):
        """Headless Chromium takes a picture of the printer's page (its name,
        state and jobs), started in the background: a start takes 40 to 80 s
        in the VM, spent while the printer-off case waits."""
        chrome = ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                  "--user-data-dir=" + os.path.join(ROOT, "chromium")]
        env = dict(os.environ, HOME=os.path.join(ROOT, "chromium-home"))
        self.web_url = "http://localhost:%d/%s/" % (PORT, RECEIPT)
        self.web_shot = os.path.join(OUT, "app-web-printer.png")
        self.browser = subprocess.Popen(chrome + ["--screenshot=" + self.web_shot, "--window-size=1024,900",
                                                  self.web_url], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, env=env)

    def web_page(self):
        """The page the browser loaded: its picture is there and not blank,
        and the same page, as the server sends it, shows the printer and a
        finished job (PAPPL's pages are made on the server, no script)."""
        name = "app: web page in Chromium"
        errors = []
        if getattr(self, "browser", None) is None:
            self.browser_start()
        try:
            _, err = self.browser.communicate(timeout=180)
        except subprocess.TimeoutExpired:
            self.browser.kill()
            _, err = self.browser.communicate()
        if self.browser.returncode != 0 or not os.path.exists(self.web_shot):
            errors.append("chromium --screenshot %s: status %s, %r" % (
                self.web_url, self.browser.returncode, err[-300:]))
        else:
            with Image.open(self.web_shot) as shot:
                lo, hi = shot.convert("L").getextrema()
                if hi - lo < 64:
                    errors.append("the screenshot is blank (grey levels %d to %d)" % (lo, hi))
        with urllib.request.urlopen(self.web_url, timeout=30) as response:
            page = response.read().decode("utf-8", "replace")
        with open(os.path.join(OUT, "app-web-printer.html"), "w") as f:
            f.write(page)
        for shown in ("receipt:", "ESC/POS receipt printer, 58 mm", "pattern.pwg", "Completed at"):
            if shown not in page:
                errors.append("the printer's page does not show %r" % shown)
        # Its picture is the receipt printer's own icon, not PAPPL's.
        icon = "/%s/icon-md.png" % RECEIPT
        drawn = os.path.join(os.environ["QUILL_TESTBED"], "..", "printer_app", "icons", "receipt-128.png")
        with urllib.request.urlopen("http://localhost:%d%s" % (PORT, icon), timeout=30) as response, \
                open(drawn, "rb") as f:
            if 'src="%s"' % icon not in page or response.read() != f.read():
                errors.append("the printer's page does not show %s as printer_app/icons/receipt-128.png" % icon)
        self.verdict(name, errors, "the printer's page, %d characters, with the printer, its icon and its "
                     "finished jobs; app-web-printer.png" % len(page))

    def timed(self):
        name = "app: figures"
        errors = []
        errors = self.cups_queue()
        if errors:
            self.verdict(name, errors, "")
            return
        if self.pdf_bands is None:
            # The bands the server makes of the PDF, for the command line.
            errors, self.pdf_bands, _, _ = self.lp_job(self.pdf)
        lp_times, cli_times, peaks = [], [], []
        bands = self.pdf_bands
        cli_file = self.app.file("bands.bin", bands)
        for _ in range(TIMED_RUNS):
            more, got, last, peak = self.lp_job(self.pdf)
            errors += more
            if got != bands:
                errors.append("an lp of the PDF gave %d bytes, the first %d" % (len(got), len(bands)))
            lp_times.append(last)
            peaks.append(peak)
            pmark = self.s.printer.mark()
            start = time.monotonic()
            p = subprocess.run([self.quill, "Quill Virtual", "@" + cli_file], capture_output=True, text=True,
                               timeout=90)
            got, pwrites = self.s.printer.received_since(pmark, expect=len(bands))
            if p.returncode != 0 or got != bands:
                errors.append("the command line: status %d, %r, %d of %d bytes" % (
                    p.returncode, (p.stdout + p.stderr).strip(), len(got), len(bands)))
            cli_times.append(pwrites[-1]["t"] - start if pwrites else None)

        def med(ts):
            ts = [t for t in ts if t is not None]
            return "%.2f" % statistics.median(ts) if ts else "-"
        rss, hwm = self.app.memory()
        figure = ("lp of the receipt PDF to the last byte %s s (median %s); the command line, same %d bytes, "
                  "%s s (median %s); %d bytes a page; server idle VmRSS %d kB, during jobs up to %d kB, "
                  "VmHWM %d kB" % ("/".join("%.2f" % t if t is not None else "-" for t in lp_times), med(lp_times),
                                   len(bands), "/".join("%.2f" % t if t is not None else "-" for t in cli_times),
                                   med(cli_times), len(bands), self.idle_memory[0], max(peaks), hwm))
        self.s.notes.append("%s: %s" % (name, figure))
        self.verdict(name, errors, figure)
