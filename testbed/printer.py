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

Record directory (--record):
  data.bin      every byte written, in arrival order
  writes.jsonl  one line per write: characteristic UUID, length, options
  events.jsonl  connections and disconnections seen on the adapter
"""

import argparse
import json
import os
import signal
import socket
import struct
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

    def write(self, uuid, value, options):
        self.data.write(value)
        self.total += len(value)
        opts = {str(k): (str(v) if isinstance(v, dbus.ObjectPath) else
                         int(v) if isinstance(v, (dbus.UInt16, dbus.Int16, dbus.UInt32)) else str(v))
                for k, v in options.items()}
        self.writes.write(json.dumps({"uuid": uuid, "len": len(value),
                                      "t": time.monotonic(), "options": opts}) + "\n")

    def event(self, **kw):
        kw["t"] = time.monotonic()
        self.events.write(json.dumps(kw) + "\n")


class Application(dbus.service.Object):
    def __init__(self, bus):
        self.path = "/quill/printer"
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
    def __init__(self, bus, index, uuid):
        self.path = "/quill/printer/service%d" % index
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
    def __init__(self, bus, service, uuid, flags, on_write=None):
        self.path = "%s/char%d" % (service.path, len(service.chrcs))
        self.service = service
        self.uuid = uuid
        self.flags = flags
        self.on_write = on_write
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
            answer = self.on_write(self, bytes(value), options)
        except dbus.exceptions.DBusException as e:
            error(e)
            return
        if answer:
            reply()
        # otherwise the write is left unanswered: the link is going down

    @dbus.service.method(CHRC_IFACE)
    def StartNotify(self):
        pass

    @dbus.service.method(CHRC_IFACE)
    def StopNotify(self):
        pass


class Advertisement(dbus.service.Object):
    def __init__(self, bus, name):
        self.path = "/quill/printer/adv0"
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


def hci_command(dev_id, ogf, ocf, params):
    """Sends one HCI command on a raw socket and waits for its completion."""
    s = socket.socket(socket.AF_BLUETOOTH, socket.SOCK_RAW, socket.BTPROTO_HCI)
    try:
        s.bind((dev_id,))
        # filter: event packets; Command Complete and Command Status
        s.setsockopt(socket.SOL_HCI, socket.HCI_FILTER,
                     struct.pack("<IQH", 1 << 4, (1 << 0x0e) | (1 << 0x0f), 0))
        opcode = (ogf << 10) | ocf
        s.send(struct.pack("<BHB", 1, opcode, len(params)) + params)
        s.settimeout(1.0)
        while True:
            ev = s.recv(260)
            if ev[1] == 0x0e and struct.unpack("<H", ev[4:6])[0] == opcode:
                return ev[6] if len(ev) > 6 else 0
            if ev[1] == 0x0f and struct.unpack("<H", ev[5:7])[0] == opcode:
                return ev[3]
    except OSError:
        return None
    finally:
        s.close()


class Printer:
    def __init__(self, args):
        self.args = args
        self.bus = dbus.SystemBus()
        self.adapter_path = "/org/bluez/" + args.adapter
        self.dev_id = int(args.adapter[3:])
        self.rec = Recorder(args.record)
        self.variant, _, arg = args.variant.partition(":")
        self.drop_after = int(arg) if arg else None
        self.dropped = False
        self.connected = set()
        self.app = Application(self.bus)
        self.build_services()

    def build_services(self):
        v = self.variant
        bus = self.bus
        if v in ("normal", "silent", "response-only", "reject", "drop", "drop-wwr",
                 "no-write-prop"):
            svc = Service(bus, 0, PREFERRED_SERVICE)
            Characteristic(bus, svc, NOTIFY_CHRC, ["notify"])
            flags = {"response-only": ["write"], "reject": ["write"], "drop": ["write"],
                     "no-write-prop": ["write-without-response"]}.get(v, BOTH)
            handler = self.reject if v == "reject" else self.record
            Characteristic(bus, svc, PREFERRED_CHRC, flags, handler)
            self.app.services.append(svc)
        if v in ("fallback", "no-write-prop"):
            svc = Service(bus, 1, OTHER_SERVICE)
            Characteristic(bus, svc, OTHER_NOTIFY, ["notify"])
            flags = BOTH if v == "fallback" else ["write"]
            Characteristic(bus, svc, OTHER_WRITE, flags, self.record)
            self.app.services.append(svc)
        if not self.app.services:
            sys.exit("printer: unknown variant " + self.args.variant)

    def record(self, chrc, value, options):
        if self.dropped:
            return False
        self.rec.write(chrc.uuid.upper(), value, options)
        if self.drop_after is not None and self.rec.total >= self.drop_after:
            self.dropped = True
            self.rec.event(kind="dropping", after=self.rec.total)
            GLib.idle_add(self.drop_link, str(options.get("device", "")))
            return False
        return True

    def reject(self, chrc, value, options):
        self.rec.write(chrc.uuid.upper() + "/rejected", value, options)
        raise Rejected("Write not permitted")

    def drop_link(self, device):
        paths = [device] if device else list(self.connected)
        for p in paths:
            try:
                dev = dbus.Interface(self.bus.get_object(BLUEZ, p), "org.bluez.Device1")
                dev.Disconnect(timeout=5)
            except dbus.exceptions.DBusException as e:
                self.rec.event(kind="drop-failed", error=str(e))
        return False

    def on_props(self, interface, changed, invalidated, path=None):
        if interface != "org.bluez.Device1" or not path.startswith(self.adapter_path + "/"):
            return
        if "Connected" in changed:
            if changed["Connected"]:
                self.connected.add(path)
            else:
                self.connected.discard(path)
                self.dropped = False
            self.rec.event(kind="connected" if changed["Connected"] else "disconnected",
                           device=path)

    def toggle_advertising(self):
        # The emulated controller reports an advertisement once per scan
        # start; switching advertising off and on makes it report again.
        if not self.connected:
            hci_command(self.dev_id, 0x08, 0x000a, b"\x00")
            hci_command(self.dev_id, 0x08, 0x000a, b"\x01")
        return True

    def start(self):
        adapter = self.bus.get_object(BLUEZ, self.adapter_path)
        props = dbus.Interface(adapter, PROP_IFACE)
        props.Set("org.bluez.Adapter1", "Powered", dbus.Boolean(True))
        props.Set("org.bluez.Adapter1", "Alias", dbus.String(self.args.name))
        self.bus.add_signal_receiver(self.on_props, dbus_interface=PROP_IFACE,
                                     signal_name="PropertiesChanged", bus_name=BLUEZ,
                                     path_keyword="path")
        loop = GLib.MainLoop()
        self.pending = 2 if self.variant != "silent" else 1

        def ok(what):
            def cb():
                self.rec.event(kind="registered", what=what)
                self.pending -= 1
                if self.pending == 0:
                    if self.variant != "silent":
                        GLib.timeout_add(1000, self.toggle_advertising)
                    if self.args.ready:
                        with open(self.args.ready, "w") as f:
                            f.write("%d\n" % os.getpid())
            return cb

        def fail(what):
            def cb(error):
                print("printer: %s registration failed: %s" % (what, error), file=sys.stderr)
                loop.quit()
                sys.exit(1)
            return cb

        dbus.Interface(adapter, GATT_MANAGER).RegisterApplication(
            self.app.path, {}, reply_handler=ok("gatt"), error_handler=fail("gatt"))
        if self.variant != "silent":
            self.adv = Advertisement(self.bus, self.args.name)
            dbus.Interface(adapter, ADV_MANAGER).RegisterAdvertisement(
                self.adv.path, {}, reply_handler=ok("adv"), error_handler=fail("adv"))
        signal.signal(signal.SIGTERM, lambda *a: loop.quit())
        GLib.unix_signal_add(GLib.PRIORITY_HIGH, signal.SIGTERM, loop.quit)
        loop.run()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--adapter", default="hci1")
    p.add_argument("--name", default="Quill Virtual Printer 01")
    p.add_argument("--variant", default="normal")
    p.add_argument("--record", default="/tmp/printer")
    p.add_argument("--ready", default=None)
    args = p.parse_args()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    Printer(args).start()


if __name__ == "__main__":
    main()
