#!/usr/bin/python3
"""The bed printer's status answers, its sensors and its queue held while
it cannot print (testbed/printer.py), without bluetoothd."""

import json
import os
import sys
import tempfile
import time
import unittest

from gi.repository import GLib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from printer import (PrintQueue, Recorder, Sensors, automatic_report, layout_options,  # noqa: E402
                     status_answer)

ESCPOS = bytes.fromhex("100401100402100404")


class State:
    def __init__(self, paper="present", cover="closed"):
        self.paper, self.cover = paper, cover


class StatusAnswers(unittest.TestCase):
    def test_answers_by_state(self):
        # (paper, cover) -> DLE EOT 1, 2, 4; GS r 1; ESC v; TSPL ESC !?
        table = [
            (("present", "closed"), "121212", "00", "00", "00"),
            (("out", "closed"), "1a3272", "0c", "0c", "04"),
            (("near-end", "closed"), "12121e", "03", "03", "00"),
            (("present", "open"), "1a1612", "00", "00", "41"),
            (("out", "open"), "1a3672", "0c", "0c", "45"),
        ]
        for state, escpos, gs_r, esc_v, tspl in table:
            with self.subTest(state=state):
                s = State(*state)
                self.assertEqual(status_answer(ESCPOS, s).hex(), escpos)
                self.assertEqual(status_answer(b"\x1d\x72\x01", s).hex(), gs_r)
                self.assertEqual(status_answer(b"\x1b\x76", s).hex(), esc_v)
                self.assertEqual(status_answer(b"\x1b\x21\x3f", s).hex(), tspl)
                # DLE EOT 3 (no cutter or head fault here), and every
                # DLE EOT answer keeps the fixed bits 0xx1xx10
                self.assertEqual(status_answer(b"\x10\x04\x03", s), b"\x12")
                for byte in status_answer(ESCPOS, s):
                    self.assertEqual(byte & 0x93, 0x12)

    def test_automatic_status(self):
        # GS a n answers nothing and is no print data, alone or with
        # queries; its report follows the sensors.
        switches = []
        self.assertEqual(status_answer(b"\x1d\x61\x0e" + ESCPOS, State("out"), switches).hex(), "1a3272")
        self.assertEqual(status_answer(b"\x1d\x61\x00", State("out"), switches), b"")
        self.assertEqual(switches, [0x0e, 0x00])
        self.assertIsNone(status_answer(b"\x1d\x61", State("out")))
        for state, report in ((("present", "closed"), "10000000"), (("out", "closed"), "18000c00"),
                              (("near-end", "closed"), "10000300"), (("present", "open"), "38000000")):
            with self.subTest(state=state):
                self.assertEqual(automatic_report(State(*state)).hex(), report)

    def test_print_data_is_not_a_query(self):
        for value in (b"", b"\x1b@", ESCPOS + b"\x00", b"\x10\x04\x05", b"\x10\x04", b"\x1b@" + ESCPOS,
                      b"\x1b\x21\x3f\x0a"):
            with self.subTest(value=value.hex()):
                self.assertIsNone(status_answer(value, State("out")))

    def test_options(self):
        _, options = layout_options("normal,status,paper=out,paper_back_after=4,cover=open")
        self.assertEqual(options["paper"], "out")
        for bad in ("normal,status=yes", "normal,paper=gone", "normal,cover=closed",
                    "normal,paper_out_after=8k", "normal,paper_back_after=-1", "normal,paper,paper=out"):
            with self.subTest(bad=bad), self.assertRaises(ValueError):
                layout_options(bad)


class Held(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.rec = Recorder(self.dir.name)
        self.changes = []

    def tearDown(self):
        for f in (self.rec.data, self.rec.writes, self.rec.events):
            f.close()
        self.dir.cleanup()

    def sensors(self, variant):
        return Sensors(layout_options(variant)[1], lambda: self.changes.append("before"),
                       lambda what, state, why: self.changes.append((what, state, why)))

    def test_paper_runs_out_after_its_bytes_once(self):
        sensors = self.sensors("normal,paper_out_after=1000")
        sensors.link_up()
        sensors.data(999)
        self.assertTrue(sensors.ready())
        sensors.data(1)
        sensors.data(500)
        self.assertEqual(self.changes, ["before", ("paper", "out", "paper_out_after")])
        self.assertFalse(sensors.ready())

    def test_paper_and_cover_come_back_on_their_timers(self):
        # paper back counts from the paper running out, the cover from the link
        sensors = self.sensors("normal,paper_out_after=10,paper_back_after=0.2,cover=open,"
                               "cover_closed_after=0.05")
        loop = GLib.MainLoop()
        GLib.timeout_add(20, lambda: sensors.data(10) and False)
        GLib.timeout_add(1000, loop.quit)
        sensors.link_up()
        loop.run()
        changes = [c for c in self.changes if c != "before"]
        self.assertEqual(changes, [("paper", "out", "paper_out_after"),
                                   ("cover", "closed", "cover_closed_after"),
                                   ("paper", "present", "paper_back_after")])
        self.assertTrue(sensors.ready())

    def test_queue_holds_its_packets_and_credits_while_halted(self):
        grants = []

        class Point:
            def notify(self, value):
                grants.append(value[-1])

        queue = PrintQueue(self.rec, self.dir.name, capacity=16, rate=8000, credits="grant")
        queue.point = Point()
        queue.request(None, b"\x14", {"mtu": 247})
        queue.grant(queue.GRANT)
        halted = [True]
        queue.halted = lambda: halted[0]
        for i in range(14):
            queue.take(type("C", (), {"uuid": "data"})(), bytes([i]) * 100, {}, None)
        queue.drain(time.monotonic() + 60)
        self.assertEqual(queue.counts["printed"], 0)
        self.assertEqual(grants, [16])
        halted[0] = False
        resumed = time.monotonic()
        queue.resume()
        queue.drain(time.monotonic() + 60)
        self.assertEqual(queue.counts["printed"], 1400)
        self.assertEqual(grants, [16, 13])
        with open(os.path.join(self.dir.name, "data.bin"), "rb") as f:
            self.assertEqual(f.read(), b"".join(bytes([i]) * 100 for i in range(14)))
        with open(os.path.join(self.dir.name, "writes.jsonl")) as f:
            printed = [json.loads(line)["printed"] for line in f]
        # printed from the resumption on, at the rate
        self.assertGreaterEqual(printed[0], resumed + 100 / 8000)
        self.assertAlmostEqual(printed[-1] - printed[0], 13 * 100 / 8000, places=3)


if __name__ == "__main__":
    unittest.main()
