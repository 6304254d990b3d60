#!/usr/bin/env python3
"""Self-test of the cloud simulator: starts it and walks the association flow with a small
client that does what a hub does (verifies the signature chain, sends its key, signs the key
block), including every failure switch.

Run: python3 -m unittest discover -s tools/sim -p 'test_cloud_sim.py' -v
"""

import hashlib
import http.client
import json
import os
import queue
import re
import shlex
import shutil
import signal
import socket
import ssl
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import (
    decode_dss_signature, encode_dss_signature)

SIM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "cloud_sim.py")
START_DEADLINE_SECONDS = 60
STOP_DEADLINE_SECONDS = 30


class Sim:
    """One simulator process and a client for it."""

    def __init__(self, *args):
        self.workdir = tempfile.mkdtemp(prefix="cloud_sim_test.")
        self.stderr = open(os.path.join(self.workdir, "stderr.log"), "w+")
        self.process = subprocess.Popen([sys.executable, SIM] + list(args),
                                        stdout=subprocess.PIPE, stderr=self.stderr, text=True)
        lines = queue.Queue()

        def pump():
            for line in self.process.stdout:
                lines.put(line.rstrip("\n"))
            lines.put(None)

        threading.Thread(target=pump, daemon=True).start()
        self.lines = []
        deadline = time.monotonic() + START_DEADLINE_SECONDS
        while True:
            line = lines.get(timeout=max(0.1, deadline - time.monotonic()))
            if line is None:
                raise RuntimeError("simulator ended before READY: %s" % self.log())
            if line == "READY":
                break
            self.lines.append(line)
        self.env = {}
        for line in self.lines:
            words = shlex.split(line)
            assert len(words) == 2 and words[0] == "export", line
            name, value = words[1].split("=", 1)
            self.env[name] = value
        match = re.match(r"^https://127\.0\.0\.1:(\d+)$", self.env["TAVLO_API_URL"])
        assert match, self.env["TAVLO_API_URL"]
        self.port = int(match.group(1))
        self.context = ssl.create_default_context(cafile=self.env["TAVLO_CA_FILE"])

    def log(self):
        self.stderr.flush()
        self.stderr.seek(0)
        return self.stderr.read()

    def stop(self, sig=signal.SIGTERM):
        if self.process.poll() is None:
            self.process.send_signal(sig)
        try:
            code = self.process.wait(STOP_DEADLINE_SECONDS)
        except subprocess.TimeoutExpired:
            self.process.kill()
            code = self.process.wait()
        self.process.stdout.close()
        self.stderr.close()
        shutil.rmtree(self.workdir, ignore_errors=True)
        return code

    def request(self, method, path, body=None, content_type=None, host="127.0.0.1", timeout=30):
        connection = http.client.HTTPSConnection(host, self.port, context=self.context,
                                                 timeout=timeout)
        try:
            headers = {"Content-Type": content_type} if content_type else {}
            connection.request(method, path, body=body, headers=headers)
            response = connection.getresponse()
            return response.status, response.read()
        finally:
            connection.close()

    def control(self, name, payload=None):
        if payload is None:
            status, body = self.request("GET", "/_sim/" + name)
        else:
            status, body = self.request("POST", "/_sim/" + name, json.dumps(payload),
                                        "application/json")
        if status != 200:
            raise AssertionError("control %s -> %d %s" % (name, status, body))
        return json.loads(body)


# --- A client that does what a hub does ---

def raw_point(public_key):
    return public_key.public_bytes(serialization.Encoding.X962,
                                   serialization.PublicFormat.UncompressedPoint)[1:]


def key_from_raw(raw):
    return ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), b"\x04" + raw)


def verifies(raw_key, data, signature):
    if len(signature) != 64:
        return False
    der = encode_dss_signature(int.from_bytes(signature[:32], "big"),
                               int.from_bytes(signature[32:], "big"))
    try:
        key_from_raw(raw_key).verify(der, data, ec.ECDSA(hashes.SHA256()))
        return True
    except InvalidSignature:
        return False


