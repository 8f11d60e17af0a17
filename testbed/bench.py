#!/usr/bin/python3
"""Benchmark inside the test bed VM (testbed/bench starts it): prints
figures, asserts nothing.

On the fast (unslowed) emulated link and on two slowed ones: paced (btvirt
sends on at a fixed rate, each packet arriving a fixed latency after its air
time, the same on every host) and CPU-capped (btvirt
gets 2 % of a CPU, a link that follows the host's load and stalls with it):
  - throughput without response: quillpost against a minimal writer that
    pushes the same payload straight into bluetoothd's AcquireWrite socket
    with no proof of delivery (the stack's ceiling), taking turns run by run,
    and the ratio to the writer round by round;
  - throughput with response (quillpost);
  - wall time of a 4 kB job from the start of quillpost to its line;
  - on the slowed links, a 100 kB job against the deadline (status, bytes at
    the printer), and a 600 kB job that the deadline cuts off: the most
    bytes hci0 sent after quillpost had exited (what left after the
    outcome);
  - a small printer (queue of 16 packets, 8,000 bytes/s, testbed/printer.py's
    queue option) on the fast link, with credits and without: a job of
    QUILL_BENCH_SLOW_KB, the bytes dropped, and with credits the print rate
    reached (printed bytes over the time from the first byte's print start
    to the last byte's print end) and the job's time at 8,000 bytes/s
    against that (1.00x: the printer never waited for data).
Throughput is the payload over the time from the first to the last byte
arriving at the virtual printer; the figure in brackets is the whole run
(scan, connect, discovery, transfer, proof of delivery).
"""

import os
import statistics
import subprocess
import sys
import time

import dbus

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bedlib import NAME, OUT, PREFERRED_CHRC, Bluez, Link, Monitor, Printer, payload  # noqa: E402

# (label, binary): the build measured, and the baseline build if given.
QUILLS = [("quillpost", os.environ["QUILL_BIN"])]
if os.environ.get("QUILL_BASELINE_BIN"):
    QUILLS.append(("baseline", os.environ["QUILL_BASELINE_BIN"]))
SCRATCH = "/tmp/bench"
REPEAT = int(os.environ.get("QUILL_BENCH_REPEAT", "3"))
# Job sizes without response in kB; a loaded host may need smaller ones for
# the jobs to finish inside the deadline.
FAST_KB = int(os.environ.get("QUILL_BENCH_FAST_KB", "256"))
SLOW_KB = int(os.environ.get("QUILL_BENCH_SLOW_KB", "64"))
# The paced link (testbed/btvirt-pace.patch): its rate in ACL bytes per
# second per controller, about what the CPU-capped link moves, and how many
# ms each packet arrives after its air time; the same on every host.
PACE = int(os.environ.get("QUILL_BENCH_PACE", "16000"))
LATENCY_MS = int(os.environ.get("QUILL_BENCH_LATENCY_MS", "50"))
# Links to measure (any whose label contains one of these words); all when empty.
LINKS = os.environ.get("QUILL_BENCH_LINKS", "").split()


def job_file(data):
    path = os.path.join(SCRATCH, "job.bin")
    with open(path, "wb") as f:
        f.write(data)
    return path


def quill_run(quill, printer, data):
    path = job_file(data)
    mark = printer.mark()
    start = time.monotonic()
    p = subprocess.run([quill, "Quill Virtual", "@" + path], capture_output=True)
    wall = time.monotonic() - start
    got, writes = printer.received_since(mark, expect=len(data))
    ok = p.returncode == 0 and got == data
    span = writes[-1]["t"] - writes[0]["t"] if len(writes) > 1 else 0.0
    return ok, wall, span


def deadline_run(quill, printer, monitor, data):
    """(status, bytes at the printer, whole, bytes hci0 sent after the exit)."""
    path = job_file(data)
    pmark = printer.mark()
    wmark = monitor.mark()
    p = subprocess.run([quill, "Quill Virtual", "@" + path], capture_output=True)
    exited = time.time()
    got, _ = printer.received_since(pmark, expect=len(data))
    monitor.sync()
    late = sum(len(w[2]) for w, t in zip(monitor.writes[wmark:], monitor.times[wmark:]) if t > exited)
    return p.returncode, len(got), got == data, late


