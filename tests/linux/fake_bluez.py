#!/usr/bin/python3
"""A small stand-in for bluetoothd on a private bus, for the integration tests.

It serves org.bluez with one adapter, one LE printer and its GATT objects,
and models the parts of bluetoothd the tool relies on: writes without
response wait in a link queue that drains at a set rate; a read (an ATT
request) is answered only after that queue has drained; Disconnect drops
whatever is still queued, but only after a delay (bluetoothd keeps the link
2 s after Disconnect and answers the call once it is gone). Discovery is
counted per bus client, as bluetoothd does, and ends for a client that
leaves the bus. What the printer received goes to <out>.bin, and one line
per notable request or state change to <out>.log.

The scenario is a JSON object given as the only argument (see DEFAULTS).
"""

import json
import socket
import sys
import time

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

DEFAULTS = {
    "out": "/tmp/fake_bluez",
    "bluez": True,  # own org.bluez at all
    "bluez_after": 0,  # seconds before it takes the name, as a starting bluetoothd
    "power_after": None,  # seconds after taking the name until the adapter is powered
    "adapter": True,
    # Another adapter (hci1, with no printer in range) known from the start,
    # and hci0 announced this many seconds after the name is taken, as a
    # starting bluetoothd may announce its adapters in either order.
    "adapter_announced_after": None,
    "powered": True,
    "power_state": None,  # e.g. "off-enabling"
    "name": "QP-Printer 01",  # None: no Name property
    "alias": None,  # defaults to Name, else the address form
    "cached": False,  # known before discovery (no InterfacesAdded)
    # Linked before the run: "held" stays up (another client's link), a
    # number drops it after that many seconds (a previous run's link).
    "linked": None,
    "advertise": True,
    # Scan starts whose one advertising report is lost on the host; a
    # controller filtering duplicates reports an advertiser once per start.
    "missed_reports": 0,
    "connect_error": None,  # [error name, text]
    "connect_time": 0.02,  # seconds until a Connect is answered
    # Connect answered with success although no link came up, as bluetoothd
    # does when the kernel aborts the attempt
    "connect_without_link": False,
    # Once the first link goes, bluetoothd connects again by itself, taking
    # this many seconds; a Connect meanwhile is refused as already in
    # progress (EALREADY), and the link comes up at the end.
    "reconnects_after_drop": None,
    "write_error": None,  # [error name, text] for write requests
    "write_error_once": None,  # the same for the first write request only
    # AcquireWrite: "offered" hands out the socket, "refused" answers that
    # another client holds it, "unknown" is a bluetoothd without the method
    "write_channel": "offered",
    # close the write channel (the link stays up) once this many bytes came through it
    "channel_closed_after": None,
    # Seconds bluetoothd takes to notice that a client closed its channel
    # (it is busy): WriteAcquired stays true, and AcquireWrite is refused,
    # until then.
    "channel_release_lag": 0,
    "mtu": 517,  # None: no MTU property; bluetoothd's default, 48 at the least
    "announced_mtu": None,  # MTU in the object's signals when stale (reconnection)
    "flags": ["read", "write", "write-without-response"],
    "readable": False,  # reads answer with an ATT error when False
    "link_rate": 40000,  # bytes per second the link carries
    "disconnect_after": None,  # drop the link once this many bytes arrived
    "disconnect_delay": 2.0,  # seconds from Disconnect until the link goes
    # seconds bluetoothd is busy elsewhere when a Disconnect reaches it, before
    # it handles it (and anything sent after it)
    "disconnect_busy": 0,
    "printer_uuids": None,  # [service, characteristic] in place of the UART pair
    # The UART service's control point, granting credits for write commands:
    # "grant" answers the request with 16 credits and gives them back, 13 at
    # a time, as its queue of 16 packets is printed; "silent" never answers;
    # "notify-fails" refuses to notify.
    "credits": None,
    "print_rate": 20000,  # bytes per second the printer with credits prints
    # The UART service's notify characteristic (49535343-1E4D-...) beside the
    # data one, as the printer's controller speaks through it: "ok" takes
    # StartNotify, "fails" refuses it, "silent" never answers it.
    "notify_chrc": None,
    # XON/XOFF on it: XOFF once this many bytes of writes have arrived,
    # XON that many seconds later (None: never); the bytes notified as each.
    "xoff_after": None,
    "xon_after": None,
    "xoff_value": "13",
    "xon_value": "11",
    # ServicesResolved signalled ahead of the GATT objects' InterfacesAdded:
    # bluetoothd flushes its pending signals object by object, so a device
    # with a property change already pending can announce it first. A
    # method reply flushes them all, as here.
    "resolved_first": False,
    # "tree": wrong types in the object tree; "reply": an object tree of the
    # wrong signature; "signals": the device first announced with wrong types
    "malformed": None,
}