class Outcome(Exception):
    def __init__(self, step, detail=""):
        super().__init__("%s %s" % (step, detail))
        self.step = step


class HubClient:
    def __init__(self, sim, version=2):
        self.sim = sim
        self.version = version
        root = bytes.fromhex(sim.env["TAVLO_ROOT_AUTHENTICATOR"])
        self.signer_id = int.from_bytes(root[0:2], "little")
        self.root_key = root[6:70]
        low, high = sim.env["TAVLO_SIGNER_RANGE"].split("-")
        self.range = (int(low), int(high))
        self.stages = []
        self.exchanges = 0
        self.public_keys = []

    def associate(self, timeout=30):
        status, body = self.sim.request(
            "POST", "/v1/softDeviceAssociations",
            json.dumps({"version": self.version, "signerId": self.signer_id}),
            "application/json", timeout=timeout)
        if status != 201:
            raise Outcome("associate", status)
        return json.loads(body)["associationId"]

    def run(self, max_polls=20):
        """Returns the "complete" answer; raises Outcome naming the step that failed."""
        association_id = self.associate()
        base = "/v1/softDeviceAssociations/" + association_id
        for _ in range(max_polls):
            status, body = self.sim.request("GET", base + "/stage")
            answer = json.loads(body)
            stage = answer.get("type")
            self.stages.append(stage)
            if stage == "serviceAssociationData":
                self.exchange(base, answer)
            elif stage == "complete":
                return answer
            elif stage == "failure":
                raise Outcome("failure")
            elif stage is None:
                raise Outcome("stage", status)
        raise Outcome("polls")

    def exchange(self, base, answer):
        self.exchanges += 1
        data = bytes.fromhex(answer["associationData"])
        if len(data) < 406:
            raise Outcome("size", len(data))
        if not verifies(self.root_key, data[144:214], data[214:278]):
            raise Outcome("root")
        if not verifies(data[150:214], data[0:80], data[80:144]):
            raise Outcome("serverAuthenticator")
        id12 = int.from_bytes(data[12:14], "little")
        id144 = int.from_bytes(data[144:146], "little")
        if id12 != id144:
            raise Outcome("signerMismatch", (id12, id144))
        if not self.range[0] <= id12 <= self.range[1]:
            raise Outcome("signerRange", id12)
        server_key = data[278:342]
        if not verifies(data[16:80], server_key, data[342:406]):
            raise Outcome("authenticator")
        own = ec.generate_private_key(ec.SECP256R1())
        own_public = raw_point(own.public_key())
        self.public_keys.append(own_public)
        status, body = self.sim.request("POST", base + "/deviceAssociationData",
                                        own_public.hex(), "text/plain")
        block = own_public + server_key
        try:
            signature = bytes.fromhex(body.decode())
        except ValueError:
            signature = b""
        if not verifies(server_key, block, signature):
            raise Outcome("deviceKeys", status)
        r, s = decode_dss_signature(own.sign(block, ec.ECDSA(hashes.SHA256())))
        own_signature = r.to_bytes(32, "big") + s.to_bytes(32, "big")
        self.sim.request("POST", base + "/deviceKeysSignature", self.sign_hook(own_signature),
                         "text/plain")
        self.server_key = server_key

    def sign_hook(self, signature):
        return signature.hex()


