#!/usr/bin/python3
"""Virtual BLE printer served by bluetoothd on one controller (hci1).

It registers a GATT application and an advertisement through bluetoothd's
D-Bus API and records every byte written to it, in order, with the
characteristic it went to.

Variants:
  normal          preferred service, characteristic with write and
                  write-without-response
  response-only   preferred characteristic with write only
  fallback        no preferred service; FF00 service with FF02 (write,
                  write-without-response)
  no-write-prop   preferred characteristic with write-without-response only,
                  plus FF00/FF02 with write only
  reject          preferred characteristic (write only) rejecting every write
  drop:N          like response-only; drops the link once N bytes arrived
  drop-wwr:N      like normal; drops the link once N bytes arrived
  silent          like normal, but never advertises
  shy             like normal, but stops advertising while linked, as most
                  real printers do

Options follow a variant after commas (`normal,queue,credits`):
  queue[=N]       a small printer: written packets wait in a queue of N
                  (default 16) and are printed at `rate`; a write that finds
                  the queue full is dropped and counted, as cheap printer
                  modules drop Write Commands they have no room for
  rate=B          print rate in bytes per second (default 8000, with queue)
  credits         the UART service's control point (49535343-4C8A-...,
                  write, write-without-response, notify) grants credits: the
                  byte 0x14 written there is answered with the notification
                  00 14 <ATT MTU, 2 bytes big-endian> <credits> granting 16,
                  and 13 are given back the same way each time 13 more
                  packets have been printed (without queue, received)
  credits=unanswered  the control point is offered but never notifies
  xonxoff         the printer's controller speaks XON/XOFF through the UART
                  notify characteristic (49535343-1E4D-..., notify; the
                  service offers it silent without this option): XOFF (0x13)
                  once XOFF_AT of the queue's packets wait, XON (0x11) once
                  no more than XON_AT do; a write that finds the queue full
                  is still dropped (with queue)
  status          the printer answers status queries through the UART
                  notify characteristic: a write whose whole value is one or
                  more queries (ESC/POS DLE EOT n, 10 04 n, n 1 to 4; GS r 1,
                  1D 72 01; ESC v, 1B 76; TSPL ESC !?, 1B 21 3F) is answered
                  at once, one byte a query in the order asked, in one
                  notification, whatever the paper and the queue. Without
                  it such a write is taken and answered by nothing, as most
                  cheap printers do. Either way it is not print data (an
                  ESC/POS printer acts on DLE EOT and prints nothing);
                  queries inside print data are print data. GS a n
                  (1D 61 n, automatic status back) may be among them: it
                  answers nothing itself, and while n is not 0 the printer
                  sends its four-byte report (offline and cover open in the
                  first byte, the roll's near end 0x03 and end 0x0C in the
                  third) once as it is switched on and on each change of
                  its paper or cover, across links until switched off
  paper=out|near-end   the roll sensor at the start (default: paper there)
  paper_out_after=N    the paper runs out once N bytes of print data have
                  arrived since the variant was served
  paper_back_after=S   paper is put in S seconds after it ran out (or, when it
                  started out or near its end, after the first link came up)
  cover=open      the cover open at the start
  cover_closed_after=S the cover is closed S seconds after the first link
                  came up
  While the paper is out or the cover open, the printer prints nothing: a
  queue (queue or credits) stops draining, so no credits are given back and
  XOFF is said as it fills; it prints on once paper is in and the cover
  closed. Without a queue the bytes are recorded as they arrive.

bluetoothd's WriteValue does not say which ATT write brought a value
(`append_options` in src/gatt-database.c, 5.66 to 5.87), so the small
printer tells them apart by what follows: a write that finds the queue full
is held unanswered; a client waiting for its Write Response sends nothing
more, so the held write is taken as soon as there is room, and a write
with response is never dropped; a write that arrives while one is held
shows that the held one was a Write Command, which is then dropped. The last
Write Command of a burst can so be taken where a real printer would drop
it. Under emulation the application lags the link by seconds: the queue
follows the application's receipt of writes, printing follows the clock
(GLib timers, with each packet's print end computed from the rate).

With --classic-silent the printer is a dual-mode device whose BR/EDR side
is off, as on cheap printer chips: the adapter (BR/EDR + LE, `guest/stack up
--dual`) is made discoverable, so that bluetoothd advertises Flags 0x02 (LE
General Discoverable, without "BR/EDR Not Supported"), and its page and
inquiry scan are switched off with a raw HCI Write Scan Enable, sent again
every second since the kernel may switch them back on. A central that pages
it gets Page Timeout. On exit the adapter's discoverable settings are put
back.

With --control FIFO, a line "variant NAME" replaces the served variant
without restarting. The ready file (--ready) holds "REQUEST STATUS SERVED":
the number of variant requests so far (1 for the start), ok or error for the
last one, and how many times the printer got registered with bluetoothd.

When bluetoothd goes away and comes back (the system bus's NameOwnerChanged
for org.bluez), the printer registers its application and advertisement with
the new daemon as soon as its adapter offers both managers (SERVED grows).

Record directory (--record):
  data.bin      every byte written, in arrival order; with queue, the bytes
                printed, in print order (dropped writes never get here)
  writes.jsonl  one line per write: characteristic UUID (with "/rejected" for
                a rejected write, whose bytes are not kept), length, options,
                "t" its arrival; with queue one line per printed write, at
                its print end, which "printed" holds
  events.jsonl  connections and disconnections seen on the adapter, the
                writes a dropping printer let go (lost); with queue, every
                write dropped for a full queue ("queue-full", its length);
                with credits, requests ("credit-request") and grants;
                with xonxoff, each XOFF and XON sent ("xoff", "xon", with
                the packets waiting); each query write ("status-query":
                asked and answer in hex, answer null without status);
                with status or a sensor option, the sensors: their
                state when served ("sensors") and each change ("paper",
                "cover": state, why)
  queue.json    with options, the counters since the start: bytes and
                writes printed and dropped, bytes waiting (queued), credit
                requests and credits granted, XOFFs sent
"""

