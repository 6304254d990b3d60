#!/usr/bin/env python3
"""The example host application (examples/HostApp.cc) hands Wi-Fi credentials to another hub
and fetches that hub's network list, between the simulated cloud and the simulated BLE daemon,
which together play the target hub: over Bluetooth it takes and echoes the secret and reports
its progress, through the service it takes the sealed credentials and answers with its sealed
network list. The test stands in for the host's own service client: it carries the example's
service writes ("wifi-write" lines) to the simulated cloud.

Environment: TAVLO_EXAMPLE (the built example), TAVLO_SOURCE_DIR (the repository root).
"""

import json
import os
import subprocess
import sys
import tempfile
import threading
import unittest

SOURCE_DIR = os.environ.get("TAVLO_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "sim"))

import sim_harness  # noqa: E402
from sim_harness import smart_peripheral, wait_until  # noqa: E402

EXAMPLE = os.environ.get("TAVLO_EXAMPLE", "")
WAIT = 60  # a deadline for a broken hub, never a timing guess
TARGET = {"address": "T1", "device_id": "0a0b0c0d0e0f1120", "target_hub": True}
TARGET_ID = TARGET["device_id"]
PASSWORD = "abc123"


class WifiHandOverTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not EXAMPLE or not os.path.exists(EXAMPLE):
            raise unittest.SkipTest("TAVLO_EXAMPLE is not set to the built example")
        cls.workdir = tempfile.mkdtemp(prefix="tavlo_example_wifi.")
        cls.cloud = cls.ble = cls.host = None
        cls.lines = []
        cls.lock = threading.Lock()
        try:
            wifi_dir = cls.wifi_dir = os.path.join(cls.workdir, "wifi")
            os.mkdir(wifi_dir, 0o700)
            peripherals = [smart_peripheral(1), TARGET]
            ble_file = sim_harness.write_peripherals(os.path.join(cls.workdir, "ble.json"), peripherals)
            cloud_file = sim_harness.write_peripherals(os.path.join(cls.workdir, "cloud.json"), peripherals)
            cls.cloud = sim_harness.Cloud(cls.workdir, cloud_file, extra_args=["--wifi-dir", wifi_dir])
            cls.ble = sim_harness.Ble(cls.workdir, ble_file, extra_args=["--wifi-dir", wifi_dir])
            host, port = cls.cloud.url[len("https://"):].rsplit(":", 1)
            env = dict(os.environ)
            env.update(cls.cloud.env)
            env.update({"TAVLO_LOG": "stderr", "TAVLO_CHECK_HOST": host, "TAVLO_CHECK_PORT": port})
            cls.log_path = os.path.join(cls.workdir, "example.log")
            cls.log = open(cls.log_path, "w")
            # The example associates the hub itself, then runs it.
            cls.host = subprocess.Popen(
                [EXAMPLE, "-d", os.path.join(cls.workdir, "hub"), "-c", "OSTREL_HOST=127.0.0.1",
                 "-c", "OSTREL_PORT=%d" % cls.ble.port, "-c", "SYNOD_PORT=%d" % cls.cloud.stream_port],
                env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=cls.log, text=True, bufsize=1)
            threading.Thread(target=cls.pump, daemon=True).start()
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def pump(cls):
        for line in cls.host.stdout:
            with cls.lock:
                cls.lines.append(line.rstrip("\n"))

    @classmethod
    def tearDownClass(cls):
        if cls.host is not None:
            try:
                if not cls.host.stdin.closed:
                    cls.host.stdin.close()  # the end of its input stops the example's hub
                cls.host.wait(30)
            except (OSError, subprocess.TimeoutExpired):
                sim_harness.stop_process(cls.host, timeout=30)
            cls.log.close()
        for part in (cls.ble, cls.cloud):
            if part is not None:
                part.stop()
        if not os.environ.get("TAVLO_E2E_KEEP"):
            sim_harness.remove_tree(cls.workdir)

    # ---- helpers --------------------------------------------------------------------------------

    def wait(self, predicate, what, timeout=WAIT):
        def check():
            if self.host.poll() is not None:
                self.fail("the host ended (exit status %s) while waiting for %s" % (self.host.returncode, what))
            return predicate()
        try:
            return wait_until(check, timeout, what)
        except sim_harness.HarnessError as error:
            self.fail("%s; example output %s; log tail:\n%s" % (error, self.output(), self.log_text()[-4000:]))

    def log_text(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def output(self):
        with self.lock:
            return list(self.lines)

    def send(self, command):
        start = len(self.output())
        self.host.stdin.write(command + "\n")
        self.host.stdin.flush()
        word = command.split(" ")[0]
        answer = self.wait(lambda: [l for l in self.output()[start:] if l.startswith(word + ": ")],
                           "the answer to %s" % word)[0]
        self.assertEqual(answer, word + ": queued")

    def lines_from(self, start, word):
        return [line for line in self.output()[start:] if line.startswith(word + " ")]

    def states(self, start):
        return [int(line.split(" ")[2]) for line in self.lines_from(start, "wifi-state")
                if line.split(" ")[1] == TARGET_ID]

    def ready(self):
        self.wait(lambda: any(l.startswith("initialized ") for l in self.output()), "the example's start")
        self.wait(lambda: self.cloud.status()["loggedIn"], "the hub's log-in")
        self.wait(lambda: any(isinstance(d, dict) and d.get("id") == TARGET_ID and d["status"].get("visible")
                              for d in self.cloud.events("status_change")), "the target reported visible")

    def host_write(self, start, attribute):
        """The host's service write of |attribute|: its value."""
        line = self.wait(lambda: [l for l in self.lines_from(start, "wifi-write") if l.split(" ")[2] == str(attribute)],
                         "the example's service write of %d" % attribute)[0]
        _, hub, _, kind, value = line.split(" ")
        self.assertEqual((hub, kind), (TARGET_ID, "attribute_write"))
        return "" if value == "-" else value

    def carry_write(self, start, attribute):
        """The host's service write of |attribute|, carried to the simulated cloud."""
        value = self.host_write(start, attribute)
        return self.cloud.stream("wifiWrite", id=TARGET_ID, attribute=attribute, data=value)

    # ---- tests ----------------------------------------------------------------------------------

    def test_0_peripheral_role_registers_and_leaves_the_radio_scanning(self):
        self.ready()
        role = self.wait(lambda: (lambda r: r if len(r["characteristics"]) == 7 and r["mode"] == 1 else None)(
            self.ble.control("role_status")), "the peripheral role's registration")
        self.assertEqual(role["characteristics"], [[0xFFFE, 8], [0xFFFD, 0x20], [0xFFFC, 8], [0xFFFB, 0x20],
                                                   [0xFE02, 8], [0xFE01, 0x20], [0, 0]])
        # A remote central may connect and write; without a message processor nothing answers.
        self.ble.control("remote_connect", address="AA:BB:CC:DD:EE:FF")
        self.ble.control("remote_write", channel="fe02", data="0300fd0001")
        self.wait(lambda: "have complete VSP message but no message processor" in self.log_text(),
                  "the remote central's message")
        self.ble.control("remote_disconnect")

    def test_1_credentials_reach_the_target_and_its_progress_the_host(self):
        self.ready()
        start = len(self.output())
        self.send("wifi-send %s home %s" % (TARGET_ID, PASSWORD))
        # The secret goes over Bluetooth; its echo makes the host send the sealed credentials.
        value = self.host_write(start, 65010)
        self.assertEqual(self.states(start)[:3], [0, 1, 2])
        self.assertEqual(self.ble.peripheral("T1")["secrets"], 1)
        # The target reports its progress over Bluetooth while it takes the credentials; its
        # credential change then comes too late to end the hand-over, which 0xff does.
        self.ble.control("target_progress", address="T1", values=[1, 2])
        self.wait(lambda: self.states(start)[-2:] == [0x81, 0x82], "the progress reports 0x81 and 0x82")
        answer = self.cloud.stream("wifiWrite", id=TARGET_ID, attribute=65010, data=value)
        self.assertEqual((answer["ssid"], answer["relayed"]), ("home", True))
        received = self.cloud.stream("wifiStatus")["received"][TARGET_ID]
        self.assertEqual(received[-1], {"attribute": 65010, "ssid": "home", "fgu": True, "passwordLength": 6})
        self.wait(lambda: "credential change of hub %s ignored in state 7" % TARGET_ID in self.log_text(),
                  "the late credential change")
        self.ble.control("target_progress", address="T1", values=[0xFF])
        self.wait(lambda: self.states(start)[-1:] == [3], "the hand-over's success")
        # Neither the password nor the secret shows in the hub's log, as text or as hex.
        with open(os.path.join(self.wifi_dir, TARGET_ID + ".json")) as f:
            secret = json.load(f)
        log = self.log_text()
        for text in (PASSWORD, secret["key"], secret["iv"]):
            self.assertNotIn(text, log)
            self.assertNotIn(text.encode().hex(), log)

    def test_2_credential_change_ends_a_hand_over_without_progress(self):
        self.ready()
        start = len(self.output())
        self.send("wifi-send %s cafe %s" % (TARGET_ID, PASSWORD))
        self.assertEqual(self.carry_write(start, 65010)["ssid"], "cafe")
        self.wait(lambda: self.states(start)[-1:] == [3], "the hand-over's success")

    def test_3_network_list_is_delivered(self):
        self.ready()
        start = len(self.output())
        self.send("wifi-list %s" % TARGET_ID)
        answer = self.carry_write(start, 65009)
        self.assertEqual(answer["networks"], 2)
        listed = self.wait(lambda: self.lines_from(start, "wifi-list"), "the network list")[0]
        self.assertEqual(listed, "wifi-list %s 2 sim-home:-42:1:1 sim-cafe:-71:0:0" % TARGET_ID)
        self.wait(lambda: self.states(start)[-1:] == [3], "the fetch's success")

        # A list the hub can't open is a failure, not an empty list.
        self.cloud.stream("wifiConfig", wrongKey=True)
        start = len(self.output())
        self.send("wifi-list %s" % TARGET_ID)
        self.carry_write(start, 65009)
        self.wait(lambda: self.states(start)[-1:] == [9], "the fetch's failure")
        self.assertFalse(self.lines_from(start, "wifi-list"))
        self.cloud.stream("wifiConfig", wrongKey=False)

    def test_4_the_example_stops_cleanly(self):
        self.host.stdin.close()
        try:
            status = self.host.wait(WAIT)
        except subprocess.TimeoutExpired:
            self.fail("the example did not stop; log tail:\n%s" % self.log_text()[-4000:])
        self.assertEqual(status, 0, self.log_text()[-4000:])
        self.assertIn("complete 0", self.output())


if __name__ == "__main__":
    unittest.main()