class SharedSimTest(unittest.TestCase):
    """Tests against one simulator, reset before each test."""

    @classmethod
    def setUpClass(cls):
        cls.sim = Sim("--synod-host", "synod.test", "--synod-port", "8443")

    @classmethod
    def tearDownClass(cls):
        code = cls.sim.stop()
        assert code == 0, code

    def setUp(self):
        self.sim.control("reset", {})

    def counts(self):
        return self.sim.control("state")["counts"]

    def test_settings_lines_describe_a_trustworthy_server(self):
        names = [shlex.split(line)[1].split("=")[0] for line in self.sim.lines]
        self.assertEqual(names, ["TAVLO_API_URL", "TAVLO_CA_FILE", "TAVLO_ROOT_AUTHENTICATOR",
                                 "TAVLO_SIGNER_RANGE"])
        root = self.sim.env["TAVLO_ROOT_AUTHENTICATOR"]
        self.assertRegex(root, r"^[0-9a-f]{140}$")
        self.assertEqual(int.from_bytes(bytes.fromhex(root)[0:2], "little"), 4097)
        key_from_raw(bytes.fromhex(root)[6:70])  # a point on the curve
        self.assertEqual(self.sim.env["TAVLO_SIGNER_RANGE"], "4096-4111")
        with open(self.sim.env["TAVLO_CA_FILE"]) as f:
            ca = f.read()
        self.assertIn("BEGIN CERTIFICATE", ca)
        self.assertNotIn("PRIVATE", ca)
        # The certificate holds both loopback names.
        for host in ("127.0.0.1", "localhost"):
            status, _ = self.sim.request("GET", "/_sim/state", host=host)
            self.assertEqual(status, 200, host)

    def test_flow_walks_every_stage_to_complete(self):
        self.sim.control("config", {"scanAfter": 2, "completeAfter": 1})
        client = HubClient(self.sim)
        answer = client.run()
        self.assertEqual(client.stages, ["pendingScan", "pendingScan", "serviceAssociationData",
                                         "pendingConfirmation", "complete"])
        device = answer["device"]
        self.assertRegex(device["deviceId"], r"^[0-9a-f]{32}$")
        self.assertTrue(device["accountId"])
        hosts = answer["synodAccessDetails"]["synodHosts"]
        self.assertEqual(hosts, [{"type": "socket", "host": "synod.test", "port": "8443"}])
        token = answer["synodAccessDetails"]["tokens"][0]
        self.assertEqual(token["client"], {"type": "softHub", "deviceId": device["deviceId"]})
        state = self.sim.control("state")
        self.assertEqual(state["counts"], {"associate": 1, "stage": 5,
                                           "deviceAssociationData": 1,
                                           "deviceKeysSignature": 1, "other": 0})
        (association,) = state["associations"].values()
        self.assertTrue(association["keysVerified"])
        self.assertEqual(association["version"], 2)
        self.assertEqual(association["hubPublicKey"], client.public_keys[0].hex())
        self.assertNotIn(token["token"], json.dumps(state))  # masked in the overview
        detail = self.sim.control("associations/" + association["id"])
        self.assertEqual(detail["token"], token["token"])
        self.assertEqual(json.loads(detail["accessDocument"]), answer["synodAccessDetails"])
        self.assertEqual(detail["serverPublicKey"], client.server_key.hex())
        self.assertNotIn(token["token"], self.sim.log())

    def test_every_hub_version_is_accepted(self):
        for version in (1, 2, 3, 100):
            self.assertTrue(HubClient(self.sim, version).run()["device"]["deviceId"])

    def test_association_data_verifies_with_openssl(self):
        openssl = shutil.which("openssl")
        if openssl is None:
            self.skipTest("no openssl command")
        client = HubClient(self.sim)
        association_id = client.associate()
        _, body = self.sim.request("GET", "/v1/softDeviceAssociations/%s/stage" % association_id)
        data = bytes.fromhex(json.loads(body)["associationData"])
        checks = [(client.root_key, 144, 214, 214), (data[150:214], 0, 80, 80),
                  (data[16:80], 278, 342, 342)]
        workdir = tempfile.mkdtemp()
        try:
            for index, (key, start, end, at) in enumerate(checks):
                paths = [os.path.join(workdir, "%s%d" % (n, index)) for n in ("k", "s", "d")]
                with open(paths[0], "wb") as f:
                    f.write(key_from_raw(key).public_bytes(
                        serialization.Encoding.PEM,
                        serialization.PublicFormat.SubjectPublicKeyInfo))
                with open(paths[1], "wb") as f:
                    f.write(encode_dss_signature(int.from_bytes(data[at:at + 32], "big"),
                                                 int.from_bytes(data[at + 32:at + 64], "big")))
                with open(paths[2], "wb") as f:
                    f.write(data[start:end])
                result = subprocess.run([openssl, "dgst", "-sha256", "-verify", paths[0],
                                         "-signature", paths[1], paths[2]],
                                        capture_output=True, text=True)
                self.assertEqual(result.returncode, 0, (index, result.stdout, result.stderr))
        finally:
            shutil.rmtree(workdir)

    def test_association_request_answers_queued_statuses(self):
        for status in (502, 503, 406, 500):
            with self.subTest(status=status):
                self.sim.control("reset", {})
                self.sim.control("fail", {"endpoint": "associate", "status": status,
                                          "count": 2})
                client = HubClient(self.sim)
                for _ in range(2):
                    with self.assertRaises(Outcome) as caught:
                        client.associate()
                    self.assertEqual(caught.exception.args[0], "associate %d" % status)
                self.assertTrue(client.associate())
                self.assertEqual(self.counts()["associate"], 3)

    def test_association_request_is_checked(self):
        def post(body, content_type="application/json"):
            return self.sim.request("POST", "/v1/softDeviceAssociations", body, content_type)[0]
        self.assertEqual(post(json.dumps({"version": 2, "signerId": 4098})), 406)
        self.assertEqual(post(json.dumps({"version": 7, "signerId": 4097})), 400)
        self.assertEqual(post(json.dumps({"version": "2", "signerId": 4097})), 400)
        self.assertEqual(post(json.dumps({"version": 2, "signerId": "4097"})), 400)
        self.assertEqual(post("not json"), 400)
        self.assertEqual(post("[]"), 400)
        self.assertEqual(post(json.dumps({"version": 2, "signerId": 4097}), "text/plain"), 415)
        self.assertEqual(self.sim.control("state")["associations"], {})

    def test_broken_signatures_fail_where_the_hub_checks(self):
        for which in ("root", "serverAuthenticator", "authenticator", "deviceKeys"):
            with self.subTest(which=which):
                self.sim.control("reset", {})
                self.sim.control("config", {"breakSignature": which})
                with self.assertRaises(Outcome) as caught:
                    HubClient(self.sim).run()
                self.assertEqual(caught.exception.step, which)
                self.sim.control("config", {"breakSignature": "none"})
                self.assertTrue(HubClient(self.sim).run())

    def test_signer_ids_in_the_data(self):
        cases = [({"authenticatorSignerId": 4100}, "signerMismatch"),
                 ({"authenticatorSignerId": 4112, "serverAuthenticatorSignerId": 4112},
                  "signerRange"),
                 ({"authenticatorSignerId": 4111, "serverAuthenticatorSignerId": 4111}, None)]
        for config, failure in cases:
            with self.subTest(config=config):
                self.sim.control("reset", {})
                self.sim.control("config", config)
                if failure is None:
                    self.assertTrue(HubClient(self.sim).run())
                    continue
                with self.assertRaises(Outcome) as caught:
                    HubClient(self.sim).run()
                self.assertEqual(caught.exception.step, failure)

    def test_data_length(self):
        self.sim.control("config", {"dataLength": 405})
        with self.assertRaises(Outcome) as caught:
            HubClient(self.sim).run()
        self.assertEqual(caught.exception.args[0], "size 405")
        # Bytes after the 406th change nothing.
        self.sim.control("config", {"dataLength": 500})
        self.assertTrue(HubClient(self.sim).run())

    def test_bad_key_signature_ends_in_failure(self):
        client = HubClient(self.sim)
        client.sign_hook = lambda signature: (signature[:-1] + bytes([signature[-1] ^ 1])).hex()
        with self.assertRaises(Outcome) as caught:
            client.run()
        self.assertEqual(caught.exception.step, "failure")
        (association,) = self.sim.control("state")["associations"].values()
        self.assertEqual(association["stage"], "failure")
        self.assertFalse(association["keysVerified"])

    def test_key_uploads_are_checked(self):
        association_id = HubClient(self.sim).associate()
        base = "/v1/softDeviceAssociations/" + association_id
        good = raw_point(ec.generate_private_key(ec.SECP256R1()).public_key()).hex()
        # Before the association data was served.
        self.assertEqual(self.sim.request("POST", base + "/deviceAssociationData", good,
                                          "text/plain")[0], 409)
        self.sim.request("GET", base + "/stage")
        self.assertEqual(self.sim.request("POST", base + "/deviceKeysSignature", "00" * 64,
                                          "text/plain")[0], 409)
        for body, content_type, status in [(good.upper(), "text/plain", 400),
                                           (good[:126], "text/plain", 400),
                                           (good + "\n", "text/plain", 400),
                                           ("00" * 64, "text/plain", 400),  # not on the curve
                                           (good, "application/json", 415),
                                           (good, "text/plain; charset=utf-8", 200)]:
            with self.subTest(body=body[:8], content_type=content_type):
                result, answer = self.sim.request("POST", base + "/deviceAssociationData", body,
                                                  content_type)
                self.assertEqual(result, status, answer)
        status, _ = self.sim.request("POST", "/v1/softDeviceAssociations/nope/deviceAssociationData",
                                     good, "text/plain")
        self.assertEqual(status, 404)

    def test_stall_until_told(self):
        self.sim.control("config", {"scanAfter": -1})
        client = HubClient(self.sim)
        association_id = client.associate()
        path = "/v1/softDeviceAssociations/%s/stage" % association_id
        for _ in range(5):
            self.assertEqual(json.loads(self.sim.request("GET", path)[1])["type"], "pendingScan")
        self.assertEqual(self.sim.control("stage", {"id": association_id,
                                                    "stage": "serviceAssociationData"}),
                         {"moved": 1})
        self.assertEqual(json.loads(self.sim.request("GET", path)[1])["type"],
                         "serviceAssociationData")

    def test_failure_stage(self):
        association_id = HubClient(self.sim).associate()
        self.sim.control("stage", {"stage": "failure"})
        _, body = self.sim.request("GET", "/v1/softDeviceAssociations/%s/stage" % association_id)
        self.assertEqual(json.loads(body), {"type": "failure"})
        # A queued answer can carry any body.
        self.sim.control("reset", {})
        self.sim.control("fail", {"endpoint": "stage", "status": 200,
                                  "body": '{"type": "failure"}'})
        with self.assertRaises(Outcome) as caught:
            HubClient(self.sim).run()
        self.assertEqual(caught.exception.step, "failure")

    def test_unknown_association_and_paths(self):
        status, body = self.sim.request("GET", "/v1/softDeviceAssociations/none/stage")
        self.assertEqual(status, 404)
        self.assertNotIn("type", json.loads(body))
        self.assertEqual(self.sim.request("GET", "/v1/softDeviceAssociations")[0], 404)
        self.assertEqual(self.sim.request("GET", "/v1/other")[0], 404)
        self.assertEqual(self.counts()["other"], 2)

    def test_dropped_connection(self):
        self.sim.control("fail", {"endpoint": "associate", "action": "close"})
        with self.assertRaises((http.client.HTTPException, ConnectionError, ssl.SSLError)):
            HubClient(self.sim).associate()
        self.assertTrue(HubClient(self.sim).associate())

    def test_held_request_gets_no_answer_until_the_client_leaves(self):
        self.sim.control("fail", {"endpoint": "associate", "action": "hang"})
        client = HubClient(self.sim)
        with self.assertRaises((socket.timeout, TimeoutError, ssl.SSLError, OSError)):
            client.associate(timeout=2)
        self.assertTrue(HubClient(self.sim).associate())

    def test_reissued_service_data_runs_the_exchange_again(self):
        self.sim.control("config", {"reissueServiceData": 1})
        client = HubClient(self.sim)
        client.run()
        self.assertEqual(client.exchanges, 2)
        (association,) = self.sim.control("state")["associations"].values()
        self.assertEqual(association["hubPublicKey"], client.public_keys[1].hex())
        self.assertNotEqual(client.public_keys[0], client.public_keys[1])

    def test_counts_show_no_contact(self):
        state = self.sim.control("state")
        self.assertEqual(state["total"], 0)
        self.assertEqual(state["requests"], [])
        HubClient(self.sim).associate()
        self.assertEqual(self.sim.control("state")["total"], 1)

    def test_bad_control_requests(self):
        for name, payload in [("config", {"scanAfter": "x"}), ("config", {"nope": 1}),
                              ("config", {"breakSignature": "all"}),
                              ("config", {"completeAfter": True}),
                              ("fail", {"endpoint": "nope"}),
                              ("fail", {"endpoint": "stage", "status": 99}),
                              ("fail", {"endpoint": "stage", "count": 0}),
                              ("stage", {"stage": "complete"})]:
            with self.subTest(name=name, payload=payload):
                status, _ = self.sim.request("POST", "/_sim/" + name, json.dumps(payload),
                                             "application/json")
                self.assertEqual(status, 400)
        self.assertEqual(self.sim.request("POST", "/_sim/config", "{", "application/json")[0],
                         400)
        self.assertEqual(self.sim.request("GET", "/_sim/nothing")[0], 404)


    def test_firmware_is_served_with_ranges(self):
        image = self.sim.control("firmware", {"name": "fw.bin", "size": 1000, "seed": 7, "type": 4})
        self.assertEqual((image["size"], image["path"]), (1000, "/firmware/fw.bin"))

        def get(path, range_header=None):
            connection = http.client.HTTPSConnection("127.0.0.1", self.sim.port, context=self.sim.context,
                                                     timeout=30)
            try:
                connection.request("GET", path, headers={"Range": range_header} if range_header else {})
                response = connection.getresponse()
                return response.status, response.getheader("Content-Range"), response.read()
            finally:
                connection.close()

        status, _, whole = get("/firmware/fw.bin")
        self.assertEqual((status, len(whole), whole[:2]), (200, 1000, b"\x04\x00"))
        self.assertEqual(hashlib.sha256(whole).hexdigest(), image["sha256"])
        self.assertEqual(get("/firmware/fw.bin", "bytes=600-"), (206, "bytes 600-999/1000", whole[600:]))
        self.assertEqual(get("/firmware/fw.bin", "bytes=1000-")[:2], (416, "bytes */1000"))
        self.assertEqual(get("/firmware/other.bin")[0], 404)
        self.sim.control("firmware", {"name": "fw.bin", "hex": "0102", "ignoreRange": True})
        self.assertEqual(get("/firmware/fw.bin", "bytes=1-")[::2], (200, b"\x01\x02"))
        self.sim.control("firmware", {"name": "gone.bin", "size": 10, "status": 503})
        self.assertEqual(get("/firmware/gone.bin")[0], 503)
        downloads = self.sim.control("firmware")["downloads"]
        self.assertEqual([(d["name"], d["range"], d["status"]) for d in downloads][:3],
                         [("fw.bin", "", 200), ("fw.bin", "bytes=600-", 206), ("fw.bin", "bytes=1000-", 416)])
        for bad in ({"name": "../x", "size": 1}, {"name": "a", "size": -1}, {"name": "a", "hex": "zz"}):
            with self.subTest(bad=bad):
                status, _ = self.sim.request("POST", "/_sim/firmware", json.dumps(bad), "application/json")
                self.assertEqual(status, 400)


