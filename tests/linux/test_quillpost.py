#!/usr/bin/python3
"""quillpost against a fake org.bluez on a private system bus."""

import base64
import fcntl
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import dbus

HERE = os.path.dirname(os.path.abspath(__file__))
BINARY = os.environ.get("QUILLPOST", "quillpost")
UART = "49535343-8841-43F4-A8D4-ECBE34729BB3"
ADAPTER = "/org/bluez/hci0"
DEVICE = ADAPTER + "/dev_AA_BB_CC_DD_EE_01"
LOCK = "/run/lock/quillpost/AA:BB:CC:DD:EE:01"

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:path={dir}/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    {extra}
  </policy>
</busconfig>
"""


def wait_for(predicate, what, limit=20.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if predicate():
            return
        time.sleep(0.02)
    raise AssertionError("gave up waiting for " + what)


class Run:
    """One run of the tool against one fake."""

    def __init__(self, tmp, scenario, args, policy=""):
        self.tmp = tmp
        self.out = os.path.join(tmp, "fake")
        with open(os.path.join(tmp, "bus.conf"), "w") as f:
            f.write(BUS_CONFIG.format(dir=tmp, extra=policy))
        self.daemon = subprocess.Popen(["dbus-daemon", "--nofork", "--nopidfile",
                                        "--config-file=" + os.path.join(tmp, "bus.conf")])
        wait_for(lambda: os.path.exists(os.path.join(tmp, "bus")), "the bus socket")
        self.env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + os.path.join(tmp, "bus"))
        scenario = dict(scenario, out=self.out)
        self.fake = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "fake_bluez.py"), json.dumps(scenario)],
                                     env=self.env)
        wait_for(lambda: "ready" in self.log(), "the fake to start")
        if args is not None:
            self.again(args)

    def again(self, args):
        """Runs the tool (once more) against the same fake."""
        self.wait(self.start(args))

    def start(self, args):
        """Starts the tool against this fake without waiting for it."""
        return subprocess.Popen([BINARY] + args, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def wait(self, proc):
        """Collects a run started with start(): its status (negative: the
        signal that ended it), stdout and stderr."""
        out, err = proc.communicate(timeout=60)
        self.status, self.stdout, self.stderr = proc.returncode, out.decode(), err.decode()
        if self.lines("start-discovery"):
            # No discovery session of the tool's may outlive it.
            wait_for(lambda: not self.bluez_state()[0], "the adapter to stop discovering")

    def bluez_state(self):
        """(adapter Discovering, device Connected) as a client of org.bluez sees them."""
        bus = dbus.bus.BusConnection(self.env["DBUS_SYSTEM_BUS_ADDRESS"])
        try:
            root = bus.get_object("org.bluez", "/")
            tree = root.GetManagedObjects(dbus_interface="org.freedesktop.DBus.ObjectManager")
        finally:
            bus.close()
        device = tree.get(DEVICE, {}).get("org.bluez.Device1", {})
        return bool(tree[ADAPTER]["org.bluez.Adapter1"]["Discovering"]), bool(device.get("Connected", False))

    def log(self):
        try:
            with open(self.out + ".log") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def lines(self, word):
        return [line.split() for line in self.log().splitlines() if line.split()[:1] == [word]]

    def received(self):
        with open(self.out + ".bin", "rb") as f:
            return f.read()

    def close(self):
        for p in (self.fake, self.daemon):
            p.terminate()
            p.wait(timeout=10)


class FakeBluezTest(unittest.TestCase):
    def run_tool(self, args, scenario=None, policy=""):
        """A fake with `scenario`, and one run of the tool against it unless args is None."""
        tmp = tempfile.mkdtemp(prefix="quill-")
        run = Run(tmp, scenario or {}, args, policy)
        self.addCleanup(run.close)
        return run

    def assertLinkReleased(self, run):
        # The tool asked for the link to go, and bluetoothd takes it down (2 s later).
        wait_for(lambda: run.lines("disconnect"), "the Disconnect call")
        wait_for(lambda: not run.bluez_state()[1], "the link to go")

    def assertOutcome(self, run, status, line):
        stream, other = (run.stdout, run.stderr) if status == 0 else (run.stderr, run.stdout)
        self.assertEqual((run.status, stream, other), (status, line + "\n", ""))


class AdapterStates(FakeBluezTest):
    def test_no_system_bus(self):
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent/bus")
        done = subprocess.run([BINARY, "Printer", "SGVsbG8="], env=env, capture_output=True, timeout=30)
        self.assertEqual((done.returncode, done.stderr.decode(), done.stdout),
                         (3, "Bluetooth is unavailable (state 2).\n", b""))

    def test_unusable_adapters(self):
        # A stack that may be starting is given a grace of 5 s before it
        # counts as unavailable; an adapter switched off by rfkill and a
        # policy that refuses the tool do not get it.
        cases = [
            ("org.bluez absent", {"bluez": False}, "", 2, True),
            ("no adapter", {"adapter": False}, "", 2, True),
            ("adapter off", {"powered": False}, "", 4, True),
            ("adapter blocked by rfkill", {"powered": False, "power_state": "off-blocked"}, "", 4, False),
            ("blocked by policy", {}, '<deny send_destination="org.bluez"/>', 3, False),
            ("Powered of the wrong type", {"malformed": "tree"}, "", 4, True),
            ("object tree of the wrong signature", {"malformed": "reply"}, "", 2, True),
        ]
        for label, scenario, policy, state, waited in cases:
            with self.subTest(label):
                run = self.run_tool(None, scenario, policy)
                started = time.monotonic()
                run.again(["Printer", "--probe"])
                took = time.monotonic() - started
                self.assertOutcome(run, 3, "Bluetooth is unavailable (state %d)." % state)
                self.assertEqual(run.lines("connect"), [])
                if waited:
                    self.assertGreaterEqual(took, 5.0)
                else:
                    self.assertLess(took, 5.0)

    def test_a_starting_stack_is_waited_for(self):
        # bluetoothd takes its name late, and its adapter appears unpowered
        # and is switched on a moment later, as after a boot or a restart.
        for label, scenario in [("name taken late", {"bluez_after": 1.5}),
                                ("adapter powered late", {"power_after": 1.0}),
                                ("both", {"bluez_after": 1.0, "power_after": 0.5})]:
            with self.subTest(label):
                run = self.run_tool(["QP-Printer", "--probe"], scenario)
                self.assertOutcome(run, 0, "BLE printer ready: QP-Printer 01 via %s." % UART)


    def test_adapters_announced_in_either_order(self):
        # hci1 (nothing in range) is known first and the run scans on it;
        # hci0, first in path order and the one with the printer, is
        # announced later: the scan moves to it and the job prints.
        run = self.run_tool(["QP-Printer", "SGVsbG8="], {"adapter_announced_after": 1.0})
        self.assertOutcome(run, 0, "BLE write accepted by QP-Printer 01 via %s." % UART)
        self.assertEqual(run.received(), b"Hello")
        self.assertEqual(run.lines("other-adapter")[:2], [["other-adapter", "start-discovery"],
                                                          ["other-adapter", "stop-discovery"]])


class Probe(FakeBluezTest):
    def test_probe_scans_le_connects_and_disconnects(self):
        run = self.run_tool(["qp-printer", "--probe"])
        self.assertOutcome(run, 0, "BLE printer ready: QP-Printer 01 via %s." % UART)
        self.assertEqual(run.lines("filter"), [["filter", '{"DuplicateData":', '"0",', '"Transport":', '"le"}']])
        # The scan ends before the link is made, not when the process goes.
        events = [line.split()[0] for line in run.log().splitlines()]
        self.assertLess(events.index("stop-discovery"), events.index("connect"))
        self.assertLinkReleased(run)

    def test_device_known_before_the_scan_is_found_when_it_advertises(self):
        run = self.run_tool(["QP-Printer", "--probe"], {"cached": True})
        self.assertOutcome(run, 0, "BLE printer ready: QP-Printer 01 via %s." % UART)

    def test_a_lost_advertising_report_is_heard_when_the_scan_starts_again(self):
        run = self.run_tool(["QP-Printer", "--probe"], {"missed_reports": 2})
        self.assertOutcome(run, 0, "BLE printer ready: QP-Printer 01 via %s." % UART)
        self.assertEqual(len(run.lines("start-discovery")), 3)
        # Each start follows the stop before it, and the run leaves no scan.
        events = [line.split()[0] for line in run.log().splitlines()
                  if line.split()[0] in ("start-discovery", "stop-discovery")]
        self.assertEqual(events, ["start-discovery", "stop-discovery"] * 3)

    def test_properties_of_the_wrong_type_count_as_absent(self):
        run = self.run_tool(["QP-Printer", "--probe"], {"malformed": "signals"})
        self.assertOutcome(run, 0, "BLE printer ready: QP-Printer 01 via %s." % UART)

    def test_services_resolved_ahead_of_their_objects(self):
        run = self.run_tool(["QP-Printer", "--probe"], {"resolved_first": True})
        self.assertOutcome(run, 0, "BLE printer ready: QP-Printer 01 via %s." % UART)

    def test_user_alias_stands_for_a_missing_name(self):
        run = self.run_tool(["Kitchen", "--probe"], {"name": None, "alias": "Kitchen printer"})
        self.assertOutcome(run, 0, "BLE printer ready: Kitchen via %s." % UART)

    def test_generic_attribute_service_is_never_chosen(self):
        # 1801 holds a writable 2B29 ahead of an unknown service's characteristic
        # with the same flags; bluetoothd writes there itself.
        payload = os.urandom(600)
        run = self.run_tool(["QP", base64.b64encode(payload).decode()],
                            {"flags": ["read", "write"],
                             "printer_uuids": ["0000ff00-0000-1000-8000-00805f9b34fb",
                                               "0000ff02-0000-1000-8000-00805f9b34fb"]})
        self.assertOutcome(run, 0, "BLE write confirmed by QP-Printer 01 via FF02.")
        self.assertEqual(run.received(), payload)
        self.assertEqual({line[2].rsplit("/", 2)[1] for line in run.lines("write-request")}, {"service0010"})


class Writes(FakeBluezTest):
    def test_with_response_chunks_follow_the_mtu(self):
        payload = bytes(range(256)) * 4
        # (MTU, MTU announced in the objects' signals, expected chunk)
        for mtu, announced, chunk in [(517, None, 510), (185, None, 182), (48, None, 45), (None, None, 20),
                                      (185, 23, 182)]:
            with self.subTest(mtu=mtu, announced=announced):
                run = self.run_tool(["QP-Printer", base64.b64encode(payload).decode()],
                                    {"flags": ["write"], "mtu": mtu, "announced_mtu": announced})
                self.assertOutcome(run, 0, "BLE write confirmed by QP-Printer 01 via %s." % UART)
                self.assertEqual(run.received(), payload)
                sizes = [int(line[1]) for line in run.lines("write-request")]
                self.assertEqual(max(sizes), chunk)

    def test_without_response_everything_arrives_before_the_link_is_dropped(self):
        # 80 kB over a link of 40 kB/s: far more than the settle delay covers.
        # Through the write channel bluetoothd offers, and as WriteValue calls
        # where it has none to give. The fake reads the channel only every
        # 10 ms and queues a read ahead of what it has not read yet: a proof
        # asked too early would end the job with bytes still to go.
        payload = os.urandom(80_000)
        for channel in ("offered", "refused", "unknown"):
            with self.subTest(write_channel=channel):
                run = self.run_tool(["QP-Printer", base64.b64encode(payload).decode()],
                                    {"link_rate": 40_000, "write_channel": channel})
                self.assertOutcome(run, 0, "BLE write accepted by QP-Printer 01 via %s." % UART)
                wait_for(lambda: run.lines("disconnect"), "the Disconnect call")
                [[_, received, peak, _]] = run.lines("disconnect")
                self.assertEqual(int(received), len(payload))
                self.assertEqual(run.received(), payload)
                self.assertEqual(len(run.lines("channel-acquired")), 1 if channel == "offered" else 0)
                # The bytes queued but not yet sent never took more than a
                # second of link time.
                self.assertLessEqual(int(peak), 40_000)


class Credits(FakeBluezTest):
    """A printer that grants credits for write commands on its control point."""

    def events(self, run):
        return [line.split()[0] for line in run.log().splitlines()]

    def test_no_write_command_goes_without_a_credit(self):
        # 60 kB at 40 kB/s to a printer that prints 20 kB/s from a queue of
        # 16 packets: without credits most of it would find the queue full.
        # Through the write channel and as WriteValue calls.
        payload = os.urandom(60000)
        for channel in ("offered", "unknown"):
            with self.subTest(channel=channel):
                run = self.run_tool(["QP-Printer", base64.b64encode(payload).decode()],
                                    {"credits": "grant", "write_channel": channel})
                self.assertOutcome(run, 0, "BLE write accepted by QP-Printer 01 via %s." % UART)
                self.assertEqual(run.received(), payload)
                self.assertEqual(run.lines("write-without-credit"), [])
                self.assertEqual(run.lines("credit-request"), [["credit-request", "14", "request"]])
                events = self.events(run)
                # Notifications on, then the request, then the first grant, all before the job.
                self.assertLess(events.index("start-notify"), events.index("credit-request"))
                self.assertLess(events.index("credit-request"), events.index("grant"))
                self.assertGreater(len(run.lines("grant")), 1)  # credits came back and were used

    def test_a_printer_that_does_not_answer_is_written_to_without_credits(self):
        payload = os.urandom(20000)
        for credits in ("silent", "notify-fails"):
            with self.subTest(credits=credits):
                run = self.run_tool(["QP-Printer", base64.b64encode(payload).decode()], {"credits": credits})
                self.assertOutcome(run, 0, "BLE write accepted by QP-Printer 01 via %s." % UART)
                self.assertEqual(run.received(), payload)
                # A failed notification enable asks for nothing.
                self.assertEqual(len(run.lines("credit-request")), 1 if credits == "silent" else 0)

    def test_no_credits_are_asked_for_writes_with_response(self):
        payload = os.urandom(2000)
        run = self.run_tool(["QP-Printer", base64.b64encode(payload).decode()],
                            {"credits": "grant", "flags": ["write"]})
        self.assertOutcome(run, 0, "BLE write confirmed by QP-Printer 01 via %s." % UART)
        self.assertEqual(run.received(), payload)
        self.assertEqual((run.lines("start-notify"), run.lines("credit-request")), ([], []))


class XonXoff(FakeBluezTest):
    """A printer that says XOFF and XON on its data service's notify characteristic."""

    NOTIFY = DEVICE + "/service0010/char0012"

    def test_xoff_holds_every_write_until_xon(self):
        # XOFF a third into the job, XON a second later: nothing the tool
        # sends after it heard XOFF may arrive before XON, and the job is
        # whole. Write Commands through the channel and as WriteValue calls,
        # writes with response; the last of the two bytes in one
        # notification counts.
        payload = os.urandom(60_000)
        cases = [
            ("channel", {}, "accepted"),
            ("WriteValue calls", {"write_channel": "unknown"}, "accepted"),
            ("with response", {"flags": ["write"]}, "confirmed"),
            ("both bytes in each notification", {"xoff_value": "1113", "xon_value": "131100"}, "accepted"),
        ]
        for label, scenario, word in cases:
            with self.subTest(label):
                run = self.run_tool(["QP-Printer", base64.b64encode(payload).decode()],
                                    dict({"notify_chrc": "ok", "xoff_after": 20_000, "xon_after": 1.0}, **scenario))
                self.assertOutcome(run, 0, "BLE write %s by QP-Printer 01 via %s." % (word, UART))
                self.assertEqual(run.received(), payload)
                self.assertEqual(run.lines("write-after-xoff"), [])
                xoff, xon = run.lines("xoff"), run.lines("xon")
                self.assertEqual((len(xoff), len(xon)), (1, 1), "one pause, ended by XON before the job ended")
                self.assertEqual(xoff[0][2], "True", "notifications were enabled before XOFF")
                self.assertLess(int(xon[0][1]), len(payload), "the job went on after XON")
                self.assertEqual(run.lines("start-notify"), [["start-notify", self.NOTIFY]])

    def test_a_printer_that_never_says_xon_times_out(self):
        payload = os.urandom(60_000)
        started = time.monotonic()
        run = self.run_tool(["QP-Printer", base64.b64encode(payload).decode()],
                            {"notify_chrc": "ok", "xoff_after": 20_000})
        took = time.monotonic() - started
        self.assertOutcome(run, 2, "Timed out finding or writing to QP-Printer.")
        self.assertGreater(took, 14.5)
        self.assertEqual(run.lines("write-after-xoff"), [])
        self.assertLess(len(run.received()), len(payload))
        self.assertLinkReleased(run)

    def test_a_printer_that_cannot_be_heard_is_written_to_at_once(self):
        # Notifications refused, or their enable never answered: the job
        # goes as to a printer without them, waiting for nothing.
        payload = os.urandom(20_000)
        for mode in ("fails", "silent", "ok"):
            with self.subTest(notify_chrc=mode):
                run = self.run_tool(["QP-Printer", base64.b64encode(payload).decode()], {"notify_chrc": mode})
                self.assertOutcome(run, 0, "BLE write accepted by QP-Printer 01 via %s." % UART)
                self.assertEqual(run.received(), payload)
                self.assertEqual(run.lines("start-notify"), [["start-notify", self.NOTIFY]])

    def test_credits_and_xon_xoff_together(self):
        # The control point keeps its own enable and its grants; XOFF still
        # holds the writes credits would let go.
        payload = os.urandom(60_000)
        run = self.run_tool(["QP-Printer", base64.b64encode(payload).decode()],
                            {"credits": "grant", "notify_chrc": "ok", "xoff_after": 20_000, "xon_after": 1.0})
        self.assertOutcome(run, 0, "BLE write accepted by QP-Printer 01 via %s." % UART)
        self.assertEqual(run.received(), payload)
        self.assertEqual((run.lines("write-after-xoff"), run.lines("write-without-credit")), ([], []))
        self.assertEqual(sorted(line[1] for line in run.lines("start-notify")),
                         [self.NOTIFY, DEVICE + "/service0010/char0013"])


