#!/usr/bin/env python3
"""Self-test of the stream service's linking, control actions and trace lines: a small hub
client (TLS, zlib, JSON lines) with the hub's end of the secure session written for the test.

Run: python3 -m unittest discover -s tools/sim -p 'test_stream_link.py' -v
"""

import io
import json
import os
import shutil
import struct
import sys
import tempfile
import unittest
from unittest import mock

from cryptography.hazmat.primitives.asymmetric import ec

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import cloud_identity  # noqa: E402
import secure_session as ss  # noqa: E402
import stream_control  # noqa: E402
import stream_link  # noqa: E402
import stream_service  # noqa: E402
import stream_trace  # noqa: E402
from test_secure_session import MiniHub  # noqa: E402
from test_stream_service import HubClient  # noqa: E402

DEVICE = "00112233445566778899aabbccddeeff"
TOKEN = "fedcba9876543210fedcba9876543210"
DOCUMENT = json.dumps({"synodHosts": [{"type": "socket", "host": "127.0.0.1", "port": "1"}],
                       "tokens": [{"token": TOKEN, "channelId": "0011223344556677",
                                   "client": {"type": "softHub", "deviceId": DEVICE}}]})
LINK_START = "0400010031ff"


def link(data, channel=65531):
    return {"link": {"id": DEVICE, "payload": {"channelId": channel, "data": data}}}


class Base(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.workdir = tempfile.mkdtemp(prefix="stream_link_test.")
        cls.identity = cloud_identity.Identity(cls.workdir, None)
        cls.server_key = ec.generate_private_key(ec.SECP256R1())
        cls.hub_key = ec.generate_private_key(ec.SECP256R1())

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.workdir, ignore_errors=True)

    def setUp(self):
        known = {DEVICE: (self.server_key, self.hub_key.public_key(), DOCUMENT)}
        self.service = stream_service.StreamService(
            self.identity.tls_cert_file, self.identity.tls_key_file, heartbeat=30,
            token_check=lambda token, device: token == TOKEN and device == DEVICE, quiet=True)
        self.service.link_handler = stream_link.LinkService(known.get)
        self.service.start()
        self.client = HubClient(self.service.port, self.identity.ca_file)
        self.assertIn("hello", self.client.message())

    def tearDown(self):
        self.client.close()
        self.service.stop()

    def link_payload(self):
        message = self.client.message()
        self.assertIn("link", message, message)
        self.assertEqual(message["link"]["id"], DEVICE)
        return message["link"]["payload"]

    def negotiate(self, hub):
        self.client.send_message(link(LINK_START))
        payload = self.link_payload()
        self.assertEqual(payload["channelId"], 65532)
        self.client.send_message(link(hub.answer_linking(bytes.fromhex(payload["data"])).hex()))
        payload = self.link_payload()
        self.assertEqual(payload["channelId"], 65532)
        available = hub.answer_confirmation(bytes.fromhex(payload["data"]))
        self.assertIsNotNone(available, "confirmation signature")
        self.client.send_message(link(available.hex()))
        return self.link_payload()


class LinkingTest(Base):
    def test_a_linked_hub_gets_its_access_document_and_re_authenticates(self):
        hub = MiniHub(self.hub_key, self.server_key.public_key())
        payload = self.negotiate(hub)
        self.assertEqual(payload["channelId"], 65534)
        message = hub.open(bytes.fromhex(payload["data"]))
        attribute, length = struct.unpack_from("<HH", message, 4)
        self.assertEqual((message[2], attribute), (11, 60001))
        self.assertEqual(message[8:8 + length].decode(), DOCUMENT)
        self.assertEqual(self.service.link_handler.completed, 1)
        # The token of the document logs the hub in on the same connection.
        self.client.send_message({"reauth": {"accessToken": TOKEN}})
        self.assertEqual(self.client.message()["welcome"]["channelId"], "sim-channel")

    def test_a_second_linking_keeps_the_counters_running(self):
        hub = MiniHub(self.hub_key, self.server_key.public_key())
        first = struct.unpack_from("<H", bytes.fromhex(self.negotiate(hub)["data"]), 2)[0]
        hub.open(bytes.fromhex(self.negotiate(hub)["data"]))  # the hub's counter check moves on
        self.assertEqual(struct.unpack_from("<H", bytes.fromhex(self.negotiate(hub)["data"]), 2)[0], first + 2)

    def test_a_bad_step_starts_the_negotiation_over(self):
        hub = MiniHub(self.hub_key, self.server_key.public_key())
        self.client.send_message(link(LINK_START))
        answer = bytearray(hub.answer_linking(bytes.fromhex(self.link_payload()["data"])))
        answer[-1] ^= 1  # the hub's signature no longer verifies
        self.client.send_message(link(bytes(answer).hex()))
        payload = self.link_payload()
        self.assertEqual(ss.parse_vsp(bytes.fromhex(payload["data"]))[0], ss.TYPE_LINKING_SESSION_DATA)
        # A relink request (error 0xff21) starts it over as well.
        self.client.send_message(link(ss.ServiceSession.error_message(0xFF21).hex()))
        self.assertEqual(ss.parse_vsp(bytes.fromhex(self.link_payload()["data"]))[0],
                         ss.TYPE_LINKING_SESSION_DATA)

    def test_a_wrong_token_on_re_authentication_is_refused(self):
        self.client.send_message(link(LINK_START))
        self.link_payload()
        self.client.send_message({"reauth": {"accessToken": "0" * 32}})
        self.assertEqual(self.client.message()["error"]["code"], 905)


