"""Helpers for programs that run inside the test bed VM: the virtual printer's
process and record, bluetoothd's state on D-Bus, the btmon trace of hci0, the
speed of the emulated link, another program's discovery and bluetoothd alone
stopped and started."""

import json
import os
import random
import signal
import struct
import subprocess
import sys
import time

import dbus

from printer import hci_command

TESTBED = os.environ.get("QUILL_TESTBED", os.path.dirname(os.path.abspath(__file__)))
OUT = os.environ.get("QUILL_OUT", "/tmp")
NAME = "Quill Virtual Printer 01"
PREFERRED_CHRC = "49535343-8841-43F4-A8D4-ECBE34729BB3"
FALLBACK_CHRC = "FF02"

ATT_WRITE_REQUEST = 0x12
ATT_WRITE_COMMAND = 0x52
ATT_NOTIFICATION = 0x1B
# bluetoothd sends notifications this way to a client that supports it (as
# its own client does): handle, length and value, again and again.
ATT_MULTIPLE_NOTIFICATION = 0x23
# btsnoop stamps count microseconds from the year 0, but btmon writes the
# seconds since 2000 there as if they counted from 1970 (src/shared/btsnoop.c
# subtracts 946684800): a stamp minus this is microseconds since 1970.
BTSNOOP_UNIX_EPOCH = 0x00E03AB44A676000 - 946684800 * 1000000


def payload(size, seed=0):
    return random.Random(size * 7919 + seed).randbytes(size)


def uptime():
    with open("/proc/uptime") as f:
        return float(f.read().split()[0])