class ExistingLink(FakeBluezTest):
    def test_link_of_a_previous_run_is_waited_out(self):
        # The old link goes 1 s into the run, as BlueZ drops it 2 s after
        # the previous run's Disconnect; the job must go over a new link.
        payload = os.urandom(80_000)  # 2 s at the fake's 40 kB/s: longer than the old link lasts
        run = self.run_tool(["QP-Printer", base64.b64encode(payload).decode()], {"linked": 1.0})
        self.assertOutcome(run, 0, "BLE write accepted by QP-Printer 01 via %s." % UART)
        self.assertEqual(len(run.lines("connect")), 1)
        self.assertEqual(run.received(), payload)

    def test_back_to_back_runs_each_get_a_whole_link(self):
        # The first run's link stays up 2 s after its Disconnect (longer on a
        # loaded host), into the second run: the second job must not go over
        # that dying link.
        for delay in (2.0, 4.0):
            with self.subTest(disconnect_delay=delay):
                first, second = os.urandom(40_000), os.urandom(40_000)
                run = self.run_tool(["QP-Printer", base64.b64encode(first).decode()], {"disconnect_delay": delay})
                self.assertOutcome(run, 0, "BLE write accepted by QP-Printer 01 via %s." % UART)
                run.again(["QP-Printer", base64.b64encode(second).decode()])
                self.assertOutcome(run, 0, "BLE write accepted by QP-Printer 01 via %s." % UART)
                self.assertEqual(run.received(), first + second)
                self.assertEqual(len(run.lines("connect")), 2)
                self.assertLinkReleased(run)

    def test_link_held_by_another_client_is_used(self):
        run = self.run_tool(["QP-Printer", "--probe"], {"linked": "held"})
        self.assertOutcome(run, 0, "BLE printer ready: QP-Printer 01 via %s." % UART)
        self.assertEqual(run.lines("connect"), [])
        # Disconnect would drop the link for its owner too: it stays up. The
        # bus hands the fake our query after anything the tool sent before it
        # exited, so the log is complete once the query is answered.
        self.assertTrue(run.bluez_state()[1])
        self.assertEqual(run.lines("disconnect"), [])


