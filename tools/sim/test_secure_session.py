#!/usr/bin/env python3
"""Self-test of the service side of the secure session: a small hub written here (from the
protocol, not from the hub's code) negotiates with it and exchanges frames both ways, and the
refusals are checked: bad signatures, a peripheral id not echoed, replays, wrong tags, IV carry.

Run: python3 -m unittest discover -s tools/sim -p 'test_secure_session.py' -v
"""

import io
import os
import struct
import subprocess
import sys
import tempfile
import unittest

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import secure_session as ss  # noqa: E402

DEVICE_ID = "00112233445566778899aabbccddeeff"
SIM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "secure_session.py")


class MiniHub:
    """The hub's end, just enough to talk to the service side."""

    def __init__(self, key, server_public):
        self.key = key
        self.server_public = server_public
        self.session_key = None
        self.iv_base = None
        self.last_inbound = 0
        self.outbound = 0

    def answer_linking(self, message):
        message_type, request_id, payload = ss.parse_vsp(message)
        assert message_type == ss.TYPE_LINKING_SESSION_DATA
        assert ss.verify_raw(self.server_public, payload[:80], payload[80:])
        self.ephemeral = ec.generate_private_key(ec.SECP256R1())
        own = ss.raw_public(self.ephemeral)
        self.service_key = payload[16:80]
        signature = ss.sign_raw(self.key, payload[:16] + own + self.service_key)
        secret = self.ephemeral.exchange(ec.ECDH(), ss.public_from_raw(self.service_key))
        self.session_key, self.iv_base = secret[:16], secret[20:]
        self.own = own
        return ss.vsp(ss.TYPE_PERIPHERAL_SESSION_DATA, request_id, payload[:16] + own + signature)

    def answer_confirmation(self, message):
        message_type, request_id, payload = ss.parse_vsp(message)
        assert message_type == ss.TYPE_LINKING_CONFIRMATION
        if not ss.verify_raw(self.server_public, self.own + self.service_key, payload[:64]):
            return None
        return ss.vsp(ss.TYPE_MESSAGING_AVAILABLE, request_id)

    def seal(self, message):
        self.outbound += 1
        counters = struct.pack("<HH", self.last_inbound, self.outbound)
        ciphertext, tag = ss.gcm_seal(self.session_key, ss.add_to_iv(self.iv_base, counters), message)
        return struct.pack("<H", len(ciphertext) + 10) + counters + ciphertext + tag

    def open(self, frame):
        length, counter = struct.unpack_from("<HH", frame)
        plain = ss.gcm_open(self.session_key, ss.add_to_iv(self.iv_base, frame[2:6]), frame[6:length - 4],
                            frame[length - 4:length + 2])
        self.last_inbound = counter
        return plain


def make_pair():
    server_key = ec.generate_private_key(ec.SECP256R1())
    hub_key = ec.generate_private_key(ec.SECP256R1())
    service = ss.ServiceSession(server_key, hub_key.public_key(), DEVICE_ID)
    hub = MiniHub(hub_key, server_key.public_key())
    return service, hub


def negotiate(service, hub):
    confirmation = service.handle_session_data(hub.answer_linking(service.linking_message(9)))
    service.handle_messaging_available(hub.answer_confirmation(confirmation))


class NegotiationTest(unittest.TestCase):
    def test_both_sides_agree_and_frames_pass_both_ways(self):
        service, hub = make_pair()
        negotiate(service, hub)
        self.assertEqual(service.state(), (hub.session_key, hub.iv_base))
        get = ss.vsp(12, 3, struct.pack("<H", 51001))
        self.assertEqual(hub.open(service.seal(get)), get)
        update = ss.vsp(13, 3, struct.pack("<HBBH", 51001, 0, 2, 2) + b"\x01\x02")
        frame = hub.seal(update)
        self.assertEqual(len(frame), len(update) + 12)
        self.assertEqual(service.open(frame), update)

    def test_refusals(self):
        service, hub = make_pair()
        linking = service.linking_message(4)
        answer = bytearray(hub.answer_linking(linking))
        answer[-1] ^= 1
        with self.assertRaisesRegex(ss.SessionError, "signature"):
            service.handle_session_data(bytes(answer))
        answer = bytearray(hub.answer_linking(linking))
        answer[4] ^= 1  # peripheral id not echoed
        with self.assertRaisesRegex(ss.SessionError, "peripheral id"):
            service.handle_session_data(bytes(answer))
        answer = bytearray(hub.answer_linking(linking))
        answer[3] = 5  # request id
        with self.assertRaisesRegex(ss.SessionError, "request id"):
            service.handle_session_data(bytes(answer))
        with self.assertRaisesRegex(ss.SessionError, "length"):
            service.handle_session_data(hub.answer_linking(linking)[:-1])

    def test_corrupt_linking_signature_fails_at_the_hub(self):
        service, hub = make_pair()
        with self.assertRaises(AssertionError):
            hub.answer_linking(service.linking_message(1, corrupt_signature=True))