import argparse
import collections
import json
import os
import signal
import socket
import re
import struct
import subprocess
import sys
import time

import dbus
import dbus.exceptions
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

BLUEZ = "org.bluez"
OM_IFACE = "org.freedesktop.DBus.ObjectManager"
PROP_IFACE = "org.freedesktop.DBus.Properties"
GATT_MANAGER = "org.bluez.GattManager1"
ADV_MANAGER = "org.bluez.LEAdvertisingManager1"
SERVICE_IFACE = "org.bluez.GattService1"
CHRC_IFACE = "org.bluez.GattCharacteristic1"
ADV_IFACE = "org.bluez.LEAdvertisement1"

PREFERRED_SERVICE = "49535343-fe7d-4ae5-8fa9-9fafd205e455"
PREFERRED_CHRC = "49535343-8841-43f4-a8d4-ecbe34729bb3"
NOTIFY_CHRC = "49535343-1e4d-4bd9-ba61-23c647249616"
CREDIT_POINT = "49535343-4c8a-39b3-2f49-511cff073b7e"
OTHER_SERVICE = "0000ff00-0000-1000-8000-00805f9b34fb"
OTHER_NOTIFY = "0000ff01-0000-1000-8000-00805f9b34fb"
OTHER_WRITE = "0000ff02-0000-1000-8000-00805f9b34fb"

BOTH = ["write", "write-without-response"]


class Rejected(dbus.exceptions.DBusException):
    _dbus_error_name = "org.bluez.Error.NotPermitted"


class NotSupported(dbus.exceptions.DBusException):
    _dbus_error_name = "org.bluez.Error.NotSupported"


class Recorder:
    def __init__(self, directory):
        os.makedirs(directory, exist_ok=True)
        self.data = open(os.path.join(directory, "data.bin"), "ab", buffering=0)
        self.writes = open(os.path.join(directory, "writes.jsonl"), "a", buffering=1)
        self.events = open(os.path.join(directory, "events.jsonl"), "a", buffering=1)
        self.total = 0

    def write(self, uuid, value, options, arrived=None, **extra):
        self.data.write(value)
        self.total += len(value)
        opts = {str(k): (str(v) if isinstance(v, dbus.ObjectPath) else
                         int(v) if isinstance(v, (dbus.UInt16, dbus.Int16, dbus.UInt32)) else str(v))
                for k, v in options.items()}
        line = {"uuid": uuid, "len": len(value),
                "t": time.monotonic() if arrived is None else arrived, "options": opts}
        line.update(extra)
        self.writes.write(json.dumps(line) + "\n")

    def event(self, **kw):
        kw["t"] = time.monotonic()
        self.events.write(json.dumps(kw) + "\n")


class Application(dbus.service.Object):
    def __init__(self, bus, gen):
        self.path = "/quill/printer%d" % gen
        self.services = []
        dbus.service.Object.__init__(self, bus, self.path)

    @dbus.service.method(OM_IFACE, out_signature="a{oa{sa{sv}}}")
    def GetManagedObjects(self):
        objs = {}
        for s in self.services:
            objs[s.path] = s.props()
            for c in s.chrcs:
                objs[c.path] = c.props()
        return objs