class Failures(FakeBluezTest):
    def test_failures_reach_the_caller_with_bluez_text(self):
        cases = [
            ("connect fails", {"connect_error": ["org.bluez.Error.Failed", "le-connection-abort-by-local"]},
             4, "Could not connect to QP-Printer 01: le-connection-abort-by-local"),
            ("Connect answered without a link", {"connect_without_link": True},
             4, "Could not connect to QP-Printer 01: Connection not established"),
            ("write rejected", {"flags": ["write"], "write_error": ["org.bluez.Error.NotPermitted",
                                                                   "Write not permitted"]},
             8, "Bluetooth printer rejected the write: Write not permitted"),
            ("link lost mid-transfer", {"link_rate": 20_000,
                                        "disconnect_after": 10_000},
             5, "Printer disconnected before the write completed: Connection lost"),
            # what the channel held unread is lost, and the link stays up
            ("write channel closed", {"channel_closed_after": 10_000},
             8, "Bluetooth printer rejected the write: bluetoothd closed the write channel"),
        ]
        payload = base64.b64encode(os.urandom(40_000)).decode()
        for label, scenario, status, line in cases:
            with self.subTest(label):
                run = self.run_tool(["QP-Printer", payload], scenario)
                self.assertOutcome(run, status, line)

    def test_connection_attempt_is_abandoned_at_the_deadline(self):
        # bluetoothd keeps trying to connect after the client is gone, unless
        # the attempt is cancelled: the printer would be linked after the run.
        run = self.run_tool(["QP-Printer", "--probe"], {"connect_time": 120})
        self.assertOutcome(run, 2, "Timed out finding or writing to QP-Printer.")
        wait_for(lambda: run.lines("connect-cancelled"), "the attempt to be cancelled")
        self.assertFalse(run.bluez_state()[1])