class FrameTest(unittest.TestCase):
    def setUp(self):
        self.service, self.hub = make_pair()
        negotiate(self.service, self.hub)
        self.message = ss.vsp(12, 1, b"\x39\xc7")

    def test_replay_and_zero_counter(self):
        first = self.hub.seal(self.message)
        self.service.open(first)
        with self.assertRaisesRegex(ss.SessionError, "not above"):
            self.service.open(first)
        self.hub.outbound = -1  # next frame carries counter 0: accepted as the hub starting over
        self.service.open(self.hub.seal(self.message))
        # ... but counting on from there repeats the first frame's IV under the same key.
        with self.assertRaisesRegex(ss.SessionError, "IV [0-9a-f]{24} used twice"):
            self.service.open(self.hub.seal(self.message))

    def test_ivs_are_listed_per_key(self):
        frames = [self.hub.seal(self.message) for _ in range(3)]
        for frame in frames:
            self.service.open(frame)
        out = io.StringIO()
        ss.serve(self.service, ["ivs"], out)
        ivs = out.getvalue().split()[1:]
        self.assertEqual(ivs, [ss.add_to_iv(self.hub.iv_base, frame[2:6]).hex() for frame in frames])
        negotiate(self.service, self.hub)
        self.assertEqual(self.service.hub_ivs, [])

    def test_wrong_tag_leaves_counter(self):
        frame = bytearray(self.hub.seal(self.message))
        frame[-1] ^= 1
        with self.assertRaisesRegex(ss.SessionError, "tag"):
            self.service.open(bytes(frame))
        self.assertEqual(self.service.last_hub_counter, 0)
        frame[-1] ^= 1
        self.assertEqual(self.service.open(bytes(frame)), self.message)

    def test_malformed_frames(self):
        frame = self.hub.seal(self.message)
        for name, bad in (("short", frame[:11]), ("length below 10", b"\x09\x00" + frame[2:]),
                          ("length past data", frame[:-1])):
            with self.assertRaises(ss.SessionError, msg=name):
                self.service.open(bad)


class IvTest(unittest.TestCase):
    def test_carry(self):
        base = b"\xff" * 11 + b"\xfe"
        self.assertEqual(ss.add_to_iv(base, b"\x01\x00\x00\x00"), b"\xff" * 12)
        self.assertIsNone(ss.add_to_iv(base, b"\x02\x00\x00\x00"))
        self.assertEqual(ss.add_to_iv(bytes(12), b"\x01\x02\x03\x04"), bytes(8) + b"\x04\x03\x02\x01")
        self.assertEqual(ss.add_to_iv(b"\x00" * 7 + b"\x01" + b"\xff" * 4, b"\x01\x00\x00\x00"),
                         b"\x00" * 7 + b"\x02" + b"\x00" * 4)


class ProcessTest(unittest.TestCase):
    def test_line_commands(self):
        server_key = ec.generate_private_key(ec.SECP256R1())
        hub_key = ec.generate_private_key(ec.SECP256R1())
        with tempfile.TemporaryDirectory() as directory:
            server_path = os.path.join(directory, "server.pem")
            hub_path = os.path.join(directory, "hub.pem")
            with open(server_path, "wb") as handle:
                handle.write(server_key.private_bytes(serialization.Encoding.PEM,
                                                      serialization.PrivateFormat.TraditionalOpenSSL,
                                                      serialization.NoEncryption()))
            with open(hub_path, "wb") as handle:
                handle.write(hub_key.public_key().public_bytes(serialization.Encoding.PEM,
                                                               serialization.PublicFormat.SubjectPublicKeyInfo))
            process = subprocess.Popen([sys.executable, SIM, "--server-key", server_path, "--hub-key", hub_path,
                                        "--device-id", DEVICE_ID], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       text=True)
            try:
                self.assertEqual(process.stdout.readline().strip(), "READY")

                def ask(line):
                    process.stdin.write(line + "\n")
                    process.stdin.flush()
                    return process.stdout.readline().strip()

                hub = MiniHub(hub_key, server_key.public_key())
                linking = ask("link 3").split()
                self.assertEqual(linking[0], "ok")
                confirmation = ask("session " + hub.answer_linking(bytes.fromhex(linking[1])).hex()).split()
                self.assertEqual(confirmation[0], "ok")
                available = hub.answer_confirmation(bytes.fromhex(confirmation[1]))
                self.assertEqual(ask("available " + available.hex()), "ok")
                frame = ask("seal 0400" + "0c01" + " 5 0").split()[1]
                self.assertEqual(hub.open(bytes.fromhex(frame)).hex(), "04000c01")
                self.assertEqual(hub.last_inbound, 5)
                self.assertEqual(ask("open " + hub.seal(b"\x04\x00\x0c\x02").hex()), "ok 04000c02")
                self.assertTrue(ask("open 00").startswith("error"))
                self.assertTrue(ask("bogus").startswith("error"))
            finally:
                process.stdin.close()
                process.wait(timeout=30)
                process.stdout.close()


class ServeTest(unittest.TestCase):
    def test_error_message(self):
        service, _ = make_pair()
        out = io.StringIO()
        ss.serve(service, ["error-message 65313"], out)
        self.assertEqual(out.getvalue(), "ok 0400010021ff\n")


if __name__ == "__main__":
    unittest.main()