class Service(dbus.service.Object):
    def __init__(self, bus, app, index, uuid):
        self.path = "%s/service%d" % (app.path, index)
        self.uuid = uuid
        self.chrcs = []
        dbus.service.Object.__init__(self, bus, self.path)

    def props(self):
        return {SERVICE_IFACE: {
            "UUID": self.uuid, "Primary": True,
            "Characteristics": dbus.Array([c.path for c in self.chrcs], signature="o")}}

    @dbus.service.method(PROP_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.props()[SERVICE_IFACE]


class Characteristic(dbus.service.Object):
    def __init__(self, bus, service, uuid, flags, on_write=None, defers=False):
        self.path = "%s/char%d" % (service.path, len(service.chrcs))
        self.service = service
        self.uuid = uuid
        self.flags = flags
        self.on_write = on_write
        self.defers = defers  # on_write takes the reply and answers when it will
        service.chrcs.append(self)
        dbus.service.Object.__init__(self, bus, self.path)

    def props(self):
        return {CHRC_IFACE: {
            "Service": dbus.ObjectPath(self.service.path), "UUID": self.uuid,
            "Flags": dbus.Array(self.flags, signature="s")}}

    @dbus.service.method(PROP_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.props()[CHRC_IFACE]

    @dbus.service.method(CHRC_IFACE, in_signature="a{sv}", out_signature="ay")
    def ReadValue(self, options):
        return dbus.Array([], signature="y")

    @dbus.service.method(CHRC_IFACE, in_signature="aya{sv}",
                         async_callbacks=("reply", "error"))
    def WriteValue(self, value, options, reply, error):
        if self.on_write is None:
            error(NotSupported("not writable"))
            return
        try:
            if self.defers:
                self.on_write(self, bytes(value), options, reply)
                return
            answer = self.on_write(self, bytes(value), options)
        except dbus.exceptions.DBusException as e:
            error(e)
            return
        if answer:
            reply()

    @dbus.service.method(CHRC_IFACE)
    def StartNotify(self):
        pass

    @dbus.service.method(CHRC_IFACE)
    def StopNotify(self):
        pass


class Notifying(Characteristic):
    """A characteristic that notifies through PropertiesChanged on Value,
    which bluetoothd sends on as an ATT notification to clients that enabled
    it."""

    def __init__(self, bus, service, uuid, flags, on_write, rec):
        Characteristic.__init__(self, bus, service, uuid, flags, on_write)
        self.rec = rec

    @dbus.service.method(CHRC_IFACE)
    def StartNotify(self):
        self.rec.event(kind="notify", on=True, uuid=self.uuid)

    @dbus.service.method(CHRC_IFACE)
    def StopNotify(self):
        self.rec.event(kind="notify", on=False, uuid=self.uuid)

    @dbus.service.signal(PROP_IFACE, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass

    def notify(self, value):
        self.PropertiesChanged(CHRC_IFACE, {"Value": dbus.Array(value, signature="y")}, [])


class ControlPoint(Notifying):
    """The UART service's control point."""

    def __init__(self, bus, service, on_write, rec):
        Notifying.__init__(self, bus, service, CREDIT_POINT,
                           ["write", "write-without-response", "notify"], on_write, rec)


class PrintQueue:
    """A printer that takes writes into a queue of `capacity` packets (None:
    no bound) and prints them at `rate` bytes per second (None: at once),
    into the record in print order. Credits (mode "grant") are given back
    through the control point once RETURN_AT packets have been printed
    since the last grant. With XON/XOFF the controller says XOFF through the
    UART notify characteristic once XOFF_AT packets wait, and XON once it
    has printed down to XON_AT."""

    GRANT = 16
    RETURN_AT = 13
    XOFF_AT = 12
    XON_AT = 4

    def __init__(self, rec, directory, capacity, rate, credits, xonxoff=False):
        self.rec = rec
        self.path = os.path.join(directory, "queue.json")
        self.capacity, self.rate, self.credits = capacity, rate, credits
        self.point = None  # the ControlPoint, with credits
        self.xonxoff = xonxoff
        self.speaker = None  # the UART notify characteristic, with xonxoff
        self.stopped = False  # XOFF said on the present link
        self.packets = collections.deque()  # [value, uuid, options, arrived, print end]
        self.held = None  # [value, uuid, options, arrived, reply or None once answered]
        self.timer = None
        self.granting = False  # credits granted on the present link
        self.printed_since_grant = 0
        self.halted = lambda: False  # paper out or cover open: nothing prints
        try:
            with open(self.path) as f:
                self.counts = json.load(f)
        except (FileNotFoundError, ValueError):
            self.counts = dict(printed=0, printed_writes=0, dropped=0, dropped_writes=0,
                               queued=0, credit_requests=0, credits_granted=0, xoffs=0)
        self.counts.setdefault("xoffs", 0)

    def save(self):
        self.counts["queued"] = sum(len(p[0]) for p in self.packets) + (
            len(self.held[0]) if self.held else 0)
        with open(self.path + ".tmp", "w") as f:
            json.dump(self.counts, f)
        os.replace(self.path + ".tmp", self.path)

    def take(self, chrc, value, options, reply):
        now = time.monotonic()
        self.drain(now)
        if self.held is not None:
            # A write while one is held: the held one was a Write Command
            # (a client waiting for a Write Response sends nothing more).
            self.drop(self.held)
            self.held = None
        entry = [value, chrc.uuid.upper(), options, now, reply]
        if self.capacity is not None and len(self.packets) >= self.capacity:
            self.held = entry
        else:
            self.push(entry, now)
        self.flow_control()
        self.save()
        self.schedule()

    def flow_control(self):
        """XOFF at the high mark, XON at the low one, each said once."""
        # Said whether or not a client listens, as a controller says it on
        # its serial line; bluetoothd passes it on only to those that do.
        if not self.xonxoff or self.speaker is None:
            return
        waiting = len(self.packets) + (1 if self.held is not None else 0)
        word = None
        if not self.stopped and waiting >= self.XOFF_AT:
            word, self.stopped = 0x13, True
            self.counts["xoffs"] += 1
        elif self.stopped and waiting <= self.XON_AT:
            word, self.stopped = 0x11, False
        if word is not None:
            self.rec.event(kind="xoff" if word == 0x13 else "xon", waiting=waiting)
            self.speaker.notify(bytes([word]))

    def drop(self, entry):
        self.counts["dropped"] += len(entry[0])
        self.counts["dropped_writes"] += 1
        self.rec.event(kind="queue-full", length=len(entry[0]))
        self.answer(entry)

    @staticmethod
    def answer(entry):
        if entry[4] is not None:
            entry[4]()
            entry[4] = None

    def push(self, entry, at):
        value, uuid, options, arrived, _ = entry
        self.answer(entry)
        start = max(at, self.packets[-1][4]) if self.packets else at
        end = start + (len(value) / self.rate if self.rate else 0.0)
        self.packets.append([value, uuid, options, arrived, end])
        if not self.rate:
            self.drain(at)

    def drain(self, now, everything=False):
        if not everything and self.halted():
            return
        printed = 0
        while self.packets and (everything or self.packets[0][4] <= now):
            value, uuid, options, arrived, end = self.packets.popleft()
            self.rec.write(uuid, value, options, arrived=arrived, printed=end)
            self.counts["printed"] += len(value)
            self.counts["printed_writes"] += 1
            printed += 1
            if self.granting:
                self.printed_since_grant += 1
                if self.printed_since_grant == self.RETURN_AT:
                    self.printed_since_grant = 0
                    self.grant(self.RETURN_AT, due=end)  # the model's time they were due
            if self.held is not None and (everything or len(self.packets) < self.capacity):
                held, self.held = self.held, None
                self.push(held, end)
        if printed:
            self.flow_control()
            self.save()

    def schedule(self):
        if self.timer is not None:
            GLib.source_remove(self.timer)
            self.timer = None
        if self.packets and not self.halted():
            wait = max(1, int((self.packets[0][4] - time.monotonic()) * 1000) + 1)
            self.timer = GLib.timeout_add(wait, self.tick)

    def halt(self):
        """The paper ran out or the cover opened: printing stops where it is
        (the caller drained what was printed by now)."""
        if self.timer is not None:
            GLib.source_remove(self.timer)
            self.timer = None
        self.save()

    def resume(self):
        """Paper in and cover closed: what waits prints from now on, at the
        rate."""
        now = time.monotonic()
        at = now
        for packet in self.packets:
            at = packet[4] = at + (len(packet[0]) / self.rate if self.rate else 0.0)
        self.drain(now)
        self.flow_control()
        self.save()
        self.schedule()

    def tick(self):
        self.timer = None
        self.drain(time.monotonic())
        self.schedule()
        return False

    def request(self, chrc, value, options):
        """A write to the control point."""
        self.rec.event(kind="credit-request", value=value.hex())
        if value != b"\x14":
            return True
        self.counts["credit_requests"] += 1
        self.save()
        if self.credits == "grant":
            self.granting = True
            self.printed_since_grant = 0
            self.mtu = int(options.get("mtu", 23))
            # after the reply to the request, as a printer answers it
            GLib.idle_add(lambda: self.grant(self.GRANT) and False)
        return True

    def grant(self, credits, due=None):
        self.counts["credits_granted"] += credits
        self.rec.event(kind="credits", granted=credits, due=due)
        self.point.notify(bytes([0x00, 0x14, self.mtu >> 8, self.mtu & 0xFF, credits]))
        return True

    def link_changed(self, up):
        """A link came or went: credits belong to one link; a held write is
        answered (bluetoothd 5.66 crashed after a write was left unanswered
        while its link went) and still waits for room."""
        self.granting = False
        self.printed_since_grant = 0
        self.stopped = False
        if self.held is not None:
            self.answer(self.held)

    def flush(self):
        """Prints what waits at once (another variant is served, or the
        printer stops)."""
        if self.timer is not None:
            GLib.source_remove(self.timer)
            self.timer = None
        self.drain(time.monotonic(), everything=True)
        if self.held is not None:
            held, self.held = self.held, None
            self.push(held, time.monotonic())
            self.drain(time.monotonic(), everything=True)
        self.save()


QUEUE_OPTIONS = ("queue", "rate", "credits", "xonxoff")
SENSOR_OPTIONS = ("paper", "paper_out_after", "paper_back_after", "cover", "cover_closed_after")


def layout_options(variant):
    """(variant, {option: value}) of "VARIANT[,OPTION[=VALUE]...]"."""
    name, *words = variant.split(",")
    options = {}
    for word in words:
        key, _, value = word.partition("=")
        if key not in QUEUE_OPTIONS + SENSOR_OPTIONS + ("status",) or key in options:
            raise ValueError("unknown or repeated option %r in %s" % (word, variant))
        options[key] = value
    if options.get("credits", "grant") not in ("", "grant", "unanswered"):
        raise ValueError("credits=%s in %s: grant or unanswered" % (options["credits"], variant))
    for flag in ("xonxoff", "status"):
        if options.get(flag):
            raise ValueError("%s takes no value in %s" % (flag, variant))
    if options.get("paper", "out") not in ("out", "near-end"):
        raise ValueError("paper=%s in %s: out or near-end" % (options["paper"], variant))
    if options.get("cover", "open") != "open":
        raise ValueError("cover=%s in %s: open" % (options["cover"], variant))
    for key, kind in (("paper_out_after", int), ("paper_back_after", float),
                      ("cover_closed_after", float)):
        if key in options:
            try:
                if kind(options[key]) < 0:
                    raise ValueError
            except ValueError:
                raise ValueError("%s=%s in %s: a number, 0 or more" % (key, options[key], variant))
    return name, options


# A status query's bytes, and the answer byte's maker: sensors -> byte.
def _dle_eot(n):
    def answer(sn):
        byte = 0x12
        if n == 1 and (sn.paper == "out" or sn.cover == "open"):
            byte |= 0x08  # offline
        if n == 2:
            byte |= (0x04 if sn.cover == "open" else 0) | (0x20 if sn.paper == "out" else 0)
        if n == 4:
            byte |= {"out": 0x60, "near-end": 0x0C}.get(sn.paper, 0)
        return byte
    return answer


def _roll(sn):
    """GS r 1 and ESC v: the paper sensors."""
    return {"out": 0x0C, "near-end": 0x03}.get(sn.paper, 0)


def _tspl(sn):
    return (0x04 if sn.paper == "out" else 0) | (0x41 if sn.cover == "open" else 0)


STATUS_QUERIES = [(bytes([0x10, 0x04, n]), _dle_eot(n)) for n in (1, 2, 3, 4)] + [
    (b"\x1d\x72\x01", _roll), (b"\x1b\x76", _roll), (b"\x1b\x21\x3f", _tspl)]


AUTOMATIC_STATUS = b"\x1d\x61"  # GS a n: automatic status back, n its reports (0: off)


def automatic_report(sensors):
    """GS a's report of four bytes: offline and cover open in the first
    (fixed bits 0xx1xx00), the roll's near end (0x03) and end (0x0C) in
    the third."""
    stopped = sensors.paper == "out" or sensors.cover == "open"
    return bytes([0x10 | (0x08 if stopped else 0) | (0x20 if sensors.cover == "open" else 0), 0x00,
                  {"out": 0x0C, "near-end": 0x03}.get(sensors.paper, 0), 0x00])


def status_answer(value, sensors, switches=None):
    """The answer to a write whose whole value is status commands: the
    queries' answers, one byte each in order, and GS a n, which answers
    nothing and whose n is appended to `switches`. None when the value is
    anything else (print data)."""
    answer = bytearray()
    at = 0
    while at < len(value):
        if value.startswith(AUTOMATIC_STATUS, at) and at + 2 < len(value):
            if switches is not None:
                switches.append(value[at + 2])
            at += 3
            continue
        for query, make in STATUS_QUERIES:
            if value.startswith(query, at):
                answer.append(make(sensors))
                at += len(query)
                break
        else:
            return None
    return bytes(answer) if at else None


class Sensors:
    """The paper sensor and the cover, with the changes the variant's
    options schedule. Around each change, before() is called, then
    changed(what, state, why)."""

    def __init__(self, options, before, changed):
        self.paper = options.get("paper") or "present"
        self.cover = "closed" if "cover" not in options else "open"
        self.out_after = int(options["paper_out_after"]) if "paper_out_after" in options else None
        self.back_after = float(options["paper_back_after"]) if "paper_back_after" in options else None
        self.closed_after = (float(options["cover_closed_after"])
                             if "cover_closed_after" in options else None)
        self.before, self.changed = before, changed
        self.received = 0  # bytes of print data since the variant was served
        self.linked = False  # a link came up since
        self.timers = []

    def ready(self):
        return self.paper != "out" and self.cover != "open"

    def later(self, seconds, what, state, why):
        def fire():
            self.timers.remove(source[0])
            self.set(what, state, why)
            return False
        source = [GLib.timeout_add(int(seconds * 1000), fire)]
        self.timers.append(source[0])

    def set(self, what, state, why):
        if getattr(self, what) == state:
            return
        self.before()
        setattr(self, what, state)
        self.changed(what, state, why)
        if what == "paper" and state == "out" and self.back_after is not None and self.linked:
            self.later(self.back_after, "paper", "present", "paper_back_after")

    def link_up(self):
        if self.linked:
            return
        self.linked = True
        if self.paper != "present" and self.back_after is not None:
            self.later(self.back_after, "paper", "present", "paper_back_after")
        if self.cover == "open" and self.closed_after is not None:
            self.later(self.closed_after, "cover", "closed", "cover_closed_after")

    def data(self, length):
        self.received += length
        if self.out_after is not None and self.received >= self.out_after:
            self.out_after = None
            self.set("paper", "out", "paper_out_after")

    def cancel(self):
        for source in self.timers:
            GLib.source_remove(source)
        self.timers = []


class Advertisement(dbus.service.Object):
    def __init__(self, bus, name, gen):
        self.path = "/quill/printer%d/adv" % gen
        self.name = name
        dbus.service.Object.__init__(self, bus, self.path)

    @dbus.service.method(PROP_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {"Type": "peripheral", "LocalName": dbus.String(self.name),
                "ServiceUUIDs": dbus.Array([PREFERRED_SERVICE], signature="s"),
                "Discoverable": dbus.Boolean(True)}

    @dbus.service.method(ADV_IFACE)
    def Release(self):
        pass


WRITE_SCAN_ENABLE = (0x03, 0x001A)


def hci_command(dev_id, ogf, ocf, params):
    """Queues one HCI command on a controller; the kernel sends queued
    commands in order, one at a time. Returns False when it could not."""
    try:
        with socket.socket(socket.AF_BLUETOOTH, socket.SOCK_RAW, socket.BTPROTO_HCI) as s:
            s.bind((dev_id,))
            s.send(struct.pack("<BHB", 1, (ogf << 10) | ocf, len(params)) + params)
        return True
    except OSError:
        return False


class Printer:
    def __init__(self, args):
        self.args = args
        self.bus = dbus.SystemBus()
        self.adapter_path = "/org/bluez/" + args.adapter
        self.dev_id = int(args.adapter[3:])
        self.rec = Recorder(args.record)
        self.connected = set()
        self.gen = 0
        self.app = None
        self.adv = None  # set while an advertisement is registered
        self.adv_pending = None
        self.requests = 0  # variant requests so far
        self.status = "error"  # of the last request
        self.served = 0  # registrations that succeeded
        self.managers = set()  # the managers our adapter offers on D-Bus now
        self.orphaned = False  # bluetoothd went away: register anew when back
        self.saved_discoverable = None
        self.sensors = None  # the variant's paper sensor and cover

    def build_services(self, variant):
        name, options = layout_options(variant)
        self.variant, _, arg = name.partition(":")
        self.drop_after = int(arg) if arg else None
        self.dropped = False
        self.link_total = 0  # bytes received on the present link
        self.queue = None
        if self.sensors:
            self.sensors.cancel()
        self.sensors = Sensors(options, self.before_sensors, self.sensor_changed)
        self.answers = "status" in options
        self.automatic = False  # GS a: reports of its own on each change
        self.speaker = None  # the UART notify characteristic, when it speaks
        if set(options) & set(QUEUE_OPTIONS):
            capacity = int(options["queue"] or 16) if "queue" in options else None
            rate = int(options.get("rate") or 8000) if "queue" in options else None
            if "rate" in options and rate is None:
                raise ValueError("rate without queue in " + variant)
            credits = (options["credits"] or "grant") if "credits" in options else None
            if "xonxoff" in options and capacity is None:
                raise ValueError("xonxoff without queue in " + variant)
            self.queue = PrintQueue(self.rec, self.args.record, capacity, rate, credits,
                                    xonxoff="xonxoff" in options)
        self.app = Application(self.bus, self.gen)
        v = self.variant
        bus = self.bus
        if v in ("normal", "silent", "shy", "response-only", "reject", "drop", "drop-wwr",
                 "no-write-prop"):
            svc = Service(bus, self.app, 0, PREFERRED_SERVICE)
            if self.answers or (self.queue and self.queue.xonxoff):
                self.speaker = Notifying(bus, svc, NOTIFY_CHRC, ["notify"], None, self.rec)
                if self.queue and self.queue.xonxoff:
                    self.queue.speaker = self.speaker
            else:
                Characteristic(bus, svc, NOTIFY_CHRC, ["notify"])
            flags = {"response-only": ["write"], "reject": ["write"], "drop": ["write"],
                     "no-write-prop": ["write-without-response"]}.get(v, BOTH)
            handler = self.reject if v == "reject" else self.record
            if self.queue and v != "reject":
                Characteristic(bus, svc, PREFERRED_CHRC, flags, self.record_queued, defers=True)
            else:
                Characteristic(bus, svc, PREFERRED_CHRC, flags, handler)
            if self.queue and self.queue.credits:
                self.queue.point = ControlPoint(bus, svc, self.queue.request, self.rec)
            self.app.services.append(svc)
        elif self.queue or self.answers:
            raise ValueError("queue, credits and status options need the preferred service: "
                             + variant)
        if v in ("fallback", "no-write-prop"):
            svc = Service(bus, self.app, 1, OTHER_SERVICE)
            Characteristic(bus, svc, OTHER_NOTIFY, ["notify"])
            flags = BOTH if v == "fallback" else ["write"]
            Characteristic(bus, svc, OTHER_WRITE, flags, self.record)
            self.app.services.append(svc)
        if not self.app.services:
            raise ValueError("unknown variant " + variant)
        if self.queue:
            self.queue.halted = lambda: not self.sensors.ready()
        if self.answers or set(options) & set(SENSOR_OPTIONS):
            self.rec.event(kind="sensors", paper=self.sensors.paper, cover=self.sensors.cover)
        if self.connected:
            # served again under a link that stays up
            self.sensors.link_up()

    def before_sensors(self):
        if self.queue:
            self.queue.drain(time.monotonic())  # what was printed by now

    def sensor_changed(self, what, state, why):
        self.rec.event(kind=what, state=state, why=why)
        if self.automatic and self.answers:
            self.report_automatically()
        if self.queue:
            if self.sensors.ready():
                self.queue.resume()
            else:
                self.queue.halt()

    def status_query(self, chrc, value):
        """Takes a write of status queries, answered with status; False for
        print data."""
        # A device bluetoothd announces already linked changes no Connected:
        # a write shows the link as well.
        self.sensors.link_up()
        if chrc.uuid != PREFERRED_CHRC:
            return False
        switches = []
        answer = status_answer(value, self.sensors, switches)
        if answer is None:
            return False
        self.rec.event(kind="status-query", asked=value.hex(),
                       answer=answer.hex() if self.answers else None)
        if self.answers and answer:
            self.speaker.notify(answer)
        if switches:
            # Kept by the printer across links, as a real one keeps it until
            # it is switched off or powered down.
            self.automatic = switches[-1] != 0
            self.rec.event(kind="automatic-status", on=self.automatic)
            if self.automatic and self.answers:
                self.report_automatically()  # once as it is switched on
        return True

    def report_automatically(self):
        report = automatic_report(self.sensors)
        self.rec.event(kind="automatic-report", report=report.hex())
        self.speaker.notify(report)

    def record(self, chrc, value, options):
        # Every write is answered: bluetoothd 5.66 crashes later when an
        # application leaves a write unanswered while the link goes down.
        if self.dropped:
            # Arrived after the printer decided to drop the link: lost. This
            # lasts until the next link, because bluetoothd can hand over
            # writes it had already read after it reported the disconnection.
            self.rec.event(kind="lost", length=len(value))
            return True
        if self.status_query(chrc, value):
            return True
        self.rec.write(chrc.uuid.upper(), value, options)
        self.sensors.data(len(value))
        self.link_total += len(value)
        if self.drop_after is not None and self.link_total >= self.drop_after:
            self.dropped = True
            self.rec.event(kind="dropping", after=self.link_total)
            self.drop_link()
        return True

    def record_queued(self, chrc, value, options, reply):
        if self.dropped:
            self.rec.event(kind="lost", length=len(value))
            reply()
            return
        if self.status_query(chrc, value):
            # real-time: answered ahead of the queue, full or not
            reply()
            return
        self.link_total += len(value)
        self.queue.take(chrc, value, options, reply)
        self.sensors.data(len(value))
        if self.drop_after is not None and self.link_total >= self.drop_after:
            self.dropped = True
            self.rec.event(kind="dropping", after=self.link_total)
            self.drop_link()

    def reject(self, chrc, value, options):
        self.rec.write(chrc.uuid.upper() + "/rejected", b"", options)
        raise Rejected("Write not permitted")

    def drop_link(self):
        # Ends the link from the printer's controller (HCI Disconnect, remote
        # user terminated), as a printer that powers off would. bluetoothd
        # 5.66 crashed soon after its Device1.Disconnect was used for this.
        con = subprocess.run(["hcitool", "-i", self.args.adapter, "con"],
                             capture_output=True, text=True).stdout
        for handle in re.findall(r"handle (\d+)", con):
            hci_command(self.dev_id, 0x01, 0x0006, struct.pack("<HB", int(handle), 0x13))
        self.rec.event(kind="dropped", handles=re.findall(r"handle (\d+)", con))

    def on_props(self, interface, changed, invalidated, path=None):
        if interface != "org.bluez.Device1" or not path.startswith(self.adapter_path + "/"):
            return
        if "Connected" in changed:
            if changed["Connected"]:
                self.connected.add(path)
                self.link_total = 0
                self.dropped = False
                self.hide_while_linked()
                if self.sensors:
                    self.sensors.link_up()
            else:
                self.connected.discard(path)
            if self.queue:
                self.queue.link_changed(bool(changed["Connected"]))
            self.rec.event(kind="connected" if changed["Connected"] else "disconnected",
                           device=path)

    def on_bluez_owner(self, name, old, new):
        if name != BLUEZ:
            return
        if old:
            # The daemon is gone, with everything registered to it and every
            # link it served.
            self.rec.event(kind="bluetoothd-gone")
            for path in list(self.connected):
                self.rec.event(kind="disconnected", device=path, daemon_gone=True)
            self.connected.clear()
            self.managers.clear()
            self.adv = self.adv_pending = None
            self.orphaned = True
        if new:
            self.rec.event(kind="bluetoothd-back")
            # bluetoothd announces its adapters, and their advertising manager
            # a little later, once it has read the controller's features.
            GLib.idle_add(self.probe_managers)

    def probe_managers(self):
        try:
            objs = dbus.Interface(self.bus.get_object(BLUEZ, "/"), OM_IFACE).GetManagedObjects()
            self.managers = {str(i) for i in objs.get(dbus.ObjectPath(self.adapter_path), {})}
        except dbus.exceptions.DBusException:
            pass
        self.serve_again()
        return False

    def serve_again(self):
        if not self.orphaned or not {GATT_MANAGER, ADV_MANAGER} <= self.managers:
            return
        self.orphaned = False
        try:
            self.set_up_adapter()
        except dbus.exceptions.DBusException as e:
            print("printer: set-up with the new bluetoothd: %s" % e, file=sys.stderr)
        self.serve(self.variant_name, self.report_again)

    def on_added(self, path, interfaces):
        if str(path) == self.adapter_path:
            self.managers |= {str(i) for i in interfaces}
            self.serve_again()
        # A device bluetoothd removed and made anew links again without a
        # change of Connected: its writes belong to a new link.
        if "org.bluez.Device1" in interfaces and str(path).startswith(self.adapter_path + "/"):
            self.link_total = 0
            self.dropped = False
            if interfaces["org.bluez.Device1"].get("Connected") and self.sensors:
                self.sensors.link_up()

    def on_removed(self, path, interfaces):
        # bluetoothd may remove a device it no longer needs without first
        # signalling that it disconnected: a printer that still counted the
        # link would never advertise again.
        if "org.bluez.Device1" in interfaces and str(path) in self.connected:
            self.connected.discard(str(path))
            self.rec.event(kind="disconnected", device=str(path), removed=True)

    def hide_while_linked(self):
        # The kernel may switch advertising back on after a link is made.
        if self.variant == "shy" and self.connected:
            hci_command(self.dev_id, 0x08, 0x000a, b"\x00")

    def scans_off(self):
        if self.args.classic_silent:
            hci_command(self.dev_id, *WRITE_SCAN_ENABLE, b"\x00")

    def legacy_advertising_data(self):
        # The toggle below switches the controller's legacy advertising,
        # whose data bluetoothd never sets (it uses an extended advertising
        # set): btvirt then sends empty advertisements beside the set's, and
        # bluetoothd takes a device heard without Flags for LE-only. The
        # dual-mode printer gives them the set's Flags, service and name.
        uuid = bytes(reversed(bytes.fromhex(PREFERRED_SERVICE.replace("-", ""))))
        ad = b"\x02\x01\x02" + bytes([len(uuid) + 1, 0x07]) + uuid
        name = self.args.name.encode()[:29]
        rsp = bytes([len(name) + 1, 0x09]) + name
        for ocf, data in ((0x0008, ad), (0x0009, rsp)):
            hci_command(self.dev_id, 0x08, ocf, bytes([len(data)]) + data.ljust(31, b"\x00"))

    def toggle_advertising(self):
        # The emulated controller reports an advertisement once per scan
        # start; switching advertising off and on makes it report again.
        self.hide_while_linked()
        self.scans_off()
        if self.args.classic_silent:
            self.legacy_advertising_data()
        if not self.connected and self.adv is not None:
            hci_command(self.dev_id, 0x08, 0x000a, b"\x00")
            hci_command(self.dev_id, 0x08, 0x000a, b"\x01")
        return True

    def objects(self):
        objs = [self.adv_pending] if self.adv_pending not in (None, self.adv) else []
        if self.app:
            objs.append(self.app)
            for svc in self.app.services:
                objs.append(svc)
                objs.extend(svc.chrcs)
        if self.adv:
            objs.append(self.adv)
        return objs

    def serve(self, variant, done):
        """Registers the application (and advertisement) of a variant,
        replacing what was registered before; calls done(error or None)."""
        adapter = self.bus.get_object(BLUEZ, self.adapter_path)
        gatt = dbus.Interface(adapter, GATT_MANAGER)
        advm = dbus.Interface(adapter, ADV_MANAGER)
        for what, mgr, obj in (("UnregisterApplication", gatt, self.app),
                               ("UnregisterAdvertisement", advm, self.adv)):
            if obj is not None:
                try:
                    getattr(mgr, what)(obj.path)
                except dbus.exceptions.DBusException:
                    pass
        for obj in self.objects():
            obj.remove_from_connection()
        if getattr(self, "queue", None):
            self.queue.flush()
        self.app = self.adv = self.adv_pending = None
        self.gen += 1
        self.variant_name = variant
        try:
            self.build_services(variant)
        except ValueError as e:
            done(str(e))
            return
        pending = [2 if self.variant != "silent" else 1]

        def ok():
            pending[0] -= 1
            if pending[0] == 0:
                self.rec.event(kind="serving", variant=variant)
                done(None)

        def fail(what):
            return lambda error: done("%s for %s: %s" % (what, variant, error))

        gatt.RegisterApplication(self.app.path, {}, reply_handler=ok,
                                 error_handler=fail("RegisterApplication"))
        if self.variant != "silent":
            adv = Advertisement(self.bus, self.args.name, self.gen)
            tries = [0]

            def adv_ok():
                self.adv = adv
                ok()

            def adv_failed(error):
                # The kernel refuses now and then while the controller is
                # busy with an advertising command of its own: try again.
                tries[0] += 1
                if tries[0] >= 5:
                    fail("RegisterAdvertisement")(error)
                    return
                GLib.timeout_add(500, register_adv)

            def register_adv():
                advm.RegisterAdvertisement(adv.path, {}, reply_handler=adv_ok,
                                           error_handler=adv_failed)
                return False
            self.adv_pending = adv
            register_adv()

    def set_up_adapter(self):
        props = dbus.Interface(self.bus.get_object(BLUEZ, self.adapter_path), PROP_IFACE)
        props.Set("org.bluez.Adapter1", "Powered", dbus.Boolean(True))
        props.Set("org.bluez.Adapter1", "Alias", dbus.String(self.args.name))
        if self.args.classic_silent:
            # bluetoothd adds "BR/EDR Not Supported" to the advertising flags
            # while the adapter is not discoverable (advertising.c set_flags),
            # and reads this when the advertisement is registered.
            if self.saved_discoverable is None:
                self.saved_discoverable = (props.Get("org.bluez.Adapter1", "Discoverable"),
                                           props.Get("org.bluez.Adapter1", "DiscoverableTimeout"))
            props.Set("org.bluez.Adapter1", "DiscoverableTimeout", dbus.UInt32(0))
            props.Set("org.bluez.Adapter1", "Discoverable", dbus.Boolean(True))
            # A bluetoothd just started may still be restoring its stored
            # settings: register only once the adapter says discoverable.
            end = time.monotonic() + 3
            while not props.Get("org.bluez.Adapter1", "Discoverable") and time.monotonic() < end:
                time.sleep(0.05)
            self.scans_off()

    def put_back_adapter(self):
        """Undoes what --classic-silent changed: bluetoothd stores a
        discoverable setting without timeout and would restore it, and the
        controller keeps the legacy advertising data for the next printer."""
        if self.saved_discoverable is None:
            return
        for ocf in (0x0008, 0x0009):
            hci_command(self.dev_id, 0x08, ocf, bytes(32))
        try:
            props = dbus.Interface(self.bus.get_object(BLUEZ, self.adapter_path), PROP_IFACE)
            props.Set("org.bluez.Adapter1", "Discoverable", dbus.Boolean(self.saved_discoverable[0]))
            props.Set("org.bluez.Adapter1", "DiscoverableTimeout",
                      dbus.UInt32(self.saved_discoverable[1]))
        except dbus.exceptions.DBusException as e:
            print("printer: could not put back the adapter's settings: %s" % e, file=sys.stderr)

    def write_ready(self):
        if self.args.ready:
            tmp = self.args.ready + ".tmp"
            with open(tmp, "w") as f:
                f.write("%d %s %d\n" % (self.requests, self.status, self.served))
            os.replace(tmp, self.args.ready)

    def report_again(self, error):
        if error:
            print("printer: registering with the new bluetoothd: %s" % error, file=sys.stderr)
        else:
            self.served += 1
            self.write_ready()

    def start(self):
        self.set_up_adapter()
        self.bus.add_signal_receiver(self.on_bluez_owner, dbus_interface="org.freedesktop.DBus",
                                     signal_name="NameOwnerChanged", arg0=BLUEZ)
        self.bus.add_signal_receiver(self.on_props, dbus_interface=PROP_IFACE,
                                     signal_name="PropertiesChanged", bus_name=BLUEZ,
                                     path_keyword="path")
        self.bus.add_signal_receiver(self.on_added, dbus_interface="org.freedesktop.DBus.ObjectManager",
                                     signal_name="InterfacesAdded", bus_name=BLUEZ)
        self.bus.add_signal_receiver(self.on_removed, dbus_interface="org.freedesktop.DBus.ObjectManager",
                                     signal_name="InterfacesRemoved", bus_name=BLUEZ)
        loop = GLib.MainLoop()

        def report(error):
            # the ready file carries the request's number, so a waiter can
            # tell this answer from an earlier one
            if error:
                print("printer: %s" % error, file=sys.stderr)
            else:
                self.served += 1
            self.status = "error" if error else "ok"
            self.write_ready()
            if error and self.requests == 1:
                loop.quit()

        self.requests = 1
        self.serve(self.args.variant, report)
        GLib.timeout_add(1000, self.toggle_advertising)
        if self.args.control:
            # one command per line: "variant NAME" serves another variant
            fd = os.open(self.args.control, os.O_RDWR | os.O_NONBLOCK)
            buf = [b""]

            def on_control(source, condition):
                buf[0] += os.read(fd, 4096)
                while b"\n" in buf[0]:
                    line, buf[0] = buf[0].split(b"\n", 1)
                    words = line.decode().split()
                    if len(words) == 2 and words[0] == "variant":
                        self.requests += 1
                        self.serve(words[1], report)
                return True
            GLib.io_add_watch(fd, GLib.IO_IN, on_control)
        GLib.unix_signal_add(GLib.PRIORITY_HIGH, signal.SIGTERM, loop.quit)
        loop.run()
        if getattr(self, "queue", None):
            self.queue.flush()
        self.put_back_adapter()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--adapter", default="hci1")
    p.add_argument("--name", default="Quill Virtual Printer 01")
    p.add_argument("--variant", default="normal")
    p.add_argument("--record", default="/tmp/printer")
    p.add_argument("--ready", default=None,
                   help="file that receives '<generation> ok|error' once served")
    p.add_argument("--control", default=None, help="FIFO for 'variant NAME' lines")
    p.add_argument("--classic-silent", action="store_true",
                   help="dual-mode advertising (no BR/EDR Not Supported flag), page and inquiry scan off")
    args = p.parse_args()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    Printer(args).start()


if __name__ == "__main__":
    main()