class StartupTest(unittest.TestCase):
    """Command-line switches, the state directory and signals: one simulator each."""

    def test_switches_on_the_command_line(self):
        env_file = os.path.join(tempfile.mkdtemp(), "cloud.env")
        sim = Sim("--fail", "associate:503:2", "--fail", "stage:close", "--stall",
                  "--break-signature", "root", "--data-signer-id", "5000",
                  "--signer-id", "0x1234", "--signer-range", "4660-4661", "--env-file", env_file)
        try:
            with open(env_file) as f:
                self.assertEqual(f.read().splitlines(), sim.lines)
            self.assertEqual(sim.env["TAVLO_SIGNER_RANGE"], "4660-4661")
            self.assertTrue(sim.env["TAVLO_ROOT_AUTHENTICATOR"].startswith("3412"))
            client = HubClient(sim)
            for _ in range(2):
                with self.assertRaises(Outcome):
                    client.associate()
            association_id = client.associate()
            path = "/v1/softDeviceAssociations/%s/stage" % association_id
            with self.assertRaises((http.client.HTTPException, ConnectionError, ssl.SSLError)):
                sim.request("GET", path)
            self.assertEqual(json.loads(sim.request("GET", path)[1])["type"], "pendingScan")
            config = sim.control("state")["config"]
            self.assertEqual((config["scanAfter"], config["breakSignature"],
                              config["authenticatorSignerId"]), (-1, "root", 5000))
            # A reset goes back to the command line's behaviour, rules included.
            sim.control("reset", {})
            with self.assertRaises(Outcome):
                client.associate()
        finally:
            self.assertEqual(sim.stop(signal.SIGINT), 0)
            shutil.rmtree(os.path.dirname(env_file))

    def test_state_dir_keeps_identities_and_associations(self):
        state_dir = os.path.join(tempfile.mkdtemp(), "state")
        try:
            first = Sim("--state-dir", state_dir)
            answer = HubClient(first).run()
            self.assertEqual(first.stop(), 0)
            self.assertEqual(stat.S_IMODE(os.stat(state_dir).st_mode), 0o700)
            for name in os.listdir(state_dir):
                if "key" in name or name == "associations.json":
                    self.assertEqual(stat.S_IMODE(os.stat(os.path.join(state_dir, name)).st_mode),
                                     0o600, name)
            with open(os.path.join(state_dir, "ca.pem")) as f:
                ca = f.read()
            second = Sim("--state-dir", state_dir)
            try:
                self.assertEqual(second.env["TAVLO_ROOT_AUTHENTICATOR"],
                                 first.env["TAVLO_ROOT_AUTHENTICATOR"])
                with open(second.env["TAVLO_CA_FILE"]) as f:
                    self.assertEqual(f.read(), ca)
                (association,) = second.control("state")["associations"].values()
                self.assertEqual(association["deviceId"], answer["device"]["deviceId"])
                self.assertEqual(association["accountId"], answer["device"]["accountId"])
                self.assertEqual(HubClient(second).run()["device"]["accountId"],
                                 answer["device"]["accountId"])
            finally:
                self.assertEqual(second.stop(), 0)
        finally:
            shutil.rmtree(os.path.dirname(state_dir))

    def test_temporary_state_is_removed_and_ca_file_written_where_asked(self):
        workdir = tempfile.mkdtemp()
        try:
            ca_file = os.path.join(workdir, "ca.pem")
            sim = Sim("--ca-file", ca_file)
            self.assertEqual(sim.env["TAVLO_CA_FILE"], ca_file)
            self.assertTrue(HubClient(sim).associate())
            log = sim.log()
            self.assertEqual(sim.stop(), 0)
            state_dir = re.search(r"state in (\S+)", log).group(1)
            self.assertFalse(os.path.exists(state_dir))
            self.assertTrue(os.path.exists(ca_file))
        finally:
            shutil.rmtree(workdir)

    def test_bad_command_line(self):
        for args in (["--fail", "nope:503"], ["--signer-range", "9-3"], ["--signer-id", "70000"],
                     ["--break-signature", "all"], ["--scan-after", "-2"]):
            with self.subTest(args=args):
                result = subprocess.run([sys.executable, SIM] + args, capture_output=True,
                                        text=True, timeout=60)
                self.assertEqual(result.returncode, 2)
                self.assertNotIn("READY", result.stdout)


if __name__ == "__main__":
    unittest.main()
