#!/usr/bin/env python3
"""Self-test of the simulated stream service: a small client that speaks as a hub does (TLS with
the test CA, zlib both ways, JSON lines) walks log-in, events both ways and every failure switch.

Run: python3 -m unittest discover -s tools/sim -p 'test_stream_service.py' -v
"""

import json
import os
import select
import shutil
import socket
import ssl
import sys
import tempfile
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import cloud_identity  # noqa: E402  (test CA and server certificate)
import stream_service  # noqa: E402

TOKEN = "0123456789abcdef0123456789abcdef"
DEVICE = "00112233445566778899aabbccddeeff"


class HubClient:
    """What a hub does on the stream, written for the test: TLS, zlib, "\\n"-ended JSON lines."""

    def __init__(self, port, ca_file, compression=True):
        context = ssl.create_default_context(cafile=ca_file)
        raw = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock = context.wrap_socket(raw, server_hostname="localhost")
        self.sock.settimeout(0.5)
        self.deflate = zlib.compressobj() if compression else None
        self.inflate = zlib.decompressobj() if compression else None
        self.buffer = b""
        self.ended = False

    def send(self, text):
        data = text.encode()
        if self.deflate is not None:
            data = self.deflate.compress(data) + self.deflate.flush(zlib.Z_PARTIAL_FLUSH)
        self.sock.sendall(data)

    def send_message(self, message):
        self.send(json.dumps(message) + "\n")

    def line(self, timeout=10):
        """The next line without its "\\n" ("" for a heartbeat); None when the server ended."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            if self.ended or time.monotonic() > deadline:
                return None
            if not self.sock.pending():
                readable, _, _ = select.select([self.sock], [], [], 0.2)
                if not readable:
                    continue
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue  # a TLS record without application data (a session ticket)
            except (OSError, ssl.SSLError):
                data = b""
            if not data:
                self.ended = True
                continue
            self.buffer += self.inflate.decompress(data) if self.inflate is not None else data
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode()

    def message(self, timeout=10):
        """The next non-heartbeat message as a dict; None when the server ended or was silent."""
        while True:
            line = self.line(timeout)
            if line is None:
                return None
            if line:
                return json.loads(line)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


class StreamServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.workdir = tempfile.mkdtemp(prefix="stream_service_test.")
        cls.identity = cloud_identity.Identity(cls.workdir, None)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.workdir, ignore_errors=True)

    def setUp(self):
        self.service = stream_service.StreamService(
            self.identity.tls_cert_file, self.identity.tls_key_file, heartbeat=1, buffer_size=8192,
            token_check=lambda token, device: token == TOKEN and device == DEVICE, quiet=True).start()
        self.clients = []

    def tearDown(self):
        for client in self.clients:
            client.close()
        self.service.stop()

    def connect(self):
        client = HubClient(self.service.port, self.identity.ca_file)
        self.clients.append(client)
        return client

    def log_in(self, client, token=TOKEN):
        hello = client.message()
        self.assertEqual(hello["hello"]["bufferSize"], 8192)
        client.send_message({"login": {"type": "hub", "deviceId": DEVICE, "version": "1",
                                       "accessToken": token, "channelId": "c", "protocol": 2,
                                       "options": ["fr"]}})
        return client.message()

    def test_log_in_welcomes_and_announces_the_channel(self):
        self.service.peripherals = [{"id": "0011223344556677", "advertisingInterval": 100}]
        client = self.connect()
        welcome = self.log_in(client)
        session = welcome["welcome"]["sessionId"]
        self.assertEqual(welcome["welcome"]["channelId"], "sim-channel")
        self.assertEqual(client.message(), {"join": {"sessionId": session, "type": "hub", "deviceId": DEVICE}})
        self.assertEqual(client.message()["join"]["type"], "app")
        listing = client.message()["private"]
        self.assertEqual(listing["event"], "peripheralList")
        self.assertEqual(listing["data"]["peripherals"][0]["id"], "0011223344556677")
        self.assertIsInstance(listing["data"]["currentTimestamp"], int)
        # The service keeps the link alive with empty lines.
        self.assertEqual(client.line(timeout=5), "")

    def test_events_both_ways(self):
        client = self.connect()
        self.log_in(client)
        client.send_message({"say": {"event": "encrypted", "data": {"id": "0011223344556677"}}})
        client.send_message({"say": {"event": "access-check", "data": {"id": ["0011223344556677", "ffff"]}}})
        self.assertTrue(self.service.wait_for(lambda s: len(s.messages("say")) == 2))
        self.assertEqual(self.service.messages("say")[0]["body"]["event"], "encrypted")
        self.assertTrue(self.service.send_public("device:write", {"id": "0011223344556677", "data": "0a"}))
        self.assertTrue(self.service.send_private("ping", [1], session_id=1))
        seen = []
        while len(seen) < 2:
            message = client.message()
            self.assertIsNotNone(message)
            if "public" in message or ("private" in message and message["private"]["event"] == "ping"):
                seen.append(message)
            if "private" in message and message["private"]["event"] == "access":
                answers = {e["id"]: e["linkable"] for e in message["private"]["data"]["peripherals"]}
                self.assertEqual(answers, {"0011223344556677": False, "ffff": False})
        self.assertEqual(seen[0]["public"]["event"], "device:write")
        self.assertEqual(seen[1]["private"]["data"], [1])

    def test_wrong_token_and_queued_log_in_error_are_refused(self):
        client = self.connect()
        self.assertEqual(self.log_in(client, token="wrong")["error"]["code"], 905)
        self.service.control({"action": "loginError", "code": 906})
        other = self.connect()
        self.assertEqual(self.log_in(other)["error"]["code"], 906)
        # A log-in line shows in the record with its token masked.
        answer = self.service.control({"action": "received", "type": "login"})
        self.assertEqual(answer["messages"][0]["body"]["accessToken"], "*" * 5)

    def test_error_code_at_any_time(self):
        client = self.connect()
        self.log_in(client)
        self.service.send_error(905, "token revoked")
        while True:
            message = client.message()
            self.assertIsNotNone(message)
            if "error" in message:
                break
        self.assertEqual(message["error"], {"code": 905, "message": "token revoked"})

    def test_drop_mid_line_leaves_a_partial_line_then_ends(self):
        client = self.connect()
        self.log_in(client)
        self.assertTrue(self.service.wait_for(lambda s: s.hub() is not None and s.hub().logged_in))
        self.service.drop_mid_line()
        while client.line() is not None:
            pass
        self.assertTrue(client.ended)
        self.assertTrue(client.buffer.startswith(b'{"public"'))

    def test_silence_sends_nothing(self):
        self.service.control({"action": "silence", "on": True})
        client = self.connect()
        self.assertIsNone(client.line(timeout=2.5))
        self.assertFalse(client.ended)
        client.send_message({"login": {"accessToken": TOKEN, "deviceId": DEVICE}})
        self.assertTrue(self.service.wait_for(lambda s: len(s.messages("login")) == 1))
        self.assertIsNone(client.line(timeout=1))

    def test_outage_closes_with_close_notify_reads_what_is_in_flight_and_holds_new_connections(self):
        client = self.connect()
        self.log_in(client)
        self.assertTrue(self.service.wait_for(lambda s: s.hub() is not None and s.hub().logged_in))
        self.assertEqual(self.service.control({"action": "outage", "on": True})["closed"], 1)
        while client.line() is not None:
            pass
        self.assertTrue(client.ended)  # close_notify: the stream ended cleanly
        # What the hub sent before it noticed still counts.
        client.send_message({"say": {"event": "late", "data": {}}})
        self.assertTrue(self.service.wait_for(lambda s: len(s.messages("say")) == 1))
        # A new connection meanwhile hears nothing until the outage ends.
        second = self.connect()
        self.assertIsNone(second.line(timeout=1.5))
        self.service.control({"action": "outage", "on": False})
        self.assertIn("welcome", self.log_in(second))

    def test_heartbeats_and_bye_are_recorded(self):
        client = self.connect()
        self.log_in(client)
        client.send("\n")
        client.send_message({"bye": {}})
        self.assertTrue(self.service.wait_for(lambda s: s.messages("heartbeat") and s.messages("bye")))
        while client.line() is not None:
            pass
        self.assertTrue(client.ended)

    def test_link_messages_go_to_the_attached_handler(self):
        seen = []
        self.service.link_handler = lambda connection, body: (
            seen.append(body), connection.send({"link": {"id": DEVICE, "payload": {"channelId": 65532,
                                                                                   "data": "00"}}}))
        client = self.connect()
        client.message()  # hello
        client.send_message({"link": {"id": DEVICE, "payload": {"channelId": 65531, "data": "0400010031ff"}}})
        self.assertEqual(client.message()["link"]["payload"]["channelId"], 65532)
        self.assertEqual(seen[0]["payload"]["data"], "0400010031ff")


class CloudSimStreamTest(unittest.TestCase):
    """cloud_sim.py --stream: the stream port is handed out and steered through /_sim/stream."""

    def test_stream_service_runs_inside_the_cloud_simulator(self):
        import test_cloud_sim
        sim = test_cloud_sim.Sim("--stream", "--quiet")
        try:
            port = sim.control("state")["config"]["synodPort"]
            client = HubClient(port, sim.env["TAVLO_CA_FILE"])
            try:
                self.assertIn("hello", client.message())
                # No association issued this token: refused.
                client.send_message({"login": {"accessToken": TOKEN, "deviceId": DEVICE}})
                self.assertEqual(client.message()["error"]["code"], 905)
                received = sim.control("stream", {"action": "received", "type": "login"})
                self.assertEqual(received["messages"][0]["body"]["accessToken"], "*" * len(TOKEN))
            finally:
                client.close()
        finally:
            self.assertEqual(sim.stop(), 0)


if __name__ == "__main__":
    unittest.main()
