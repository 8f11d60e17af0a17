#!/usr/bin/python3
"""The bed's btvirt keeps initiating an LE link (testbed/btvirt-connect.patch).
Runs inside the VM (testbed/vm --printer silent): an LE Create Connection
from hci0 to hci1 while hci1 does not advertise stays pending, and links
once hci1 advertises; a pending one cancelled ends with Command Complete
(success) and a Connection Complete of Unknown Connection Identifier (0x02).
Debian's btvirt fails the first at once with 0x3E and refuses the cancel."""
import socket
import struct
import subprocess
import sys
import time

EVENT_PACKETS = 1 << 4
LE_META, CMD_COMPLETE, CMD_STATUS, DISCONNECT_COMPLETE = 0x3E, 0x0E, 0x0F, 0x05


def address(dev):
    out = subprocess.run(["hciconfig", dev], capture_output=True, text=True, check=True).stdout
    return bytes(reversed(bytes.fromhex(out.split("BD Address: ")[1].split()[0].replace(":", ""))))


def raw(dev_id):
    s = socket.socket(socket.AF_BLUETOOTH, socket.SOCK_RAW, socket.BTPROTO_HCI)
    s.setsockopt(socket.SOL_HCI, socket.HCI_FILTER,
                 struct.pack("<IIIH2x", EVENT_PACKETS, 0xFFFFFFFF, 0xFFFFFFFF, 0))
    s.bind((dev_id,))
    s.settimeout(0.1)
    return s


def command(s, ogf, ocf, params=b""):
    s.send(struct.pack("<BHB", 1, (ogf << 10) | ocf, len(params)) + params)


def events(s, seconds):
    """The events of interest for `seconds`: (kind, status, handle)."""
    got, end = [], time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            p = s.recv(300)
        except socket.timeout:
            continue
        if p[1] == LE_META and p[3] == 0x01:
            got.append(("connected", p[4], struct.unpack("<H", p[5:7])[0]))
        elif p[1] == CMD_COMPLETE:
            got.append(("complete 0x%04x" % struct.unpack("<H", p[4:6])[0], p[6], None))
        elif p[1] == CMD_STATUS:
            got.append(("status 0x%04x" % struct.unpack("<H", p[5:7])[0], p[3], None))
        elif p[1] == DISCONNECT_COMPLETE:
            got.append(("disconnected", p[3], None))
    return got


def main():
    central, printer = raw(0), raw(1)
    create = struct.pack("<HHBB6sBHHHHHH", 0x60, 0x60, 0, 0, address("hci1"), 0, 0x28, 0x28, 0, 0x2A, 0, 0)
    failures = []

    command(printer, 0x08, 0x000A, b"\x00")  # not advertising (the silent printer never does)
    events(printer, 0.3)
    command(central, 0x08, 0x000D, create)
    waiting = events(central, 1.5)
    if any(kind == "connected" for kind, _, _ in waiting):
        failures.append("the attempt ended while the printer did not advertise: %s" % waiting)
    command(printer, 0x08, 0x000A, b"\x01")
    linked = [e for e in events(central, 1.5) if e[0] == "connected"]
    if not linked or linked[0][1] != 0:
        failures.append("no link once the printer advertised: %s" % linked)
    else:
        command(central, 0x01, 0x0006, struct.pack("<HB", linked[0][2], 0x13))
        events(central, 1.0)

    command(printer, 0x08, 0x000A, b"\x00")
    events(printer, 0.3)
    command(central, 0x08, 0x000D, create)
    events(central, 0.5)
    command(central, 0x08, 0x000E)
    cancelled = [e[:2] for e in events(central, 1.0)]
    if cancelled[:2] != [("complete 0x200e", 0), ("connected", 0x02)]:
        failures.append("a pending attempt cancelled gave %s, expected Command Complete (0) and a "
                        "Connection Complete of 0x02" % cancelled)

    for f in failures:
        print("FAIL " + f)
    print("ok   an LE link waits for its advertiser, and a cancel ends it" if not failures else "")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