class SecondAccountTest(Base):
    """A second account of the same device: its own token and peripheral list, its own
    connection for the hub's own traffic and for commands."""

    def login(self, client, token):
        client.send_message({"login": {"deviceId": DEVICE, "accessToken": token}})
        while "welcome" not in client.message():
            pass

    def next_event(self, client, event):
        while True:
            message = client.message()
            for kind in ("public", "private"):
                if kind in message and message[kind].get("event") == event:
                    return message[kind]["data"]

    def test_each_account_has_its_own_connection(self):
        hub = MiniHub(self.hub_key, self.server_key.public_key())
        hub.open(bytes.fromhex(self.negotiate(hub)["data"]))
        self.client.send_message({"reauth": {"accessToken": TOKEN}})
        while "welcome" not in self.client.message():
            pass
        answer = stream_control.control(self.service, {"action": "account", "account": "second", "deviceId": DEVICE,
                                                       "peripherals": [{"id": "0a0b0c0d0e0f1002"}]})
        document = json.loads(answer["accessDocument"])
        self.assertEqual(document["tokens"][0]["client"]["deviceId"], DEVICE)
        second = HubClient(self.service.port, self.identity.ca_file)
        try:
            self.assertIn("hello", second.message())
            self.login(second, document["tokens"][0]["token"])
            self.assertEqual(self.next_event(second, "peripheralList")["peripherals"], [{"id": "0a0b0c0d0e0f1002"}])
            accounts = sorted(h["account"] for h in stream_control.status(self.service)["hubs"] if h["loggedIn"])
            self.assertEqual(accounts, ["association", "second"])

            # The hub's own traffic, sealed with its session, goes to the account asked for.
            self.assertTrue(stream_control.control(self.service, {"action": "productGet", "account": "second",
                                                                  "attribute": 51007, "requestId": 5})["sent"])
            write = self.next_event(second, "device:write")
            self.assertEqual((write["id"], write["payload"]["channelId"]), (DEVICE, 65534))
            self.assertEqual(hub.open(bytes.fromhex(write["payload"]["data"])).hex(), "04000c053fc7")
            frame = hub.seal(bytes.fromhex("0a000d053fc700020200abcd"))
            second.send_message({"say": {"event": "encrypted",
                                         "data": {"id": DEVICE, "payload": {"channelId": 65533, "data": frame.hex()}}}})
            self.assertTrue(self.service.wait_for(lambda s: s.hub("second").product_answers))
            self.assertEqual(stream_control.control(self.service, {"action": "productAnswers", "account": "second"}),
                             {"answers": ["0a000d053fc700020200abcd"]})
            self.assertEqual(stream_control.control(self.service, {"action": "productAnswers",
                                                                   "account": "association"}), {"answers": []})
            # A command for one account reaches its connection.
            stream_control.control(self.service, {"action": "probe", "account": "second"})
            self.assertEqual(self.next_event(second, "device:command")["command"], stream_control.PROBE_COMMAND)
        finally:
            second.close()


