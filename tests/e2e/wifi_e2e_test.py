#!/usr/bin/env python3
"""End-to-end test of the Wi-Fi hand-over to another hub and of the fetch of its network list:
a small host application (tests/e2e/wifi_host.cc) runs the hub between the simulated cloud and
the simulated BLE daemon, which together play the target hub: over Bluetooth it takes and
echoes the secret and reports its progress, through the service it takes the sealed
credentials and answers with its sealed network list. The test stands in for the host's own
service client: it carries the host's service writes to the simulated cloud.

Environment: TAVLO_BINARY (the executable, for the association), TAVLO_WIFI_HOST (the host),
TAVLO_SOURCE_DIR (the repository root).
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

TAVLO = os.environ.get("TAVLO_BINARY", "")
HOST = os.environ.get("TAVLO_WIFI_HOST", "")
WAIT = 60  # a deadline for a broken hub, never a timing guess
TARGET = {"address": "T1", "device_id": "0a0b0c0d0e0f1120", "target_hub": True}
TARGET_ID = TARGET["device_id"]
PASSWORD = "abc123"


class WifiHandOverTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not TAVLO or not os.path.exists(TAVLO) or not HOST or not os.path.exists(HOST):
            raise unittest.SkipTest("TAVLO_BINARY and TAVLO_WIFI_HOST must name the built programs")
        cls.workdir = tempfile.mkdtemp(prefix="tavlo_wifi_e2e.")
        cls.cloud = cls.ble = cls.hub = cls.host = None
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
            cls.hub = sim_harness.Hub(TAVLO, cls.workdir, cls.cloud, cls.ble)
            cls.hub.associate()
            cls.log = open(cls.hub.log_path, "a")
            cls.host = subprocess.Popen([HOST, "-d", cls.hub.dir, "-h", "127.0.0.1", "-p", str(cls.ble.port)],
                                        env=cls.hub.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=cls.log, text=True, bufsize=1)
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
                cls.host.stdin.close()
            except OSError:
                pass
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
            self.fail("%s; host output %s; hub log tail:\n%s" % (error, self.output(), self.hub.log_text()[-4000:]))

    def output(self):
        with self.lock:
            return list(self.lines)

    def send(self, command):
        self.host.stdin.write(command + "\n")
        self.host.stdin.flush()

    def lines_from(self, start, word):
        return [line for line in self.output()[start:] if line.startswith(word + " ")]

    def states(self, start):
        return [int(line.split(" ")[2]) for line in self.lines_from(start, "STATE") if line.split(" ")[1] == TARGET_ID]

    def ready(self):
        self.wait(lambda: "READY" in self.output(), "the host's start")
        self.wait(lambda: self.cloud.status()["loggedIn"], "the hub's log-in")
        self.wait(lambda: any(isinstance(d, dict) and d.get("id") == TARGET_ID and d["status"].get("visible")
                              for d in self.cloud.events("status_change")), "the target reported visible")

    def host_write(self, start, attribute):
        """The host's service write of |attribute|: its value."""
        line = self.wait(lambda: [l for l in self.lines_from(start, "WRITE") if l.split(" ")[2] == str(attribute)],
                         "the host's service write of %d" % attribute)[0]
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
        self.wait(lambda: "have complete VSP message but no message processor" in self.hub.log_text(),
                  "the remote central's message")
        self.ble.control("remote_disconnect")

    def test_1_credentials_reach_the_target_and_its_progress_the_host(self):
        self.ready()
        start = len(self.output())
        self.send("send %s home %s" % (TARGET_ID, PASSWORD))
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
        self.wait(lambda: "credential change of hub %s ignored in state 7" % TARGET_ID in self.hub.log_text(),
                  "the late credential change")
        self.ble.control("target_progress", address="T1", values=[0xFF])
        self.wait(lambda: self.states(start)[-1:] == [3], "the hand-over's success")
        # Neither the password nor the secret shows in the hub's log, as text or as hex.
        with open(os.path.join(self.wifi_dir, TARGET_ID + ".json")) as f:
            secret = json.load(f)
        log = self.hub.log_text()
        for text in (PASSWORD, secret["key"], secret["iv"]):
            self.assertNotIn(text, log)
            self.assertNotIn(text.encode().hex(), log)

    def test_2_credential_change_ends_a_hand_over_without_progress(self):
        self.ready()
        start = len(self.output())
        self.send("send %s cafe %s" % (TARGET_ID, PASSWORD))
        self.assertEqual(self.carry_write(start, 65010)["ssid"], "cafe")
        self.wait(lambda: self.states(start)[-1:] == [3], "the hand-over's success")

    def test_3_network_list_is_delivered(self):
        self.ready()
        start = len(self.output())
        self.send("list %s" % TARGET_ID)
        answer = self.carry_write(start, 65009)
        self.assertEqual(answer["networks"], 2)
        listed = self.wait(lambda: self.lines_from(start, "LIST"), "the network list")[0]
        self.assertEqual(listed, "LIST %s 2 sim-home:-42:1:1 sim-cafe:-71:0:0" % TARGET_ID)
        self.wait(lambda: self.states(start)[-1:] == [3], "the fetch's success")

        # A list the hub can't open is a failure, not an empty list.
        self.cloud.stream("wifiConfig", wrongKey=True)
        start = len(self.output())
        self.send("list %s" % TARGET_ID)
        self.carry_write(start, 65009)
        self.wait(lambda: self.states(start)[-1:] == [9], "the fetch's failure")
        self.assertFalse(self.lines_from(start, "LIST"))
        self.cloud.stream("wifiConfig", wrongKey=False)


if __name__ == "__main__":
    unittest.main()
