#!/usr/bin/env python3
"""Self-test of the simulated firmware-taking peripherals: a plain socket client plays the hub
through both transfer versions and checks the answers, the kept image, the answer delay, the
disconnection mid-transfer and the resume offset."""

import hashlib
import time
import unittest

from test_ble_daemon_sim import Sim, connect_hub


def device(version, **ota):
    return {"address": "O%d" % version, "device_id": "0a0b0c0d0e0f20%02x" % version,
            "ota": dict(ota, version=version)}


def le32(value):
    return value.to_bytes(4, "little")


def message(kind, request_id, data=b""):
    return (len(data) + 2).to_bytes(2, "little") + bytes([kind, request_id]) + data


IMAGE = bytes((i * 7 + 3) & 0xFF for i in range(40))


class OtaPeripheralTest(unittest.TestCase):
    def start(self, peripheral):
        self.sim = Sim()
        self.assertTrue(self.sim.call(cmd="add_peripheral", peripheral=peripheral)["ok"])
        self.hub = connect_hub(self.sim)
        self.address = peripheral["address"]
        self.assertEqual(self.hub.ask("con %s" % self.address), ["con %s 0 0001" % self.address])

    def tearDown(self):
        self.hub.close()
        self.sim.close()

    def ota(self):
        for p in self.sim.call(cmd="status")["peripherals"]:
            if p["address"] == self.address:
                return p["ota"]
        self.fail("no peripheral")

    def v1_packet(self, offset):
        return "wri 0001 fe00 %s" % (le32(offset) + IMAGE[offset:offset + 16]).hex()

    def test_version1_answers_and_keeps_the_image(self):
        self.start(device(1))
        self.assertEqual(self.hub.ask("wri 0001 fdff 0104", 2), ["wri 0001 fdff 0", "not 0001 fdff 100101"])
        for offset in (0, 16, 32):
            expected = min(offset + 16, len(IMAGE))
            self.assertEqual(self.hub.ask(self.v1_packet(offset), 2),
                             ["wri 0001 fe00 0", "not 0001 fe00 %s" % le32(expected).hex()])
        state = self.ota()
        self.assertEqual((state["received"], state["sha256"]), (40, hashlib.sha256(IMAGE).hexdigest()))
        self.assertEqual(self.hub.ask("wri 0001 fdff 07", 2), ["wri 0001 fdff 0", "not 0001 fdff 100701%s" % le32(40).hex()])
        self.assertTrue(self.sim.call(cmd="set_ota", address=self.address, resume_offset=16)["ok"])
        self.assertEqual(self.hub.ask("wri 0001 fdff 07", 2)[1], "not 0001 fdff 100701%s" % le32(16).hex())

    def test_version1_delay_disconnection_and_stop(self):
        self.start(device(1, delay=0.3, disconnect_at=32))
        self.hub.ask("wri 0001 fdff 0104")
        began = time.monotonic()
        self.assertEqual(self.hub.line(), "not 0001 fdff 100101")
        self.assertGreaterEqual(time.monotonic() - began, 0.25)
        self.assertEqual(self.hub.ask(self.v1_packet(0), 2)[1], "not 0001 fe00 %s" % le32(16).hex())
        # The packet that reaches offset 32 is taken, then the link drops instead of an answer.
        self.assertEqual(self.hub.ask(self.v1_packet(16), 2), ["wri 0001 fe00 0", "dis 0001 0 8"])
        self.assertEqual(self.ota()["received"], 32)
        self.assertEqual(self.hub.ask("con %s" % self.address), ["con %s 0 0001" % self.address])
        self.assertTrue(self.sim.call(cmd="set_ota", address=self.address, delay=0, stop_at=40)["ok"])
        self.assertEqual(self.hub.ask(self.v1_packet(32), 2)[1], "not 0001 fe00 ffffffff")

    def test_version2_ready_then_messages(self):
        self.start(device(2, packet_size=8))
        self.assertEqual(self.hub.ask("nen 0001 fe01 0001", 2), ["nen 0001 fe01 0", "not 0001 fe01 0200f900"])
        self.assertEqual(self.hub.ask("wri 0001 fe02 %s" % message(252, 5).hex(), 3)[1:],
                         ["not 0001 fe03 0400ea0002fe", "not 0001 fe01 %s" % message(252, 5, le32(8)).hex()])
        packet = message(251, 6, le32(0) + IMAGE[:8])
        self.assertEqual(self.hub.ask("wri 0001 fe02 %s" % packet.hex(), 3)[2],
                         "not 0001 fe01 %s" % message(251, 6, le32(8)).hex())
        self.assertEqual(self.hub.ask("wri 0001 fe02 %s" % message(250, 7).hex(), 3)[2],
                         "not 0001 fe01 %s" % message(250, 7, le32(8)).hex())
        state = self.ota()
        self.assertEqual((state["received"], state["starts"], state["resumes"], state["readies"]), (8, 1, 1, 1))

    def test_refused_start_and_silence(self):
        self.start(device(1, refuse_start=True, silent_from=0))
        self.assertEqual(self.hub.ask("wri 0001 fdff 0104", 2)[1], "not 0001 fdff 100100")
        self.assertEqual(self.hub.ask(self.v1_packet(0)), ["wri 0001 fe00 0"])
        self.assertEqual(self.ota()["unanswered"], 1)


if __name__ == "__main__":
    unittest.main()