def deadline_figures(bluez, printer, monitor):
    for label, quill in QUILLS:
        data = payload(100000)
        res = repeated(REPEAT, bluez, lambda: deadline_run(quill, printer, monitor, data))
        print("  %-44s %s" % ("%s 100 kB job, 15 s deadline" % label, ", ".join(
            "status %d %d B%s" % (rc, got, " whole" if whole else "") for rc, got, whole, _ in res)), flush=True)
        data = payload(600000)
        res = repeated(REPEAT, bluez, lambda: deadline_run(quill, printer, monitor, data))
        print("  %-44s %s; most after the exit: %d B" % (
            "%s 600 kB job cut by the deadline" % label, ", ".join(
                "status %d %d B" % (rc, got) for rc, got, _, _ in res), max(r[3] for r in res)), flush=True)


def acquire_write_run(bluez, printer, data):
    """Minimal writer: scan, connect, AcquireWrite, push every chunk into
    the socket, then wait for the printer to hold all bytes."""
    bus = bluez.bus
    adapter = dbus.Interface(bus.get_object("org.bluez", "/org/bluez/hci0"), "org.bluez.Adapter1")
    mark = printer.mark()
    start = time.monotonic()
    adapter.StartDiscovery()
    dev = None
    while dev is None and time.monotonic() - start < 20:
        for path, ifs in bluez.objects().items():
            d = ifs.get("org.bluez.Device1")
            if d and str(path).startswith("/org/bluez/hci0/") and d.get("Name") == NAME:
                dev = str(path)
        time.sleep(0.02)
    adapter.StopDiscovery()
    if dev is None:
        return False, 0.0, 0.0
    device = dbus.Interface(bus.get_object("org.bluez", dev), "org.bluez.Device1")
    try:
        device.Connect()
    except dbus.exceptions.DBusException:
        return False, 0.0, 0.0  # a loaded bed misses the connection now and then
    chrc = None
    while chrc is None and time.monotonic() - start < 30:
        for path, ifs in bluez.objects().items():
            c = ifs.get("org.bluez.GattCharacteristic1")
            if c and str(path).startswith(dev + "/") and str(c["UUID"]).upper() == PREFERRED_CHRC:
                chrc = str(path)
        time.sleep(0.02)
    if chrc is None:
        device.Disconnect()
        return False, 0.0, 0.0
    iface = dbus.Interface(bus.get_object("org.bluez", chrc), "org.bluez.GattCharacteristic1")
    fd, mtu = iface.AcquireWrite({})
    sock = fd.take()
    os.set_blocking(sock, True)
    chunk = min(int(mtu) - 3, 510)
    for i in range(0, len(data), chunk):
        os.write(sock, data[i:i + chunk])
    got, writes = printer.received_since(mark, expect=len(data), quiet=5.0)
    wall = time.monotonic() - start
    os.close(sock)
    device.Disconnect()
    span = writes[-1]["t"] - writes[0]["t"] if len(writes) > 1 else 0.0
    return got == data, wall, span


SMALL_RATE = 8000


def small_printer_run(quill, printer, data):
    """(status, bytes dropped, print span in s, bytes printed)."""
    path = job_file(data)
    mark, before = printer.mark(), printer.queue_counts()
    p = subprocess.run([quill, "Quill Virtual", "@" + path], capture_output=True)
    queue = printer.queue_since(before, len(data))
    _, writes = printer.received_since(mark)
    span = writes[-1]["printed"] - (writes[0]["printed"] - writes[0]["len"] / SMALL_RATE) if writes else 0.0
    return p.returncode, queue["dropped"], span, queue["printed"]