BLUEZ = "org.bluez"
ADAPTER = "/org/bluez/hci0"
OTHER_ADAPTER = "/org/bluez/hci1"
ADDRESS = "AA:BB:CC:DD:EE:01"
DEVICE = ADAPTER + "/dev_AA_BB_CC_DD_EE_01"
CHANNEL_CHRC = DEVICE + "/service0010/char0011"  # the printer's data characteristic
OM = "org.freedesktop.DBus.ObjectManager"
PROPS = "org.freedesktop.DBus.Properties"

PRINTER_SERVICE = "49535343-fe7d-4ae5-8fa9-9fafd205e455"
PRINTER_CHAR = "49535343-8841-43f4-a8d4-ecbe34729bb3"
CONTROL_POINT = "49535343-4c8a-39b3-2f49-511cff073b7e"
NOTIFY_CHAR = "49535343-1e4d-4bd9-ba61-23c647249616"
NOTIFY_CHRC = DEVICE + "/service0010/char0012"
# Writes still on their way when XOFF goes out arrive within this; one that
# arrives later was sent after the tool heard it.
XOFF_GRACE = 0.3


class BluezError(dbus.DBusException):
    def __init__(self, name, text):
        super().__init__(text, name=name)


class Fake:
    def __init__(self, bus, cfg):
        self.bus = bus
        self.cfg = cfg
        self.log_file = open(cfg["out"] + ".log", "w", buffering=1)
        self.bin_file = open(cfg["out"] + ".bin", "wb", buffering=0)
        self.objects = {}  # path -> {iface: {prop: value}}
        self.link_queue = bytearray()
        # Requests (reads, write requests) as [bytes queued ahead of them,
        # answer]: each is answered once what was queued before it has left.
        self.waiting_reads = []
        self.received = 0
        self.connected = False
        self.disconnects = []  # Disconnect replies owed once the link is gone
        self.pending_connect = None  # (timer, error callback) of a Connect under way
        self.own_connect = None  # timer of bluetoothd's own connection attempt
        self.disconnect_timer = None
        self.discovery_clients = {}  # bus name -> its name watch
        self.discovery_starts = 0
        self.peak = 0  # most bytes ever waiting in the link queue
        self.channel = None  # our end of an acquired write channel
        self.channel_releasing = False  # closed by the tool, not yet noticed
        self.channel_watch = None
        self.channel_bytes = 0
        # The printer with credits: credits it has granted and not yet seen
        # used, packets waiting to print, credits printed but not yet given back.
        self.credits = 0
        self.printing = []
        self.returning = 0
        # XON/XOFF: bytes of writes arrived, notifications enabled, when
        # XOFF went out (None: not paused).
        self.arrived = 0
        self.notifying = False
        self.paused_at = None

    def log(self, *parts):
        self.log_file.write(" ".join(str(p) for p in parts) + "\n")

    # ---- object tree
    def add(self, path, iface, props, signal=True):
        self.objects.setdefault(path, {})[iface] = props
        if signal:
            self.root.InterfacesAdded(dbus.ObjectPath(path), {iface: props})

    def remove(self, path, iface):
        if iface in self.objects.get(path, {}):
            del self.objects[path][iface]
            if not self.objects[path]:
                del self.objects[path]
            self.root.InterfacesRemoved(dbus.ObjectPath(path), [iface])

    def set(self, path, iface, **changes):
        self.objects[path][iface].update(changes)
        self.props_obj(path).PropertiesChanged(iface, changes, [])

    def invalidate(self, path, iface, name):
        if self.objects.get(path, {}).get(iface, {}).pop(name, None) is not None:
            self.props_obj(path).PropertiesChanged(iface, dbus.Dictionary({}, signature="sv"), [name])

    def props_obj(self, path):
        return self.exported[path]

    # ---- link model
    def drain(self):
        # The channel is read on the tick, not as soon as a datagram comes,
        # so writes sit unread in the socket for a while, as they do when
        # bluetoothd is busy.
        self.read_channel()
        step = max(1, int(self.cfg["link_rate"] * 0.01))
        if self.link_queue and self.connected:
            chunk = bytes(self.link_queue[:step])
            del self.link_queue[:step]
            self.bin_file.write(chunk)
            self.received += len(chunk)
            for request in self.waiting_reads:
                request[0] -= len(chunk)
            limit = self.cfg["disconnect_after"]
            if limit is not None and self.received >= limit:
                self.log("linkloss", self.received)
                self.drop_link()
                return True
        while self.waiting_reads and self.waiting_reads[0][0] <= 0:
            _, answer = self.waiting_reads.pop(0)
            answer()
        return True

    def queue_request(self, answer):
        # Writes bluetoothd has not yet taken from a channel come after it.
        self.waiting_reads.append([len(self.link_queue), answer])

    # ---- the write channel (AcquireWrite)
    def open_channel(self):
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        ours.setblocking(False)
        self.channel = ours
        self.channel_bytes = 0
        self.channel_releasing = False
        self.log("channel-acquired", repr(time.time()))
        self.set(CHANNEL_CHRC, "org.bluez.GattCharacteristic1", WriteAcquired=dbus.Boolean(True))
        return theirs

    def read_channel(self):
        while self.channel is not None and not self.channel_releasing:
            try:
                datagram = self.channel.recv(512)
            except BlockingIOError:
                return
            if not datagram:  # the tool closed its end
                lag = self.cfg["channel_release_lag"]
                if lag:
                    self.channel_releasing = True
                    GLib.timeout_add(int(lag * 1000), lambda: (self.close_channel("channel-released"), False)[1])
                else:
                    self.close_channel("channel-released")
                return
            if not self.connected:
                continue
            self.link_queue.extend(datagram)
            self.peak = max(self.peak, len(self.link_queue))
            self.channel_bytes += len(datagram)
            self.packet_arrived(len(datagram))
            limit = self.cfg["channel_closed_after"]
            if limit is not None and self.channel_bytes >= limit:
                self.close_channel("channel-closed")

    # ---- the printer's XON/XOFF
    def write_arrived(self, size):
        if self.paused_at is not None and time.monotonic() > self.paused_at + XOFF_GRACE:
            self.log("write-after-xoff", size)
        self.arrived += size
        limit = self.cfg["xoff_after"]
        if limit is not None and self.arrived >= limit and self.paused_at is None:
            self.cfg["xoff_after"] = None  # once
            self.flow("xoff")
            if self.cfg["xon_after"] is not None:
                GLib.timeout_add(int(self.cfg["xon_after"] * 1000), lambda: (self.flow("xon"), False)[1])

    def flow(self, word):
        self.log(word, self.arrived, self.notifying)
        self.paused_at = time.monotonic() if word == "xoff" else None
        if self.notifying and self.connected:
            value = dbus.Array(bytes.fromhex(self.cfg[word + "_value"]), signature="y")
            self.set(NOTIFY_CHRC, "org.bluez.GattCharacteristic1", Value=value)

    # ---- the printer's credits
    def packet_arrived(self, size):
        self.write_arrived(size)
        if self.cfg["credits"] != "grant":
            return
        if self.credits == 0:
            self.log("write-without-credit", size)
        else:
            self.credits -= 1
        self.printing.append(size)

    def grant(self, credits):
        self.credits += credits
        self.log("grant", credits)
        value = dbus.Array([0x00, 0x14, (self.cfg["mtu"] or 23) >> 8, (self.cfg["mtu"] or 23) & 0xff, credits],
                           signature="y")
        self.set(self.control_point, "org.bluez.GattCharacteristic1", Value=value)

    def print_packets(self):
        # One packet at a time at the print rate; credits go back 13 at a time.
        if self.printing and self.connected:
            self.printing.pop(0)
            self.returning += 1
            if self.returning >= 13:
                self.grant(self.returning)
                self.returning = 0
        return True

    def close_channel(self, how):
        if self.channel is not None:
            self.log(how, self.channel_bytes)
            self.channel.close()
            self.channel = None
            if CHANNEL_CHRC in self.objects and "org.bluez.GattCharacteristic1" in self.objects[CHANNEL_CHRC]:
                self.set(CHANNEL_CHRC, "org.bluez.GattCharacteristic1", WriteAcquired=dbus.Boolean(False))

    def drop_link(self):
        # Writes still unread in the channel go with the link.
        self.close_channel("channel-closed")
        if self.disconnect_timer is not None:
            GLib.source_remove(self.disconnect_timer)
            self.disconnect_timer = None
        if self.connected:
            self.log("dropped", len(self.link_queue))
            self.link_queue.clear()
            self.connected = False
            self.notifying = False
            self.paused_at = None
            reads, self.waiting_reads = self.waiting_reads, []
            for _, answer in reads:
                answer(lost=True)
            self.set(DEVICE, "org.bluez.Device1", Connected=False, ServicesResolved=False)
            if self.cfg["reconnects_after_drop"] is not None and self.own_connect is None:
                self.log("own-connect")
                self.own_connect = GLib.timeout_add(int(self.cfg["reconnects_after_drop"] * 1000),
                                                    self.own_connect_done)
        replies, self.disconnects = self.disconnects, []
        for reply in replies:
            reply()

    def own_connect_done(self):
        self.cfg["reconnects_after_drop"] = None  # once
        self.own_connect = None
        self.log("own-linked")
        self.link_up()
        return False

    def link_up(self):
        self.connected = True
        self.set(DEVICE, "org.bluez.Device1", Connected=True)
        GLib.timeout_add(30, self.resolve_services)

    def request_disconnect(self, reply):
        if self.pending_connect is not None:
            # Disconnect abandons a connection attempt, failing its Connect.
            timer, fail = self.pending_connect
            self.pending_connect = None
            GLib.source_remove(timer)
            self.log("connect-cancelled")
            fail(BluezError("org.bluez.Error.Failed", "br-connection-canceled"))
        if self.own_connect is not None:
            GLib.source_remove(self.own_connect)
            self.own_connect = None
            self.log("own-connect-cancelled")
        if not self.connected:
            reply()
            return
        self.disconnects.append(reply)
        if self.disconnect_timer is None:
            def expire():
                self.disconnect_timer = None
                self.drop_link()
                return False
            self.disconnect_timer = GLib.timeout_add(int(self.cfg["disconnect_delay"] * 1000), expire)

    # ---- discovery sessions, one per bus client
    def discovery_ended(self, sender, how):
        if sender not in self.discovery_clients:
            return
        watch = self.discovery_clients.pop(sender)
        if watch is not None:
            watch.cancel()
        self.log(how)
        if not self.discovery_clients:
            self.set(ADAPTER, "org.bluez.Adapter1", Discovering=dbus.Boolean(False))
            self.log("discovering", 0)
            # RSSI stands for "heard in this discovery".
            self.invalidate(DEVICE, "org.bluez.Device1", "RSSI")


