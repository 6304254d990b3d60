#!/usr/bin/env python3
"""Self-test of the daemon's peripheral-role side and the simulated target hub: a plain socket
client plays the hub, the control channel plays the remote central."""

import json
import os
import tempfile
import unittest

from test_ble_daemon_sim import Sim, connect_hub

TARGET = {"address": "T1", "device_id": "0a0b0c0d0e0f1120", "target_hub": True}


class PeripheralRoleTest(unittest.TestCase):
    def setUp(self):
        self.sim = Sim()
        self.hub = connect_hub(self.sim)

    def tearDown(self):
        self.hub.close()
        self.sim.close()

    def test_registration_mode_and_advertising(self):
        self.assertEqual(self.hub.ask("mod per"), ["mod 0 2"])
        self.assertEqual(self.hub.ask("mod per"), ["mod e 2"])
        self.assertEqual(self.hub.ask("pka fffe 0008"), ["pka fffe 0008 0"])
        self.assertTrue(self.sim.call(cmd="role_answers", pka=[1])["ok"])
        self.assertEqual(self.hub.ask("pka fffd 0020"), ["pka fffd 0020 1"])
        self.assertEqual(self.hub.ask("pad 06 03C0 d20200010203040506070801"), ["pad 0"])
        role = self.sim.call(cmd="role_status")
        self.assertEqual(role["characteristics"], [[0xfffe, 8]])
        self.assertEqual(role["advertising"], "d20200010203040506070801")
        self.assertEqual(self.hub.ask("mod cen"), ["mod 0 1"])
        self.assertEqual(self.hub.ask("pad 06 03C0 d202"), ["pad 1"])  # not advertising in central mode

    def test_silent_registration(self):
        self.assertTrue(self.sim.call(cmd="role_answers", pka_silent=1)["ok"])
        self.hub.send("pka fffe 0008")
        # The next line's answer is the first the hub reads: the silenced one never came.
        self.assertEqual(self.hub.ask("pka fffd 0020"), ["pka fffd 0020 0"])
        self.assertEqual(self.sim.call(cmd="role_status")["characteristics"], [[0xfffd, 0x20]])

    def test_remote_central_writes_subscribes_and_confirms(self):
        self.assertTrue(self.sim.call(cmd="remote_connect", address="AA:BB")["ok"])
        self.assertEqual(self.hub.line(), "pco AA:BB")
        self.assertTrue(self.sim.call(cmd="remote_subscribe", channel="fffd")["ok"])
        self.assertEqual(self.hub.line(), "pne fffd 1")
        message = bytes([43, 0]) + bytes(range(43))
        self.assertEqual(self.sim.call(cmd="remote_write", channel="fffe", data=message.hex())["pieces"], 3)
        self.assertEqual([self.hub.line() for _ in range(3)],
                         ["pwr fffe " + message[i:i + 20].hex() for i in (0, 20, 40)])
        self.assertEqual(self.hub.ask("pin fffd " + "00" * 20), ["pin fffd 0"])
        self.assertEqual(self.sim.call(cmd="role_status")["indications"], [[0xfffd, "00" * 20]])
        self.assertEqual(self.hub.ask("pdi"), ["pdi AA:BB"])
        self.assertIsNone(self.sim.call(cmd="role_status")["remote"])


class TargetHubTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ble_target.")
        self.sim = Sim("--wifi-dir", self.dir)
        self.assertTrue(self.sim.call(cmd="add_peripheral", peripheral=TARGET)["ok"])
        self.hub = connect_hub(self.sim)

    def tearDown(self):
        self.hub.close()
        self.sim.close()
        for name in os.listdir(self.dir):
            os.unlink(os.path.join(self.dir, name))
        os.rmdir(self.dir)

    def test_advertises_as_a_hub_in_peripheral_mode(self):
        self.assertEqual(self.sim.call(cmd="advertise")["sent"], 1)
        self.assertEqual(self.hub.line().split(" ")[:3], ["adv", "T1", "d202000a0b0c0d0e0f112001"])
        self.assertTrue(self.sim.call(cmd="set_target", address="T1", linking=True)["ok"])
        self.sim.call(cmd="advertise")
        self.assertEqual(self.hub.line().split(" ")[2], "d202020a0b0c0d0e0f112001")

    def test_secret_is_echoed_and_left_for_the_cloud(self):
        key, iv = "00112233445566778899aabbccddeeff", "a0a1a2a3a4a5a6a7a8a9aaab"
        value = json.dumps({"key": key, "iv": iv}).encode()
        body = (65011).to_bytes(2, "little") + len(value).to_bytes(2, "little") + value
        message = (len(body) + 2).to_bytes(2, "little") + bytes([254, 0]) + body
        self.assertEqual(self.hub.ask("con T1"), ["con T1 0 0001"])
        chunks = [message[i:i + 20] for i in range(0, len(message), 20)]
        answers = []
        for i, chunk in enumerate(chunks):
            last = i == len(chunks) - 1
            answers += self.hub.ask("wri 0001 fe02 " + chunk.hex(), 2 + (len(chunks) if last else 0))
        echoed = [a for a in answers if a.startswith("not 0001 fe01 ")]
        self.assertEqual(b"".join(bytes.fromhex(a.split(" ")[3]) for a in echoed), message)
        with open(os.path.join(self.dir, TARGET["device_id"] + ".json")) as f:
            self.assertEqual(json.load(f), {"key": key, "iv": iv})
        self.assertEqual(os.stat(os.path.join(self.dir, TARGET["device_id"] + ".json")).st_mode & 0o777, 0o600)
        self.assertEqual(self.sim.call(cmd="target_progress", address="T1", values=[1, 255])["sent"], 2)
        self.assertEqual([self.hub.line(), self.hub.line()], ["not 0001 fe01 0300f70001", "not 0001 fe01 0300f700ff"])


if __name__ == "__main__":
    unittest.main()