class Turns(FakeBluezTest):
    def test_two_runs_to_one_printer_take_turns(self):
        # The second starts while the first is writing, for longer than a
        # dying link is waited out: without turns it would take the first
        # run's link for another client's, write into it and lose it to the
        # first run's Disconnect.
        first, second = os.urandom(160_000), os.urandom(20_000)  # 4 s and 0.5 s at 40 kB/s
        jobs = tempfile.mkdtemp(prefix="quill-")
        for name, data in (("first", first), ("second", second)):
            with open(os.path.join(jobs, name), "wb") as f:
                f.write(data)
        run = self.run_tool(None)
        a = run.start(["QP-Printer", "@" + os.path.join(jobs, "first")])
        time.sleep(0.5)
        b = run.start(["QP-Printer", "@" + os.path.join(jobs, "second")])
        run.wait(a)
        self.assertOutcome(run, 0, "BLE write accepted by QP-Printer 01 via %s." % UART)
        run.wait(b)
        self.assertOutcome(run, 0, "BLE write accepted by QP-Printer 01 via %s." % UART)
        self.assertEqual(run.received(), first + second, "one job whole, then the other")
        self.assertEqual(run.lines("write-in-progress"), [])
        self.assertLinkReleased(run)

    def test_lock_held_elsewhere_is_waited_for_within_the_deadline(self):
        # Held by another run (here: this test) for the whole run: the
        # deadline ends the wait, and the printer's link is left alone.
        os.makedirs(os.path.dirname(LOCK), exist_ok=True)
        with open(LOCK, "a") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            run = self.run_tool(["QP-Printer", "--probe"])
        self.assertOutcome(run, 2, "Timed out finding or writing to QP-Printer.")
        self.assertEqual(run.lines("connect"), [])
        self.assertEqual(run.lines("disconnect"), [])

    def killed_mid_job(self, scenario=None):
        """A fake whose printer a run was killed writing to, its link still up."""
        job = os.path.join(tempfile.mkdtemp(prefix="quill-"), "job.bin")
        with open(job, "wb") as f:
            f.write(os.urandom(200_000))
        run = self.run_tool(None, scenario)
        proc = run.start(["QP-Printer", "@" + job])
        wait_for(lambda: run.lines("read"), "the transfer to begin")
        proc.kill()
        proc.wait()
        time.sleep(3)  # longer than a dropped link lasts
        self.assertTrue(run.bluez_state()[1], "bluetoothd keeps the killed run's link")
        return run

    def test_link_left_by_a_killed_run_is_dropped_before_the_next_job(self):
        run = self.killed_mid_job()
        half = len(run.received())
        second = os.urandom(4_000)
        run.again(["QP-Printer", base64.b64encode(second).decode()])
        self.assertOutcome(run, 0, "BLE write accepted by QP-Printer 01 via %s." % UART)
        # The printer may be inside the killed job: the new one starts on a new link.
        events = [line[0] for line in map(str.split, run.log().splitlines()) if line[0] in ("connect", "disconnect")]
        self.assertEqual(events, ["connect", "disconnect", "connect", "disconnect"])
        self.assertEqual(run.received()[half:], second)
        self.assertLinkReleased(run)

    def test_a_connection_bluetoothd_makes_by_itself_is_waited_for(self):
        # Once the killed run's link goes, bluetoothd connects again on its
        # own and refuses Connect meanwhile: the job waits for that link,
        # within the deadline, which also ends bluetoothd's attempt.
        second = os.urandom(4_000)
        for own_connect, status, line in (
                (1.0, 0, "BLE write accepted by QP-Printer 01 via %s." % UART),
                (60.0, 2, "Timed out finding or writing to QP-Printer.")):
            with self.subTest(own_connect=own_connect):
                run = self.killed_mid_job({"reconnects_after_drop": own_connect})
                half = len(run.received())
                run.again(["QP-Printer", base64.b64encode(second).decode()])
                self.assertOutcome(run, status, line)
                self.assertTrue(run.lines("connect-refused"), "Connect was refused while bluetoothd connected")
                self.assertEqual(run.received()[half:], second if status == 0 else b"")
                if status == 0:
                    self.assertLinkReleased(run)
                else:
                    self.assertTrue(run.lines("own-connect-cancelled"), "bluetoothd's attempt left running")

    def test_runs_waiting_for_the_printer_go_in_start_order_on_one_handed_link(self):
        jobs = [os.urandom(20_000) for _ in range(4)]  # 0.5 s each at 40 kB/s
        folder = tempfile.mkdtemp(prefix="quill-")
        run = self.run_tool(None)
        procs = []
        for i, data in enumerate(jobs):
            path = os.path.join(folder, "job%d" % i)
            with open(path, "wb") as f:
                f.write(data)
            procs.append(run.start(["QP-Printer", "@" + path]))
            time.sleep(0.2)
        for proc in procs:
            run.wait(proc)
            self.assertOutcome(run, 0, "BLE write accepted by QP-Printer 01 via %s." % UART)
        self.assertEqual(run.received(), b"".join(jobs), "each job whole, in the order the runs started")
        self.assertEqual(len(run.lines("connect")), 1, "every later run wrote into the link it was handed")
        self.assertEqual(len(run.lines("disconnect")), 1, "the last run dropped it")
        self.assertLinkReleased(run)

    def test_handed_link_comes_with_the_write_channel_free(self):
        # bluetoothd notices a closed channel late when it is busy, and until
        # then refuses AcquireWrite and WriteValue alike: the run handing the
        # link on keeps its turn until the channel is reported free.
        run = self.run_tool(None, {"channel_release_lag": 0.3})
        jobs = [os.urandom(4_000) for _ in range(2)]
        procs = []
        for data in jobs:
            procs.append(run.start(["QP-Printer", base64.b64encode(data).decode()]))
            time.sleep(0.2)
        for proc in procs:
            run.wait(proc)
            self.assertOutcome(run, 0, "BLE write accepted by QP-Printer 01 via %s." % UART)
        self.assertEqual(run.received(), b"".join(jobs))
        self.assertEqual(len(run.lines("connect")), 1)
        self.assertEqual(len(run.lines("channel-acquired")), 2, "each run wrote through a channel of its own")

    def test_proven_job_hands_its_link_on_before_its_run_reports(self):
        # Once the first job's every byte is at the printer, the waiting run
        # writes while the first settles: it has its write channel before
        # the first run has ended, and the jobs still arrive one after the other.
        # The first job takes 2 s, so that the second run is waiting for the
        # turn when it is proven: with 0.5 s, the sanitizer build's second
        # run was once still looking for the printer then, and was not
        # handed the link.
        run = self.run_tool(None)
        jobs = [os.urandom(80_000), os.urandom(20_000)]  # 2 s and 0.5 s at 40 kB/s
        a = run.start(["QP-Printer", base64.b64encode(jobs[0]).decode()])
        time.sleep(0.2)
        b = run.start(["QP-Printer", base64.b64encode(jobs[1]).decode()])
        run.wait(a)
        first_ended = time.time()
        self.assertOutcome(run, 0, "BLE write accepted by QP-Printer 01 via %s." % UART)
        run.wait(b)
        self.assertOutcome(run, 0, "BLE write accepted by QP-Printer 01 via %s." % UART)
        self.assertEqual(run.received(), b"".join(jobs))
        self.assertEqual(len(run.lines("connect")), 1)
        acquired = [float(line[1]) for line in run.lines("channel-acquired")]
        self.assertEqual(len(acquired), 2)
        self.assertLess(acquired[1], first_ended, "the second run waited for the first to end")
        self.assertLinkReleased(run)

    def test_failed_run_drops_the_link_though_another_waits(self):
        # The first job is refused by the printer: its link is not handed on,
        # and the second run connects anew.
        run = self.run_tool(None, {"flags": ["write"], "write_error_once": ["org.bluez.Error.NotPermitted",
                                                                            "Write not permitted"]})
        a = run.start(["QP-Printer", base64.b64encode(os.urandom(2_000)).decode()])
        time.sleep(0.2)
        b = run.start(["QP-Printer", base64.b64encode(os.urandom(2_000)).decode()])
        run.wait(a)
        self.assertOutcome(run, 8, "Bluetooth printer rejected the write: Write not permitted")
        run.wait(b)
        self.assertOutcome(run, 0, "BLE write confirmed by QP-Printer 01 via %s." % UART)
        self.assertEqual(len(run.lines("connect")), 2)

    def test_printer_linked_and_silent_is_found(self):
        # A run killed mid-job leaves bluetoothd's link up, and a printer
        # does not advertise while linked.
        run = self.run_tool(["QP-Printer", "--probe"], {"linked": "held", "advertise": False})
        self.assertOutcome(run, 0, "BLE printer ready: QP-Printer 01 via %s." % UART)


