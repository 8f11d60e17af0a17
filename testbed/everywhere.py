"""CUPS's IPP Everywhere tests (ipptool's ipp-everywhere.test, with the
ipp-2.0.test and ipp-1.1.test it includes) against one of the printer
application's printers: the tests copied beside the documents they send,
made here, and ipptool's verdicts read test by test."""

import glob
import os
import re
import shutil
import subprocess

TESTS = "/usr/share/cups/ipptool"

# The tests that fail on these printers whatever the bed does, each with
# why (the README's "What IPP Everywhere clients are told") and the
# expectations it fails on, by their start: a failure on any other is a
# fault. ipptool -t shows a name cut to 68 characters.
LEFT_FAILING = {
    "PWG 5100.14 section 5.1/5.2 - Required Operations and Attributes":
        ("no identify action and no overrides: the printers cannot honour them",
         ("identify-actions-default ", "identify-actions-supported", "overrides-supported")),
    "RFC 8011 section 4.2.5: Get-Printer-Attributes Operation (default)":
        ("PAPPL lists one printer-uri-supported to a localhost client against two uri-security-supported",
         ("printer-uri-supported (1 values) SAME-COUNT-AS uri-security-supported (2 values)",
          "uri-security-supported (2 values) SAME-COUNT-AS uri-authentication-supported (1 values)")),
    "Print-Job with job-hold-until":
        ("PAPPL leaves job-state-reasons out of a job held by job-hold-until", ("job-state-reasons",)),
}
LEFT_FAILING = {name[:68]: why for name, why in LEFT_FAILING.items()}
# The tests that need a job printed, which fail with no printer in reach.
PRINTED = [name[:68] for name in (
    "Get-Job-Attributes Until Job Complete",
    "RFC 8011 section 4.2.6: Get-Jobs Operation (which-jobs=completed)",
    "RFC 8011 section 4.2.6: Get-Jobs Operation (which-jobs, requested-attributes)",
    "RFC 8011 section 4.3.3: Cancel-Job Operation (completed job)")]

VERDICT = re.compile(r"^    (.{1,68}?)\s*\[(PASS|FAIL|SKIP)\]$")
EXPECTED = "        EXPECTED: "


def prepare(directory, photo):
    """The tests and their documents in `directory`; the path of the one
    sent as $filename (Print-Job, Create-Job and Send-Document, copies, the
    held job): gray.jpg. `photo` (RGB) is color.jpg and, in grey, gray.jpg,
    both at the printer's own 203 dpi; the 4 x 6 in tests, which the label
    driver takes, send them too. A JPEG is spooled, where a PWG raster is
    printed as it arrives: the first job is not yet completed when it is
    answered, so the tests of jobs not completed run too (and copies,
    which PAPPL offers for spooled documents only). The PDF and
    PostScript documents and the raster samples at the resolutions the
    tests name (150 to 720 dpi) are never sent, as the printers list
    neither those formats nor those resolutions, but ipptool ends a file at
    the first test whose document it cannot read: they are empty."""
    os.makedirs(directory, exist_ok=True)
    for test in glob.glob(os.path.join(TESTS, "ipp-*.test")):
        shutil.copy(test, directory)
    photo.save(os.path.join(directory, "color.jpg"), quality=85, dpi=(203, 203))
    photo.convert("L").save(os.path.join(directory, "gray.jpg"), quality=85, dpi=(203, 203))
    with open(os.path.join(TESTS, "ipp-everywhere.test")) as f:
        named = re.findall(r"^\s*FILE\s+(\S+)", f.read(), re.M)
    for name in named + ["document-a4.pdf", "document-letter.pdf", "document-a4.ps", "document-letter.ps"]:
        path = os.path.join(directory, name)
        if not os.path.exists(path):
            os.makedirs(os.path.dirname(path), exist_ok=True)
            open(path, "wb").close()
    return os.path.join(directory, "gray.jpg")


def run(directory, sample, uri, timeout=600):
    """ipptool -t -I against uri: (verdicts [(name, PASS|FAIL|SKIP, the
    expectations it failed on)], its whole output)."""
    p = subprocess.run(["ipptool", "-t", "-I", "-T", "30", "-f", sample, uri, "ipp-everywhere.test"],
                       cwd=directory, capture_output=True, text=True, timeout=timeout)
    out = p.stdout + p.stderr
    verdicts = []
    for line in out.splitlines():
        m = VERDICT.match(line)
        if m:
            verdicts.append((m.group(1), m.group(2), []))
        elif line.startswith(EXPECTED) and verdicts:
            verdicts[-1][2].append(line[len(EXPECTED):])
    return verdicts, out


def counts(verdicts):
    return {v: sum(1 for _, got, _ in verdicts if got == v) for v in ("PASS", "FAIL", "SKIP")}


def unexpected(verdicts, out):
    """Errors: a failed test not left failing, or one left failing on an
    expectation other than its own; a test that needs a job printed and
    did not pass; an ipptool that stopped before the last file's end (a
    document it could not read, a test it could not parse)."""
    errors = []
    for name, got, expected in verdicts:
        if got != "FAIL" or name in PRINTED:
            continue
        if name not in LEFT_FAILING:
            errors.append("%s failed: %s" % (name, "; ".join(expected)))
            continue
        other = [e for e in expected if not e.startswith(LEFT_FAILING[name][1])]
        if other:
            errors.append("%s failed on %s" % (name, "; ".join(other)))
    shown = {name: got for name, got, _ in verdicts}
    errors += ["%s: %s, expected PASS" % (name, shown.get(name, "not run")) for name in PRINTED
               if shown.get(name) != "PASS"]
    errors += [line.strip() for line in out.splitlines() if line.startswith("ipptool:")]
    return errors