class Root(dbus.service.Object):
    def __init__(self, bus, fake):
        super().__init__(bus, "/")
        self.fake = fake

    @dbus.service.method(OM)  # signature from the value: it may be wrong on purpose
    def GetManagedObjects(self):
        cfg = self.fake.cfg
        if cfg["malformed"] == "tree":
            # Every property of the wrong type, plus a stray variant.
            return dbus.Dictionary({
                dbus.ObjectPath(ADAPTER): {
                    "org.bluez.Adapter1": {"Powered": dbus.String("yes"), "Odd": dbus.Array([dbus.Int32(1)])},
                },
            }, signature="oa{sa{sv}}")
        if cfg["malformed"] == "reply":
            return dbus.Dictionary({"Powered": True}, signature="sv")
        return dbus.Dictionary(self.fake.objects, signature="oa{sa{sv}}")

    @dbus.service.signal(OM, signature="oa{sa{sv}}")
    def InterfacesAdded(self, path, ifaces):
        pass

    @dbus.service.signal(OM, signature="oas")
    def InterfacesRemoved(self, path, ifaces):
        pass


class Obj(dbus.service.Object):
    def __init__(self, bus, path, fake):
        super().__init__(bus, path)
        self.fake = fake
        self.path = path

    @dbus.service.signal(PROPS, signature="sa{sv}as")
    def PropertiesChanged(self, iface, changed, invalidated):
        pass

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, iface, name):
        return self.fake.objects[self.path][iface][name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        return self.fake.objects[self.path].get(iface, {})


class Adapter(Obj):
    @dbus.service.method("org.bluez.Adapter1", in_signature="a{sv}")
    def SetDiscoveryFilter(self, options):
        self.fake.log("filter", json.dumps({k: str(v) for k, v in sorted(options.items())}))

    @dbus.service.method("org.bluez.Adapter1", sender_keyword="sender")
    def StartDiscovery(self, sender):
        fake = self.fake
        fake.log("start-discovery")
        if not fake.cfg["powered"]:
            raise BluezError("org.bluez.Error.NotReady", "Resource Not Ready")
        if sender in fake.discovery_clients:
            raise BluezError("org.bluez.Error.InProgress", "Operation already in progress")

        def owner_changed(owner):
            if not owner:
                fake.discovery_ended(sender, "discovery-client-left")
        fake.discovery_clients[sender] = None
        if len(fake.discovery_clients) == 1:
            fake.set(ADAPTER, "org.bluez.Adapter1", Discovering=dbus.Boolean(True))
            fake.log("discovering", 1)
        fake.discovery_clients[sender] = fake.bus.watch_name_owner(sender, owner_changed)
        fake.discovery_starts += 1
        if fake.cfg["advertise"] and fake.discovery_starts > fake.cfg["missed_reports"]:
            GLib.timeout_add(50, fake.advertise)

    @dbus.service.method("org.bluez.Adapter1", sender_keyword="sender")
    def StopDiscovery(self, sender):
        fake = self.fake
        if sender not in fake.discovery_clients:
            raise BluezError("org.bluez.Error.Failed", "No discovery started")
        fake.discovery_ended(sender, "stop-discovery")


class OtherAdapter(Obj):
    """An adapter with nothing in range: its discovery finds nothing."""

    @dbus.service.method("org.bluez.Adapter1", in_signature="a{sv}")
    def SetDiscoveryFilter(self, options):
        pass

    @dbus.service.method("org.bluez.Adapter1")
    def StartDiscovery(self):
        self.fake.log("other-adapter start-discovery")

    @dbus.service.method("org.bluez.Adapter1")
    def StopDiscovery(self):
        self.fake.log("other-adapter stop-discovery")


class Device(Obj):
    @dbus.service.method("org.bluez.Device1", async_callbacks=("ok", "err"))
    def Connect(self, ok, err):
        fake = self.fake
        fake.log("connect")
        if fake.connected:
            # LE linked already (even while a Disconnect is pending).
            ok()
            return
        if fake.pending_connect is not None or fake.own_connect is not None:
            fake.log("connect-refused")
            err(BluezError("org.bluez.Error.Failed", "Operation already in progress"))
            return

        def done():
            fake.pending_connect = None
            if fake.cfg["connect_error"]:
                err(BluezError(*fake.cfg["connect_error"]))
                return False
            if fake.cfg["connect_without_link"]:
                ok()
                return False
            fake.link_up()
            ok()
            return False

        fake.pending_connect = (GLib.timeout_add(int(fake.cfg["connect_time"] * 1000), done), err)

    @dbus.service.method("org.bluez.Device1", async_callbacks=("ok", "err"))
    def Disconnect(self, ok, err):
        if self.fake.cfg["disconnect_busy"]:
            time.sleep(self.fake.cfg["disconnect_busy"])
        self.fake.log("disconnect", self.fake.received, self.fake.peak, repr(time.time()))
        self.fake.request_disconnect(ok)


class Chrc(Obj):
    # bluetoothd runs one write request per characteristic at a time and
    # refuses any write (with or without response) while one is out.
    write_pending = False

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, iface, name):
        if name == "MTU" and self.fake.cfg["mtu"] is not None:
            return dbus.UInt16(self.fake.cfg["mtu"])
        return self.fake.objects[self.path][iface][name]

    @dbus.service.method("org.bluez.GattCharacteristic1", in_signature="aya{sv}",
                         async_callbacks=("ok", "err"))
    def WriteValue(self, value, options, ok, err):
        fake = self.fake
        kind = str(options.get("type", ""))
        if not fake.connected:
            err(BluezError("org.bluez.Error.Failed", "Not connected"))
            return
        if self.path == fake.control_point:
            fake.log("credit-request", bytes(value).hex(), kind)
            if bytes(value) == b"\x14" and fake.cfg["credits"] == "grant":
                GLib.timeout_add(20, lambda: (fake.grant(16), False)[1])
            ok()
            return
        if fake.channel is not None:
            err(BluezError("org.bluez.Error.NotPermitted", "Write acquired"))
            return
        if self.write_pending:
            fake.log("write-in-progress", self.path)
            err(BluezError("org.bluez.Error.InProgress", "In Progress"))
            return
        if kind == "command":
            fake.link_queue.extend(bytes(value))
            fake.peak = max(fake.peak, len(fake.link_queue))
            fake.packet_arrived(len(value))
            ok()
            return
        fake.log("write-request", len(value), self.path)
        fake.write_arrived(len(value))
        self.write_pending = True
        refusal = fake.cfg["write_error"] or fake.cfg["write_error_once"]
        fake.cfg["write_error_once"] = None
        if refusal:
            name, text = refusal

            def reject():
                self.write_pending = False
                err(BluezError(name, text))
                return False
            GLib.timeout_add(10, reject)
            return

        def answer(lost=False):
            self.write_pending = False
            if lost:
                err(BluezError("org.bluez.Error.Failed", "Operation failed"))
                return
            fake.bin_file.write(bytes(value))
            fake.received += len(value)
            ok()
        fake.queue_request(answer)

    @dbus.service.method("org.bluez.GattCharacteristic1", in_signature="a{sv}", out_signature="ay",
                         async_callbacks=("ok", "err"))
    def ReadValue(self, options, ok, err):
        fake = self.fake
        if not fake.connected:
            err(BluezError("org.bluez.Error.Failed", "Not connected"))
            return
        fake.log("read", len(fake.link_queue))
        def answer(lost=False):
            if lost:
                err(BluezError("org.bluez.Error.Failed", "Operation failed"))
            elif fake.cfg["readable"]:
                ok(dbus.Array([dbus.Byte(0)], signature="y"))
            else:
                err(BluezError("org.bluez.Error.NotPermitted", "Read not permitted"))
        fake.queue_request(answer)


    @dbus.service.method("org.bluez.GattCharacteristic1", async_callbacks=("ok", "err"))
    def StartNotify(self, ok, err):
        fake = self.fake
        fake.log("start-notify", self.path)
        if self.path == NOTIFY_CHRC:
            mode = fake.cfg["notify_chrc"]
            if mode == "fails":
                err(BluezError("org.bluez.Error.NotPermitted", "Notify not permitted"))
            elif mode != "silent":
                fake.notifying = True
                ok()
            return
        if fake.cfg["credits"] == "notify-fails":
            err(BluezError("org.bluez.Error.NotPermitted", "Notify not permitted"))
            return
        ok()

    @dbus.service.method("org.bluez.GattCharacteristic1")
    def StopNotify(self):
        pass

    @dbus.service.method("org.bluez.GattCharacteristic1", in_signature="a{sv}", out_signature="hq")
    def AcquireWrite(self, options):
        fake = self.fake
        mode = fake.cfg["write_channel"]
        if mode == "unknown":
            raise BluezError("org.freedesktop.DBus.Error.UnknownMethod", "Unknown method AcquireWrite")
        if not fake.connected:
            raise BluezError("org.bluez.Error.Failed", "Not connected")
        if "write-without-response" not in fake.cfg["flags"]:
            raise BluezError("org.bluez.Error.NotSupported", "Operation is not supported")
        if mode == "refused" or fake.channel is not None:
            raise BluezError("org.bluez.Error.NotPermitted", "Write acquired")
        theirs = fake.open_channel()
        fd = dbus.types.UnixFd(theirs)  # a duplicate; ours closes below
        theirs.close()
        mtu = fake.cfg["mtu"] if fake.cfg["mtu"] is not None else 23
        return fd, dbus.UInt16(mtu)


