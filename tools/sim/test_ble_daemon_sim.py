#!/usr/bin/env python3
"""Self-test of the simulated BLE daemon: a plain socket client plays the hub, so the
simulator is checked against the protocol and not against the hub's own code."""

import json
import os
import socket
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SIM = os.path.join(HERE, "ble_daemon_sim.py")
TIMEOUT = 20  # safety net only

PERIPHERAL = {"address": "AA:BB:CC:DD:EE:FF", "adv": "0201060AFF", "rssi": -67,
              "characteristics": [{"attribute": "fe01", "properties": "12", "value": "0102"},
                                  {"attribute": "fe02", "properties": 8}]}


class Sim:
    def __init__(self, *args):
        self.proc = subprocess.Popen([sys.executable, SIM, "--port", "0", "--control-port", "0"] + list(args),
                                     stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline().split()[1])
        self.control_port = int(self.proc.stdout.readline().split()[1])
        assert self.proc.stdout.readline().strip() == "READY"
        self.control = socket.create_connection(("127.0.0.1", self.control_port), timeout=TIMEOUT)
        self.control_file = self.control.makefile("rw", encoding="utf-8")

    def call(self, **cmd):
        self.control_file.write(json.dumps(cmd) + "\n")
        self.control_file.flush()
        return json.loads(self.control_file.readline())

    def close(self):
        self.call(cmd="quit")
        self.control_file.close()
        self.control.close()
        self.proc.wait(timeout=TIMEOUT)
        self.proc.stdout.close()


class Hub:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.file = self.sock.makefile("rw", encoding="latin-1", newline="\n")

    def send(self, line):
        self.file.write(line + "\n")
        self.file.flush()

    def line(self):
        text = self.file.readline()
        return text[:-1] if text.endswith("\n") else text

    def ask(self, line, answers=1):
        self.send(line)
        return [self.line() for _ in range(answers)]

    def close(self):
        self.file.close()
        self.sock.close()


def settled(sim, cmd, key, want):
    """|key| of the answer to control command |cmd| once it is |want|, or as it is after 1000
    tries. The simulator takes the hub's socket and its control socket in no fixed order, so
    what the hub just did (connect, send a line) may not have been taken yet."""
    for _ in range(1000):
        value = sim.call(cmd=cmd)[key]
        if value == want:
            break
    return value


def connect_hub(sim):
    """A hub client on |sim|, returned once the simulator has accepted it."""
    hub = Hub(sim.port)
    settled(sim, "status", "hub_connected", True)
    return hub