def small_printer_figures(bluez, printer, data):
    for layout, label in (("normal,queue=16,rate=%d,credits" % SMALL_RATE, "with credits"),
                          ("normal,queue=16,rate=%d" % SMALL_RATE, "without credits")):
        printer.switch(layout)
        for name, quill in QUILLS:
            res = repeated(REPEAT, bluez, lambda: small_printer_run(quill, printer, data))
            runs = ", ".join("status %d, %d B dropped%s" % (
                rc, dropped, ", %.1f kB/s, %.2fx" % (printed / span / 1000, span * SMALL_RATE / printed)
                if span > 0 and printed else "") for rc, dropped, span, printed in res)
            print("  %-44s %s" % ("%s %s, %d kB" % (name, label, len(data) // 1024), runs), flush=True)
    printer.switch("normal")


def figure(name, size, results):
    ok = [r for r in results if r[0]]
    if not ok:
        print("  %-44s failed (%d runs)" % (name, len(results)), flush=True)
        return
    spans = [r[2] for r in ok if r[2] > 0]
    walls = [r[1] for r in ok]
    rate = size / statistics.median(spans) / 1000 if spans else float("nan")
    print("  %-44s %7.1f kB/s   [run %.2f s, median of %d%s]" % (
        name, rate, statistics.median(walls), len(ok),
        "" if len(ok) == len(results) else ", %d failed" % (len(results) - len(ok))), flush=True)


def interleaved_figures(bluez, printer, data):
    """Without response: the writer and each build take turns, one run each
    per round, so a host whose speed drifts during the bench (the slowed
    link follows the host's load) weighs on all of them alike; the ratio to
    the writer is the median of each round's own ratio."""
    runners = [("AcquireWrite socket", lambda: acquire_write_run(bluez, printer, data))]
    runners += [(name, lambda quill=quill: quill_run(quill, printer, data)) for name, quill in QUILLS]
    results = {name: [] for name, _ in runners}
    for _ in range(REPEAT):
        for name, run in runners:
            results[name].append(run())
            settle(bluez)
    size = len(data)
    for name, _ in runners:
        label = ("%s, %d kB (ceiling)" if name == "AcquireWrite socket" else "%s without response, %d kB")
        figure(label % (name, size // 1024), size, results[name])
    for name, _ in runners[1:]:
        ratios = [w[2] / q[2] for w, q in zip(results["AcquireWrite socket"], results[name])
                  if w[0] and q[0] and w[2] > 0 and q[2] > 0]
        if ratios:
            print("  %-44s %7.2fx   [rounds: %s]" % ("%s / writer, round by round" % name, statistics.median(ratios),
                                                 " ".join("%.2f" % r for r in ratios)), flush=True)


def repeated(times, bluez, run):
    """Runs a job `times` times, letting the link and the scan end between runs."""
    results = []
    for _ in range(times):
        results.append(run())
        settle(bluez)
    return results


def settle(bluez):
    end = time.monotonic() + 5
    while time.monotonic() < end:
        connected, discovering = bluez.state()
        if not connected and not discovering:
            break
        time.sleep(0.05)
    bluez.forget_devices()


def main():
    os.makedirs(SCRATCH, exist_ok=True)
    bluez = Bluez()
    printer = Printer(os.path.join(OUT, "printer"))
    printer.start("normal")
    link = Link()
    monitor = Monitor(os.path.join(OUT, "hci.btsnoop"))
    quill_run(QUILLS[0][1], printer, payload(100))  # warm-up connection
    settle(bluez)
    links = (("fast link", None, FAST_KB * 1024, 65536),
             ("paced link (btvirt %d B/s, %d ms latency)" % (PACE, LATENCY_MS),
              lambda: link.pace(PACE, LATENCY_MS), SLOW_KB * 1024, 8192),
             ("slowed link (btvirt cpu.max 1000 50000)", lambda: link.slow(), SLOW_KB * 1024, 8192))
    for label, slow_down, wo_size, w_size in links:
        if LINKS and not any(word in label for word in LINKS):
            continue
        print("%s:" % label, flush=True)
        if slow_down:
            slow_down()
        try:
            data = payload(wo_size)
            printer.switch("normal")
            interleaved_figures(bluez, printer, data)
            printer.switch("response-only")
            data = payload(w_size)
            for name, quill in QUILLS:
                res = repeated(REPEAT, bluez, lambda: quill_run(quill, printer, data))
                figure("%s with response, %d kB" % (name, w_size // 1024), w_size, res)
            printer.switch("normal")
            data = payload(4096)
            for name, quill in QUILLS:
                res = repeated(max(REPEAT, 5), bluez, lambda: quill_run(quill, printer, data))
                walls = sorted(r[1] for r in res if r[0])
                print("  %-44s %7.2f s median, %.2f-%.2f s over %d runs" % (
                    "%s 4 kB job, start to line" % name, statistics.median(walls) if walls else float("nan"),
                    walls[0] if walls else 0, walls[-1] if walls else 0, len(walls)), flush=True)
            if slow_down:
                deadline_figures(bluez, printer, monitor)
        finally:
            if slow_down:
                link.fast()
    if not LINKS or any(word in "small printer" for word in LINKS):
        print("small printer (queue 16, %d B/s) on the fast link:" % SMALL_RATE, flush=True)
        small_printer_figures(bluez, printer, payload(SLOW_KB * 1024))
    printer.stop()
    monitor.stop()


if __name__ == "__main__":
    main()
