#!/usr/bin/env python3
"""Soak test of the real `tavlo`: ten listed peripherals that notify and want a connection,
eight connection slots, a stream of writes from the service, and a seeded schedule of faults
of the radio, the daemon link and the devices:

  daemon link drops; "con" answered busy, refused, failed or never; a "dis" never confirmed;
  peripherals that disconnect, or go silent and come back; mutes; a failing subscription.

It asserts what a hub left alone for months must keep:

  - the daemon never sees a 9th connection requested, nor two connection attempts in flight
    (the simulated daemon's monitor watches every "con");
  - every write from the service gets an outcome: delivered to the peripheral, or a
    "device:error" with its request id;
  - after each fault, the 8 slots are in use again within RECOVERY seconds;
  - the hub's private memory and open file descriptors stay flat.

The hub's timers are shortened through SET_CONFIG_VALUES once it is logged in (the test's own
profile of settings, TIMERS below). TAVLO_SOAK_SECONDS sets how long faults are injected
(default 25, which CI runs); TAVLO_SOAK_SEED the schedule (default 15). A long run:

    TAVLO_SOAK_SECONDS=1800 TAVLO_BINARY=build/tavlo python3 tests/e2e/soak_test.py -v

Environment as for hub_e2e_test.py: TAVLO_BINARY, TAVLO_SOURCE_DIR, TAVLO_E2E_KEEP.
"""

import os
import random
import sys
import time
import unittest

SOURCE_DIR = os.environ.get("TAVLO_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "sim"))

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from hub_e2e_test import HubCase  # noqa: E402
from sim_harness import smart_peripheral, vsp_set  # noqa: E402

SOAK_SECONDS = float(os.environ.get("TAVLO_SOAK_SECONDS", "25"))
SEED = int(os.environ.get("TAVLO_SOAK_SEED", "15"))
SLOTS = 8
PERIPHERALS = [smart_peripheral(i) for i in range(1, 11)]
START_WAIT = 60      # log-in and the first 8 connections (generous: a deadline, not a guess)
RECOVERY = 20        # seconds within which the 8 slots are in use again after a fault
DRAIN = 20           # seconds after the last fault within which every write has its outcome
WRITE_PERIOD = 0.4   # seconds between writes from the service
# Each subscribed peripheral notifies this often; the idle timeout (TIMERS) is shorter, so
# connections are handed on between notifications and ten devices share the eight slots.
NOTIFY_PERIOD = 3.0
BACK_MARGIN = 1.5    # seconds a device counts as out of play after its mute or silence ends
MEMORY_SLACK_KB = 2048
FD_SLACK = 3
MESSAGE_CHANNEL = 0xFE01
VALUE_ATTRIBUTE = 0x0100
TIMERS = {
    "PERIPHERAL_MAX_CONNECT_TIME_SECONDS": "3",
    "PERIPHERAL_MAX_DISCONNECT_TIME_SECONDS": "3",
    "PERIPHERAL_AVAILABLE_TIMEOUT_SECONDS": "5",
    "PERIPHERAL_IDLE_TIMEOUT_SECONDS": "2",
    "WS_CONNECT_START_INTERVAL_SECONDS": "1",
    "WS_CONNECT_MAX_INTERVAL_SECONDS": "2",
}


def built_with_address_sanitizer(binary):
    """AddressSanitizer holds freed memory in its quarantine and grows its own caches for a long
    while, so the private size of such a build says nothing about the hub's own memory (its leaks
    are LeakSanitizer's to report at exit); the memory check is meant for a release build."""
    try:
        with open(binary, "rb") as f:
            return b"__asan_init" in f.read()
    except OSError:
        return False


def private_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1])
    return 0


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


