#!/usr/bin/python3
"""Real-stack suite, run inside the test bed VM (testbed/suite starts it).

Runs the built quillpost on hci0 against the virtual printer on hci1 through
one bluetoothd, case by case from the table below. Every case checks the exit
status, the stream and the exact line, what the printer received (length and
sha256), the ATT writes hci0 sent (from btmon: one characteristic, chunk
sizes, Write Command for "accepted" jobs and Write Request for "confirmed"
ones), and that within 3 s of the exit hci0 is not discovering and the
printer is disconnected (see LINK_NOTE for the margin on the latter).

Before the cases, and after every restart of bluetoothd, one warm-up
connection is made and its result ignored: the first connection after the
stack comes up sometimes loses its link during service discovery
(bluetoothd logs "already connected"); later ones do not. A warm-up that
fails restarts the stack (up to twice).

After the table (and the turns block of a full run) come three blocks of
their own: "burst", many runs to one printer at once or close together (and
one killed among them), whose jobs must take turns whole, in one piece, with
the link handed from run to run; "dual-mode", on controllers with BR/EDR and LE and a printer whose
BR/EDR side is off, where every link must be made over LE; and "stack
starting", bluetoothd alone stopped, started late, absent or killed around a
run. Each case of these prints the time from the start to the tool's line.
Last, with the host's bluetoothd, "CUPS": a real cupsd with the
backend installed, jobs submitted with lp checked at the printer; and with
the host's, "printer application" (testbed/appbed.py): quillpost-printer-app
as a server, pages, pictures, raw jobs and a PDF through CUPS checked at the
printer, its web page in headless Chromium.
"""

import base64
import hashlib
import itertools
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field

import dbus

from bedlib import (ATT_WRITE_COMMAND, ATT_WRITE_REQUEST, FALLBACK_CHRC, NAME, OUT,
                    PREFERRED_CHRC, Bluez, Link, Monitor, OtherDiscovery, Printer,
                    adapter_address, bluetoothd_alive, daemon_kill, daemon_start, daemon_stop,
                    payload, restart_stack)
from appbed import AppBlock
from cupsbed import Cups
from printer import layout_options
from statusbed import (ESCPOS_QUERY, asked_figure, early_writes_errors, sensor_change,
                       status_errors, watch)

QUILL = os.environ["QUILL_BIN"]
# Case names to run (any that contains one of these); all when empty.
ONLY = [a for a in sys.argv[1:] if not a.startswith("--")]
TARGET = "Quill Virtual"
SCRATCH = "/tmp/suite"

ACCEPTED = "BLE write accepted by %s via %s."
CONFIRMED = "BLE write confirmed by %s via %s."


@dataclass
class Case:
    name: str
    variant: str = "normal"
    size: int = 0                 # 0: --probe
    source: str = "base64"        # base64 or file
    target: str = TARGET
    status: int = 0
    line: str = ""                # exact line; with prefix=True its start
    prefix: bool = False
    uuid: str = PREFERRED_CHRC
    write_type: int = 0           # ATT opcode of every write, 0: no write
    chunk: int = 510
    received: str = "whole"       # whole, none, prefix (a proper prefix), dropped (the
                                  # job less whole writes a full printer queue dropped)
    setup: list = field(default_factory=list)  # "pace", "slow", "power-off"
    either_timeout: bool = False  # the CPU-capped link may end at the deadline
    restart_after: bool = False   # restart bluetoothd after this case
    pace: tuple = (16000, 50)     # a paced link: btvirt's rate in bytes/s, latency in ms
    quota: str = "1000 50000"     # btvirt's cpu.max on a CPU-capped link
    job: bytes = None             # the payload, instead of random bytes of size
    picture: object = None        # the picture job prints, checked dot for dot
    # bluetoothd stopped before the run and started this many seconds into
    # it (ABSENT: only after the run); None: left running
    daemon_after: float = None
    daemon_comes: bool = False    # daemon_after is when it comes, not when it starts
    line_after: float = None      # the line may come no sooner (s from the start)
    line_before: float = None     # and no later
    timed: bool = False           # print the time from the start to the line
    rate: int = 0                 # QUILLPOST_RATE for the run; 0: unset


def accepted(name, size, **kw):
    uuid = kw.pop("uuid", PREFERRED_CHRC)
    return Case(name, size=size, line=ACCEPTED % (NAME, uuid), uuid=uuid,
                write_type=ATT_WRITE_COMMAND, **kw)


def confirmed(name, size, **kw):
    uuid = kw.pop("uuid", PREFERRED_CHRC)
    kw.setdefault("variant", "response-only")
    return Case(name, size=size, line=CONFIRMED % (NAME, uuid), uuid=uuid,
                write_type=ATT_WRITE_REQUEST, **kw)


TIMEOUT_LINE = "Timed out finding or writing to %s."
READY_LINE = "BLE printer ready: %s via %s." % (NAME, PREFERRED_CHRC)
DISCONNECTED = "Printer disconnected before the write completed: "
ABSENT = float("inf")

# (bluetoothd options, cases) in the order they run
PLAN = [
    ([], [
        Case("probe", line="BLE printer ready: %s via %s." % (NAME, PREFERRED_CHRC),
             received="none"),
        accepted("without response, 1 byte", 1),
        accepted("without response, 20 bytes", 20),
        accepted("without response, 21 bytes", 21),
        accepted("without response, 500 bytes", 500),
        accepted("without response, 4096 bytes, lower-case name", 4096,
                 target="quill virtual printer"),
        accepted("without response, 65536 bytes from a file", 65536, source="file"),
        # The virtual printer takes each write through D-Bus and becomes the
        # bottleneck under emulation: a large job may meet the deadline.
        accepted("without response, 300000 bytes from a file", 300000, source="file",
                 either_timeout=True),
        Case("no printer of that name: deadline", target="Quill Missing", status=2,
             line=TIMEOUT_LINE % "Quill Missing", received="none"),
        Case("hci0 powered off", status=3, line="Bluetooth is unavailable (state 4).",
             received="none", setup=["power-off"], size=100),
        confirmed("with response, 1 byte", 1),
        confirmed("with response, 20 bytes", 20),
        confirmed("with response, 21 bytes", 21),
        confirmed("with response, 500 bytes", 500),
        confirmed("with response, 4096 bytes", 4096),
        confirmed("with response, 65536 bytes from a file", 65536, source="file"),
        accepted("fallback service, without response", 4096, variant="fallback",
                 uuid=FALLBACK_CHRC),
        confirmed("preferred characteristic lacks write: fallback", 500,
                  variant="no-write-prop", uuid=FALLBACK_CHRC),
        Case("printer rejects the write", variant="reject", size=100, status=8,
             line="Bluetooth printer rejected the write: ", prefix=True,
             write_type=ATT_WRITE_REQUEST, received="none"),
        Case("printer not advertising: deadline", variant="silent", status=2,
             line=TIMEOUT_LINE % TARGET, received="none", size=100),
        # Paced link: btvirt sends on at 16,000 bytes/s, about what the
        # CPU-capped link below moves, and each packet arrives 50 ms after
        # its air time (round trips of 100 ms and more, as on a printer with
        # a long connection interval); the same on every host. A 100 kB job
        # fits the deadline; a 600 kB one does not, and must end with status
        # 2 and a proper prefix at the printer, never as a success.
        accepted("paced link, without response, 16 kB", 16384, source="file",
                 setup=["pace"]),
        accepted("paced link, without response, 100 kB", 100000, source="file",
                 setup=["pace"]),
        Case("paced link, without response, 600 kB: deadline", size=600000, source="file",
             status=2, line=TIMEOUT_LINE % TARGET, write_type=ATT_WRITE_COMMAND,
             received="prefix", setup=["pace"]),
        confirmed("paced link, with response, 8 kB", 8192, setup=["pace"]),
        # Slowed link (btvirt capped to 2 % of a CPU): an accepted job must
        # have arrived whole; a job the deadline cuts off ends with status 2,
        # never as a success.
        accepted("slowed link, without response, 16 kB", 16384, source="file",
                 setup=["slow"]),
        # Accepted whole most of the time; but this link follows the host's
        # load and stalls for seconds now and then, and a CI run met the
        # deadline twice in a row (once with every byte delivered and the
        # last proof on its way), so a deadline exit is noted. The paced
        # link above holds the strict case.
        accepted("slowed link, without response, 100 kB", 100000, source="file",
                 setup=["slow"], either_timeout=True),
        accepted("slowed link, without response, 300 kB", 300000, source="file",
                 setup=["slow"], either_timeout=True),
        accepted("link slowed less (4 %), without response, 300 kB", 300000,
                 source="file", setup=["slow"], quota="2000 50000", either_timeout=True),
        accepted("slowed link, without response, 600 kB", 600000, source="file",
                 setup=["slow"], either_timeout=True),
        confirmed("slowed link, with response, 8 kB", 8192, setup=["slow"]),
        # After a printer dropped the link, bluetoothd 5.66 (serving the
        # printer) was seen corrupting its heap and crashing a little later:
        # these cases come last and bluetoothd is restarted after each.
        Case("printer drops the link, with response", variant="drop:1000", size=65536,
             source="file",
             status=5, line="Printer disconnected before the write completed: ",
             prefix=True, write_type=ATT_WRITE_REQUEST, received="prefix", restart_after=True),
        Case("printer drops the link, without response", variant="drop-wwr:3000",
             size=65536, status=5, source="file",
             line="Printer disconnected before the write completed: ", prefix=True,
             write_type=ATT_WRITE_COMMAND, received="prefix", restart_after=True,
             # At full speed 5.66 falls behind reading the printer's ATT socket
             # and aborts on what it reads after the drop (testbed/README.md).
             setup=["pace"], pace=(8000, 0)),
    ]),
    (["--mtu", "48"], [
        accepted("MTU 48, without response", 4096, chunk=45),
        confirmed("MTU 48, with response", 500, chunk=45),
    ]),
]

# -- Raster jobs ---------------------------------------------------------
# A label of 384 x 600 dots sent as one GS v 0 raster image (28,808 bytes),
# as a shop's label or logo job is. Besides the sha256, the picture drawn
# from what the printer received must equal the source dot for dot.

from escpos_render import printed_dots, raster_command, render  # noqa: E402
from PIL import Image, ImageChops, ImageDraw, ImageFont  # noqa: E402


def raster_label():
    """A label with what such pictures hold: a frame, large text, bars and a
    dithered grey ramp (dots that differ from neighbour to neighbour)."""
    img = Image.new("L", (384, 600), 255)
    draw = ImageDraw.Draw(img)
    draw.rectangle([0, 0, 383, 599], outline=0, width=4)
    font = ImageFont.truetype("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", 56)
    draw.text((24, 24), "QUILL 42", fill=0, font=font)
    x = 24
    for i, w in enumerate(payload(40, seed=1)):  # bars of a barcode's widths
        w = 1 + w % 4
        if i % 2 == 0:
            draw.rectangle([x, 120, x + w - 1, 260], fill=0)
        x += w + 1
    for y in range(300, 576):
        draw.line([(24, y), (359, y)], fill=int(255 * (y - 300) / 276))
    return img.convert("1")  # Floyd-Steinberg dithering


def picture_errors(got, source):
    printed = printed_dots(render(got).image())
    if printed.size != source.size:
        return ["the received job prints %dx%d dots, the source is %dx%d" % (
            printed.size + source.size)]
    diff = ImageChops.difference(printed.convert("L"), source.convert("L")).getbbox()
    return ["the printed picture differs from the source within %s" % (diff,)] if diff else []


LABEL = raster_label()
RASTER_JOB = raster_command(LABEL)
PLAN[0][1].extend([
    accepted("raster label 384x600, without response", len(RASTER_JOB), job=RASTER_JOB,
             picture=LABEL),
    confirmed("raster label 384x600, with response, from a file", len(RASTER_JOB),
              job=RASTER_JOB, picture=LABEL, source="file"),
])

# -- Credits ---------------------------------------------------------------
# A small printer (printer.py's queue option): 16 packets of queue, printing
# 8,000 bytes/s, dropping a write that finds its queue full. With credits on
# the UART service's control point the tool must lose nothing, the picture
# must print dot for dot, and the printer should print without gaps (the
# time from the first byte's print start to the last byte's print end
# against the job's print time at the rate is noted). Without the control
# point the printer drops what it has no room for: its fault, not the tool's,
# so that case reports the loss and checks the rest. A printer that offers
# the control point but never answers gets the job whole after the tool's
# wait for the answer: the time from the request for credits leaving hci0 to
# the first data write is noted (for every case with the control point), and
# the time from the link coming up to it. With credits, the round trip of the
# credits given back is noted in its parts: the printer's own lag, the time
# to the next write reaching it, and the tool's (a grant reaching hci0 to the
# next Write Command leaving it).
SMALL = "normal,queue=16,rate=8000"
CREDIT_CASES = [
    accepted("credits: small printer granting them, raster label 384x600", len(RASTER_JOB),
             variant=SMALL + ",credits", job=RASTER_JOB, picture=LABEL),
    # Printed at twice the rate, and 32 kB: 64 kB took 12.6 s of the 15 s
    # deadline in one CI run and failed three attempts of 14-16 s on a host
    # running a second VM (the credits' round trips follow the host's load).
    accepted("credits: small printer granting them, 32 kB from a file", 32768,
             variant="normal,queue=16,rate=16000,credits", source="file"),
    accepted("credits: small printer without them, raster label 384x600", len(RASTER_JOB),
             variant=SMALL, job=RASTER_JOB, received="dropped"),
    accepted("credits: offered, never granted, raster label 384x600", len(RASTER_JOB),
             variant="normal,credits=unanswered", job=RASTER_JOB, picture=LABEL),
    # The same small printer, without credits, saying XOFF at 12 packets
    # waiting and XON at 4 on the UART notify characteristic. The label at
    # 8,000 bytes/s, as the case without credits that shows the loss; 32 kB
    # at 16,000 bytes/s, as the case with credits, so that pauses leave the
    # deadline a margin on a loaded host. The printer decides on writes as
    # its application reads them, which lags the link by up to seconds under
    # emulation: its XOFF can come after the tool has sent the whole job, and
    # what it drops then is the bed's lag (noted, as without credits). What
    # is the tool's is checked: no Write Command leaves hci0 from shortly
    # after an XOFF reached it until the XON.
    accepted("XON/XOFF: small printer without credits, raster label 384x600", len(RASTER_JOB),
             variant=SMALL + ",xonxoff", job=RASTER_JOB, received="dropped"),
    accepted("XON/XOFF: small printer without credits, 32 kB from a file", 32768,
             variant="normal,queue=16,rate=16000,xonxoff", source="file", received="dropped"),
    # The same small printer without credits, paced below its print rate:
    # nothing dropped. 32 kB at 7,000 bytes/s take 4.7 s of the deadline's
    # 15, which leaves room on a loaded host.
    accepted("pace: small printer without credits, 32 kB at 7000 bytes/s", 32768,
             variant=SMALL, source="file", rate=7000),
]
PLAN[0][1].extend(CREDIT_CASES)