class Printer:
    """The virtual printer process on hci1 (or another adapter, under another
    name), switched between variants in place through its control FIFO;
    with classic_silent, a dual-mode printer whose BR/EDR side is off (see
    testbed/printer.py)."""

    def __init__(self, record_dir, adapter="hci1", name=NAME):
        self.record = record_dir
        self.adapter = adapter
        self.name = name
        self.proc = None
        self.ready = "/run/quill/printer-%s.ready" % adapter
        self.control = "/run/quill/printer-%s.ctl" % adapter
        self.gen = 0
        self.classic_silent = False

    def _ready(self):
        """(request number, ok or error, registrations) from the ready file."""
        try:
            with open(self.ready) as f:
                words = f.read().split()
            if len(words) == 3:
                return int(words[0]), words[1], int(words[2])
        except (FileNotFoundError, ValueError):
            pass
        return None

    def served(self):
        """How often the printer got registered with a bluetoothd so far."""
        ready = self._ready()
        return ready[2] if ready else 0

    def wait_served(self, more_than, timeout=30):
        """Waits until the printer registered itself again (after bluetoothd
        came back); returns the seconds it took."""
        start = time.monotonic()
        while self.served() <= more_than:
            if time.monotonic() - start > timeout:
                raise RuntimeError("printer did not register with the new bluetoothd in %d s" % timeout)
            if self.proc.poll() is not None:
                raise RuntimeError("printer exited")
            time.sleep(0.05)
        return time.monotonic() - start

    def _wait(self, gen, timeout=60):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            ready = self._ready()
            if ready is not None and ready[0] >= gen:
                if ready[1] != "ok":
                    raise RuntimeError("printer failed to serve its variant")
                self.gen = ready[0]
                return
            if self.proc.poll() is not None:
                raise RuntimeError("printer exited")
            time.sleep(0.1)
        raise RuntimeError("printer did not come up")

    def start(self, variant, classic_silent=False):
        self.stop()
        for f in (self.ready, self.control):
            if os.path.exists(f):
                os.unlink(f)
        os.mkfifo(self.control)
        log = open(os.path.join(OUT, "printer.log"), "a")
        self.proc = subprocess.Popen(
            ["python3", os.path.join(TESTBED, "printer.py"), "--adapter", self.adapter,
             "--name", self.name, "--variant", variant, "--record", self.record,
             "--ready", self.ready, "--control", self.control]
            + (["--classic-silent"] if classic_silent else []), stdout=log, stderr=log)
        self.classic_silent = classic_silent
        self._wait(1)
        self.variant = variant

    def switch(self, variant):
        if self.proc is None or self.proc.poll() is not None:
            self.start(variant, self.classic_silent)
            return
        if variant == self.variant:
            return
        with open(self.control, "w") as f:
            f.write("variant %s\n" % variant)
        self._wait(self.gen + 1)
        self.variant = variant

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def mark(self):
        try:
            size = os.path.getsize(os.path.join(self.record, "data.bin"))
        except FileNotFoundError:
            size = 0
        return size, len(self.writes())

    def _records(self, name):
        """The JSON lines of the printer's record `name` (none before it exists)."""
        try:
            with open(os.path.join(self.record, name)) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def writes(self):
        return self._records("writes.jsonl")

    QUEUE_COUNTS = ("printed", "printed_writes", "dropped", "dropped_writes", "queued",
                    "credit_requests", "credits_granted", "xoffs")

    def events(self):
        return self._records("events.jsonl")

    def queue_counts(self):
        """The counters of a printer with a queue or credits (queue.json, see
        testbed/printer.py), zeros before there are any."""
        try:
            with open(os.path.join(self.record, "queue.json")) as f:
                counts = json.load(f)
        except (FileNotFoundError, ValueError):
            counts = {}
        return {k: int(counts.get(k, 0)) for k in self.QUEUE_COUNTS}

    def printed_once_errors(self, before, size):
        """What is wrong if, since `before` (from queue_counts), the printer
        did not print a job's size bytes exactly once, or dropped any."""
        now = self.queue_counts()
        printed, dropped = now["printed"] - before["printed"], now["dropped"] - before["dropped"]
        if printed == size and not dropped:
            return []
        return ["the printer printed %d bytes and dropped %d, expected the job's %d once" % (printed, dropped, size)]

    def queue_since(self, before, expect, quiet=3.0):
        """The queue's counters since `before` (from queue_counts), once
        `expect` bytes were printed or dropped and nothing waits, or nothing
        changed for quiet seconds; `queued` is what waits then."""
        last, since = None, time.monotonic()
        while True:
            now = self.queue_counts()
            diff = {k: now[k] - before[k] for k in self.QUEUE_COUNTS}
            diff["queued"] = now["queued"]
            if diff["printed"] + diff["dropped"] >= expect and not diff["queued"]:
                return diff
            if now != last:
                last, since = now, time.monotonic()
            elif time.monotonic() - since > quiet:
                return diff
            time.sleep(0.1)

    def received_since(self, mark, expect=None, quiet=3.0):
        """(bytes, writes) recorded after mark; with expect, first waits until
        that many bytes are there or nothing more came for quiet seconds."""
        path = os.path.join(self.record, "data.bin")
        if expect is not None:
            last, since = -1, time.monotonic()
            while True:
                size = os.path.getsize(path) - mark[0] if os.path.exists(path) else 0
                if size >= expect:
                    break
                if size != last:
                    last, since = size, time.monotonic()
                elif time.monotonic() - since > quiet:
                    break
                time.sleep(0.1)
        try:
            with open(os.path.join(self.record, "data.bin"), "rb") as f:
                f.seek(mark[0])
                data = f.read()
        except FileNotFoundError:
            data = b""
        return data, self.writes()[mark[1]:]