def main():
    cfg = dict(DEFAULTS)
    cfg.update(json.loads(sys.argv[1]))
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    fake = Fake(bus, cfg)
    fake.root = Root(bus, fake)
    fake.exported = {}

    def export(cls, path):
        fake.exported[path] = cls(bus, path, fake)

    if cfg["adapter"]:
        powered = cfg["powered"] and cfg["power_after"] is None
        adapter = {"Address": ADDRESS[:-2] + "00", "Powered": dbus.Boolean(powered),
                   "Discovering": dbus.Boolean(False)}
        if cfg["power_state"]:
            adapter["PowerState"] = cfg["power_state"]
        late = cfg["adapter_announced_after"]
        if late is None:
            fake.add(ADAPTER, "org.bluez.Adapter1", adapter, signal=False)
        else:
            fake.add(OTHER_ADAPTER, "org.bluez.Adapter1",
                     {"Address": "AA:BB:CC:DD:EE:99", "Powered": dbus.Boolean(True),
                      "Discovering": dbus.Boolean(False)}, signal=False)
            export(OtherAdapter, OTHER_ADAPTER)
            GLib.timeout_add(int(late * 1000),
                             lambda: (fake.add(ADAPTER, "org.bluez.Adapter1", adapter), fake.log("adapter-announced"), False)[2])
        export(Adapter, ADAPTER)

    def device_props():
        props = {"Address": ADDRESS, "Adapter": dbus.ObjectPath(ADAPTER),
                 "Connected": dbus.Boolean(False), "ServicesResolved": dbus.Boolean(False)}
        if cfg["name"] is not None:
            props["Name"] = cfg["name"]
        props["Alias"] = cfg["alias"] or cfg["name"] or ADDRESS.replace(":", "-")
        return props

    export(Device, DEVICE)
    if cfg["cached"]:
        fake.add(DEVICE, "org.bluez.Device1", device_props(), signal=False)

    def advertise():
        if cfg["malformed"] == "signals" and DEVICE not in fake.objects:
            # Name as a number and RSSI as text; then the real values.
            fake.add(DEVICE, "org.bluez.Device1", {"Address": ADDRESS, "Name": dbus.Int32(7),
                                                   "RSSI": "strong", "Connected": "no"})
            fake.set(DEVICE, "org.bluez.Device1", Name=cfg["name"], Alias=cfg["name"],
                     Connected=dbus.Boolean(False), ServicesResolved=dbus.Boolean(False))
            fake.set(DEVICE, "org.bluez.Device1", RSSI=dbus.Int16(-60))
            return False
        if DEVICE in fake.objects:
            # bluetoothd signals RSSI only when it appears or moves by 8 dBm.
            if "RSSI" not in fake.objects[DEVICE]["org.bluez.Device1"]:
                fake.set(DEVICE, "org.bluez.Device1", RSSI=dbus.Int16(-60))
        else:
            props = device_props()
            props["RSSI"] = dbus.Int16(-60)
            fake.add(DEVICE, "org.bluez.Device1", props)
        return False
    fake.advertise = advertise

    gatt = [
        ("service0001", "00001800-0000-1000-8000-00805f9b34fb", [("char0002", "00002a00-0000-1000-8000-00805f9b34fb", ["read"])]),
        ("service0004", "00001801-0000-1000-8000-00805f9b34fb", [("char0005", "00002b29-0000-1000-8000-00805f9b34fb", ["read", "write"])]),
        ("service0010", (cfg["printer_uuids"] or [PRINTER_SERVICE])[0],
         [("char0011", (cfg["printer_uuids"] or [None, PRINTER_CHAR])[1], cfg["flags"])]
         + ([("char0012", NOTIFY_CHAR, ["notify"])] if cfg["notify_chrc"] else [])
         + ([("char0013", CONTROL_POINT, ["write", "write-without-response", "notify"])] if cfg["credits"] else [])),
    ]
    fake.control_point = DEVICE + "/service0010/char0013" if cfg["credits"] else None
    packet_ms = max(1, int(1000 * (cfg["mtu"] or 23) / cfg["print_rate"]))
    GLib.timeout_add(packet_ms, fake.print_packets)
    for spath, _, chars in gatt:
        export(Obj, DEVICE + "/" + spath)
        for cpath, _, _ in chars:
            export(Chrc, DEVICE + "/" + spath + "/" + cpath)

    def resolve_services():
        if not fake.connected:
            return False
        if cfg["resolved_first"]:
            fake.set(DEVICE, "org.bluez.Device1", ServicesResolved=dbus.Boolean(True))
        for spath, suuid, chars in gatt:
            full = DEVICE + "/" + spath
            fake.add(full, "org.bluez.GattService1",
                     {"UUID": suuid, "Device": dbus.ObjectPath(DEVICE), "Primary": dbus.Boolean(True)})
            for cpath, cuuid, flags in chars:
                props = {"UUID": cuuid, "Service": dbus.ObjectPath(full),
                         "Flags": dbus.Array(flags, signature="s")}
                if cfg["mtu"] is not None:
                    props["MTU"] = dbus.UInt16(cfg["announced_mtu"] or cfg["mtu"])
                fake.add(full + "/" + cpath, "org.bluez.GattCharacteristic1", props)
        if not cfg["resolved_first"]:
            fake.set(DEVICE, "org.bluez.Device1", ServicesResolved=dbus.Boolean(True))
        return False
    fake.resolve_services = resolve_services

    if cfg["linked"] is not None:
        props = device_props()
        props["Connected"] = dbus.Boolean(True)
        fake.add(DEVICE, "org.bluez.Device1", props, signal=False)
        fake.connected = True
        resolve_services()
        if cfg["linked"] != "held":
            GLib.timeout_add(int(cfg["linked"] * 1000), lambda: (fake.log("old-link-dropped"), fake.drop_link(), False)[2])

    GLib.timeout_add(10, fake.drain)

    def take_name():
        bus.request_name(BLUEZ)
        fake.log("bluez-up")
        if cfg["adapter"] and cfg["power_after"] is not None:
            def power_on():
                fake.set(ADAPTER, "org.bluez.Adapter1", Powered=dbus.Boolean(True))
                fake.log("powered")
                return False
            GLib.timeout_add(int(cfg["power_after"] * 1000), power_on)
        return False
    if cfg["bluez"]:
        if cfg["bluez_after"]:
            GLib.timeout_add(int(cfg["bluez_after"] * 1000), take_name)
        else:
            take_name()
    fake.log("ready")
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