# Writes the tool had handed to bluetoothd before it heard XOFF still leave
# hci0 after it (on the unpaced link within milliseconds).
XOFF_GRACE = 0.5


def flow_control_pauses(notifications, began):
    """The printer's XOFF and XON as they reached hci0 since `began`:
    [[XOFF at, XON at or None]], from notifications whose last 0x11 or 0x13
    is that byte (credit grants aside)."""
    pauses = []
    for t, _, value in notifications:
        if t < began or (len(value) == 5 and value[:2] == b"\x00\x14"):
            continue
        words = [b for b in value if b in (0x11, 0x13)]
        if not words:
            continue
        if words[-1] == 0x13 and (not pauses or pauses[-1][1] is not None):
            pauses.append([t, None])
        elif words[-1] == 0x11 and pauses and pauses[-1][1] is None:
            pauses[-1][1] = t
    return pauses


def notification_enables(writes):
    """The handles of hci0's writes that are Client Characteristic
    Configuration descriptors: every write to them a Write Request of a CCC
    value (notifications or indications on, or off). The tool enables the
    notifications of the written characteristic's service with its first
    write; they are no part of the job."""
    values = {}
    for op, handle, value in writes:
        values.setdefault(handle, set()).add((op, value))
    ccc = {(ATT_WRITE_REQUEST, v) for v in (b"\x01\x00", b"\x02\x00", b"\x00\x00")}
    return {h for h, seen in values.items() if seen <= ccc}


def dropped_writes_errors(got, data, chunk, dropped):
    """A queue that drops whole writes prints the job less some of its
    chunks, in order: got must be that, and the chunks left out must add up
    to `dropped` bytes."""
    at = skipped = 0
    for start in range(0, len(data), chunk):
        piece = data[start:start + chunk]
        if got[at:at + len(piece)] == piece:
            at += len(piece)
        else:
            skipped += len(piece)
    if at != len(got) or skipped != dropped:
        return ["the printed %d bytes are not the job less whole writes (%d bytes matched, %d "
                "left out, the printer counted %d dropped)" % (len(got), at, skipped, dropped)]
    return []


# With EATT on both ends, bluetoothd may spread writes without response over
# several channels, and they were seen arriving out of order. This case
# documents what the tool reports there; the byte order is printed, not
# asserted.
EATT_CASE = accepted("EATT on, without response", 65536, source="file")

# -- Dual-mode printer ---------------------------------------------------
# Controllers with BR/EDR and LE (guest/stack up --dual) and a printer that
# advertises Flags 0x02, without "BR/EDR Not Supported", while its page and
# inquiry scan are off, as a dual-mode printer chip whose classic side is off
# does (printer.py --classic-silent). bluetoothd then takes the printer for a
# BR/EDR device and Device1.Connect pages it, which ends in Page Timeout.
# Besides the usual checks, hci0's trace of each case must hold no BR/EDR
# Create Connection and an LE link, and the printer's reports there must
# carry Flags 0x02 (else the bed was not what the case is about). The second
# pair runs while another program runs a discovery without a filter (both
# transports on this adapter).
DUAL = ["--dual"]
DUAL_CASES = [
    Case("dual-mode: probe", line=READY_LINE, received="none", setup=["dual"], timed=True),
    accepted("dual-mode: without response, 4096 bytes", 4096, setup=["dual"], timed=True),
    confirmed("dual-mode: with response, 5120 bytes", 5120, setup=["dual"], timed=True),
    Case("dual-mode, another program discovering: probe", line=READY_LINE, received="none",
         setup=["dual", "other-discovery"], timed=True),
    accepted("dual-mode, another program discovering: without response, 4096 bytes", 4096,
             setup=["dual", "other-discovery"], timed=True),
]

# -- bluetoothd starting, absent, killed ---------------------------------
# Only bluetoothd is stopped (guest/stack daemon-stop); btvirt's controllers
# stay, and the printer registers itself again when bluetoothd is back. A run
# that begins while bluetoothd is missing or just starting must wait for it
# for a grace of 5 s: a daemon that comes within it serves the job; one that
# stays away ends the run with "unavailable (state 2)", after the grace and
# well before the deadline. A started bluetoothd comes (takes its name on the
# bus) 1 to 3 s later in the bed: the late case starts it that much before
# 3 s, as long as the last start took (Suite.daemon_latency).
GRACE = 5.0
STARTING_CASES = [
    accepted("stack starting: bluetoothd started 0.2 s into the run, 2048 bytes", 2048,
             daemon_after=0.2, timed=True),
    accepted("stack starting: bluetoothd comes 3 s into the run, 2048 bytes", 2048,
             daemon_after=3.0, daemon_comes=True, timed=True),
    Case("stack starting: bluetoothd absent for the whole run", size=2048, status=3,
         line="Bluetooth is unavailable (state 2).", received="none", daemon_after=ABSENT,
         line_after=GRACE, line_before=8.0, timed=True),
]
KILLED_NAME = "stack starting: bluetoothd killed mid-job (SIGKILL), 100 kB on the paced link"

# -- Bursts: many runs to one printer ------------------------------------
# Runs to one printer take turns in the order they started. A run whose job
# went through and that sees another run waiting leaves the link up for it,
# so a burst needs one connection; a run killed mid-job leaves its link to
# the next run, which drops it and connects anew. Every job is its own
# random bytes, so the printer's record and hci0's trace tell them apart.
BURST_RUNS, BURST_SIZE = 10, 2048
# A turn handed on, from one job's last write on hci0 to the next job's
# first (median over the burst), noted against these: the handover alone,
# without response once the job is proven at the printer (the proof's round
# trip), its 0.4 s settle delay running alongside the next job's writes.
# Medians on the bed, with other VMs on the host: 0.20-0.30 s without response (0.49-0.58 s when the
# settle delay came first), 0.16-0.22 s with. A turn that links anew costs
# 2 s and more. The last line is noted against 5 s: ten runs started at once on
# the emulated bed take 2-4.7 s to the first write (ten processes finding and
# linking on two emulated cores), and each job then takes 0.2-0.35 s without
# response and 0.3-0.5 s with (four Write Requests and their answers, then
# the handover), plus the last job's settle delay: 4.74-5.09 s without
# response (7.05 s and more when each settle delay came before the next job)
# and 4.62-6.83 s with.
BURST_TURN = {ATT_WRITE_COMMAND: 0.45, ATT_WRITE_REQUEST: 0.5}
BURST_WITHIN = 5.0
# All runs wait from the start: each finished one sees the next waiting, so one
# link serves the burst; one more is allowed for a link the bed lost.
BURST_LINKS = 2
BURST_CASES = [
    # (name, printer variant, line, ATT write, seconds between starts)
    ("burst: ten 2 kB jobs at once, without response", "normal", ACCEPTED, ATT_WRITE_COMMAND, 0.0),
    ("burst: ten 2 kB jobs at once, with response", "response-only", CONFIRMED,
     ATT_WRITE_REQUEST, 0.0),
    ("burst: ten 2 kB jobs 0.2 s apart", "normal", ACCEPTED, ATT_WRITE_COMMAND, 0.2),
]
# A 400 kB job, killed once 16 kB of it left hci0, with four 2 kB runs
# started behind it 0.2 s apart. The kill follows btmon's trace, which a
# loaded host lets lag: 100 kB (about 1 s on the fast link) had gone out
# whole before the kill twice in one run; 400 kB take about 4 s.
BURST_KILLED = "burst: a run killed in its middle"
BURST_KILL_SIZE, BURST_KILL_AFTER = 400000, 16384

# -- CUPS ----------------------------------------------------------------
# Debian's cupsd beside bluetoothd (guest/cups), the backend installed as the
# package installs it (root:root 0755, so cupsd runs it as user lp), found
# beside the command-line tool as build/cups/quillpost, and one raw queue for
# the bed's printer, made with lpadmin. Each case checks what the printer
# received against the jobs submitted, and that the queue ends idle with no
# reasons left and the link gone. The block runs with the host's bluetoothd
# only: what the backend asks of bluetoothd is what the command line asks,
# and the command line's cases run with every release (EVERY_RELEASE); named
# on the command line, it runs with any.
CUPS_RELEASES = ("host",)
CUPS_BACKEND = os.path.normpath(os.path.join(os.path.dirname(QUILL), "..", "cups", "quillpost"))
CUPS_QUEUE = "counter"
CUPS_LPINFO_WITHIN = 15.0  # CUPS ends a backend's discovery after 15 s
CUPS_OFF_FOR = 20.0        # longer than one command-line run's 15 s
CUPS_CANCEL_DROP = 5.0     # from the cancel to the link gone
CUPS_TIMED_RUNS = 3        # lp and the command line in turn, for the times noted
CUPS_LPINFO = "cups: lpinfo lists the printer"
CUPS_CASES = [CUPS_LPINFO, "cups: lpadmin makes a raw queue", "cups: lp, a 2 kB receipt",
              "cups: lp -n 2", "cups: two documents in one job",
              "cups: three jobs submitted at once", "cups: a job over IPP",
              "cups: raster label 384x600", "cups: printer off when the job starts",
              "cups: cancel mid-job", "cups: an lp job and a command-line run",
              "cups: printer rejects the write", "cups: status, out of paper before the job",
              "cups: status, paper out part-way", "cups: status, paper near its end"]
# A printer that answers status queries, out of paper as the job starts and
# given paper this long after its link came up; and one with credits whose
# paper runs out after 8 kB of a 24 kB job, given paper as long after that.
CUPS_PAPER_BACK = 4.0
CUPS_PAPER_OUT_MIDWAY = "normal,queue=16,rate=16000,credits,status,paper_out_after=8192,paper_back_after=8"
CUPS_PART_WAY_SIZE = 24576
# Paper near its end all along, printing at 16,000 bytes/s: a 24 kB job
# takes 1.5 s at the printer, several looks at the queue.
CUPS_PAPER_LOW = "normal,queue=16,rate=16000,credits,status,paper=near-end"


def receipt(size, seed):
    """A job as a point of sale sends one: ESC @, then its own random bytes."""
    return b"\x1b@" + payload(size - 2, seed=seed)


def common_length(a, i, b, j):
    """How many bytes from a[i] on equal those from b[j] on."""
    n = min(len(a) - i, len(b) - j)
    lo, k = 0, 1
    while k <= n and a[i:i + k] == b[j:j + k]:
        lo, k = k, k * 2
    hi = min(k, n + 1)  # a[i:i + hi] differs from b[j:j + hi], or reaches past the end
    while hi - lo > 1:
        mid = (lo + hi) // 2
        if a[i:i + mid] == b[j:j + mid]:
            lo = mid
        else:
            hi = mid
    return lo


def demux(got, jobs):
    """Splits bytes the printer received into pieces, each the next bytes of
    one job (where that job's last piece ended): [(job index, length)], and
    (None, length) for bytes that are no job's next (foreign, repeated or out
    of order)."""
    taken = [0] * len(jobs)
    pieces = []
    at = 0
    while at < len(got):
        best, length = None, 0
        for i, job in enumerate(jobs):
            if taken[i] < len(job):
                n = common_length(got, at, job, taken[i])
                if n > length:
                    best, length = i, n
        if best is None:
            length = 1
        else:
            taken[best] += length
        if pieces and best is None and pieces[-1][0] is None:
            pieces[-1] = (None, pieces[-1][1] + 1)
        else:
            pieces.append((best, length))
        at += length
    return pieces


# The bluetoothd under test: "host", or the release whose root it runs from.
RELEASE = os.path.basename(os.environ.get("QUILL_BLUEZ_ROOT", "")).replace("bluez-", "") or "host"
# With a release other than the host's, only the cases where releases were
# seen or could be expected to differ (see testbed/README.md): finding,
# linking and dropping, the error paths, the write types once each, the
# notifications of credits, the dual-mode bearer, the daemon starting, bursts
# of runs handing the link on, EATT; the turns block always. The link's speed,
# job sizes, raster pictures and the MTU are the kernel's and the bed's, not
# the daemon's: they run with the host's bluetoothd only. Named on the
# command line, a case runs with any release.
EVERY_RELEASE = (
    "probe", "without response, 4096 bytes, lower-case name", "with response, 4096 bytes",
    "no printer of that name: deadline", "hci0 powered off", "fallback service, without response",
    "preferred characteristic lacks write: fallback", "printer rejects the write",
    "printer not advertising: deadline", "printer drops the link",
    "credits: small printer granting them, raster label", "credits: offered, never granted",
    "XON/XOFF: small printer without credits, raster label",
    "dual-mode", "stack starting", "EATT on", "burst: ten 2 kB jobs at once, without response",
    "burst: a run killed in its middle",
)


def chosen(case):
    if ONLY:
        return any(word in case.name for word in ONLY)
    return RELEASE == "host" or case.name.startswith(EVERY_RELEASE)