class Monitor:
    """btmon writing a btsnoop trace; yields the ATT writes the central
    (hci0) sent, reassembled from ACL fragments."""

    def __init__(self, path):
        self.path = path
        # The kernel drops monitor packets when btmon's socket buffer is
        # full, which a fast transfer under emulation does: raise it first.
        with open("/proc/sys/net/core/rmem_default", "w") as f:
            f.write("67108864")
        self.proc = subprocess.Popen(["nice", "-n", "-5", "btmon", "-w", path],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.pos = 16  # after the file header
        self.pending = {}
        self.pending_in = {}
        # ATT notifications hci0 received: (wall-clock second, handle, value)
        self.notifications = []
        self.writes = []
        self.times = []  # wall-clock second each write left, as self.writes
        self.syncs = 0
        # Radio events, for telling where a device that was not found got
        # lost: (wall-clock second, what, detail).
        self.events = []
        end = time.monotonic() + 20
        while not (os.path.exists(path) and os.path.getsize(path) >= 16):
            if time.monotonic() > end:
                raise RuntimeError("btmon did not start")
            time.sleep(0.1)

    def poll(self):
        with open(self.path, "rb") as f:
            f.seek(self.pos)
            buf = f.read()
        at = 0
        while len(buf) - at >= 24:
            _, incl, flags, _, stamp = struct.unpack(">IIIIq", buf[at:at + 24])
            if len(buf) - at < 24 + incl:
                break
            data = buf[at + 24:at + 24 + incl]
            at += 24 + incl
            index, opcode = flags >> 16, flags & 0xFFFF
            if index == 0 and opcode == 4:  # ACL from hci0 to the controller
                self._acl(data, (stamp - BTSNOOP_UNIX_EPOCH) / 1e6)
            elif index == 0 and opcode == 5:  # ACL from the controller to hci0
                self._acl(data, (stamp - BTSNOOP_UNIX_EPOCH) / 1e6, incoming=True)
            elif index == 0 and opcode == 2 and data[:2] == b"\x09\x10":
                self.syncs += 1  # our Read BD_ADDR marker
            else:
                self._radio(index, opcode, data, (stamp - BTSNOOP_UNIX_EPOCH) / 1e6)
        self.pos += at
        return len(self.writes)

    # HCI commands that switch scanning and advertising, by opcode.
    SWITCHES = {b"\x0c\x20": "scan", b"\x42\x20": "scan", b"\x0a\x20": "advertising",
                b"\x39\x20": "advertising"}
    # HCI commands that begin a link or an inquiry, by opcode.
    ATTEMPTS = {b"\x05\x04": "bredr connect", b"\x0d\x20": "le connect",
                b"\x43\x20": "le connect", b"\x01\x04": "inquiry"}

    @staticmethod
    def _ad_flags(ad):
        """The Flags field of advertising data, None without one."""
        at = 0
        while at + 1 < len(ad) and ad[at]:
            if ad[at + 1] == 0x01 and ad[at] >= 2:
                return ad[at + 2]
            at += 1 + ad[at]
        return None

    def _radio(self, index, opcode, data, when):
        if opcode == 2 and data[:2] in self.SWITCHES and len(data) > 3:
            self.events.append((when, "hci%d %s" % (index, self.SWITCHES[data[:2]]), data[3]))
        elif opcode == 2 and data[:2] in self.ATTEMPTS:
            self.events.append((when, "hci%d %s" % (index, self.ATTEMPTS[data[:2]]), None))
        elif opcode == 3 and len(data) > 12 and data[0] == 0x3E and data[2] in (0x02, 0x0D):
            at = 6 if data[2] == 0x02 else 7  # the first report's address
            address = bytes(reversed(data[at:at + 6]))
            self.events.append((when, "hci%d report" % index, address))
            ad_at = 13 if data[2] == 0x02 else 28  # its data, after its length
            flags = self._ad_flags(data[ad_at:ad_at + data[ad_at - 1]]) if len(data) > ad_at else None
            if flags is not None:
                self.events.append((when, "hci%d flags" % index, (address, flags)))
        elif opcode == 3 and len(data) > 3 and ((data[0] == 0x3E and data[2] in (0x01, 0x0A)) or data[0] == 0x05):
            up = data[0] == 0x3E
            if data[3 if up else 2] == 0:  # status: success
                self.events.append((when, "hci%d link" % index, 1 if up else 0))
            elif up:
                self.events.append((when, "hci%d link refused" % index, data[3]))
        elif opcode == 2 and data[:2] == b"\x06\x04" and len(data) > 5:  # HCI Disconnect
            self.events.append((when, "hci%d disconnect" % index, data[5]))
        elif opcode == 16 and len(data) > 6 and data[4:6] in (b"\x23\x00", b"\x3a\x00", b"\x41\x00"):
            # mgmt Start (Service, Limited) Discovery: its address types
            self.events.append((when, "hci%d discovery" % index, data[6]))
        elif opcode == 17 and len(data) > 12 and data[4:6] == b"\x12\x00":  # mgmt Device Found
            self.events.append((when, "hci%d found" % index, bytes(reversed(data[6:12]))))
        elif opcode == 14 and len(data) > 14 and data[14:14 + data[13]].rstrip(b"\0") == b"bluetoothd":
            # Control Open: cookie, format, version, flags, then the opener's
            # name. bluetoothd opens its management socket right after it
            # has taken its name on the bus.
            self.events.append((when, "bluetoothd came", None))

    def radio(self, since, address):
        """What the radio did since the wall-clock second `since` for the
        device at `address` (AA:BB:..): `reports`, the advertising reports
        hci0 received from it; `found`, the Device Found events the kernel
        passed on to bluetoothd for it; `scans`, how often hci0's scan was
        switched on; `last`, how scanning (hci0) and advertising (hci1) were
        last switched and each side's link last changed, as {what: (second
        after `since`, on or up)}; and `text`, all of it in one line."""
        self.sync()
        want = bytes.fromhex(address.replace(":", ""))
        got = dict(reports=0, found=0, scans=0, last={})
        for when, what, detail in self.events:
            if what in ("hci0 scan", "hci1 advertising", "hci0 link", "hci1 link"):
                got["last"][what] = (when - since, bool(detail))
            if when < since:
                continue
            if what == "hci0 report" and detail == want:
                got["reports"] += 1
            elif what == "hci0 found" and detail == want:
                got["found"] += 1
            elif what == "hci0 scan" and detail:
                got["scans"] += 1
        switches = ", ".join("%s %s %+.1f s" % (what, ("up" if on else "down") if what.endswith("link")
                                                 else ("on" if on else "off"), at)
                             for what, (at, on) in sorted(got["last"].items()))
        got["text"] = "hci0 scanned %d times and got %d advertising reports from it, the kernel " \
                      "passed on %d; last: %s" % (got["scans"], got["reports"], got["found"],
                                                  switches or "no switches seen")
        return got

    def refused_links(self, since, index=0):
        """Wall-clock seconds since `since` at which hci`index`'s controller
        answered an LE Create Connection with Connection Failed to be
        Established (0x3E). Debian's btvirt did so at once when the
        printer's advertising was off at that instant, and the VM's kernel
        then kept the attempt pending until the adapter was powered off; the
        bed's btvirt waits for the advertiser instead
        (testbed/btvirt-connect.patch, testbed/README.md)."""
        self.sync()
        what = "hci%d link refused" % index
        return [when for when, w, status in self.events if w == what and status == 0x3E and when >= since]

    def daemon_came(self, since):
        """The wall-clock second, at or after `since`, at which a bluetoothd
        had taken its name on the system bus (it then opens its management
        socket), or None."""
        self.sync()
        return next((when for when, what, _ in self.events if what == "bluetoothd came" and when >= since), None)

    def links(self, since, index=0):
        """What hci`index` did towards links since the wall-clock second
        `since`: the BR/EDR Create Connection and LE (Extended) Create
        Connection commands it sent, the LE links it got up and the
        inquiries it started, as counts."""
        self.sync()
        got = dict.fromkeys(("bredr connect", "le connect", "le link", "inquiry"), 0)
        for when, what, detail in self.events:
            if when < since or not what.startswith("hci%d " % index):
                continue
            what = what.split(" ", 1)[1]
            if what in got:
                got[what] += 1
            elif what == "link" and detail:
                got["le link"] += 1
        return got

    def discovery_types(self, since, index=0):
        """The address types (mgmt bits: 0x01 BR/EDR, 0x06 LE) of the
        discoveries bluetoothd began on hci`index` since `since`, or-ed."""
        self.sync()
        what = "hci%d discovery" % index
        types = 0
        for w, x, d in self.events:
            if x == what and w >= since:
                types |= d
        return types

    def adv_flags(self, since, address, index=0):
        """The advertising Flags values hci`index` heard from `address` since
        the wall-clock second `since`."""
        self.sync()
        want, what = bytes.fromhex(address.replace(":", "")), "hci%d flags" % index
        return {d[1] for w, x, d in self.events if x == what and w >= since and d[0] == want}

    def disconnects(self, since, index):
        """Wall-clock seconds since `since` at which the host of hci`index`
        asked its controller to end a link."""
        self.sync()
        return [when for when, what, _ in self.events if what == "hci%d disconnect" % index and when >= since]

    def _acl(self, data, when, incoming=False):
        if len(data) < 4:
            return
        hf, _ = struct.unpack("<HH", data[:4])
        handle, pb = hf & 0x0FFF, (hf >> 12) & 0x3
        body = data[4:]
        pending = self.pending_in if incoming else self.pending
        if pb in (0, 2):
            if len(body) < 4:
                return
            length, cid = struct.unpack("<HH", body[:4])
            pending[handle] = [length, cid, bytearray(body[4:])]
        elif handle in pending:
            pending[handle][2] += body
        else:
            return
        length, cid, pdu = pending[handle]
        if len(pdu) >= length:
            del pending[handle]
            if incoming:
                if cid == 4 and len(pdu) >= 3 and pdu[0] == ATT_NOTIFICATION:
                    self.notifications.append((when, struct.unpack("<H", pdu[1:3])[0], bytes(pdu[3:length])))
                elif cid == 4 and pdu[:1] == bytes([ATT_MULTIPLE_NOTIFICATION]):
                    at = 1
                    while at + 4 <= length:
                        h, n = struct.unpack("<HH", pdu[at:at + 4])
                        self.notifications.append((when, h, bytes(pdu[at + 4:at + 4 + n])))
                        at += 4 + n
            elif cid == 4 and len(pdu) >= 3 and pdu[0] in (ATT_WRITE_REQUEST, ATT_WRITE_COMMAND):
                self.writes.append((pdu[0], struct.unpack("<H", pdu[1:3])[0], bytes(pdu[3:length])))
                self.times.append(when)

    def sync(self, timeout=60):
        """Waits until btmon has written everything hci0 sent so far: a
        harmless command (Read BD_ADDR) sent now must show up in the trace.
        On a host whose CPU is shared (steal time), btmon in the VM once
        lagged past 20 s after a 300 kB case, and the suite ended there."""
        self.poll()
        seen = self.syncs
        if not hci_command(0, 0x04, 0x0009, b""):
            return  # hci0 is down: it sends nothing, and takes no marker
        end = time.monotonic() + timeout
        while self.syncs == seen:
            if time.monotonic() > end:
                raise RuntimeError("btmon trace is not keeping up")
            time.sleep(0.05)
            self.poll()

    def mark(self):
        """Where a case's writes begin: everything hci0 sent before now is in
        the trace and behind the mark. btmon can lag seconds behind the link
        on a loaded host (see sync); a mark taken from what it had written so
        far counts writes sent before it as the case's. Taken so by the
        warm-up probe after a 300 kB case, they put the data characteristic
        among bluetoothd's own handles, and every later case missed its
        writes on hci0."""
        self.sync()
        return len(self.writes)

    def since(self, mark):
        self.sync()
        return self.writes[mark:]

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


class Bluez:
    def __init__(self):
        self.bus = dbus.SystemBus()

    def objects(self):
        om = dbus.Interface(self.bus.get_object("org.bluez", "/"),
                            "org.freedesktop.DBus.ObjectManager")
        return om.GetManagedObjects()

    def adapter(self, name="hci0"):
        return dbus.Interface(self.bus.get_object("org.bluez", "/org/bluez/" + name),
                              "org.freedesktop.DBus.Properties")

    def powered(self, on, name="hci0"):
        self.adapter(name).Set("org.bluez.Adapter1", "Powered", dbus.Boolean(on))
        end = time.monotonic() + 10
        while bool(self.adapter(name).Get("org.bluez.Adapter1", "Powered")) != on:
            if time.monotonic() > end:
                raise RuntimeError("adapter %s did not change power" % name)
            time.sleep(0.1)

    def state(self):
        """(printer devices on hci0 that are connected, hci0 discovering)."""
        objs = self.objects()
        connected = [str(p) for p, ifs in objs.items()
                     if str(p).startswith("/org/bluez/hci0/") and "org.bluez.Device1" in ifs
                     and ifs["org.bluez.Device1"].get("Connected")]
        discovering = bool(objs.get(dbus.ObjectPath("/org/bluez/hci0"), {})
                           .get("org.bluez.Adapter1", {}).get("Discovering", False))
        return connected, discovering

    def disconnect_all(self):
        """Drops every link hci0 holds."""
        for path in self.state()[0]:
            try:
                dbus.Interface(self.bus.get_object("org.bluez", path), "org.bluez.Device1").Disconnect()
            except dbus.exceptions.DBusException:
                pass

    def forget_devices(self):
        """Removes every device hci0 knows, so each case starts from a scan."""
        adapter = dbus.Interface(self.bus.get_object("org.bluez", "/org/bluez/hci0"),
                                 "org.bluez.Adapter1")
        for p, ifs in self.objects().items():
            if str(p).startswith("/org/bluez/hci0/dev_") and "org.bluez.Device1" in ifs:
                try:
                    adapter.RemoveDevice(p)
                except dbus.exceptions.DBusException:
                    pass


class Link:
    """Slows the emulated link, in one of two ways:
    - pace(rate, latency_ms): every controller sends its host's ACL data on
      at `rate` bytes per second, each packet arriving `latency_ms` after its
      air time (testbed/btvirt-pace.patch), the same on any host;
    - slow(quota): btvirt gets only `quota` of CPU time (cgroup v2), a link
      that also follows the host's load and stalls with it."""

    CG = "/sys/fs/cgroup/quill-slow"
    PACE = "/run/quill/link-pace"

    @staticmethod
    def _btvirt():
        with open("/run/quill/btvirt.pid") as f:
            return f.read().strip()

    def pace(self, rate, latency_ms=0):
        with open(self.PACE + ".new", "w") as f:
            f.write("%d %d\n" % (rate, latency_ms))
        os.replace(self.PACE + ".new", self.PACE)
        # btvirt reads the pace again when it sees the file change.
        time.sleep(0.15)

    def slow(self, quota="1000 50000"):
        with open("/sys/fs/cgroup/cgroup.subtree_control", "w") as f:
            f.write("+cpu")
        os.makedirs(self.CG, exist_ok=True)
        with open(os.path.join(self.CG, "cpu.max"), "w") as f:
            f.write(quota)
        with open(os.path.join(self.CG, "cgroup.procs"), "w") as f:
            f.write(self._btvirt())

    def fast(self):
        with open("/sys/fs/cgroup/cgroup.procs", "w") as f:
            f.write(self._btvirt())
        self.pace(0)


def adapter_address(name):
    """The Bluetooth address of a controller, as BlueZ reports it."""
    return str(Bluez().adapter(name).Get("org.bluez.Adapter1", "Address"))


def bluetoothd_alive():
    try:
        with open("/run/quill/bluetoothd.pid") as f:
            os.kill(int(f.read()), 0)
        return True
    except (OSError, ValueError):
        return False


def restart_stack(*args):
    subprocess.run([os.path.join(TESTBED, "guest", "stack"), "up", *args], check=True)


def daemon_stop():
    """Stops bluetoothd alone (SIGTERM); btvirt's controllers stay."""
    subprocess.run([os.path.join(TESTBED, "guest", "stack"), "daemon-stop"], check=True)


def daemon_start(wait=True):
    """Starts bluetoothd again with the stack's last configuration; without
    wait, returns the process that starts it at once."""
    cmd = [os.path.join(TESTBED, "guest", "stack"), "daemon-start"] + (["--wait"] if wait else [])
    if wait:
        subprocess.run(cmd, check=True)
        return None
    return subprocess.Popen(cmd)


def daemon_kill():
    """SIGKILL to bluetoothd; returns the monotonic second it was sent."""
    with open("/run/quill/bluetoothd.pid") as f:
        pid = int(f.read())
    os.kill(pid, signal.SIGKILL)
    return time.monotonic()


# Another program's discovery, as a desktop's Bluetooth panel runs one: no
# filter, so on an adapter with BR/EDR it interleaves inquiry and LE scan.
_DISCOVERY_CLIENT = r"""
import sys, dbus
adapter = dbus.Interface(dbus.SystemBus().get_object("org.bluez", "/org/bluez/" + sys.argv[1]),
                         "org.bluez.Adapter1")
adapter.StartDiscovery()
print("discovering", flush=True)
sys.stdin.read()
try:
    adapter.StopDiscovery()
except dbus.exceptions.DBusException:
    pass
"""


class OtherDiscovery:
    """A context: another D-Bus client runs Adapter1.StartDiscovery without a
    filter on the adapter while it lasts, and stops it at the end."""

    def __init__(self, adapter="hci0"):
        self.adapter = adapter

    def __enter__(self):
        self.proc = subprocess.Popen([sys.executable, "-c", _DISCOVERY_CLIENT, self.adapter],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "discovering":
            self.proc.wait()
            raise RuntimeError("the other program could not start a discovery")
        return self

    def __exit__(self, *exc):
        self.proc.stdin.close()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