class Signals(FakeBluezTest):
    def test_stop_signal_ends_the_run_and_drops_the_link(self):
        payload = os.path.join(tempfile.mkdtemp(prefix="quill-"), "job.bin")
        with open(payload, "wb") as f:
            f.write(os.urandom(200_000))  # 5 s at 40 kB/s
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(sig.name):
                run = self.run_tool(None)
                proc = run.start(["QP-Printer", "@" + payload])
                wait_for(lambda: run.lines("read"), "the transfer to begin")
                proc.send_signal(sig)
                run.wait(proc)
                self.assertEqual((run.status, run.stderr, run.stdout),
                                 (-sig, "Interrupted before the write completed.\n", ""))
                self.assertLess(len(run.received()), 200_000)
                self.assertLinkReleased(run)

    def test_run_ends_only_once_bluetoothd_has_handled_its_disconnect(self):
        # Under load, a Disconnect sent just before the process closed its bus
        # was seen never to reach bluetoothd: the printer stayed linked. Here
        # bluetoothd is busy for 0.5 s when the Disconnect reaches it; the run
        # may end only after that, within its second of grace.
        payload = os.path.join(tempfile.mkdtemp(prefix="quill-"), "job.bin")
        with open(payload, "wb") as f:
            f.write(os.urandom(200_000))
        for name, args, sig in (("probe", ["--probe"], None), ("SIGINT mid-job", ["@" + payload], signal.SIGINT)):
            with self.subTest(name):
                run = self.run_tool(None, {"disconnect_busy": 0.5})
                proc = run.start(["QP-Printer"] + args)
                if sig is not None:
                    wait_for(lambda: run.lines("read"), "the transfer to begin")
                    proc.send_signal(sig)
                proc.communicate(timeout=60)
                ended = time.time()
                self.assertEqual(proc.returncode, -sig if sig else 0)
                wait_for(lambda: run.lines("disconnect"), "the Disconnect call")
                [[_, _, _, handled]] = run.lines("disconnect")
                self.assertGreater(ended, float(handled))

    def test_stop_signal_while_scanning_leaves_no_discovery(self):
        run = self.run_tool(None, {"advertise": False})
        proc = run.start(["QP-Printer", "--probe"])
        wait_for(lambda: run.lines("start-discovery"), "the scan")
        proc.send_signal(signal.SIGINT)
        run.wait(proc)  # checks that discovery has ended
        self.assertEqual((run.status, run.stderr), (-signal.SIGINT, "Interrupted before the write completed.\n"))
        self.assertEqual(run.lines("stop-discovery"), [["stop-discovery"]])


if __name__ == "__main__":
    unittest.main()