class SoakTest(HubCase):
    maxDiff = None
    PERIPHERALS = PERIPHERALS
    LISTED = tuple(p["address"] for p in PERIPHERALS)
    BLE_ARGS = ("--connect-delay", "0.05", "--notify-interval", str(NOTIFY_PERIOD))

    def monitor(self):
        return self.ble.control("monitor")

    def connected(self):
        return sorted(self.ble.connected_addresses())

    # ---- the service's writes --------------------------------------------------------------

    def write(self):
        # As the service would: to devices it has not muted and that are not gone silent. The
        # hub refuses a write to a muted device silently by design (the service muted it).
        candidates = [p["address"] for p in PERIPHERALS if p["address"] not in self.out_of_play()]
        address = self.rng.choice(candidates)
        self.next_request += 1
        data = vsp_set(VALUE_ATTRIBUTE, self.next_request.to_bytes(4, "little"))
        self.cloud.stream("write", id=self.ids[address], channelId=MESSAGE_CHANNEL, data=data,
                          requestId=self.next_request)
        self.writes[self.next_request] = (address, data)

    def outcomes(self):
        """Request id -> "delivered" or the error status, for every write that has one."""
        delivered = {}
        for p in self.ble.status()["peripherals"]:
            delivered[p["address"]] = {data for channel, data in p.get("messages", []) if channel == MESSAGE_CHANNEL}
        errors = {}
        for e in self.cloud.events("device:error"):
            if isinstance(e, dict) and "requestId" in e:
                errors[int(e["requestId"])] = e.get("status")
        result = {}
        for request, (address, data) in self.writes.items():
            if data in delivered.get(address, ()):
                result[request] = "delivered"
            elif request in errors:
                result[request] = errors[request]
        return result

    # ---- faults ------------------------------------------------------------------------------

    def some_connected(self):
        connected = [a for a in self.connected() if a not in self.out_of_play()]
        return self.rng.choice(connected) if connected else None

    def later(self, delay, what, action):
        self.restores.append((time.monotonic() + delay, what, action))

    def run_restores(self, every=False):
        due = [r for r in self.restores if every or r[0] <= time.monotonic()]
        for r in due:
            self.restores.remove(r)
            r[2]()
            self.back_at[r[1]] = time.monotonic()

    def out_of_play(self):
        """Devices muted or silent now, or back for less than BACK_MARGIN seconds (the hub's own
        timers end a mute): at most two, so eight can still be connected."""
        now = time.monotonic()
        return {r[1] for r in self.restores} | {a for a, t in self.back_at.items() if now - t < BACK_MARGIN}

    def fault(self, name):
        ble, cloud = self.ble, self.cloud
        if name == "link drop":
            ble.control("drop")
        elif name == "con busy":
            ble.control("con_answer", answers=["busy", "busy"])
        elif name == "con refused":
            ble.control("con_answer", answer="refuse")
        elif name == "con failed":
            ble.control("con_answer", answer="3e")
        elif name == "con never":
            ble.control("con_answer", answer="never")
        elif name == "dis never confirmed":
            # The hub lets a device go (a short mute) and the daemon never confirms it.
            address = self.some_connected()
            if address:
                ble.control("fail_next", op="dis", status="never")
                cloud.stream("mute", id=self.ids[address], timeout=2000)
                self.later(2, address, lambda: None)
        elif name == "peripheral disconnects":
            address = self.some_connected()
            if address:
                ble.control("disconnect", address=address, status=0, reason=8)
        elif name == "peripheral silent":
            candidates = [p["address"] for p in PERIPHERALS if p["address"] not in self.out_of_play()]
            address = self.rng.choice(candidates)
            ble.control("silence", address=address)
            if address in self.connected():
                ble.control("disconnect", address=address, status=0, reason=8)
            self.later(self.rng.uniform(3, 8), address, lambda: ble.control("silence", address=address, on=False))
        elif name == "mute":
            candidates = [p["address"] for p in PERIPHERALS if p["address"] not in self.out_of_play()]
            address = self.rng.choice(candidates)
            seconds = self.rng.uniform(2, 6)
            cloud.stream("mute", id=self.ids[address], timeout=int(seconds * 1000))
            self.later(seconds, address, lambda: None)
        elif name == "subscription fails":
            address = self.some_connected()
            if address:
                ble.control("fail_next", op="nen", status=1)
                ble.control("disconnect", address=address, status=0, reason=8)
        else:
            raise AssertionError(name)

    FAULTS = ["link drop", "con busy", "con refused", "con failed", "con never", "dis never confirmed",
              "peripheral disconnects", "peripheral silent", "mute", "subscription fails"]

    # ---- the run -----------------------------------------------------------------------------

    def test_soak(self):
        self.rng = random.Random(SEED)
        self.writes = {}
        self.next_request = 1000
        self.restores = []
        self.back_at = {}
        self.wait(lambda: self.cloud.status()["loggedIn"], "the hub's log-in", START_WAIT)
        self.cloud.stream("command", command="CommandName::SET_CONFIG_VALUES",
                          args=[{"name": "ConfigName::" + k, "value": v} for k, v in TIMERS.items()])
        self.wait(lambda: len(self.connected()) == SLOTS, "the first %d connections" % SLOTS, START_WAIT)
        pid = self.hub.process.pid
        # A first round of writes and notifications before the baseline, so the hub's pools
        # and buffers have grown to their working size.
        for _ in range(5):
            self.write()
            time.sleep(WRITE_PERIOD)
        baseline_kb, baseline_fds = private_kb(pid), open_fds(pid)

        recoveries = []
        failures = []
        last_write = time.monotonic()
        end = time.monotonic() + SOAK_SECONDS
        while time.monotonic() < end:
            name = self.rng.choice(self.FAULTS)
            self.fault(name)
            started = time.monotonic()
            pause = self.rng.uniform(0.5, 2.0)
            recovered = None
            while True:
                now = time.monotonic()
                self.run_restores()
                if now - last_write >= WRITE_PERIOD:
                    self.write()
                    last_write = now
                if recovered is None and len(self.connected()) == SLOTS:
                    recovered = now - started
                if recovered is not None and now - started >= pause:
                    break
                if now - started > RECOVERY:
                    break
                if not self.hub.running():
                    self.fail("the hub ended (exit status %s) after fault %r; log:\n%s"
                              % (self.hub.process.returncode, name, self.hub.log_text()[-4000:]))
                time.sleep(0.1)
            if recovered is None:
                failures.append("%d slots not in use %d s after fault %r (connected: %s)"
                                % (SLOTS, RECOVERY, name, ", ".join(self.connected())))
            else:
                recoveries.append((name, recovered))

        # Faults end: devices come back, every write gets its outcome.
        self.run_restores(every=True)
        drain_end = time.monotonic() + DRAIN
        while len(self.outcomes()) < len(self.writes) and time.monotonic() < drain_end:
            time.sleep(0.5)
        outcomes = self.outcomes()
        missing = sorted(set(self.writes) - set(outcomes))
        final_kb, final_fds = private_kb(pid), open_fds(pid)
        monitor = self.monitor()

        sys.stderr.write("soak: %.0f s, seed %d, %d faults, %d writes (%d delivered), %d connect requests, "
                         "%d notifications; slowest recovery %.1f s; private memory %d -> %d kB, fds %d -> %d\n"
                         % (SOAK_SECONDS, SEED, len(recoveries) + len(failures), len(self.writes),
                            sum(1 for o in outcomes.values() if o == "delivered"), monitor["attempts"],
                            monitor["notifications"], max([r[1] for r in recoveries] or [0]), baseline_kb,
                            final_kb, baseline_fds, final_fds))
        # Every broken guarantee is reported, not only the first.
        problems = ["the daemon saw: " + v["what"] for v in monitor["violations"]]
        if monitor["max_open"] > SLOTS:
            problems.append("%d connections open at once" % monitor["max_open"])
        problems += failures
        problems += ["write %d to %s has no outcome %d s after the last fault" % (r, self.writes[r][0], DRAIN)
                     for r in missing]
        if final_kb - baseline_kb > MEMORY_SLACK_KB and not built_with_address_sanitizer(
                os.environ.get("TAVLO_BINARY", "")):
            problems.append("private memory grew from %d to %d kB" % (baseline_kb, final_kb))
        if final_fds - baseline_fds > FD_SLACK:
            problems.append("open descriptors grew from %d to %d" % (baseline_fds, final_fds))
        self.assertEqual(problems, [])

if __name__ == "__main__":
    unittest.main()
