"""The simulated daemon's radio timing, limits and faults, for ble_daemon_sim.py.

- Limits the hub must keep, watched on every "con" line: at most `max_connections` open at
  once (a request while that many are open is a violation, even though the daemon answers it
  busy) and at most one connection attempt in flight (a "con" while another is unanswered).
- Timing: a connect is answered after `connect_delay` seconds, so attempts are really in
  flight for a while; "can" ends an attempt still in flight.
- Faults: the hub's link dropped or refused, a "con" never answered (until "can" or the link
  goes), a "dis" whose connection closes but whose answer is lost, peripherals that drop their
  link, and peripherals that go silent (no advertisements, connects fail) and come back.
- Periodic notifications of every subscribed peripheral (`notify_interval` seconds).

Written from the daemon protocol alone; it shares no code with the hub.
"""

import heapq
import itertools
import time

from ble_sim_peripheral import ST_FAILED, ST_OK, parse_int

NOTIFY_ATTRIBUTE = 0xFFFD
VALUE_ATTRIBUTE = 0x0100


def vsp_update(attribute, value):
    """A VSP attribute update (type 13), as a peripheral notifies a changed value."""
    body = attribute.to_bytes(2, "little") + bytes([0, 0]) + len(value).to_bytes(2, "little") + value
    return (len(body) + 2).to_bytes(2, "little") + bytes([13, 0]) + body


class Timers:
    """One-shot callbacks on the daemon's loop."""

    def __init__(self):
        self.heap = []
        self.counter = itertools.count()

    def later(self, delay, callback):
        heapq.heappush(self.heap, (time.monotonic() + max(0.0, delay), next(self.counter), callback))

    def timeout(self):
        """Seconds until the next callback is due, or None."""
        return max(0.0, self.heap[0][0] - time.monotonic()) if self.heap else None

    def run_due(self):
        now = time.monotonic()
        while self.heap and self.heap[0][0] <= now:
            _, _, callback = heapq.heappop(self.heap)
            callback()


class Monitor:
    """The limits the hub must keep, as the daemon sees its requests."""

    def __init__(self, max_connections):
        self.max_connections = max_connections
        self.in_flight = {}  # address -> when its con arrived
        self.violations = []
        self.attempts = 0
        self.max_open = 0
        self.max_in_flight = 0

    def violation(self, text):
        self.violations.append({"at": time.time(), "what": text})

    def on_connect_request(self, address, connected):
        """A "con" for |address| while the addresses |connected| are open."""
        self.attempts += 1
        if self.in_flight:
            self.violation("con %s while an attempt is in flight (%s)" % (address, ", ".join(sorted(self.in_flight))))
        if len(connected) >= self.max_connections:
            self.violation("con %s with %d connections open (%s)"
                           % (address, len(connected), ", ".join(sorted(connected))))
        self.in_flight[address] = time.monotonic()
        self.max_in_flight = max(self.max_in_flight, len(self.in_flight))

    def attempt_ended(self, address):
        self.in_flight.pop(address, None)

    def opened(self, open_count):
        self.max_open = max(self.max_open, open_count)

    def link_down(self):
        self.in_flight.clear()

    def to_json(self):
        return {"violations": list(self.violations), "attempts": self.attempts, "max_open": self.max_open,
                "max_in_flight": self.max_in_flight, "in_flight": sorted(self.in_flight)}


class Notifier:
    """Every subscribed peripheral notifies a new value on NOTIFY_ATTRIBUTE each interval."""

    def __init__(self, daemon, interval):
        self.daemon = daemon
        self.interval = interval
        self.sent = 0
        if interval > 0:
            daemon.timers.later(interval, self.tick)

    def tick(self):
        daemon = self.daemon
        lines = []
        for cid, address in sorted(daemon.connections.items()):
            p = daemon.peripherals.get(address)
            c = p.characteristics.get(NOTIFY_ATTRIBUTE) if p is not None else None
            if c is None or not c.notifying:
                continue
            p.notified = getattr(p, "notified", 0) + 1
            value = p.notified.to_bytes(4, "little")
            lines.append("not %04x %04x %s" % (cid, NOTIFY_ATTRIBUTE, vsp_update(VALUE_ATTRIBUTE, value).hex()))
        if lines and daemon.send_bytes("".join(l + "\n" for l in lines).encode("latin-1")):
            self.sent += len(lines)
        daemon.timers.later(self.interval, self.tick)


def control_command(daemon, cmd):
    """Fault and monitor commands of the control channel; None when |cmd| is not one of them."""
    name = cmd.get("cmd")
    if name == "con_answer":
        # Answers for the next con lines: "busy", "refuse", "never" or a status number.
        answers = cmd["answers"] if "answers" in cmd else [cmd["answer"]]
        for a in answers:
            daemon.con_answers.append(a if a in ("busy", "refuse", "never") else parse_int(a))
        return {"queued": len(daemon.con_answers)}
    if name == "fail_next":
        # The next answers of an operation fail with a status; a dis can also go unanswered.
        op = str(cmd["op"])
        if op not in ("can", "dis", "kat", "nen", "rea", "wri"):
            raise ValueError("unknown op %r" % op)
        status = cmd.get("status")
        if status == "never" and op != "dis":
            raise ValueError("only a dis can go unanswered")
        for _ in range(int(cmd.get("count", 1))):
            daemon.fail_next[op].append("never" if status == "never" else parse_int(status, ST_FAILED))
        return {}
    if name == "disconnect":
        # The peripheral drops the link: "dis ID STATUS [REASON]".
        cid = daemon.id_of(cmd)
        address = daemon.connections.pop(cid, None)
        p = daemon.peripherals.get(address) if address is not None else None
        if p is not None:
            p.on_disconnect()
        line = "dis %04x %x" % (cid, parse_int(cmd.get("status"), ST_OK))
        if cmd.get("reason") is not None:
            line += " %x" % parse_int(cmd.get("reason"))
        daemon.send_line(line)
        return {}
    if name == "drop":
        was = daemon.hub is not None
        daemon.drop_hub()
        return {"dropped": was}
    if name == "accept":
        daemon.accepting = bool(cmd.get("enable", True))
        return {}
    if name == "monitor":
        reply = daemon.monitor.to_json()
        reply["notifications"] = daemon.notifier.sent
        reply["open"] = len(daemon.connections)
        if cmd.get("clear"):
            daemon.monitor.violations.clear()
        return reply
    if name == "silence":
        # The peripheral stops advertising and can't be connected, until silenced off again.
        p = daemon.peripherals[cmd["address"]]
        p.silent = bool(cmd.get("on", True))
        return {}
    if name == "connect_delay":
        daemon.connect_delay = float(cmd["seconds"])
        return {}
    return None
