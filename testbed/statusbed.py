"""What the status cases read inside the test bed VM: the bed printer's
record of its sensors and of the status queries it got (testbed/printer.py,
option status), and the looks a case takes at a front end's state while
the printer cannot print, held against each other in time (both on the
VM's monotonic clock)."""

import time

# The queries a front end sends as writes of their own, as the printer
# records them (hex).
ESCPOS_QUERY = "100401100402100404"
TSPL_QUERY = "1b213f"
DONE = ("completed", "canceled", "aborted")


def watch(look, done, timeout, every=0.3):
    """Calls look() every `every` s until done(its result) or timeout; the
    looks as [(time, result)]."""
    looks = []
    end = time.monotonic() + timeout
    while True:
        seen = look()
        looks.append((time.monotonic(), seen))
        if done(seen) or time.monotonic() > end:
            return looks
        time.sleep(every)


def sensor_change(events, what, state):
    """When the printer's sensor `what` (paper, cover) went to `state`
    first in these events; None if it did not."""
    return next((e["t"] for e in events if e["kind"] == what and e["state"] == state), None)


# GS a n, ESC/POS automatic status back: switched on (online, errors, the
# roll's sensors) in a write of its own before a job, and off at the head
# of the question after it.
AUTOMATIC_ON, AUTOMATIC_OFF = "1d610e", "1d6100"


def queries(events):
    """The writes that asked the printer something: the switch on of its
    automatic status asks nothing."""
    return [e for e in events if e["kind"] == "status-query" and e["asked"] != AUTOMATIC_ON]


def question(event):
    """A query write's question, less a switch off of automatic status."""
    question = event["asked"]
    return question[len(AUTOMATIC_OFF):] if question.startswith(AUTOMATIC_OFF) else question


def status_errors(events, query, blocked, ready, looks, state_of, shows=None):
    """Errors of a job that met a printer unable to print from `blocked` to
    `ready` (times; None: still unable when the case ended): the printer
    must have been asked in its language only, some look in that span must
    show the reason (shows(result); None where the printer is not asked in
    that span), and none in it may find the job ended (state_of(result))."""
    errors = []
    asked = queries(events)
    if not asked:
        errors.append("the printer was never asked for its status")
    other = sorted({question(e) for e in asked} - {query})
    if other:
        errors.append("queries %s written, expected %s alone" % (", ".join(other), query))
    never = ready is None
    if never:
        errors.append("the printer could still not print when the job ended")
        ready = time.monotonic()
    inside = [(t, seen) for t, seen in looks if blocked <= t <= ready]
    if shows is not None and not any(shows(seen) for _, seen in inside):
        errors.append("none of the %d looks in the %.1f s the printer could not print showed why: %s" % (
            len(inside), ready - blocked, "; ".join(sorted({str(seen) for _, seen in inside}))[:300]))
    ended = [(t, state_of(seen)) for t, seen in inside if state_of(seen) in DONE]
    if ended:
        errors.append("the job was %s while the printer could not print%s" % (
            ended[0][1], "" if never else ", %.1f s before it could" % (ready - ended[0][0])))
    return errors


def early_writes_errors(pwrites, ready):
    """A printer without a queue records writes as they arrive: none of the
    job's may come before the printer was ready."""
    early = [w for w in pwrites if ready is None or w["t"] < ready]
    if not early:
        return []
    return ["%d of the job's writes (%d bytes) reached the printer before it was ready%s" % (
        len(early), sum(w["len"] for w in early),
        "" if ready is None else ", the first %.1f s before" % (ready - early[0]["t"]))]


def asked_figure(events, since, until):
    """How many queries the printer got between two times, for the notes."""
    return sum(1 for e in queries(events) if since <= e["t"] <= until)