class ControlTest(Base):
    def setUp(self):
        super().setUp()
        self.client.send_message({"login": {"type": "hub", "deviceId": DEVICE, "accessToken": TOKEN}})
        self.assertIn("welcome", self.client.message())
        for _ in range(2):  # own session, then the app session
            self.assertIn("join", self.client.message())

    def test_device_commands_reach_the_hub_as_the_service_sends_them(self):
        cases = [
            ({"action": "write", "id": "0a0b0c0d0e0f1011", "channelId": 256, "data": "0102", "requestId": 7},
             "public", "device:write",
             {"id": "0a0b0c0d0e0f1011", "requestId": "7", "payload": {"channelId": 256, "data": "0102"}}),
            ({"action": "mute", "id": "0a0b0c0d0e0f1011", "timeout": 1500},
             "public", "device:mute", {"id": "0a0b0c0d0e0f1011", "timeout": 1500}),
            ({"action": "view", "id": "0a0b0c0d0e0f1011", "viewing": True},
             "public", "device:view", {"deviceId": "0a0b0c0d0e0f1011", "viewing": True}),
            ({"action": "claim", "id": "0a0b0c0d0e0f1011", "claiming": False},
             "public", "device:claim", {"id": "0a0b0c0d0e0f1011", "claiming": False}),
            ({"action": "probe", "id": "0a0b0c0d0e0f1011"}, "private", "device:command",
             {"command": "CommandName::PROBE_CONNECTION", "args": {"device": "0a0b0c0d0e0f1011"}}),
            ({"action": "command", "command": "CommandName::SET_LOG_LEVEL", "args": {"level": "DEBUG"}},
             "private", "device:command", {"command": "CommandName::SET_LOG_LEVEL", "args": {"level": "DEBUG"}}),
        ]
        for request, kind, event, data in cases:
            with self.subTest(action=request["action"]):
                self.assertTrue(stream_control.control(self.service, request)["sent"])
                message = self.client.message()
                self.assertEqual(message[kind]["event"], event)
                self.assertEqual(message[kind]["data"], data)
                self.assertEqual(message[kind]["sessionId"], 1)

    def test_a_shorter_heartbeat_is_announced_in_the_next_hello(self):
        self.assertEqual(stream_control.control(self.service, {"action": "config", "heartbeat": 2})["heartbeat"], 2)
        second = HubClient(self.service.port, self.identity.ca_file)
        try:
            self.assertEqual(second.message()["hello"]["heartbeat"], 2)
        finally:
            second.close()

    def test_a_hub_that_connected_during_silence_is_greeted_when_it_ends(self):
        stream_control.control(self.service, {"action": "silence", "on": True})
        second = HubClient(self.service.port, self.identity.ca_file)
        try:
            self.service.wait_for(lambda s: s.accepted == 2)
            stream_control.control(self.service, {"action": "silence", "on": False})
            self.assertIn("hello", second.message())
        finally:
            second.close()

    def test_received_events_are_filtered_by_name(self):
        self.client.send_message({"say": {"event": "status_change", "data": {"id": "a", "status": {}}}})
        self.client.send_message({"say": {"event": "encrypted", "data": {"id": "a", "payload": {}}}})
        found = self.service.wait_for(lambda s: stream_control.control(
            s, {"action": "received", "type": "say", "event": "encrypted"})["messages"])
        self.assertEqual([m["body"]["event"] for m in found], ["encrypted"])


class PeripheralListTest(unittest.TestCase):
    def test_simulated_ble_peripherals_become_list_entries(self):
        entry = stream_control.list_entry({"address": "D1", "device_id": "0A0B0C0D0E0F1011", "secret": "AB" * 16,
                                           "period": 900, "since_link": 100}, now=1000)
        self.assertEqual(entry, {"id": "0a0b0c0d0e0f1011", "advertisingInterval": 1000,
                                 "advertisingSecretDuration": 15, "advertisingSecret": "ab" * 16,
                                 "linkedTimestamp": 900})
        # Without a secret no secret keys; entries already in list form pass unchanged.
        self.assertNotIn("advertisingSecret", stream_control.list_entry({"device_id": "0a0b0c0d0e0f1011"}))
        self.assertEqual(stream_control.list_entry({"id": "x"}), {"id": "x"})


class TraceTest(unittest.TestCase):
    def test_one_short_line_per_message_without_secrets(self):
        cases = [
            ("say", {"event": "encrypted", "data": {"id": "0a1b2c3d4e5f6071",
                                                      "payload": {"channelId": 65001, "data": "0102"}}},
             "encrypted 0a1b..6071 ch 65001 data 0102"),
            ("say", {"event": "status_change", "data": {"id": "0a1b2c3d4e5f6071",
                                                          "status": {"visible": True, "rssi": -60, "flags": 0}}},
             "status_change 0a1b..6071 visible true rssi -60"),
            ("login", {"deviceId": DEVICE, "accessToken": TOKEN}, "login 0011..eeff"),
            ("heartbeat", None, None),
            ("error", {"code": 905, "message": "refused"}, "error 905 refused"),
        ]
        for kind, body, expected in cases:
            with self.subTest(kind=kind):
                self.assertEqual(stream_trace.describe(kind, body), expected)

    def test_the_service_prints_trace_lines_when_asked(self):
        service = stream_service.StreamService(quiet=True, trace=True)
        connection = mock.Mock(session_id=10)
        out = io.StringIO()
        with mock.patch.object(sys, "stderr", out):
            service.note(connection, "<-", json.dumps({"reauth": {"accessToken": TOKEN}}))
            service.note(connection, "->", "not json")
        self.assertEqual(out.getvalue(), "cloud <- reauth\ncloud -> (not JSON, 8 bytes)\n")


if __name__ == "__main__":
    unittest.main()
