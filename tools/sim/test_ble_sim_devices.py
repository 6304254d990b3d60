#!/usr/bin/env python3
"""Self-test of the simulated hub peripherals: a plain socket client plays the hub and checks
advertisement digests with its own HMAC, the app acks and the reassembly of written pieces."""

import hashlib
import hmac
import json
import os
import tempfile
import unittest

from test_ble_daemon_sim import Hub, Sim, connect_hub

SECRET = "00112233445566778899aabbccddeeff"
DEVICE = {"address": "D1", "device_id": "0102030405060708", "secret": SECRET, "period": 3600,
          "since_link": 7300, "heartbeat": 1}


def expected_digest(adv, window):
    key = hmac.new(bytes.fromhex(SECRET), window.to_bytes(32, "little"), hashlib.sha256).digest()
    return hmac.new(key, adv[:13] + bytes(19), hashlib.sha256).digest()[26:28]


class SmartPeripheralTest(unittest.TestCase):
    def setUp(self):
        self.sim = Sim()
        self.assertTrue(self.sim.call(cmd="add_peripheral", peripheral=DEVICE)["ok"])
        self.hub = connect_hub(self.sim)

    def tearDown(self):
        self.hub.close()
        self.sim.close()

    def adv(self):
        self.assertEqual(self.sim.call(cmd="advertise")["sent"], 1)
        word, address, data, rssi = self.hub.line().split(" ")
        self.assertEqual((word, address), ("adv", "D1"))
        return bytes.fromhex(data)

    def test_advertisement_carries_the_window_digest(self):
        adv = self.adv()
        self.assertEqual(len(adv), 15)
        self.assertEqual(adv[3:11].hex(), DEVICE["device_id"])
        self.assertEqual(adv[11], 1)
        self.assertEqual(adv[13:15], expected_digest(adv, 2))  # 7300 s into 3600 s windows
        self.assertNotEqual(self.adv()[:2], adv[:2], "each advertisement differs")
        self.assertTrue(self.sim.call(cmd="set_device", address="D1", wrong_digest=True)["ok"])
        adv = self.adv()
        self.assertNotEqual(adv[13:15], expected_digest(adv, 2))
        self.assertTrue(self.sim.call(cmd="set_device", address="D1", linking=True, updates=2)["ok"])
        adv = self.adv()
        self.assertEqual((adv[2], adv[13:15]), (2, b"\xff\xff"))

    def test_pieces_are_acknowledged_and_reassembled(self):
        self.assertEqual(self.hub.ask("con D1"), ["con D1 0 0001"])
        lines = self.hub.ask("kat 0001", 7)
        self.assertEqual(lines[0], "kat 0001 0 fe01 14")
        message = bytes([45 - 2, 0]) + bytes(range(43))
        for i in range(0, 45, 20):
            self.assertEqual(self.hub.ask("wri 0001 fe01 " + message[i:i + 20].hex(), 2),
                             ["wri 0001 fe01 0", "not 0001 fe03 0400ea0001fe"])
        self.assertEqual(self.hub.ask("wri 0001 0100 0300010203"), ["wri 0001 0100 0"])  # with response: no ack
        self.assertEqual(self.hub.ask("wri 0001 fe04 0400ea00fdff"), ["wri 0001 fe04 0"])
        state = self.sim.call(cmd="status")["peripherals"][0]
        self.assertEqual(state["messages"], [[0xfe01, message.hex()], [0x0100, "0300010203"]])
        self.assertEqual(state["acks_received"], 1)
        self.assertEqual(self.sim.call(cmd="notify_message", address="D1", attribute="fffd",
                                       data=message.hex())["pieces"], 3)
        self.assertEqual([self.hub.line() for _ in range(3)],
                         ["not 0001 fffd " + message[i:i + 20].hex() for i in range(0, 45, 20)])

    def test_setup_mode_request_is_answered_with_the_association_id(self):
        association = "a1a2a3a4a5a6a7a8a9aaabac"
        self.assertTrue(self.sim.call(cmd="set_device", address="D1",
                                      setup_mode={"association_id": association, "profile_version": 7})["ok"])
        self.assertEqual(self.adv()[2] & 0x04, 0x04)
        self.assertEqual(self.hub.ask("con D1"), ["con D1 0 0001"])
        # The request: 04 00 F8 00 01 00. Acked like any piece, then answered in two pieces on fe01.
        lines = self.hub.ask("wri 0001 fe02 0400f8000100", 4)
        self.assertEqual(lines[:2], ["wri 0001 fe02 0", "not 0001 fe03 0400ea0002fe"])
        answer = b"".join(bytes.fromhex(line.split(" ")[3]) for line in lines[2:])
        self.assertEqual(answer.hex(), "1800f8000200" + association + "0700000000000000")
        self.assertEqual(self.sim.call(cmd="status")["peripherals"][0]["setup_requests"], 1)
        # Another message on fe02 is no request; a device out of setup mode does not answer.
        self.assertEqual(self.hub.ask("wri 0001 fe02 0400f8000200", 2)[0], "wri 0001 fe02 0")
        self.assertTrue(self.sim.call(cmd="set_device", address="D1", setup_mode=None)["ok"])
        self.assertEqual(self.hub.ask("wri 0001 fe02 0400f8000100", 2)[0], "wri 0001 fe02 0")
        self.assertEqual(self.sim.call(cmd="status")["peripherals"][0]["setup_requests"], 1)
        self.assertEqual(self.adv()[2] & 0x04, 0)

    def test_several_messages_in_one_write(self):
        self.assertEqual(self.hub.ask("con D1"), ["con D1 0 0001"])
        long = bytes([23, 0]) + bytes(range(23))
        answer = self.sim.call(cmd="notify_messages", address="D1", attribute="fffd", data=["0100aa", long.hex()])
        self.assertEqual(answer["pieces"], 3)
        self.assertEqual([self.hub.line() for _ in range(3)],
                         ["not 0001 fffd 0100aa", "not 0001 fffd " + long[:20].hex(), "not 0001 fffd " + long[20:].hex()])

    def test_random_advertisers(self):
        self.assertEqual(self.sim.call(cmd="random_adverts", count=3, seed=5)["sent"], 3)
        for _ in range(3):
            self.assertEqual(len(bytes.fromhex(self.hub.line().split(" ")[2])), 15)


class DeviceFileTest(unittest.TestCase):
    def test_hub_peripherals_from_the_peripheral_file(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "peripherals.json")
            with open(path, "w", encoding="utf-8") as f:
                json.dump([DEVICE], f)
            sim = Sim("--peripherals", path)
            hub = Hub(sim.port)
            try:
                for _ in range(1000):
                    if sim.call(cmd="status")["hub_connected"]:
                        break
                self.assertEqual(sim.call(cmd="advertise")["sent"], 1)
                adv = bytes.fromhex(hub.line().split(" ")[2])
                self.assertEqual(adv[3:11].hex(), DEVICE["device_id"])
                self.assertEqual(adv[13:15], expected_digest(adv, 2))
            finally:
                hub.close()
                sim.close()


if __name__ == "__main__":
    unittest.main()
