#!/usr/bin/env python3
"""Self-test of the service side of the simulated Wi-Fi target hub: payloads sealed and opened
with an AES-GCM of its own (16-byte tags truncated by hand), the target's answers relayed as
attribute changes."""

import json
import os
import shutil
import tempfile
import unittest

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

import wifi_target

KEY = bytes(range(16))
IV = bytes(range(0xa0, 0xac))
DEVICE = "0a0b0c0d0e0f1120"


def sealed(plain, key=KEY):
    """Sealed the way the hub seals: AES-GCM with the full tag cut to 6 bytes."""
    out = AESGCM(key).encrypt(IV, plain, None)
    return len(plain).to_bytes(2, "little") + out[:len(plain)] + out[len(plain):len(plain) + 6]


class FakeService:
    def __init__(self):
        self.sent = []

    def send_private(self, event, data, session):
        self.sent.append((event, data, session))
        return True


class WifiTargetTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="wifi_target.")
        with open(os.path.join(self.dir, DEVICE + ".json"), "w") as f:
            json.dump({"key": KEY.hex(), "iv": IV.hex()}, f)
        self.targets = wifi_target.WifiTargets(self.dir)
        self.service = FakeService()

    def tearDown(self):
        shutil.rmtree(self.dir)

    def test_credentials_open_and_the_change_is_relayed(self):
        payload = sealed(b'\0{"s":"home","p":"abc123","fgu":true}')
        answer = self.targets.write(self.service, {"id": DEVICE.upper(), "attribute": 65010, "data": payload.hex()})
        self.assertEqual(answer, {"ssid": "home", "relayed": True})
        self.assertEqual(self.service.sent, [("attr_change", {"id": DEVICE, "attribute": {"id": 65010, "data": "01"}}, 1)])
        self.assertEqual(self.targets.status()["received"][DEVICE],
                         [{"attribute": 65010, "ssid": "home", "fgu": True, "passwordLength": 6}])

    def test_list_is_sealed_with_the_target_secret(self):
        self.targets.configure({"networks": [{"s": "a", "b": -50, "S": 1, "c": 0}]})
        self.targets.write(self.service, {"id": DEVICE, "attribute": 65009, "data": ""})
        event, data, _ = self.service.sent[0]
        self.assertEqual((event, data["attribute"]["id"]), ("attr_change", 65009))
        payload = bytes.fromhex(data["attribute"]["data"])
        length = int.from_bytes(payload[:2], "little")
        self.assertEqual(len(payload), 2 + length + 6)
        full = AESGCM(KEY).encrypt(IV, wifi_target.open_sealed(KEY, IV, payload), None)
        self.assertEqual(full[length:length + 6], payload[2 + length:])
        self.assertEqual(json.loads(wifi_target.open_sealed(KEY, IV, payload)[1:]), [{"s": "a", "b": -50, "S": 1, "c": 0}])
        self.targets.configure({"wrongKey": True})
        self.targets.write(self.service, {"id": DEVICE, "attribute": 65009, "data": ""})
        with self.assertRaises(ValueError):
            wifi_target.open_sealed(KEY, IV, bytes.fromhex(self.service.sent[1][1]["attribute"]["data"]))

    def test_bad_payloads_and_unknown_targets_are_refused(self):
        good = sealed(b'\0{"s":"x"}')
        for name, data in (("wrong key", sealed(b'\0{"s":"x"}', bytes(16))), ("cut", good[:-1]),
                           ("long", good + b"\0"), ("empty", b"")):
            with self.assertRaises(ValueError, msg=name):
                self.targets.write(self.service, {"id": DEVICE, "attribute": 65010, "data": data.hex()})
        with self.assertRaises(ValueError):
            self.targets.write(self.service, {"id": "ffffffffffffffff", "attribute": 65009})
        self.assertEqual(self.service.sent, [])


if __name__ == "__main__":
    unittest.main()