class ToolRun:
    """One run of the tool, started at once; finish() collects it. Notes when
    the first line came (line_at, seconds from the start)."""

    def __init__(self, target, arg, rate=0):
        self.start = time.monotonic()
        env = dict(os.environ, QUILLPOST_RATE=str(rate)) if rate else None
        self.proc = subprocess.Popen([QUILL, target, arg], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env)
        self.line_at = None
        self.chunks = ([], [])
        self.readers = [threading.Thread(target=self._read, args=(pipe, kept), daemon=True)
                        for pipe, kept in zip((self.proc.stdout, self.proc.stderr), self.chunks)]
        for r in self.readers:
            r.start()

    def _read(self, pipe, kept):
        for chunk in iter(lambda: os.read(pipe.fileno(), 4096), b""):
            if self.line_at is None and b"\n" in chunk:
                self.line_at = time.monotonic() - self.start
            kept.append(chunk)

    def finish(self, timeout=60):
        """(status, stdout, stderr, seconds until the exit)."""
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise
        took = time.monotonic() - self.start
        for r in self.readers:
            r.join()
        self.proc.stdout.close()
        self.proc.stderr.close()
        out, err = (b"".join(c).decode(errors="replace") for c in self.chunks)
        return self.proc.returncode, out, err, took


class Suite:
    def __init__(self):
        os.makedirs(SCRATCH, exist_ok=True)
        self.bluez = Bluez()
        self.printer = Printer(os.path.join(OUT, "printer"))
        self.monitor = Monitor(os.path.join(OUT, "hci.btsnoop"))
        self.link = Link()
        self.failures = []  # (case name, its errors)
        self.daemon_latency = 0.0  # from bluetoothd's last start to its name on the bus
        self.own_handles = set()
        self.settle_times = []
        self.notes = []
        self.stack_args = []
        self.case_line_at = None  # seconds from the start to the line, last case checked

    def log(self, text):
        print(text, flush=True)

    def run_tool(self, target, arg):
        return ToolRun(target, arg).finish()

    def warm_up(self, stack_args=()):
        # On the dual-mode bed the warm-up connection is made while the
        # printer still advertises "BR/EDR Not Supported" (not discoverable),
        # so that bluetoothd links over LE whatever the tool under test does
        # with a dual-mode printer; the printer is then started afresh with
        # its BR/EDR side silent.
        dual = "--dual" in stack_args
        for attempt in range(3):
            if self.printer.classic_silent:
                self.printer.start("normal")
            self.printer.switch("normal")
            mark = self.monitor.mark()
            rc, out, err, took = self.run_tool(TARGET, "--probe")
            # A probe writes nothing: what hci0 writes here is bluetoothd's own
            # set-up of the printer's Generic Attribute service (Client Supported
            # Features, Service Changed indications) on every connection.
            own = self.monitor.since(mark)
            self.own_handles = {h for _, h, _ in own}
            self.log("warm-up connection: status %d in %.1f s (not checked); bluetoothd wrote %s" % (
                rc, took, ", ".join("0x%04x (%d bytes)" % (h, sum(len(v) for _, g, v in own if g == h))
                                    for h in sorted(self.own_handles)) or "nothing"))
            self.settle()
            self.bluez.forget_devices()
            if rc == 0 or attempt == 2:
                break
            # Once a first link failed to be established (0x3e), 5.66 left
            # that Connect and every later one unanswered: a fresh stack.
            self.log("warm-up connection failed: bluetoothd restarted")
            self.printer.stop()
            restart_stack(*stack_args)
            self.bluez = Bluez()
        if dual:
            self.printer.start("normal", classic_silent=True)

    # bluetoothd keeps a link for 2 s after Device1.Disconnect (its
    # DISCONNECT_TIMER) before it drops it, which leaves the emulated machine
    # only 1 s of the 3 s allowed; on a loaded host that is not enough. A
    # link that goes between 3 and 5 s is noted, later fails the case.
    LINK_NOTE, LINK_LIMIT, DISCOVERY_LIMIT = 3.0, 5.0, 3.0

    def settle(self, limit=LINK_LIMIT):
        """(seconds until the printer is disconnected on hci0, seconds until
        hci0 stopped discovering); None for one that did not happen within
        limit."""
        start = time.monotonic()
        linked_until = discovering_until = None
        while True:
            connected, discovering = self.bluez.state()
            now = time.monotonic() - start
            if not connected and linked_until is None:
                linked_until = now
            if not discovering and discovering_until is None:
                discovering_until = now
            if linked_until is not None and discovering_until is not None:
                return linked_until, discovering_until
            if now > limit:
                return linked_until, discovering_until
            time.sleep(0.05)

    def settle_errors(self, case, settled):
        link, discovery = settled
        errors = []
        if link is None:
            errors.append("printer still connected %.0f s after the exit" % self.LINK_LIMIT)
        elif link > self.LINK_NOTE:
            self.notes.append("%s: link gone %.1f s after the exit" % (case.name, link))
        if discovery is None or discovery > self.DISCOVERY_LIMIT:
            errors.append("hci0 still discovering %.0f s after the exit" % self.DISCOVERY_LIMIT)
        if link is not None:
            self.settle_times.append(link)
        return errors

    @staticmethod
    def write_at(pwrites, offset):
        """Describes the recorded write that holds byte offset."""
        at = 0
        for n, w in enumerate(pwrites):
            if offset < at + w["len"]:
                return "%d bytes, write %d of %d" % (w["len"], n + 1, len(pwrites))
            at += w["len"]
        return "no write"

    def arg_for(self, case, data):
        if case.size == 0:
            return "--probe"
        if case.source == "file":
            path = os.path.join(SCRATCH, "payload-%d.bin" % case.size)
            with open(path, "wb") as f:
                f.write(data)
            return "@" + path
        return base64.b64encode(data).decode()

    def check(self, case):
        errors = []
        self.case_line_at = None
        self.printer.switch(case.variant)
        data = case.job if case.job is not None else payload(case.size)
        arg = self.arg_for(case, data)
        pmark = self.printer.mark()
        wmark = self.monitor.mark()
        options = layout_options(case.variant)[1]
        qmark = (self.printer.queue_counts(), len(self.printer.events())) if options else None
        if "power-off" in case.setup:
            self.bluez.powered(False)
        if "slow" in case.setup:
            self.link.slow(case.quota)
        if "pace" in case.setup:
            self.link.pace(*case.pace)
        served = self.printer.served()
        if case.daemon_after is not None:
            daemon_stop()
        other = OtherDiscovery() if "other-discovery" in case.setup else None
        began = time.time()
        if other:
            other.__enter__()
        starter = None
        try:
            run = ToolRun(case.target, arg, case.rate)
            if case.daemon_after not in (None, ABSENT):
                start_at = case.daemon_after
                if case.daemon_comes:
                    start_at = max(0.2, start_at - self.daemon_latency)
                time.sleep(max(0.0, start_at - (time.monotonic() - run.start)))
                launched = time.time()
                starter = daemon_start(wait=False)
            rc, out, err, took = run.finish()
            self.case_line_at = run.line_at
            exited = time.time()
        finally:
            if "slow" in case.setup or "pace" in case.setup:
                self.link.fast()
            if other:
                other.__exit__(None, None, None)
            if starter:
                starter.wait()
            elif case.daemon_after is not None:
                daemon_start()
        if case.daemon_after is not None:
            # The printer registers itself with the new bluetoothd.
            try:
                self.printer.wait_served(served)
            except RuntimeError as e:
                errors.append(str(e))
        settled = self.settle()
        if "power-off" in case.setup:
            self.bluez.powered(True)

        status, line = case.status, case.line
        if case.either_timeout and rc == 2:
            status, line = 2, TIMEOUT_LINE % case.target
            self.notes.append("%s: ended at the deadline (status 2)" % case.name)
        if rc != status:
            errors.append("status %d, expected %d" % (rc, status))
        stream, other = (out, err) if status == 0 else (err, out)
        if other:
            errors.append("unexpected output on the other stream: %r" % other)
        if not stream.endswith("\n") or stream.count("\n") != 1:
            errors.append("not exactly one line: %r" % stream)
        text = stream[:-1] if stream.endswith("\n") else stream
        if case.prefix and status == case.status:
            if not text.startswith(line) or len(text) == len(line):
                errors.append("line %r does not start with %r and a description" % (text, line))
        elif text != line:
            errors.append("line %r, expected %r" % (text, line))
        errors += self.settle_errors(case, settled)
        at = self.case_line_at
        if case.line_after is not None and (at is None or at < case.line_after):
            errors.append("the line came %s, expected no sooner than %.1f s after the start" % (
                "never" if at is None else "%.2f s after the start" % at, case.line_after))
        if case.line_before is not None and (at is None or at > case.line_before):
            errors.append("the line came %s, expected within %.1f s of the start" % (
                "never" if at is None else "%.2f s after the start" % at, case.line_before))
        if "dual" in case.setup:
            errors += self.dual_trace_errors(case, began)
        if case.daemon_after not in (None, ABSENT):
            errors += self.daemon_came_errors(case, began, launched, errors)

        # bluetoothd hands each write to the printer's D-Bus application in
        # turn, which lags behind the link: let it catch up.
        queue = asked_at = None
        if options:
            # The queue's own count tells when all arrived, dropped or not.
            queue = self.printer.queue_since(qmark[0], len(data))
            got, pwrites = self.printer.received_since(pmark, expect=queue["printed"])
        else:
            got, pwrites = self.printer.received_since(pmark, expect=len(data))
        timed = [(w, t) for w, t in zip(self.monitor.since(wmark), self.monitor.times[wmark:])
                 if w[1] not in self.own_handles]
        enables = notification_enables([w for w, _ in timed])
        if "credits" in options and case.write_type == ATT_WRITE_COMMAND:
            # Notifications enabled (the control point's CCC and the UART
            # notify characteristic's), then 0x14 written to the control
            # point: the only Write Requests of the job, but for the
            # notifications disabled again at its end.
            requests = [(w, t) for w, t in timed if w[0] == ATT_WRITE_REQUEST]
            asked = [v for (_, h, v), _ in requests if h not in enables]
            asked_at = next((t for (_, h, v), t in requests if h not in enables and v == b"\x14"), None)
            enabled_first = [v for (_, h, v), t in requests if h in enables and asked_at is not None and t < asked_at]
            timed = [(w, t) for w, t in timed if w[0] != ATT_WRITE_REQUEST]
            if asked != [b"\x14"] or b"\x01\x00" not in enabled_first:
                errors.append("Write Requests of the job %s, expected notifications enabled (01 00), "
                              "then 0x14 written, and at most notifications disabled (00 00)"
                              % [v.hex() for (_, _, v), _ in requests])
            if queue["credit_requests"] != 1:
                errors.append("the printer got %d credit requests, expected 1" % queue["credit_requests"])
        else:
            timed = [(w, t) for w, t in timed if w[1] not in enables]
        if options and case.write_type:
            self.notes.append("%s: notifications enabled on %d characteristics" % (case.name, len(enables)))
        writes = [w for w, _ in timed]
        cut_by_deadline = rc == 2 and (case.either_timeout or case.received == "prefix")
        expect_whole = case.received == "whole" and not cut_by_deadline
        if queue is not None:
            events = self.printer.events()[qmark[1]:]
            errors += self.queue_notes(case, options, queue, got, data, pwrites, timed, began, events,
                                       asked_at)
        if cut_by_deadline:
            late = sum(len(w[2]) for w, t in zip(self.monitor.writes[wmark:], self.monitor.times[wmark:])
                       if t > exited and w[1] not in self.own_handles and w[1] not in enables)
            self.notes.append("%s: %d bytes at the printer, %d bytes left hci0 after the exit"
                              % (case.name, len(got), late))
        if cut_by_deadline and case.either_timeout:
            if data[:len(got)] != got:
                errors.append("the %d bytes received are not the payload's start" % len(got))
        elif expect_whole:
            if hashlib.sha256(got).digest() != hashlib.sha256(data).digest() or len(got) != len(data):
                errors.append("printer received %d bytes (sha256 %s), expected %d (sha256 %s)" % (
                    len(got), hashlib.sha256(got).hexdigest()[:16], len(data),
                    hashlib.sha256(data).hexdigest()[:16]))
        elif case.received == "dropped":
            pass  # queue_notes checks what was printed against what was dropped
        elif case.received == "none":
            if got:
                errors.append("printer received %d bytes, expected none" % len(got))
        else:  # cut off: a proper prefix of the payload
            if len(got) >= len(data) or data[:len(got)] != got:
                differ = next((i for i, (a, b) in enumerate(zip(got, data)) if a != b), None)
                errors.append("printer received %d bytes, expected a proper prefix of %d%s" % (
                    len(got), len(data), "" if differ is None else
                    " (they differ from byte %d, in the write of %s)" % (
                        differ, self.write_at(pwrites, differ))))
        if case.picture is not None and expect_whole:
            errors += picture_errors(got, case.picture)
        full = case.uuid if len(case.uuid) == 36 else "0000%s-0000-1000-8000-00805F9B34FB" % case.uuid
        wrong = {w["uuid"] for w in pwrites} - {full, full + "/rejected"}
        if wrong:
            errors.append("writes reached other characteristics: %s" % sorted(wrong))

        if case.write_type == 0:
            if writes:
                errors.append("%d ATT writes sent, expected none" % len(writes))
        elif not writes:
            errors.append("no ATT write seen on hci0")
        else:
            types = {op for op, _, _ in writes}
            handles = {h for _, h, _ in writes}
            sizes = [len(v) for _, _, v in writes]
            if types != {case.write_type}:
                errors.append("ATT write opcodes %s, expected only 0x%02x" % (
                    sorted(hex(t) for t in types), case.write_type))
            if len(handles) != 1:
                errors.append("writes went to several handles: %s" % sorted(handles))
            if any(s != case.chunk for s in sizes[:-1]) or sizes[-1] > case.chunk:
                errors.append("chunk sizes %s, expected %d" % (sorted(set(sizes)), case.chunk))
            sent = b"".join(v for _, _, v in writes)
            if (expect_whole or case.received == "dropped") and sent != data:
                at = next((i for i, (a, b) in enumerate(zip(sent, data)) if a != b),
                          min(len(sent), len(data)))
                errors.append("the %d bytes sent on hci0 differ from the payload from byte %d"
                              % (len(sent), at))
        self.bluez.forget_devices()
        return errors, rc, text, took, len(got)

    def queue_notes(self, case, options, queue, got, data, pwrites, timed, began, events, asked_at):
        """For a printer with a queue or credits: what it dropped (none
        allowed for a job to be printed whole), how long its printing took
        against its rate, and when the first data write came after the link
        came up; errors."""
        errors = []
        figures = []
        if case.received == "dropped":
            errors += dropped_writes_errors(got, data, case.chunk, queue["dropped"])
            figures.append("%d of %d bytes dropped (%d %%) in %d writes" % (
                queue["dropped"], len(data), round(100 * queue["dropped"] / len(data)),
                queue["dropped_writes"]))
        elif queue["dropped"]:
            errors.append("the printer dropped %d bytes in %d writes for a full queue" % (
                queue["dropped"], queue["dropped_writes"]))
        elif "queue" in options:
            figures.append("0 bytes dropped")
        if "xonxoff" in options:
            errors += self.pause_notes(queue, timed, began, figures)
        rate = int(options.get("rate") or 8000) if "queue" in options else None
        if rate and pwrites and "printed" in pwrites[0]:
            span = pwrites[-1]["printed"] - (pwrites[0]["printed"] - pwrites[0]["len"] / rate)
            ideal = sum(w["len"] for w in pwrites) / rate
            figures.append("printed in %.2f s, %.2fx the %.2f s at %d bytes/s" % (
                span, span / ideal, ideal, rate))
        returns = [e for e in events if e["kind"] == "credits" and e.get("due") is not None]
        if returns:
            # The credits' round trip: the printer's lag in giving them back
            # (its timers under emulation), and from the notification to the
            # next write reaching the printer (both hosts, the link, the tool).
            lag = sorted(e["t"] - e["due"] for e in returns)
            trip = sorted(min((w["t"] for w in pwrites if w["t"] >= e["t"]), default=e["t"]) - e["t"]
                          for e in returns)
            figures.append("credits given back %d times, %.0f ms after due and the next write "
                           "%.0f ms after that (medians)" % (
                               len(returns), 1000 * lag[len(lag) // 2], 1000 * trip[len(trip) // 2]))
        data_times = [t for (op, _, _), t in timed if op == ATT_WRITE_COMMAND]
        grants = [t for t, _, v in self.monitor.notifications
                  if t >= began and len(v) == 5 and v[:2] == b"\x00\x14"]
        if grants and data_times:
            # The tool's own part of the round trip: from a grant reaching
            # hci0 to the next Write Command leaving it.
            react = sorted(min(t for t in data_times if t >= g) - g for g in grants if g <= data_times[-1])
            if react:
                figures.append("%d grants reached hci0, the tool wrote on %.0f ms after one (median, "
                               "most %.0f ms)" % (len(grants), 1000 * react[len(react) // 2], 1000 * react[-1]))
        ups = [w for w, what, up in self.monitor.events
               if what == "hci0 link" and up and began <= w <= (data_times or [0])[0]]
        if data_times and ups:
            text = "first data write %.2f s after the link came up" % (data_times[0] - ups[-1])
            if asked_at is not None:
                # what asking for credits held the job up: a round trip, or
                # the tool's wait for an answer that never came
                text += ", %.2f s after the request for credits" % (data_times[0] - asked_at)
            figures.append(text)
        elif not data_times:
            figures.append("no data write")
        self.notes.append("%s: %s" % (case.name, "; ".join(figures)))
        return errors

    def pause_notes(self, queue, timed, began, figures):
        """With XON/XOFF: the printer's pauses as hci0 heard them, against
        the job's Write Commands there; errors for those sent in a pause."""
        errors = []
        commands = [(t, len(v)) for (op, _, v), t in timed if op == ATT_WRITE_COMMAND]
        pauses = flow_control_pauses(self.monitor.notifications, began)
        last = commands[-1][0] if commands else began
        during = [(off, on) for off, on in pauses if off < last]
        trailing = late = 0
        for off, on in during:
            end = on if on is not None else float("inf")
            trailing += sum(n for t, n in commands if off <= t <= off + XOFF_GRACE)
            late += sum(n for t, n in commands if off + XOFF_GRACE < t < end)
        text = "%d XOFF said, %d reached hci0, %d of them before the job's last Write Command" % (
            queue["xoffs"], len(pauses), len(during))
        if during:
            text += " (paused %s s; %d bytes left hci0 in the %.1f s after an XOFF)" % (
                ", ".join("%.2f" % ((on or last) - off) for off, on in during), trailing, XOFF_GRACE)
        elif pauses:
            text += " (the first %.2f s after it)" % (pauses[0][0] - last)
        figures.append(text)
        if late:
            errors.append("%d bytes of Write Commands left hci0 more than %.1f s after an XOFF reached it "
                          "and before the XON" % (late, XOFF_GRACE))
        return errors

    def dual_trace_errors(self, case, began):
        """On the dual-mode bed: no BR/EDR Create Connection from hci0 and an
        LE link, with the printer advertising as the bed means it to."""
        errors = []
        links = self.monitor.links(began)
        if links["bredr connect"]:
            errors.append("hci0 sent %d BR/EDR Create Connection (0x0405): the printer's BR/EDR "
                          "side does not answer" % links["bredr connect"])
        if not links["le link"]:
            errors.append("no LE link came up on hci0 (%d LE Create Connection sent)" % links["le connect"])
        flags = self.monitor.adv_flags(began, adapter_address("hci1"))
        if flags != {0x02}:
            errors.append("the printer's advertising Flags heard on hci0: %s, expected only 0x02" % (
                sorted("0x%02x" % f for f in flags) or "none"))
        if "other-discovery" in case.setup and not self.monitor.discovery_types(began, 0) & 0x01:
            errors.append("no discovery with BR/EDR began on hci0: the other program's discovery "
                          "did not take both transports")
        return errors

    def restart(self, stack_args):
        self.printer.stop()
        restart_stack(*stack_args)
        self.stack_args = list(stack_args)
        self.bluez = Bluez()
        self.warm_up(stack_args)

    def attempt(self, case, stack_args):
        try:
            errors, rc, text, took, got = self.check(case)
        except dbus.DBusException:
            # The daemon serving the printer can crash after a dropped link
            # (see README.md): fail the case, restart and go on.
            if bluetoothd_alive():
                raise
            errors, rc, text, took, got = [], -1, "", 0.0, 0
        if not bluetoothd_alive():
            errors.append("bluetoothd exited during the case")
        if errors or case.restart_after:
            self.restart(stack_args)
        return errors, rc, text, took, got

    def run_case(self, case, stack_args):
        if not chosen(case):
            return
        errors, rc, text, took, got = self.attempt(case, stack_args)
        # Emulation makes the link as fast as the host's spare CPU: a run that
        # met its deadline where it should have ended otherwise, or a bed whose
        # printer-side bluetoothd crashed, says more about the host than the
        # tool; so does a bluetoothd the bed started that came past the run's
        # grace. Such a case runs once more, from a fresh stack, and must then
        # pass the same checks; the first attempt stays in the log.
        bed_bound = (rc == 2 and case.status != 2) or rc == -1 or "bluetoothd exited during the case" in errors \
            or any(e.startswith(self.LATE_DAEMON) for e in errors)
        # A deadline met after paging a dual-mode printer is the tool's doing.
        bed_bound = bed_bound and not any("BR/EDR Create Connection" in e for e in errors)
        # A case that drops links crashed the printer's bluetoothd twice in a
        # row on a loaded host (README.md): such a case gets one more try.
        tries = 3 if case.restart_after else 2
        attempt = 1
        while errors and bed_bound and attempt < tries:
            self.log("again %-51s status %d, %d bytes received, %.1f s: %s" % (
                case.name, rc, got, took, text))
            for e in errors:
                self.log("       " + e)
            errors, rc, text, took, got = self.attempt(case, stack_args)
            attempt += 1
            self.notes.append("%s: attempt %d %s" % (case.name, attempt, "failed" if errors else "passed"))
            bed_bound = case.restart_after and "bluetoothd exited during the case" in errors
        verdict = "ok  " if not errors else "FAIL"
        if case.timed:
            took_text = "line at %s" % ("%.2f s" % self.case_line_at if self.case_line_at is not None
                                        else "none")
        else:
            took_text = "%.1f s" % took
        self.log("%s %-52s status %d, %d bytes received, %s: %s" % (
            verdict, case.name, rc, got, took_text, text))
        for e in errors:
            self.log("       " + e)
        if errors:
            self.failed(case.name, errors)

    def eatt_case(self):
        case = EATT_CASE
        self.printer.switch(case.variant)
        data = payload(case.size)
        pmark = self.printer.mark()
        rc, out, err, took = self.run_tool(TARGET, self.arg_for(case, data))
        settled = self.settle()
        # The printer lags the link here as in every case: wait for it.
        got, _ = self.printer.received_since(pmark, expect=len(data))
        intact = got == data
        same_set = sorted(got) == sorted(data)
        self.log("info EATT on: status %d, line %r, %d of %d bytes, %s, %.1f s" % (
            rc, (out or err).strip(), len(got), len(data),
            "in order" if intact else ("all bytes, out of order" if same_set else "bytes missing"),
            took))
        errors = []
        if rc != 0 or out.strip() != case.line or err:
            errors.append("expected status 0 and %r" % case.line)
        errors += self.settle_errors(case, settled)
        if len(got) != len(data):
            errors.append("%d bytes arrived, expected %d" % (len(got), len(data)))
        for e in errors:
            self.log("       " + e)
        if errors:
            self.failed(case.name, errors)
        self.bluez.forget_devices()

    # ---------------------------------------------------------- turns and signals
    # One job at a time per printer, across users; a run ended by a signal
    # or killed still leaves the printer usable; printers side by side.

    INTERRUPTED = "Interrupted before the write completed.\n"

    def job_file(self, name, data):
        path = os.path.join(SCRATCH, name)
        with open(path, "wb") as f:
            f.write(data)
        return "@" + path

    def start_tool(self, target, arg, **kw):
        return subprocess.Popen([QUILL, target, arg], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, **kw)

    @staticmethod
    def collect(proc):
        out, err = proc.communicate(timeout=60)
        return proc.returncode, out.decode(errors="replace"), err.decode(errors="replace")

    def expect_line(self, errors, what, got, status, line):
        rc, out, err = got
        stream, other = (out, err) if status == 0 else (err, out)
        if (rc, stream, other) != (status, line, ""):
            errors.append("%s: status %d, stdout %r, stderr %r; expected %d and %r" % (
                what, rc, out, err, status, line))

    # A started bluetoothd takes a while to come (chrooted, under emulation):
    # one that came after the run's grace does not test what the case says.
    LATE_DAEMON = "the bed's bluetoothd came late"

    def daemon_came_errors(self, case, began, launched, errors):
        came = self.monitor.daemon_came(launched)
        if came is not None:
            self.daemon_latency = came - launched
        self.notes.append("%s: bluetoothd started %.1f s into the run, came at %s" % (
            case.name, launched - began, "never" if came is None else "%.1f s" % (came - began)))
        if errors and (came is None or came - began > GRACE):
            return ["%s: %s into the run, past the %.0f s grace" % (
                self.LATE_DAEMON, "never" if came is None else "%.1f s" % (came - began), GRACE)]
        return []

    def failed(self, name, errors):
        self.failures.append((name, errors))

    def guarded(self, case, before_again=None):
        """Runs a case of a block; one that failed after the emulator refused
        a link to the printer (Monitor.refused_links: the bed's fault, which
        no central can help) runs once more, once bluetoothd has been
        restarted (which powers the adapter off and ends the attempt the
        kernel kept pending) and before_again() has tidied up. The first
        attempt stays in the log and the notes."""
        failures, since = len(self.failures), time.time()
        case()
        refused = self.monitor.refused_links(since)
        if len(self.failures) == failures or not refused:
            return
        names = ", ".join(name for name, _ in self.failures[failures:])
        del self.failures[failures:]
        self.notes.append("%s: failed after the emulator refused a link to the printer (0x3E, %s s into the "
                          "case) and the kernel kept the attempt pending; run again" % (
                              names, ", ".join("%.1f" % (t - since) for t in refused)))
        self.log("again (the emulator refused a link) %s" % names)
        self.restart([])
        if before_again is not None:
            before_again()
        case()

    def verdict(self, name, errors, summary):
        if not bluetoothd_alive():
            errors.append("bluetoothd exited during the case")
        self.log("%s %-52s %s" % ("ok  " if not errors else "FAIL", name, summary))
        for e in errors:
            self.log("       " + e)
        if errors:
            self.failed(name, errors)
            self.restart([])
        # A device is forgotten only once its link is gone: removed during
        # bluetoothd's 2 s hold after Disconnect, 5.66 then logged the next
        # link to it as "already connected", and once left that link up after
        # the run's Disconnect (see testbed/README.md).
        self.settle()
        self.bluez.forget_devices()

    def two_jobs_one_printer(self, name, variant, long_size, short_size, line, again=True):
        """A long job, and a short one started 1.5 s into it: each whole, one
        after the other. On a loaded host a run may meet its deadline (as the
        large jobs of PLAN may): it is noted, and what arrived must still be
        the first job (or its start) followed by the second (or its start),
        never a mix."""
        errors = []
        self.printer.switch(variant)
        first, second = payload(long_size), payload(short_size, seed=1)
        pmark = self.printer.mark()
        start = time.monotonic()
        began = time.time()
        a = self.start_tool(TARGET, self.job_file("first.bin", first))
        time.sleep(1.5)
        b = self.start_tool(TARGET, self.job_file("second.bin", second))
        got_a = self.collect(a)
        a_end = time.monotonic()
        got_b = self.collect(b)
        b_end = time.monotonic()
        if again and 5 in (got_a[0], got_b[0]) and self.monitor.disconnects(began, 1):
            # This printer never drops a link itself: its host did. The
            # printer's side is bluetoothd too, and a link made a few ms after
            # the last one ended was once left unserved there and dropped by
            # its kernel 4 s later. A fresh stack, once.
            self.notes.append("%s: the printer's host ended a link mid-job; bluetoothd restarted and "
                              "the case run again" % name)
            self.settle()
            self.restart([])
            self.two_jobs_one_printer(name, variant, long_size, short_size, line, again=False)
            return
        expected = line % (NAME, PREFERRED_CHRC) + "\n"
        for which, result in (("first", got_a), ("second", got_b)):
            if result[0] == 2 and result[2] == TIMEOUT_LINE % TARGET + "\n":
                self.notes.append("%s: the %s run ended at the deadline (status 2)" % (name, which))
            else:
                self.expect_line(errors, which, result, 0, expected)
        errors += self.settle_errors(Case(name), self.settle())
        got, _ = self.printer.received_since(pmark, expect=len(first) + len(second))
        cut = next((i for i, (x, y) in enumerate(zip(got, first)) if x != y), min(len(got), len(first)))
        rest = got[cut:]
        if not second.startswith(rest):
            errors.append("the printer received %d bytes: the jobs are mixed" % len(got))
        for which, result, whole in (("first", got_a, cut == len(first)), ("second", got_b, rest == second)):
            if result[0] == 0 and not whole:
                errors.append("the %s run reported success but its job did not arrive whole" % which)
        waited = b_end - a_end
        if got_a[0] == 0 and got_b[0] == 0:
            self.turn_waits.append(waited)
        self.verdict(name, errors, "first %.1f s, second %.1f s from its start, %.1f s after the first" % (
            a_end - start, b_end - start - 1.5, waited))

    def stop_signal(self, name, sig, again=True):
        """A signal mid-job: one line, nothing on stdout, the link gone and the
        next run served."""
        errors = []
        self.printer.switch("normal")
        data = payload(200000)
        pmark = self.printer.mark()
        proc = self.start_tool(TARGET, self.job_file("job.bin", data))
        started, _ = self.printer.received_since(pmark, expect=1, quiet=10)
        ended_first = proc.poll() is not None
        proc.send_signal(sig)
        got = self.collect(proc)
        if ended_first and again:
            # The printer application lags the link by seconds on a loaded
            # host: the whole job went out before it reported the first byte,
            # and the run had ended before the signal. Once more.
            self.notes.append("%s: the run ended before the printer reported its first byte; the case "
                              "run again" % name)
            self.settle()
            self.stop_signal(name, sig, again=False)
            return
        if not started and again:
            # The job never began: on the bed the connection can fail at the
            # controller (0x3e), after which 5.66 and 5.87 answer no Connect
            # until restarted (see testbed/README.md). A fresh stack, once.
            self.notes.append("%s: no byte reached the printer in 10 s; bluetoothd restarted and the "
                              "case run again" % name)
            self.restart([])
            self.stop_signal(name, sig, again=False)
            return
        self.expect_line(errors, "interrupted run", got, -sig, self.INTERRUPTED)
        link, discovery = self.settle()
        errors += self.settle_errors(Case(name), (link, discovery))
        printer = adapter_address("hci1")
        since = time.time()
        rc, out, err, _ = self.run_tool(TARGET, "--probe")
        if rc == 2 and link is not None:
            # The link is gone, so the printer is free: a probe that still
            # finds nothing met the miss seen with bluetoothd 5.82 and 5.87
            # (see testbed/README.md). It is noted with what the radio did,
            # and the probe made once more.
            radio = self.monitor.radio(since, printer)
            self.notes.append("%s: the next run found nothing (status 2); probed again. Radio: %s" % (
                name, radio["text"]))
            since = time.time()
            rc, out, err, _ = self.run_tool(TARGET, "--probe")
            radio = self.monitor.radio(since, printer)
            if rc == 2 and radio["scans"] > 0 and radio["reports"] == 0:
                # hci0 scanned and heard nothing from the printer: the bed's
                # printer had stopped advertising, which no central can
                # help. It is started afresh and must then be found.
                self.notes.append("%s: the printer was silent through a second probe (%s); "
                                  "restarted it and probed a third time" % (name, radio["text"]))
                self.printer.start("normal")
                rc, out, err, _ = self.run_tool(TARGET, "--probe")
            elif rc != 0:
                errors.append("radio during the second probe: %s" % radio["text"])
        if rc != 0:
            errors.append("the next run: status %d, %r" % (rc, (out + err).strip()))
        self.verdict(name, errors, "link gone %.1f s after the exit; next run status %d" % (link or -1, rc))

    def killed_mid_job(self, again=True):
        """SIGKILL leaves bluetoothd's link up, and this printer then stays
        silent: the next run must still find it and print whole."""
        name = "SIGKILL mid-job, printer silent while linked"
        errors = []
        self.printer.switch("shy")
        data, job = payload(200000), payload(4096, seed=2)
        pmark = self.printer.mark()
        proc = self.start_tool(TARGET, self.job_file("job.bin", data))
        self.printer.received_since(pmark, expect=1, quiet=10)
        ended_first = proc.poll() is not None
        proc.kill()
        proc.wait()
        time.sleep(3)  # longer than bluetoothd keeps a link it was asked to drop
        left_linked = bool(self.bluez.state()[0])
        printed, _ = self.printer.received_since(pmark, expect=len(data), quiet=2)
        if not left_linked and again:
            # Nothing to show: on a loaded host the printer can report its
            # first byte after the whole job went out, so the run had ended
            # and dropped its link before the kill. Noted with what is known,
            # and the case run once more.
            self.notes.append("%s: the killed run's link was gone (the run %s before the kill, %d of %d "
                              "bytes at the printer); the case run again" % (
                                  name, "had ended" if ended_first else "was running", len(printed),
                                  len(data)))
            self.settle()
            self.killed_mid_job(again=False)
            return
        if not left_linked:
            errors.append("the killed run's link is gone (the run %s before the kill, %d bytes at the "
                          "printer): the case shows nothing" % (
                              "had ended" if ended_first else "was running", len(printed)))
        pmark = self.printer.mark()
        printer = adapter_address("hci1")
        since = time.time()
        rc, out, err, took = self.run_tool(TARGET, self.job_file("next.bin", job))
        if rc == 2:
            # The next run drops the killed run's link and links anew, which
            # needs the printer advertising again once its link is down. What
            # the radio did tells a printer that stayed silent (the bed's
            # printer, which no central can help: restarted, noted, and the
            # run made once more) from a tool that did not link to a printer
            # it could hear (a failure).
            radio = self.monitor.radio(since, printer)
            advertising = radio["last"].get("hci1 advertising")
            # Advertising that came on only once the run had ended is none
            # the run could link to (seen on 5.82: the link down at +2.2 s,
            # hci1 advertising again at +15.4 s, the run over at 15.2 s).
            if advertising is None or not advertising[1] or advertising[0] >= took:
                self.notes.append("%s: the printer did not advertise again while the next run looked "
                                  "for it after the killed run's link went (%s); restarted it and ran "
                                  "the next run again" % (name, radio["text"]))
                self.printer.start("shy")
                pmark = self.printer.mark()
                rc, out, err, took = self.run_tool(TARGET, self.job_file("next.bin", job))
            else:
                errors.append("radio during the next run: %s" % radio["text"])
        self.expect_line(errors, "the next run", (rc, out, err), 0,
                         ACCEPTED % (NAME, PREFERRED_CHRC) + "\n")
        got, _ = self.printer.received_since(pmark, expect=len(job))
        if got != job:
            errors.append("the next run's job arrived as %d bytes, not whole" % len(got))
        link, _ = self.settle()
        self.verdict(name, errors, "next run status %d in %.1f s; link after it %s" % (
            rc, took, "gone" if link is not None else "still up"))
        if link is None:
            self.bluez.disconnect_all()

    def other_user(self):
        """A run of another user takes its turn behind root's; a lock file it
        may not open ends its run at once with the reason."""
        lock = "/run/lock/quillpost/" + adapter_address("hci1").upper()
        tool = os.path.join(SCRATCH, "quillpost")
        shutil.copy(QUILL, tool)
        os.chmod(tool, 0o755)
        gid = int(subprocess.run(["getent", "group", "bluetooth"], capture_output=True,
                                 text=True).stdout.split(":")[2])
        as_user = dict(user=65534, group=65534, extra_groups=[gid])
        self.printer.switch("normal")

        errors = []
        holder = subprocess.Popen(["flock", lock, "sleep", "4"])
        time.sleep(0.5)
        start = time.monotonic()
        got = self.collect(subprocess.Popen([tool, TARGET, "--probe"], stdout=subprocess.PIPE,
                                            stderr=subprocess.PIPE, **as_user))
        took = time.monotonic() - start
        holder.wait()
        self.expect_line(errors, "nobody's run", got, 0,
                         "BLE printer ready: %s via %s.\n" % (NAME, PREFERRED_CHRC))
        if took < 3.0:
            errors.append("nobody's run took %.1f s: it did not wait for root's turn" % took)
        self.settle()
        self.verdict("lock held by another user's run", errors, "waited, done in %.1f s" % took)

        errors = []
        os.chmod(lock, 0o600)
        try:
            start = time.monotonic()
            got = self.collect(subprocess.Popen([tool, TARGET, "--probe"], stdout=subprocess.PIPE,
                                                stderr=subprocess.PIPE, **as_user))
            took = time.monotonic() - start
        finally:
            os.chmod(lock, 0o644)
        expected = "Could not connect to %s: cannot use the printer lock %s: Permission denied\n" % (NAME, lock)
        self.expect_line(errors, "nobody's run", got, 4, expected)
        self.settle()
        self.verdict("lock file this user may not open", errors, "status %d in %.1f s" % (got[0], took))

    SECOND_NAME = "Quill Second Printer 02"

    def two_printers(self):
        """A second printer on a third controller: a job to each at once, both
        whole, and the second run's writes under way while the first's are,
        so one printer's turn did not hold up the other's."""
        name = "two printers side by side"
        errors = []
        self.printer.stop()
        restart_stack("--controllers", "3")
        self.bluez = Bluez()
        second = Printer(os.path.join(OUT, "printer-hci2"), adapter="hci2", name=self.SECOND_NAME)
        got_a = got_b = (-1, "", "")
        overlap = False
        try:
            self.printer.start("normal")
            second.start("normal")
            # The first job lasts a few seconds on the fast link (about 3 s at
            # its best), the second run starts while the first is still
            # connecting: its writes must come while the first's go on. A
            # 100 kB job with the second run 1.5 s later was over before the
            # second run had its link on an idle bed.
            first_job, second_job = payload(300000, seed=3), payload(4096, seed=4)
            marks = self.printer.mark(), second.mark()
            a = self.start_tool(TARGET, self.job_file("first.bin", first_job))
            time.sleep(0.5)
            b = self.start_tool("Quill Second", self.job_file("second.bin", second_job))
            got_a, got_b = self.collect(a), self.collect(b)
            self.expect_line(errors, "first", got_a, 0, ACCEPTED % (NAME, PREFERRED_CHRC) + "\n")
            self.expect_line(errors, "second", got_b, 0,
                             ACCEPTED % (self.SECOND_NAME, PREFERRED_CHRC) + "\n")
            spans = []
            for which, printer, mark, job in (("first", self.printer, marks[0], first_job),
                                              ("second", second, marks[1], second_job)):
                got, writes = printer.received_since(mark, expect=len(job))
                if got != job:
                    errors.append("the %s printer received %d bytes, not its job whole" % (which, len(got)))
                if writes:
                    spans.append((writes[0]["t"], writes[-1]["t"]))
            overlap = len(spans) == 2 and spans[1][0] < spans[0][1]
            if len(spans) == 2 and not overlap:
                errors.append("the second printer's writes began %.1f s after the first's ended: "
                              "the runs did not go side by side" % (spans[1][0] - spans[0][1]))
            errors += self.settle_errors(Case(name), self.settle())
        finally:
            second.stop()
        self.verdict(name, errors, "statuses %d and %d; writes to the two printers %s" % (
            got_a[0], got_b[0], "overlapped" if overlap else "did not overlap"))
        if all(n != name for n, _ in self.failures):  # a failed case has restarted the stack already
            self.restart([])

    # ---------------------------------------------------------- bursts
    def burst_block(self):
        names = [c[0] for c in BURST_CASES] + [BURST_KILLED]
        if not any(chosen(Case(n)) for n in names):
            return
        self.log("-- bursts: many runs to one printer")
        if self.stack_args:
            self.restart([])
        self.burst_timeouts = []
        jobs = [payload(BURST_SIZE, seed=100 + k) for k in range(BURST_RUNS)]
        for name, variant, line, write_type, apart in BURST_CASES:
            if chosen(Case(name)):
                self.guarded(lambda: self.burst(name, variant, line % (NAME, PREFERRED_CHRC), write_type, jobs,
                                                [k * apart for k in range(BURST_RUNS)], in_order=apart > 0))
        if chosen(Case(BURST_KILLED)):
            # The killed run goes first; the four behind it are waiting when
            # it is killed, since it needs over a second to find the printer
            # and link.
            killed = [payload(BURST_KILL_SIZE, seed=99)] + jobs[:4]
            self.guarded(lambda: self.burst(BURST_KILLED, "normal", ACCEPTED % (NAME, PREFERRED_CHRC),
                                            ATT_WRITE_COMMAND, killed, [0.0, 0.2, 0.4, 0.6, 0.8], in_order=True,
                                            killed=0))
        # A run that met its deadline must not have had its job printed whole
        # (checked in each case); which ones did, and how much of their jobs
        # got through, for all the burst cases.
        self.notes.append("bursts: runs that ended with status 2: %s" % (
            "; ".join(self.burst_timeouts) or "none"))

    def hci0_jobs(self, wmark, jobs):
        """Each job's writes on hci0 since wmark: [(ATT opcodes, seconds of the
        first and last write, bytes)], a write counting for the job whose
        next bytes it holds (bluetoothd's own writes hold none)."""
        seen = [(set(), None, None, 0) for _ in jobs]
        for (op, handle, value), t in zip(self.monitor.since(wmark), self.monitor.times[wmark:]):
            if handle in self.own_handles or not value:
                continue
            for i, job in enumerate(jobs):
                ops, first, _, sent = seen[i]
                if job.startswith(value, sent):
                    seen[i] = (ops | {op}, first if first is not None else t, t, sent + len(value))
                    break
        return seen

    def burst(self, name, variant, line, write_type, jobs, starts, in_order, killed=None, again=True):
        """Runs started `starts` seconds after the first, one per job, the
        `killed` one SIGKILLed once BURST_KILL_AFTER of its bytes left hci0:
        every other run status 0 and `line`, and the printer's record the jobs
        one after another, each whole and in one piece (the killed one's a
        proper prefix), in start order when `in_order`."""
        errors = []
        self.printer.switch(variant)
        args = [base64.b64encode(job).decode() if len(job) <= 4096 else
                self.job_file("burst-%d.bin" % k, job) for k, job in enumerate(jobs)]
        pmark = self.printer.mark()
        wmark = self.monitor.mark()
        began = time.time()
        runs = []
        kill_at = None
        t0 = time.monotonic()
        for k, arg in enumerate(args):
            time.sleep(max(0.0, t0 + starts[k] - time.monotonic()))
            runs.append(ToolRun(TARGET, arg))
        if killed is not None:
            # Killed while writing: once its first bytes left hci0 (btmon's
            # trace, read as it grows).
            first = jobs[killed][:BURST_KILL_AFTER]
            end = time.monotonic() + 15
            while kill_at is None and time.monotonic() < end and runs[killed].proc.poll() is None:
                since = self.monitor.writes[wmark:]
                skip = self.own_handles | notification_enables(since)
                sent = b"".join(v for _, h, v in since if h not in skip)
                if first in sent:
                    runs[killed].proc.kill()
                    kill_at = time.time()
                else:
                    time.sleep(0.02)
                    self.monitor.poll()
        results = []
        for run in runs:
            results.append(run.finish())
        lines = [None if r.line_at is None else r.start + r.line_at - runs[0].start
                 for k, r in enumerate(runs) if k != killed]
        last_line = None if None in lines else max(lines)
        if again and any(r[0] == 5 for r in results) and self.monitor.disconnects(began, 1):
            # The printer never drops a link itself: its host did (see
            # two_jobs_one_printer). A fresh stack, once.
            self.notes.append("%s: the printer's host ended a link; bluetoothd restarted and the "
                              "case run again" % name)
            self.settle()
            self.restart([])
            self.burst(name, variant, line, write_type, jobs, starts, in_order, killed, again=False)
            return
        settled = self.settle()
        errors += self.settle_errors(Case(name), settled)
        if settled[0] is None:
            self.bluez.disconnect_all()

        for k, (rc, out, err, _) in enumerate(results):
            if k != killed:
                self.expect_line(errors, "run %d" % (k + 1), (rc, out, err), 0, line + "\n")
        if killed is not None and kill_at is None:
            errors.append("%d bytes of the run to kill never left hci0 within 15 s: it was not "
                          "killed" % len(first))

        wires = self.hci0_jobs(wmark, jobs)
        got, _ = self.printer.received_since(pmark, expect=sum(w[3] for w in wires))
        pieces = demux(got, jobs)
        arrived = [0] * len(jobs)
        for i, n in pieces:
            if i is not None:
                arrived[i] += n
        stray = sum(n for i, n in pieces if i is None)
        if stray:
            errors.append("%d of the %d bytes at the printer are no job's next bytes" % (stray, len(got)))
        for i, job in enumerate(jobs):
            parts = sum(1 for j, _ in pieces if j == i)
            if parts > 1:
                errors.append("job %d arrived in %d pieces, mixed with others" % (i + 1, parts))
            if i == killed:
                if arrived[i] == len(job):
                    errors.append("the killed run's job arrived whole: it was not killed mid-job")
                elif results[i][1] or results[i][2]:
                    # Killed before its job was whole: it cannot have
                    # reported anything, least of all success.
                    errors.append("the killed run printed %r before the kill, with %d of %d bytes "
                                  "at the printer" % (results[i][1] + results[i][2], arrived[i], len(job)))
            elif arrived[i] != len(job):
                errors.append("job %d: %d of %d bytes arrived" % (i + 1, arrived[i], len(job)))
            if results[i][0] == 2:
                self.burst_timeouts.append("%s, run %d: %d of %d bytes at the printer, %d left hci0" % (
                    name, i + 1, arrived[i], len(job), wires[i][3]))
                if arrived[i] == len(job):
                    errors.append("run %d ended with status 2 but its whole job reached the printer"
                                  % (i + 1))
        order = [i for i, _ in pieces if i is not None]
        if in_order and order != sorted(order):
            errors.append("the jobs arrived in the order %s, not as the runs started" %
                          " ".join(str(i + 1) for i in order))
        ops = set().union(*(w[0] for w in wires))
        if ops - {write_type}:
            errors.append("ATT write opcodes %s on hci0, expected only 0x%02x" % (
                sorted(hex(op) for op in ops), write_type))

        # Turns on hci0: from one job's last write to the next job's first.
        spans = sorted((w[1], w[2]) for w in wires if w[1] is not None)
        gaps = sorted(b[0] - a[1] for a, b in zip(spans, spans[1:]))
        links = self.monitor.links(began)
        if killed is not None and kill_at is not None:
            # The killed run's link is left up; the next run drops it and
            # links anew before it writes.
            after = [w[1] for i, w in enumerate(wires) if i != killed and w[1] is not None and w[1] > kill_at]
            nxt = min(after) if after else time.time()
            changes = [d for t, what, d in self.monitor.events
                       if what == "hci0 link" and kill_at <= t < nxt]
            if 0 not in changes or 1 not in changes[changes.index(0):]:
                errors.append("the next job after the kill went over the killed run's link (hci0's "
                              "link did not go down and come up again before its first write)")
        elif not in_order and links["le link"] > BURST_LINKS:
            errors.append("%d LE links for %d runs started at once, expected at most %d: the link "
                          "was not handed on" % (links["le link"], len(jobs), BURST_LINKS))
        if not in_order and killed is None:
            # Figures, not verdicts: both scale with the host's speed. That
            # the link is handed on is the LE link count above; that it goes
            # before the settle delay, the fake-bluez Turns tests.
            turn = gaps[len(gaps) // 2] if gaps else None
            self.notes.append("%s: last line %s after the start (%s the %.0f s aimed at); turns %s on median "
                              "(%s the %.2f s aimed at for a link handed on)" % (
                                  name, "never" if last_line is None else "%.2f s" % last_line,
                                  "within" if last_line is not None and last_line <= BURST_WITHIN else "beyond",
                                  BURST_WITHIN, "unseen" if turn is None else "%.2f s" % turn,
                                  "within" if turn is not None and turn <= BURST_TURN[write_type] else "beyond",
                                  BURST_TURN[write_type]))

        firsts = [w[1] for w in wires if w[1] is not None]
        figures = ["first write %s, last line %s after the start" % (
                       "none" if not firsts else "%.2f s" % (min(firsts) - began),
                       "never" if last_line is None else "%.2f s" % last_line),
                   "turns %s" % ("%.0f/%.0f/%.0f ms apart (min/median/max)" % (
                       1000 * gaps[0], 1000 * gaps[len(gaps) // 2], 1000 * gaps[-1]) if gaps else "none seen"),
                   "%d LE links (%d attempts)" % (links["le link"], links["le connect"])]
        if killed is not None and kill_at is not None:
            figures.append("killed with %d of %d bytes sent on hci0, %d at the printer" % (
                wires[killed][3], len(jobs[killed]), arrived[killed]))
        statuses = " ".join(str(r[0]) for r in results)
        late = [k + 1 for k, r in enumerate(results) if r[0] == 2]
        # The kill follows the job's bytes on hci0 from outside the machine's
        # clock; a loaded host may let the whole job out first.
        too_late_to_kill = any("it was not killed mid-job" in e for e in errors)
        if again and (late or too_late_to_kill) and not any("whole job reached" in e for e in errors):
            # Runs whose turn came too late for the deadline: on a loaded
            # host that says more about the host than the tool (as the
            # table's deadline exits do). Once more, from a fresh stack; the
            # first attempt stays in the log.
            self.log("again %-51s statuses %s; %s" % (name, statuses, "; ".join(figures)))
            for e in errors:
                self.log("       " + e)
            self.notes.append("%s: %s; the case run again" % (
                name, "run %s ended at the deadline" % ", ".join(map(str, late)) if late else
                "the run to kill had sent its whole job before the kill"))
            self.settle()
            self.restart([])
            self.burst(name, variant, line, write_type, jobs, starts, in_order, killed, again=False)
            return
        self.notes.append("%s: %s" % (name, "; ".join(figures)))
        self.verdict(name, errors, "statuses %s; %s" % (statuses, "; ".join(figures)))

    # ---------------------------------------------------------- dual-mode bed
    def dual_block(self):
        if not any(chosen(c) for c in DUAL_CASES):
            return
        self.log("-- dual-mode controllers, printer with its BR/EDR side off")
        self.restart(DUAL)
        for case in DUAL_CASES:
            self.run_case(case, DUAL)
        # The LE-only bed again, for whatever follows.
        self.restart([])

    # ------------------------------------------------ bluetoothd starting, killed
    def starting_block(self):
        if not any(chosen(c) for c in STARTING_CASES) and not chosen(Case(KILLED_NAME)):
            return
        self.log("-- bluetoothd stopped, started late, absent, killed")
        if self.stack_args:
            self.restart([])
        for case in STARTING_CASES:
            self.run_case(case, [])
        if chosen(Case(KILLED_NAME)):
            # The cases above leave a bluetoothd whose first link is still to
            # come: the killed run must not meet that one.
            self.warm_up()
            self.guarded(self.daemon_killed)

    def daemon_killed(self):
        """SIGKILL to bluetoothd once the printer has bytes of a job on the
        paced link: the run ends at once with status 5 and one line, the
        bytes that arrived the job's start."""
        name = KILLED_NAME
        errors = []
        self.printer.switch("normal")
        data = payload(100000, seed=5)
        pmark = self.printer.mark()
        killed = None
        self.link.pace(16000, 50)
        try:
            run = ToolRun(TARGET, self.job_file("job.bin", data))
            started, _ = self.printer.received_since(pmark, expect=1, quiet=10)
            if started:
                killed = daemon_kill() - run.start
            rc, out, err, _ = run.finish()
        finally:
            self.link.fast()
        at = run.line_at
        if killed is None:
            errors.append("no byte reached the printer in 10 s: bluetoothd was not killed")
        else:
            if rc != 5 or not err.startswith(DISCONNECTED) or err.count("\n") != 1 \
                    or not err.endswith("\n") or len(err) <= len(DISCONNECTED) + 1 or out:
                errors.append("status %d, stdout %r, stderr %r; expected 5 and one line starting %r" % (
                    rc, out, err, DISCONNECTED))
            if at is None or at - killed > 1.0:
                errors.append("the line came %s after the kill, expected within 1 s" % (
                    "never" if at is None else "%.2f s" % (at - killed)))
        got, _ = self.printer.received_since(pmark)
        if len(got) >= len(data) or data[:len(got)] != got:
            errors.append("the printer received %d bytes, expected a proper prefix of the job" % len(got))
        # Both adapters' bluetoothd is gone: a fresh stack for what follows.
        self.restart([])
        self.log("%s %-52s status %d, %d bytes received, killed at %s, line %s" % (
            "ok  " if not errors else "FAIL", name, rc, len(got),
            "%.2f s" % killed if killed is not None else "never",
            "%.2f s after the kill" % (at - killed) if at is not None and killed is not None else
            ("at %.2f s" % at if at is not None else "none")))
        for e in errors:
            self.log("       " + e)
        if errors:
            self.failed(name, errors)

    # ---------------------------------------------------------- CUPS
    def cups_block(self):
        if not any(chosen(Case(n)) for n in CUPS_CASES):
            return
        if RELEASE not in CUPS_RELEASES and not ONLY:
            self.log("-- CUPS: left out with bluetoothd of %s (run with %s)" % (
                RELEASE, " and ".join(CUPS_RELEASES)))
            return
        self.log("-- CUPS: cupsd with the backend, a raw queue")
        if self.stack_args:
            self.restart([])
        self.printer.switch("normal")
        self.cups = Cups(CUPS_BACKEND, CUPS_QUEUE)
        try:
            self.cups.start()
        except subprocess.CalledProcessError:
            self.verdict("cups: cupsd with the backend", ["cupsd did not start with the backend %s "
                                                          "(see cupsd.log)" % CUPS_BACKEND], "")
            return
        try:
            self.cups_uri = "quillpost://" + adapter_address("hci1").replace(":", "").upper()
            if chosen(Case(CUPS_LPINFO)):
                self.cups_lpinfo()
            if not self.cups_lpadmin():
                return
            for name, case in (("cups: lp, a 2 kB receipt", self.cups_receipt),
                               ("cups: lp -n 2", self.cups_copies),
                               ("cups: two documents in one job", self.cups_documents),
                               ("cups: three jobs submitted at once", self.cups_three),
                               ("cups: a job over IPP", self.cups_ipp),
                               ("cups: raster label 384x600", self.cups_raster),
                               ("cups: printer off when the job starts", self.cups_printer_off),
                               ("cups: cancel mid-job", self.cups_cancel),
                               ("cups: an lp job and a command-line run", self.cups_with_cli),
                               ("cups: an lp job and a command-line run", lambda: self.cups_with_cli(lock_mode=0o644)),
                               ("cups: printer rejects the write", lambda: self.cups_rejected("stop-printer")),
                               ("cups: printer rejects the write", lambda: self.cups_rejected("retry-job")),
                               ("cups: status, out of paper before the job", self.cups_paper_out),
                               ("cups: status, paper out part-way", lambda: self.cups_paper_out(part_way=True)),
                               ("cups: status, paper near its end", self.cups_paper_low)):
                if chosen(Case(name)):
                    self.guarded(case, self.cups_cancel_all)
        finally:
            self.cups.stop()

    def cups_cancel_all(self):
        """No job of a case before is left in the queue to print into the next."""
        self.cups.run("cancel", "-a", CUPS_QUEUE)
        end = time.monotonic() + 10
        while self.cups.printer()[0] != "idle" and time.monotonic() < end:
            time.sleep(0.2)

    def cups_lpinfo(self):
        """Discovery as `lpinfo -v` and every "add printer" dialog run it:
        the bed's printer, and nothing else, within CUPS's 15 s."""
        name = CUPS_LPINFO + " within 15 s"
        errors = []
        start = time.monotonic()
        rc, out, err = self.cups.run("lpinfo", "--include-schemes", "quillpost", "-l", "-v")
        took = time.monotonic() - start
        devices = []
        for line in out.splitlines():
            if line.startswith("Device: "):
                devices.append({})
                line = line[len("Device: "):]
            key, _, value = line.strip().partition(" = ")
            if devices and value:
                devices[-1][key] = value
        if rc != 0 or err:
            errors.append("lpinfo: status %d, stderr %r" % (rc, err))
        mine = [d for d in devices if d.get("uri") == self.cups_uri]
        if not mine:
            errors.append("no device %s listed: %r" % (self.cups_uri, out))
        else:
            d = mine[0]
            want = {"class": "direct", "info": NAME + " (Bluetooth LE)"}
            if any(d.get(k) != v for k, v in want.items()) or not d.get("make-and-model"):
                errors.append("the printer listed as %r, expected %r and a make and model" % (d, want))
        if len(devices) != len(mine):
            errors.append("other devices listed: %r" % [d for d in devices if d not in mine])
        if took > CUPS_LPINFO_WITHIN:
            errors.append("lpinfo took %.1f s, over CUPS's %.0f s" % (took, CUPS_LPINFO_WITHIN))
        # The listing's discovery ends with it; it links to nothing.
        errors += self.settle_errors(Case(name), self.settle())
        self.verdict(name, errors, "%d device(s) in %.1f s: %s" % (
            len(devices), took, "; ".join("%s %r" % (d.get("uri"), d.get("make-and-model")) for d in devices)))

    def cups_lpadmin(self):
        """A raw queue (no -m: lpadmin makes no PPD) for the printer's
        address; True when it is there, idle and accepting jobs."""
        name = "cups: lpadmin makes a raw queue"
        errors = []
        rc, out, err = self.cups.run("lpadmin", "-p", CUPS_QUEUE, "-v", self.cups_uri, "-E")
        if rc != 0:
            errors.append("lpadmin: status %d, %r %r" % (rc, out, err))
        state = self.cups.printer() if rc == 0 else ("missing", [], "", False)
        if state[0] != "idle" or not state[3]:
            errors.append("queue %s, %saccepting jobs" % (state[0], "" if state[3] else "not "))
        self.verdict(name, errors, "%s -> %s, queue %s%s" % (
            CUPS_QUEUE, self.cups_uri, state[0], "; lpadmin said %r" % err.strip() if err else ""))
        return not errors

    def cups_file(self, name, data):
        path = os.path.join(SCRATCH, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def cups_wait(self, ids, timeout=90):
        """Waits until each job is done; errors for those not completed."""
        errors = []
        end = time.monotonic() + timeout
        for jid in ids:
            state, _ = self.cups.wait_job(jid, ("completed", "canceled", "aborted", "pending-held"),
                                          max(1.0, end - time.monotonic()))
            if state != "completed":
                _, reasons, message = self.cups.job(jid)
                errors.append("job %d %s (%s, %r), expected completed" % (
                    jid, state, ",".join(reasons), message))
        return errors

    @staticmethod
    def cups_record_errors(got, jobs):
        """The printer's record must be the jobs one after another, whole."""
        if got == b"".join(jobs):
            return []
        pieces = demux(got, jobs)
        return ["the printer received %d bytes, expected the %d jobs' %d whole and in order; as "
                "(job, bytes): %s" % (len(got), len(jobs), sum(map(len, jobs)),
                                      " ".join("(%s, %d)" % ("-" if i is None else i + 1, n)
                                               for i, n in pieces[:12]))]

    def cups_idle_errors(self, name):
        """After its jobs: the link gone, hci0 not discovering, the queue idle
        with no reason left (the backend clears what it set)."""
        errors = self.settle_errors(Case(name), self.settle())
        state, reasons, message, _ = self.cups.printer()
        if state != "idle" or set(reasons) - {"none"}:
            errors.append("the queue is %s with reasons %s (%r) after its jobs, expected idle with none"
                          % (state, ",".join(reasons), message))
        return errors

    def cups_submit(self, name, submissions, jobs, picture=None):
        """Jobs submitted with lp one after another (each an argument list),
        waited for; the printer must hold `jobs` one after another, whole.
        Returns (errors, seconds from the first lp to the last byte at the
        printer, the queue's last message)."""
        errors = []
        self.printer.switch("normal")
        pmark = self.printer.mark()
        began = time.monotonic()
        ids = []
        for args in submissions:
            try:
                ids.append(self.cups.lp(*args))
            except RuntimeError as e:
                errors.append(str(e))
        errors += self.cups_wait(ids)
        got, pwrites = self.printer.received_since(pmark, expect=sum(map(len, jobs)))
        errors += self.cups_record_errors(got, jobs)
        if picture is not None and not errors:
            errors += picture_errors(got, picture)
        message = self.cups.printer()[2]
        errors += self.cups_idle_errors(name)
        last = pwrites[-1]["t"] - began if pwrites else None
        return errors, last, message

    def cli_timed(self, target, data, errors):
        """The command-line tool with the same job: seconds from its start to
        the printer's last byte."""
        pmark = self.printer.mark()
        run = ToolRun(target, "@" + self.cups_file("cli.bin", data))
        rc, out, err, _ = run.finish()
        got, pwrites = self.printer.received_since(pmark, expect=len(data))
        if rc != 0 or got != data:
            errors.append("the command-line run to %r: status %d, %r, %d of %d bytes" % (
                target, rc, (out + err).strip(), len(got), len(data)))
        self.settle()
        self.bluez.forget_devices()
        return pwrites[-1]["t"] - run.start if pwrites else None

    def cups_timed(self, name, job, cli_target, picture=None):
        """The job through lp and through the command line, in turn, a few
        times: each whole; the times to the printer's last byte noted."""
        errors = []
        lp_times, cli_times = [], []
        message = ""
        for _ in range(CUPS_TIMED_RUNS):
            self.printer.switch("normal")
            cli_times.append(self.cli_timed(cli_target, job, errors))
            more, last, message = self.cups_submit(name, [[self.cups_file("job.bin", job)]], [job], picture)
            errors += more
            lp_times.append(last)

        def figures(times):
            done = sorted(t for t in times if t is not None)
            return "%s s (median %s)" % ("/".join("-" if t is None else "%.2f" % t for t in times),
                                        "%.2f s" % done[len(done) // 2] if done else "none")
        figure = "lp to the printer's last byte %s; the command line (%r) %s" % (
            figures(lp_times), cli_target, figures(cli_times))
        self.notes.append("%s, %d bytes: %s" % (name, len(job), figure))
        self.verdict(name, errors, "%s; queue's message %r" % (figure, message))

    def cups_receipt(self):
        self.cups_timed("cups: lp, a 2 kB receipt", receipt(2048, 200), TARGET)

    def cups_raster(self):
        # The command line names the printer by its address, in lower case.
        self.cups_timed("cups: raster label 384x600", RASTER_JOB, adapter_address("hci1").lower(),
                        picture=LABEL)

    def cups_copies(self):
        name = "cups: lp -n 2"
        job = receipt(2048, 201)
        errors, last, _ = self.cups_submit(name, [["-n", "2", self.cups_file("job.bin", job)]], [job, job])
        self.verdict(name, errors, "two copies, last byte %s after lp" % (
            "none" if last is None else "%.2f s" % last))

    def cups_documents(self):
        # A job of two documents reaches a raw queue's backend on standard
        # input, once for the job (scheduler/job.c runs gziptoany per document).
        name = "cups: two documents in one job (standard input)"
        a, b = receipt(2048, 202), receipt(1500, 203)
        errors, last, _ = self.cups_submit(name, [[self.cups_file("a.bin", a), self.cups_file("b.bin", b)]],
                                           [a, b])
        self.verdict(name, errors, "last byte %s after lp" % ("none" if last is None else "%.2f s" % last))

    def cups_three(self):
        name = "cups: three jobs submitted at once, in order"
        jobs = [receipt(2048, 204 + k) for k in range(3)]
        errors, last, _ = self.cups_submit(name, [[self.cups_file("job%d.bin" % k, j)] for k, j in enumerate(jobs)],
                                           jobs)
        self.verdict(name, errors, "last byte %s after the first lp" % (
            "none" if last is None else "%.2f s" % last))

    def cups_ipp(self):
        # Over IPP on localhost:631, as another machine sends to a shared queue.
        name = "cups: a job over IPP (lp -h localhost:631)"
        job = receipt(2048, 207)
        errors, last, _ = self.cups_submit(name, [["-h", "localhost:631", self.cups_file("job.bin", job)]],
                                           [job])
        self.verdict(name, errors, "last byte %s after lp" % ("none" if last is None else "%.2f s" % last))

    def cups_printer_off(self):
        """The printer off as its job starts and on again 20 s later: the
        job waits, processing, with connecting-to-device on the queue, then
        prints whole, and a job submitted behind it prints after it."""
        name = "cups: printer off when the job starts, on %.0f s later" % CUPS_OFF_FOR
        errors = []
        first, later = receipt(2048, 210), receipt(2048, 211)
        self.printer.stop()
        pmark = self.printer.mark()
        began = time.monotonic()
        ids = []
        seen = None
        states = set()
        try:
            ids.append(self.cups.lp(self.cups_file("first.bin", first)))
            time.sleep(1.0)
            ids.append(self.cups.lp(self.cups_file("later.bin", later)))
            while time.monotonic() - began < CUPS_OFF_FOR:
                shown = self.cups.lpstat_printer()
                if seen is None and "connecting-to-device" in shown:
                    seen = (time.monotonic() - began, shown, self.cups.printer()[2])
                states.add(self.cups.job(ids[0])[0])
                time.sleep(0.5)
        except RuntimeError as e:
            errors.append(str(e))
        finally:
            on_at = time.monotonic() - began
            self.printer.start("normal")
        serving_at = time.monotonic() - began
        errors += self.cups_wait(ids)
        got, pwrites = self.printer.received_since(pmark, expect=len(first) + len(later))
        errors += self.cups_record_errors(got, [first, later])
        if seen is None:
            errors.append("lpstat -l -p never showed connecting-to-device while the printer was off; "
                          "it showed %r" % self.cups.lpstat_printer())
        if states - {"processing"}:
            errors.append("the first job was %s while the printer was off, expected processing throughout"
                          % ", ".join(sorted(states)))
        errors += self.cups_idle_errors(name)
        figure = "connecting-to-device %s; printer switched on at %.1f s, serving at %.1f s, last byte at %s" % (
            "never shown" if seen is None else "shown %.1f s after lp with %r" % (seen[0], seen[2]),
            on_at, serving_at, "none" if not pwrites else "%.1f s" % (pwrites[-1]["t"] - began))
        self.notes.append("%s: %s" % (name, figure))
        self.verdict(name, errors, figure)

    def cups_status_job(self, file_name, job, errors):
        """Submits the job to the queue and watches it and the queue until it
        ends: (its id, the looks as (time, (job state, queue reasons)), the
        printer's writes of it); what went wrong is added to errors, the
        bytes checked whole and once."""
        jid, looks = None, []
        pmark = self.printer.mark()
        try:
            jid = self.cups.lp(self.cups_file(file_name, job))
            looks = watch(lambda: (self.cups.job(jid)[0], self.cups.printer()[1]),
                          lambda seen: seen[0] in ("completed", "canceled", "aborted"), 60)
        except RuntimeError as e:
            errors.append(str(e))
        else:
            errors += self.cups_wait([jid], timeout=10)
        got, pwrites = self.printer.received_since(pmark, expect=len(job))
        errors += self.cups_record_errors(got, [job])
        return jid, looks, pwrites

    def cups_paper_out(self, part_way=False):
        """An ESC/POS job (it starts with ESC @) to a printer that says it is
        out of paper: the backend asks it (DLE EOT 1, 2, 4), shows
        media-empty-error on the queue while out, sends nothing until the
        paper is in, then the job whole and once, clearing the reason.
        Part-way: the printer, switched to automatic status before the job,
        says itself that its paper ran out after 8 kB; the job waits on its
        link while the queue shows media-empty-error, and prints once,
        whole, with no query while it is part-way."""
        name = "cups: status, " + ("paper out part-way" if part_way else "out of paper before the job")
        errors = []
        if part_way:
            job = receipt(CUPS_PART_WAY_SIZE, 231)
            self.printer.switch(CUPS_PAPER_OUT_MIDWAY)
        else:
            job = receipt(6144, 230)
            self.printer.switch("normal,status,paper=out,paper_back_after=%g" % CUPS_PAPER_BACK)
        qmark = self.printer.queue_counts()
        emark = len(self.printer.events())
        began = time.monotonic()
        jid, looks, pwrites = self.cups_status_job("paper.bin", job, errors)
        events = self.printer.events()[emark:]
        back = sensor_change(events, "paper", "present")
        out = sensor_change(events, "paper", "out") if part_way else began
        if out is None:
            errors.append("the paper never ran out: the bed's fault")
            out = began
        errors += status_errors(events, ESCPOS_QUERY, out, back, looks, lambda seen: seen[0],
                                lambda seen: "media-empty-error" in seen[1])
        if part_way:
            errors += self.printer.printed_once_errors(qmark, len(job))
            between = asked_figure(events, out, back or out)
            if between:
                errors.append("%d queries while the job was part-way: they would print as its data" % between)
        else:
            errors += early_writes_errors(pwrites, back)
        if looks and looks[-1][1][0] not in ("completed", "canceled", "aborted"):
            self.cups.run("cancel", "-a", CUPS_QUEUE)
        said = [line.split("STATE: ")[-1] for line in (self.cups_job_log(jid) if looks else [])
                if "STATE: " in line and "media-empty-error" in line]
        if not said or said[0] != "+media-empty-error" or said[-1] != "-media-empty-error":
            errors.append("the backend's STATE lines of media-empty-error %s, expected it added, "
                          "then removed" % (said or "none"))
        errors += self.cups_idle_errors(name)
        self.printer.switch("normal")
        shown = [t for t, seen in looks if t >= out and "media-empty-error" in seen[1]]
        figure = "%sshown %s after, paper in at %s, %d queries %s, first byte at %s, job done at %s" % (
            "out at %.1f s, " % (out - began) if part_way else "",
            "%.1f s" % (shown[0] - out) if shown else "never",
            "never" if back is None else "%.1f s" % (back - began),
            asked_figure(events, out, back or out), "between" if part_way else "before",
            "%.1f s" % (pwrites[0]["t"] - began) if pwrites else "none",
            "%.1f s" % (looks[-1][0] - began) if looks else "-")
        self.notes.append("%s: %s" % (name, figure))
        self.verdict(name, errors, figure)

    def cups_paper_low(self):
        """Paper near its end: the job prints at once, whole and once, with
        media-low-report on the queue while it goes (cupsd clears the
        backend's reasons as the job ends)."""
        name = "cups: status, paper near its end"
        errors = []
        job = receipt(CUPS_PART_WAY_SIZE, 232)
        self.printer.switch(CUPS_PAPER_LOW)
        qmark = self.printer.queue_counts()
        began = time.monotonic()
        _, looks, _ = self.cups_status_job("low.bin", job, errors)
        errors += self.printer.printed_once_errors(qmark, len(job))
        low = [t - began for t, seen in looks if "media-low-report" in seen[1]]
        if not low:
            errors.append("none of the %d looks showed media-low-report: %s" % (
                len(looks), "; ".join(sorted({str(seen) for _, seen in looks}))[:300]))
        if any(seen[0] == "processing" and "media-empty-error" in seen[1] for _, seen in looks):
            errors.append("media-empty-error shown for paper near its end")
        left = self.cups.printer()[1]
        errors += self.cups_idle_errors(name)
        self.printer.switch("normal")
        figure = "media-low-report in %d of %d looks, from %s; after the job %s; done at %s" % (
            len(low), len(looks), "%.1f s" % low[0] if low else "-", ",".join(left) or "none",
            "%.1f s" % (looks[-1][0] - began) if looks else "-")
        self.notes.append("%s: %s" % (name, figure))
        self.verdict(name, errors, figure)

    @staticmethod
    def cups_job_log(job_id):
        """The backend's lines of a job as cupsd logs them (LogLevel debug)."""
        try:
            with open("/var/log/cups/error_log", errors="replace") as f:
                return [line.rstrip("\n") for line in f if "[Job %d] " % job_id in line]
        except FileNotFoundError:
            return []

    @staticmethod
    def backends_running():
        """Processes running the installed backend."""
        found = []
        for pid in os.listdir("/proc"):
            try:
                if pid.isdigit() and os.readlink("/proc/%s/exe" % pid) == "/usr/lib/cups/backend/quillpost":
                    found.append(int(pid))
            except OSError:
                pass
        return found

    def cups_cancel(self):
        """`cancel` while a 100 kB job goes out on the paced link (about 8 s
        of it): the backend ends and the link is gone within 5 s, the job is
        canceled with a proper prefix at the printer, the next job whole."""
        name = "cups: cancel mid-job, 100 kB on the paced link"
        errors = []
        big, nxt = payload(100000, seed=220), receipt(2048, 221)
        self.printer.switch("normal")
        pmark = self.printer.mark()
        dropped = ended = None
        jid = None
        self.link.pace(16000, 50)
        try:
            jid = self.cups.lp(self.cups_file("big.bin", big))
            started, _ = self.printer.received_since(pmark, expect=1, quiet=30)
            if not started:
                errors.append("no byte of the job reached the printer in 30 s")
            rc, out, err = self.cups.run("cancel", "%s-%d" % (CUPS_QUEUE, jid))
            cancelled = time.monotonic()
            if rc != 0:
                errors.append("cancel: status %d, %r" % (rc, out + err))
            while time.monotonic() - cancelled < 15 and (dropped is None or ended is None):
                if dropped is None and not self.bluez.state()[0]:
                    dropped = time.monotonic() - cancelled
                if ended is None and not self.backends_running():
                    ended = time.monotonic() - cancelled
                time.sleep(0.05)
        except RuntimeError as e:
            errors.append(str(e))
        finally:
            self.link.fast()
        for what, took in (("the link was gone", dropped), ("the backend had ended", ended)):
            if took is None or took > CUPS_CANCEL_DROP:
                errors.append("%s %s after the cancel, expected within %.0f s" % (
                    what, "not 15 s" if took is None else "%.1f s" % took, CUPS_CANCEL_DROP))
        if jid is not None:
            state, _ = self.cups.wait_job(jid, ("canceled",), 10)
            if state != "canceled":
                errors.append("the cancelled job is %s" % state)
        # What of it reached the printer (which lags the link), then the next job.
        cut, _ = self.printer.received_since(pmark, expect=len(big), quiet=3)
        try:
            errors += self.cups_wait([self.cups.lp(self.cups_file("next.bin", nxt))])
        except RuntimeError as e:
            errors.append(str(e))
        got, _ = self.printer.received_since(pmark, expect=len(cut) + len(nxt))
        pieces = demux(got, [big, nxt])
        errors += self.cups_idle_errors(name)
        if [i for i, _ in pieces] != [0, 1] or pieces[0][1] >= len(big) or pieces[1][1] != len(nxt):
            errors.append("the printer received %d bytes as (job, bytes) %s; expected a proper prefix "
                          "of the cancelled job, then the next whole" % (len(got), pieces[:6]))
        self.verdict(name, errors, "link gone %s, backend ended %s after the cancel; %d bytes of it "
                     "printed" % ("never" if dropped is None else "%.1f s" % dropped,
                                  "never" if ended is None else "%.1f s" % ended,
                                  pieces[0][1] if pieces and pieces[0][0] == 0 else 0))

    def cups_with_cli(self, lock_mode=0o666):
        """An lp job and a command-line run started while it goes out (on the
        paced link, about 3 s of it) take turns through the printer lock,
        though the backend runs as lp and the run as root: both whole, each
        in one piece, the lp job first, the link gone after. With the lock
        file as the tools make it (0666) the backend hands its link on; with
        one root made 0644, which lp may only read, the backend can leave no
        note for the next run and must drop its link before the turn goes."""
        name = "cups: an lp job and a command-line run take turns" + (
            "" if lock_mode == 0o666 else ", lock file lp may only read")
        lock = "/run/lock/quillpost/" + adapter_address("hci1").upper()
        os.makedirs(os.path.dirname(lock), exist_ok=True)
        with open(lock, "a"):
            pass
        os.chmod(lock, lock_mode)
        errors = []
        spooled, direct = payload(40000, seed=240), receipt(4096, 241)
        self.printer.switch("normal")
        pmark = self.printer.mark()
        rc = None
        self.link.pace(16000, 50)
        try:
            jid = self.cups.lp(self.cups_file("spooled.bin", spooled))
            started, _ = self.printer.received_since(pmark, expect=1, quiet=30)
            if not started:
                errors.append("no byte of the lp job reached the printer in 30 s")
            run = ToolRun(TARGET, "@" + self.cups_file("direct.bin", direct))
            run_began = time.monotonic()
            rc, out, err, took = run.finish()
            self.expect_line(errors, "the command-line run", (rc, out, err), 0,
                             ACCEPTED % (NAME, PREFERRED_CHRC) + "\n")
            errors += self.cups_wait([jid])
        except RuntimeError as e:
            errors.append(str(e))
        finally:
            self.link.fast()
            os.chmod(lock, 0o666)
        got, pwrites = self.printer.received_since(pmark, expect=len(spooled) + len(direct))
        errors += self.cups_record_errors(got, [spooled, direct])
        ends = [w["t"] for w in pwrites]
        spooled_end = ends[0] if not ends else next(
            (t for t, n in zip(ends, itertools.accumulate(w["len"] for w in pwrites)) if n >= len(spooled)), ends[-1])
        if rc is not None and spooled_end <= run_began:
            errors.append("the lp job was whole at the printer before the command-line run started: "
                          "the case shows nothing")
        errors += self.cups_idle_errors(name)
        self.verdict(name, errors, "command-line run status %s, ended %s after the lp job's last byte" % (
            rc, "%.1f s" % (ends[-1] - spooled_end) if ends else "never"))

    def cups_rejected(self, policy):
        """A printer that rejects the write: the backend reports an ERROR and
        ends with CUPS_BACKEND_FAILED, which CUPS handles by the queue's error
        policy: stop-printer (CUPS's default) stops the queue with the job
        pending, retry-job (Debian's cupsd.conf) holds the job for a later
        try. Either way `lpstat -l -p` shows the error line."""
        name = "cups: printer rejects the write, %s" % policy
        errors = []
        self.printer.switch("reject")
        job = receipt(512, 230)
        pmark = self.printer.mark()
        log = "/var/log/cups/error_log"
        lmark = os.path.getsize(log) if os.path.exists(log) else 0
        rc, out, err = self.cups.run("lpadmin", "-p", CUPS_QUEUE, "-o", "printer-error-policy=" + policy)
        if rc != 0:
            errors.append("lpadmin -o printer-error-policy=%s: status %d, %r" % (policy, rc, out + err))
        jid = jstate = pstate = None
        shown = ""
        try:
            jid = self.cups.lp(self.cups_file("job.bin", job))
            want = "pending-held" if policy == "retry-job" else "pending"
            end = time.monotonic() + 60
            while time.monotonic() < end:
                jstate, reasons, jmessage = self.cups.job(jid)
                pstate, _, pmessage, _ = self.cups.printer()
                # A stopped queue gets its job back as pending a moment later.
                if jstate not in ("pending", "processing") or (pstate, jstate) == ("stopped", "pending"):
                    break
                time.sleep(0.2)
            shown = self.cups.lpstat_printer()
            expected_printer = "stopped" if policy == "stop-printer" else "idle"
            if (jstate, pstate) != (want, expected_printer):
                errors.append("job %s (%s), queue %s; expected the job %s and the queue %s" % (
                    jstate, ",".join(reasons), pstate, want, expected_printer))
            with open(log, errors="replace") as f:
                f.seek(lmark)
                lines = f.read().splitlines()
            tag = "[Job %d] " % jid
            said = [ln.split(tag, 1)[1] for ln in lines if ln.startswith("E [") and tag in ln]
            if not any("Backend returned status 1 (failed)" in ln for ln in lines if tag in ln):
                errors.append("cupsd did not log the backend's status 1 (failed) for the job")
            backend_errors = [s for s in said if not s.startswith("Backend returned")]
            if not backend_errors:
                errors.append("the backend reported no ERROR line")
            elif backend_errors[-1] not in shown:
                errors.append("lpstat -l -p does not show the error %r: %r" % (backend_errors[-1], shown))
        except RuntimeError as e:
            errors.append(str(e))
        finally:
            if jid is not None:
                self.cups.run("cancel", "%s-%d" % (CUPS_QUEUE, jid))
            self.printer.switch("normal")
            self.cups.run("cupsenable", CUPS_QUEUE)
            self.cups.run("lpadmin", "-p", CUPS_QUEUE, "-o", "printer-error-policy=retry-job")
        got, _ = self.printer.received_since(pmark)
        if got:
            errors.append("the printer kept %d bytes of a rejected job" % len(got))
        errors += self.settle_errors(Case(name), self.settle())
        self.verdict(name, errors, "job %s, queue %s; lpstat -l -p: %r" % (
            jstate, pstate, " / ".join(ln.strip() for ln in shown.splitlines()[:3])))

    # ------------------------------------------------------ printer application
    # quillpost-printer-app beside the tool (build/printer_app/), as a server
    # of nobody's on a fixed port (testbed/appbed.py); with the host's
    # bluetoothd only, to keep CI's time down.
    def app_block(self):
        if RELEASE != "host" and not ONLY:
            return
        AppBlock(self, QUILL, lambda name: chosen(Case(name)), CUPS_BACKEND).run()

    def turns_block(self):
        self.log("-- one job at a time per printer; stop signals; a killed run")
        self.turn_waits = []
        for case in (lambda: self.two_jobs_one_printer("two jobs, one printer, without response", "normal",
                                                       200000, 4096, ACCEPTED),
                     lambda: self.two_jobs_one_printer("two jobs, one printer, with response", "response-only",
                                                       60000, 500, CONFIRMED),
                     lambda: self.stop_signal("SIGTERM mid-job", signal.SIGTERM),
                     lambda: self.stop_signal("SIGINT mid-job", signal.SIGINT),
                     self.killed_mid_job, self.other_user, self.two_printers):
            self.guarded(case)
        self.log("a second job ended %s s after the first" % ", ".join("%.1f" % w for w in self.turn_waits))

    def run(self):
        start = time.monotonic()
        version = subprocess.run([os.path.join(os.environ["QUILL_TESTBED"], "guest", "stack"),
                                  "version"], capture_output=True, text=True).stdout.strip()
        self.log("bluetoothd %s (%s)" % (version or "of unknown version",
                                         os.environ.get("QUILL_BLUEZ_ROOT") or "the host's"))
        if "--only-turns" in sys.argv:
            self.warm_up()
            self.turns_block()
            self.printer.stop()
            self.monitor.stop()
            for n in self.notes:
                self.log("note " + n)
            self.log("%d failed; suite took %.0f s" % (len(self.failures), time.monotonic() - start))
            return 1 if self.failures else 0
        for i, (stack_args, cases) in enumerate(PLAN):
            if i > 0 and not any(chosen(case) for case in cases):
                continue
            self.log("-- bluetoothd %s" % (" ".join(stack_args) or "defaults (MTU 517, no EATT)"))
            if i == 0:
                self.warm_up()
            else:
                self.restart(stack_args)
            for case in cases:
                self.run_case(case, stack_args)
        if not ONLY:
            self.log("-- bluetoothd defaults again")
            self.restart([])
            self.turns_block()
        self.burst_block()
        self.dual_block()
        self.starting_block()
        self.cups_block()
        self.app_block()
        if chosen(EATT_CASE):
            self.log("-- bluetoothd with EATT")
            self.restart(["--eatt"])
            self.eatt_case()
        self.printer.stop()
        self.monitor.stop()
        for n in self.notes:
            self.log("note " + n)
        if self.settle_times:
            self.log("printer disconnected %.1f-%.1f s after an exit (median %.1f s)" % (
                min(self.settle_times), max(self.settle_times),
                sorted(self.settle_times)[len(self.settle_times) // 2]))
        if self.failures:
            # The end of the output is what a truncated log keeps: the
            # names, each with why it failed.
            for name, errors in self.failures:
                self.log("failed: %s: %s" % (name, "; ".join(errors)))
        self.log("%d failed; suite took %.0f s" % (len(self.failures), time.monotonic() - start))
        return 1 if self.failures else 0


if __name__ == "__main__":
    sys.exit(Suite().run())