class BleDaemonSimTest(unittest.TestCase):
    def setUp(self):
        self.sim = Sim()
        self.assertTrue(self.sim.call(cmd="add_peripheral", peripheral=PERIPHERAL)["ok"])
        self.hub = connect_hub(self.sim)
        self.assertTrue(self.sim.call(cmd="status")["hub_connected"])

    def tearDown(self):
        self.hub.close()
        self.sim.close()

    def test_central_role_lines(self):
        a = PERIPHERAL["address"]
        self.assertEqual(self.sim.call(cmd="advertise")["sent"], 1)
        self.assertEqual(self.hub.line(), "adv %s 0201060aff -67" % a)
        self.assertEqual(self.hub.ask("con " + a), ["con %s 0 0001" % a])
        self.assertEqual(self.hub.ask("con " + a), ["con %s 7 0001" % a])
        self.assertEqual(self.hub.ask("kat 0001", 3), ["kat 0001 0 fe01 12", "kat 0001 0 fe02 08", "kat 0001 0 0 0"])
        self.assertEqual(self.hub.ask("nen 0001 fe01 0001"), ["nen 0001 fe01 0"])
        self.assertEqual(self.hub.ask("nen 0001 fe02 0001"), ["nen 0001 fe02 1"])
        self.assertEqual(self.hub.ask("rea 0001 fe01"), ["rea 0001 fe01 0 0102"])
        self.assertEqual(self.hub.ask("wri 0001 fe02 0a0b"), ["wri 0001 fe02 0"])
        self.assertEqual(self.hub.ask("wri 0001 fe01 00"), ["wri 0001 fe01 1"])
        self.assertEqual(self.hub.ask("rea 0001 fe02"), ["rea 0001 fe02 1"])
        self.assertTrue(self.sim.call(cmd="notify", address=a, attribute="fe01", data="FF")["ok"])
        self.assertEqual(self.hub.line(), "not 0001 fe01 ff")
        self.assertEqual(self.hub.ask("can " + a), ["can %s 0" % a])
        self.assertEqual(self.hub.ask("dis 0001"), ["dis 0001 0 16"])
        self.assertEqual(self.hub.ask("dis 0001"), ["dis 0001 1"])
        self.assertEqual(self.hub.ask("con 11:22"), ["con 11:22 6 0000"])
        state = self.sim.call(cmd="status")
        self.assertEqual(state["connections"], {})
        self.assertEqual(state["peripherals"][0]["writes"], [[0xfe02, "0a0b"]])
        received = self.sim.call(cmd="received")["lines"]
        self.assertEqual(received[0], "con " + a)
        self.assertEqual(len(received), 13)

    def test_behaviour_switches(self):
        a = PERIPHERAL["address"]
        self.assertTrue(self.sim.call(cmd="con_answer", answers=["busy", "refuse", 5])["ok"])
        self.assertEqual(self.hub.ask("con " + a), ["con %s 8 0000" % a])
        self.assertEqual(self.hub.ask("con " + a), ["con f"])
        self.assertEqual(self.hub.ask("con " + a), ["con %s 5 0000" % a])
        self.assertTrue(self.sim.call(cmd="set_next_id", id=4)["ok"])
        self.assertEqual(self.hub.ask("con " + a), ["con %s 0 0004" % a])
        for op, line, answer in [("rea", "rea 0004 fe01", "rea 0004 fe01 3"),
                                 ("wri", "wri 0004 fe02 00", "wri 0004 fe02 3"),
                                 ("nen", "nen 0004 fe01 0001", "nen 0004 fe01 3"),
                                 ("kat", "kat 0004", "kat 0004 3 0000"),
                                 ("can", "can " + a, "can %s 3" % a),
                                 ("dis", "dis 0004", "dis 0004 3")]:
            self.assertTrue(self.sim.call(cmd="fail_next", op=op, status=3)["ok"], op)
            self.assertEqual(self.hub.ask(line), [answer], op)
        self.assertTrue(self.sim.call(cmd="disconnect", address=a, status=0, reason=0x13)["ok"])
        self.assertEqual(self.hub.line(), "dis 0004 0 13")
        self.assertFalse(self.sim.call(cmd="fail_next", op="xyz")["ok"])
        self.assertFalse(self.sim.call(cmd="nonsense")["ok"])

    def test_raw_sends_and_drop(self):
        self.assertTrue(self.sim.call(cmd="send_raw", data="adv X 0")["ok"])
        self.assertTrue(self.sim.call(cmd="send", lines=["0 -1", "deb x"])["ok"])
        self.assertEqual(self.hub.line(), "adv X 00 -1")
        self.assertEqual(self.hub.line(), "deb x")
        self.assertEqual(self.hub.ask("con " + PERIPHERAL["address"]), ["con %s 0 0001" % PERIPHERAL["address"]])
        self.assertTrue(self.sim.call(cmd="drop")["dropped"])
        self.assertEqual(self.hub.file.readline(), "")  # closed by the daemon
        state = self.sim.call(cmd="status")
        self.assertFalse(state["hub_connected"])
        self.assertEqual(state["connections"], {})
        self.assertFalse(self.sim.call(cmd="send", line="adv X 00 -1")["ok"])
        # The next hub is accepted.
        self.hub.close()
        self.hub = Hub(self.sim.port)
        self.assertEqual(settled(self.sim, "status", "hub_connects", 2), 2)


