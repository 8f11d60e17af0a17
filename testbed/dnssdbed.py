"""DNS-SD inside the test bed VM: avahi-daemon on the VM's own dummy link
(guest/avahi), and what clients find there: ippfind's services with their
subtypes and TXT keys, and driverless's list."""

import os
import re
import subprocess
import urllib.parse

from bedlib import TESTBED

# What each printer must show in its TXT record, by driver: the kind, the
# raw format among the rest (pdl), and the URF the raster takes.
EXPECTED = {
    "escpos_58mm": {"kind": "receipt,roll", "raw": "application/vnd.escpos"},
    "tspl_labels": {"kind": "label", "raw": "application/vnd.tspl"},
}
# Formats every printer takes: the rasters AirPrint and IPP Everywhere send.
RASTERS = ("image/pwg-raster", "image/urf")
FIELDS = ("service_name", "service_port", "service_uri", "txt_rp", "txt_pdl", "txt_URF", "txt_kind", "txt_UUID")


def avahi(command):
    """Starts or stops the bed's avahi-daemon; errors if it failed."""
    p = subprocess.run([os.path.join(TESTBED, "guest", "avahi"), command], capture_output=True, text=True,
                       timeout=60)
    return [] if p.returncode == 0 else ["guest/avahi %s: status %d, %r" % (command, p.returncode, p.stderr.strip())]


def ippfind_start(regtype, seconds=2):
    """ippfind looking for regtype (with its subtype, "_ipp._tcp,_print")
    for `seconds`, started; ippfind_found() reads it."""
    line = "\t".join("{%s}" % f for f in FIELDS)
    return subprocess.Popen(["ippfind", "-T", str(seconds), regtype, "--exec", "echo", line, ";"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)


def ippfind_found(proc, timeout=30):
    """{service name: {field: value}} of what a started ippfind found."""
    try:
        out, _ = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, _ = proc.communicate()
    found = {}
    for row in out.splitlines():
        values = row.split("\t")
        if len(values) == len(FIELDS):
            found[values[0]] = dict(zip(FIELDS, values))
    return found


def service_uri(seen):
    """The IPP URI of a service by its DNS-SD name and UUID, which CUPS
    resolves as it connects (cupsBackendDeviceURI)."""
    return "ipp://%s._ipp._tcp.local/?uuid=%s" % (urllib.parse.quote(seen["service_name"]), seen["txt_UUID"])


def service_errors(name, driver, port, uuid, seen):
    """What is wrong with one printer's _ipp._tcp service as ippfind saw it."""
    want = EXPECTED[driver]
    errors = []
    pdl = seen["txt_pdl"].split(",")
    urf = seen["txt_URF"].split(",")
    checks = (
        (seen["service_port"] == str(port), "port %s, expected %d" % (seen["service_port"], port)),
        (seen["txt_rp"] == "ipp/print/" + name, "rp=%r, expected 'ipp/print/%s'" % (seen["txt_rp"], name)),
        (all(f in pdl for f in RASTERS + (want["raw"],)),
         "pdl=%r lacks one of %s" % (seen["txt_pdl"], ", ".join(RASTERS + (want["raw"],)))),
        # Version, 8-bit grey, the head's 203 dpi.
        ("V1.5" in urf and "W8" in urf and "RS203" in urf, "URF=%r, expected V1.5, W8 and RS203" % seen["txt_URF"]),
        (seen["txt_kind"] == want["kind"], "kind=%r, expected %r" % (seen["txt_kind"], want["kind"])),
        (seen["txt_UUID"] == uuid, "UUID=%r, printer-uuid says %r" % (seen["txt_UUID"], uuid)),
    )
    return ["%s: %s" % (name, text) for ok, text in checks if not ok]


def driverless_start():
    return subprocess.Popen(["driverless"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)


def driverless_errors(proc, names, timeout=60):
    """A started driverless (cups-filters) must list each printer:
    (errors, what it listed)."""
    try:
        out, _ = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, _ = proc.communicate()
    listed = out.split()
    errors = ["driverless does not list %s: %r" % (name, " ".join(listed))
              for name in names if not any(re.match(r"ipps?://%s\._ipps?\._tcp\.local/" % re.escape(name), uri)
                                           for uri in listed)]
    return errors, listed