class FaultTest(unittest.TestCase):
    """Timing, limits and faults of the radio (ble_sim_faults.py)."""

    def setUp(self):
        self.sim = Sim("--connect-delay", "0.2", "--max-connections", "2")
        for address in ("P1", "P2", "P3"):
            self.assertTrue(self.sim.call(cmd="add_peripheral", peripheral=dict(PERIPHERAL, address=address))["ok"])
        self.hub = connect_hub(self.sim)

    def tearDown(self):
        self.hub.close()
        self.sim.close()

    def test_limits_are_watched(self):
        self.hub.send("con P1")
        self.hub.send("con P2")  # while P1 is in flight
        self.assertEqual(self.hub.line(), "con P1 0 0001")
        self.assertEqual(self.hub.line(), "con P2 0 0002")
        self.assertEqual(self.hub.ask("con P3"), ["con P3 8 0000"])  # both slots taken
        monitor = self.sim.call(cmd="monitor", clear=True)
        self.assertEqual([v["what"] for v in monitor["violations"]],
                         ["con P2 while an attempt is in flight (P1)", "con P3 with 2 connections open (P1, P2)"])
        self.assertEqual((monitor["attempts"], monitor["max_open"], monitor["max_in_flight"]), (3, 2, 2))
        self.assertEqual(self.sim.call(cmd="monitor")["violations"], [])

    def test_unanswered_connect_ends_with_cancel_or_link_loss(self):
        self.assertTrue(self.sim.call(cmd="con_answer", answers=["never", "never"])["ok"])
        self.hub.send("con P1")
        self.assertEqual(settled(self.sim, "monitor", "in_flight", ["P1"]), ["P1"])
        self.assertEqual(self.hub.ask("can P1"), ["can P1 0"])
        self.assertEqual(self.sim.call(cmd="monitor")["in_flight"], [])
        self.hub.send("con P2")
        self.assertTrue(self.sim.call(cmd="drop")["dropped"])
        self.assertEqual(self.sim.call(cmd="monitor")["in_flight"], [])

    def test_cancel_of_a_delayed_connect_leaves_no_answer(self):
        self.hub.send("con P1")
        self.assertEqual(self.hub.ask("can P1"), ["can P1 0"])
        self.sim.call(cmd="connect_delay", seconds=0)
        self.assertEqual(self.hub.ask("con P2"), ["con P2 0 0001"])  # nothing of P1's came in between

    def test_unconfirmed_disconnect_and_silent_peripheral(self):
        self.sim.call(cmd="connect_delay", seconds=0)
        self.assertEqual(self.hub.ask("con P1"), ["con P1 0 0001"])
        self.assertTrue(self.sim.call(cmd="fail_next", op="dis", status="never")["ok"])
        self.assertFalse(self.sim.call(cmd="fail_next", op="wri", status="never")["ok"])
        self.hub.send("dis 0001")
        self.assertTrue(self.sim.call(cmd="silence", address="P2")["ok"])
        self.assertEqual(self.sim.call(cmd="status")["connections"], {})  # closed, unanswered
        self.assertEqual(self.sim.call(cmd="advertise")["sent"], 2)
        adverts = {self.hub.line().split(" ")[1] for _ in range(2)}
        self.assertEqual(adverts, {"P1", "P3"})
        self.assertEqual(self.hub.ask("con P2"), ["con P2 6 0000"])
        self.assertTrue(self.sim.call(cmd="silence", address="P2", on=False)["ok"])
        self.assertEqual(self.hub.ask("con P2"), ["con P2 0 0001"])

    def test_subscribed_peripherals_notify_periodically(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "peripherals.json")
            with open(path, "w", encoding="utf-8") as f:
                json.dump([{"address": "N", "characteristics": [{"attribute": "fffd", "properties": "10"}]}], f)
            sim = Sim("--peripherals", path, "--notify-interval", "0.05")
            hub = Hub(sim.port)
            try:
                self.assertEqual(hub.ask("con N"), ["con N 0 0001"])
                self.assertEqual(hub.ask("nen 0001 fffd 0001"), ["nen 0001 fffd 0"])
                first, second = hub.line(), hub.line()
                self.assertEqual(first, "not 0001 fffd 0c000d0000010000040001000000")
                self.assertEqual(second, "not 0001 fffd 0c000d0000010000040002000000")
            finally:
                hub.close()
                sim.close()


class PeripheralFileTest(unittest.TestCase):
    def test_peripherals_from_file_and_periodic_adverts(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "peripherals.json")
            with open(path, "w", encoding="utf-8") as f:
                json.dump({"peripherals": [PERIPHERAL, {"address": "B", "adv": "00", "rssi": -90}]}, f)
            sim = Sim("--peripherals", path, "--adv-interval", "0.05")
            hub = Hub(sim.port)
            try:
                lines = {hub.line() for _ in range(4)}
                self.assertIn("adv B 00 -90", lines)
                self.assertIn("adv AA:BB:CC:DD:EE:FF 0201060aff -67", lines)
            finally:
                hub.close()
                sim.close()


if __name__ == "__main__":
    unittest.main()
