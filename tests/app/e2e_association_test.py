#!/usr/bin/env python3
"""End-to-end tests of the `tavlo` executable: association against the simulated cloud
(tools/sim/cloud_sim.py), the setup files it leaves, and a hub run stopped by a signal.

The executable runs unchanged as a subprocess. Its start-up internet probe is pointed at a
plain HTTP server of this test on 127.0.0.1, so no internet access is needed.

Environment: TAVLO_BINARY (the executable), TAVLO_SOURCE_DIR (the repository root).
Run one class alone with: python3 e2e_association_test.py AssociationTest
"""

import http.server
import json
import os
import queue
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
import urllib.request

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec

TAVLO = os.environ.get("TAVLO_BINARY", "")
SOURCE_DIR = os.environ.get("TAVLO_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
SIMULATOR = os.path.join(SOURCE_DIR, "tools", "sim", "cloud_sim.py")

SAFETY_SECONDS = 120  # a broken hub must not hang the suite; never a timing guess
SETUP_FILES = ["softHubPublic.pem", "softHubPrivate.pem", "serverPublic.pem", "association.id",
               "device.id", "account.id", "synod.host", "hub.type"]
KEY_FILES = ["softHubPublic.pem", "softHubPrivate.pem", "serverPublic.pem"]
USAGE = "tavlo -c\nor\ntavlo\n"


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


class LineReader:
    """Lines of a child's output, read on a thread so that waiting for one has a deadline."""

    def __init__(self, stream):
        self.lines = queue.Queue()
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        try:
            for line in iter(stream.readline, ""):
                self.lines.put(line)
        except ValueError:  # the stream was closed under us
            pass
        self.lines.put(None)

    def next_line(self, timeout):
        """The next line, or None at the end of the output or after |timeout| seconds."""
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            return None


class Simulator:
    """The simulated cloud as a child process, plus its control interface."""

    def __init__(self, *args):
        self.process = subprocess.Popen([sys.executable, SIMULATOR, "--quiet"] + list(args),
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.env = {}
        lines = LineReader(self.process.stdout)
        while True:
            line = lines.next_line(SAFETY_SECONDS)
            if line is None:
                self.stop()
                raise RuntimeError("simulator ended or stalled before READY")
            line = line.strip()
            if line == "READY":
                break
            if line.startswith("export "):
                name, _, value = line[len("export "):].partition("=")
                self.env[name] = value
        self.context = ssl.create_default_context(cafile=self.env["TAVLO_CA_FILE"])

    def control(self, method, name, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.env["TAVLO_API_URL"] + "/_sim/" + name, data=data,
                                         method=method,
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, context=self.context, timeout=30) as answer:
            return json.loads(answer.read() or b"{}")

    def state(self):
        return self.control("GET", "state")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()


class ProbeServer:
    """The address of the start-up internet wait: drops the first `fail_first` connections
    without an answer, then answers 200. Counts requests."""

    def __init__(self, fail_first=0):
        owner = self
        self.lock = threading.Lock()
        self.connections = 0
        self.fail_first = fail_first

        class Handler(http.server.BaseHTTPRequestHandler):
            def handle(self):
                with owner.lock:
                    owner.connections += 1
                    drop = owner.connections <= owner.fail_first
                if drop:
                    return  # closed without a byte: a transfer error for the client
                super().handle()

            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"ok")

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.url = "http://127.0.0.1:%d/probe" % self.server.server_address[1]

    def count(self):
        with self.lock:
            return self.connections

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class ClosedPort:
    """A loopback port bound but not listening: connections to it are refused, and nobody else
    can take it while the test runs."""

    def __init__(self):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.socket.bind(("127.0.0.1", 0))
        self.port = self.socket.getsockname()[1]

    def close(self):
        self.socket.close()


class HubTestCase(unittest.TestCase):
    simulator_args = []

    @classmethod
    def setUpClass(cls):
        if not TAVLO or not os.access(TAVLO, os.X_OK):
            raise unittest.SkipTest("TAVLO_BINARY does not name the tavlo executable")
        cls.sim = Simulator(*cls.simulator_args)
        cls.probe = ProbeServer()

    @classmethod
    def tearDownClass(cls):
        cls.probe.stop()
        cls.sim.stop()

    def setUp(self):
        self.sim.control("POST", "reset")
        self.work = tempfile.mkdtemp(prefix="tavlo-e2e-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def hub_env(self, **extra):
        env = {key: value for key, value in os.environ.items() if not key.startswith("TAVLO_")}
        env.update(self.sim.env)
        env["TAVLO_PROBE_URL"] = self.probe.url
        # The connectivity monitor checks the simulator's port: no name lookup leaves the machine.
        env["TAVLO_CHECK_HOST"] = "127.0.0.1"
        env["TAVLO_CHECK_PORT"] = self.sim.env["TAVLO_API_URL"].rsplit(":", 1)[1]
        env.update(extra)
        return env

    def tavlo(self, *args, env=None):
        return subprocess.run([TAVLO] + list(args), env=env or self.hub_env(), capture_output=True,
                              text=True, timeout=SAFETY_SECONDS)

    def associate(self, directory, *extra):
        result = self.tavlo("-c", "-d", directory, *extra)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result


class AssociationTest(HubTestCase):

    def test_associates_and_writes_every_setup_file(self):
        directory = os.path.join(self.work, "data", "hub")  # not there yet: -c creates it
        self.associate(directory)

        state = self.sim.state()
        self.assertEqual(len(state["associations"]), 1)
        association_id = next(iter(state["associations"]))
        association = self.sim.control("GET", "associations/" + association_id)

        def read(name):
            with open(os.path.join(directory, name), "rb") as f:
                return f.read()

        for name in SETUP_FILES:
            self.assertTrue(os.path.isfile(os.path.join(directory, name)), name)
        self.assertEqual(read("association.id").decode(), association_id)
        self.assertEqual(read("device.id").decode(), association["deviceId"])
        self.assertEqual(read("account.id").decode(), association["accountId"])
        self.assertEqual(read("synod.host").decode(), state["config"]["synodHost"])
        self.assertEqual(read("hub.type"), b"\x00")  # the executable's consumer hub

        own = serialization.load_pem_private_key(read("softHubPrivate.pem"), password=None)
        public = serialization.load_pem_public_key(read("softHubPublic.pem"))
        server = serialization.load_pem_public_key(read("serverPublic.pem"))
        for key in (own.public_key(), public, server):
            self.assertIsInstance(key.curve, ec.SECP256R1)
        raw = serialization.PublicFormat.UncompressedPoint
        encoding = serialization.Encoding.X962
        self.assertEqual(own.public_key().public_bytes(encoding, raw), public.public_bytes(encoding, raw))
        self.assertEqual(public.public_bytes(encoding, raw)[1:].hex(), association["hubPublicKey"])
        self.assertEqual(server.public_bytes(encoding, raw)[1:].hex(), association["serverPublicKey"])
        self.assertTrue(association["keysVerified"])

        for name in KEY_FILES:
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(directory, name)).st_mode), 0o600, name)
        self.assertEqual(stat.S_IMODE(os.stat(directory).st_mode) & 0o077, 0,
                         "the directory holding the private key is open to others")

        # The request carried the executable's consumer "version".
        self.assertEqual(association["version"], 1)

    def test_enterprise_flag_is_stored(self):
        directory = os.path.join(self.work, "hub")
        self.associate(directory, "-e")
        with open(os.path.join(directory, "hub.type"), "rb") as f:
            self.assertEqual(f.read(), b"\x04")

    def test_second_setup_run_does_not_contact_the_service(self):
        directory = os.path.join(self.work, "hub")
        self.associate(directory)
        before = self.sim.state()["total"]
        files = {name: read_file(os.path.join(directory, name)) for name in SETUP_FILES}

        # A word without a dash prints the usage text and start-up goes on.
        result = self.tavlo("foo", "-c", "-d", directory + "/")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(USAGE, result.stdout)
        self.assertEqual(self.sim.state()["total"], before)
        for name, content in files.items():
            self.assertEqual(read_file(os.path.join(directory, name)), content, name)

    def test_internet_wait_retries_until_the_probe_answers(self):
        probe = ProbeServer(fail_first=1)
        self.addCleanup(probe.stop)
        result = self.tavlo("-c", "-d", os.path.join(self.work, "hub"),
                            env=self.hub_env(TAVLO_PROBE_URL=probe.url))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(probe.count(), 2)
        self.assertEqual(result.stderr.count("curl_easy_perform() failed: "), 1, result.stderr)

    def test_https_probe_is_verified_against_the_hub_bundle(self):
        # The simulator's certificate is trusted only through TAVLO_CA_FILE.
        probe = self.sim.env["TAVLO_API_URL"] + "/_sim/state"
        result = self.tavlo("-c", "-d", os.path.join(self.work, "hub"), env=self.hub_env(TAVLO_PROBE_URL=probe))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn("curl_easy_perform() failed: ", result.stderr)

    def test_usage_error_exits_before_contacting_anything(self):
        probe = ProbeServer()
        self.addCleanup(probe.stop)
        for args in (["-x"], ["-d", ""], ["-c", "-d"]):
            with self.subTest(args=args):
                result = self.tavlo(*args, env=self.hub_env(TAVLO_PROBE_URL=probe.url))
                self.assertEqual(result.returncode, 255)
                self.assertEqual(result.stdout, USAGE)
        self.assertEqual(probe.count(), 0)
        self.assertEqual(self.sim.state()["total"], 0)


class AssociationFailureTest(HubTestCase):

    CASES = [
        # name, control requests, status text, stderr fragment, association requests
        ("503 three times", [("fail", {"endpoint": "associate", "status": 503, "count": 3})],
         "Status::SERVICE_ISSUE", "unable to get association id from", 3),
        ("406 unsupported signer", [("fail", {"endpoint": "associate", "status": 406})],
         "Status::NOT_SUPPORTED", "unsupported signer id", 1),
        ("other answer", [("fail", {"endpoint": "associate", "status": 500})],
         "Status::SERVICE_ISSUE", "due to response code 500", 1),
        ("broken root signature", [("config", {"breakSignature": "root"})],
         "Status::CRYPTO_VERIFY_FAILD", "error verifying using root authenticator cert", 1),
        ("broken server authenticator signature", [("config", {"breakSignature": "serverAuthenticator"})],
         "Status::CRYPTO_VERIFY_FAILD", "error verifying using server authenticator cert", 1),
        ("broken authenticator signature", [("config", {"breakSignature": "authenticator"})],
         "Status::CRYPTO_VERIFY_FAILD", "error verifying using authenticator cert", 1),
        ("broken device keys signature", [("config", {"breakSignature": "deviceKeys"})],
         "Status::CRYPTO_VERIFY_FAILD", "", 1),
        ("signer ids differ", [("config", {"authenticatorSignerId": 4098})],
         "Status::INVALID_PARAM", "doesn't match what we got in server provided cert", 1),
        ("signer id out of range",
         [("config", {"authenticatorSignerId": 60000, "serverAuthenticatorSignerId": 60000})],
         "Status::INVALID_PARAM", "incorrect signer key id 60000 for service 0", 1),
        ("association data one byte short", [("config", {"dataLength": 405})],
         "Status::NOT_SUPPORTED", "payload size too small, expected 406, got 405", 1),
        ("failure stage",
         [("fail", {"endpoint": "stage", "status": 200, "body": '{"type": "failure"}'})],
         "Status::FAIL", "got failure stage from server", 1),
    ]

    def test_failures_end_with_the_status(self):
        for name, requests, status, fragment, associate_requests in self.CASES:
            with self.subTest(name):
                self.sim.control("POST", "reset")
                for request, body in requests:
                    self.sim.control("POST", request, body)
                directory = os.path.join(self.work, name.replace(" ", "-"))
                result = self.tavlo("-c", "-d", directory)
                self.assertEqual(result.returncode, 255, result.stdout + result.stderr)
                self.assertIn("Error setting up soft hub status=%s \n" % status, result.stderr)
                self.assertIn(fragment, result.stdout + result.stderr)
                self.assertEqual(self.sim.state()["counts"]["associate"], associate_requests)
                # Nothing but (at most) the association id reaches the disk.
                left = set(os.listdir(directory)) if os.path.isdir(directory) else set()
                self.assertLessEqual(left, {"association.id"}, name)

                # An unassociated directory cannot be run.
                run = self.tavlo("-d", directory)
                self.assertEqual(run.returncode, 255)
                self.assertIn("Error loading up soft hub configs status=Status::NOT_FOUND \n", run.stderr)


class HubRunTest(HubTestCase):
    simulator_args = ["--synod-host", "127.0.0.1"]

    def setUp(self):
        super().setUp()
        self.daemon_port = ClosedPort()  # no BLE daemon: the hub keeps trying, harmlessly
        self.addCleanup(self.daemon_port.close)

    def start_hub(self, directory, *extra, env=None):
        self.stderr_path = os.path.join(self.work, "hub.stderr")
        stderr = open(self.stderr_path, "w")
        self.addCleanup(stderr.close)
        hub = subprocess.Popen([TAVLO, "-d", directory, "-h", "127.0.0.1", "-p", str(self.daemon_port.port)]
                               + list(extra), env=env or self.hub_env(TAVLO_LOG="stderr"),
                               stdout=subprocess.PIPE, stderr=stderr, text=True)
        self.addCleanup(self.reap, hub)
        hub.lines = LineReader(hub.stdout)
        return hub

    @staticmethod
    def reap(hub):
        if hub.poll() is None:
            hub.kill()
        hub.wait()
        hub.lines.thread.join(timeout=SAFETY_SECONDS)
        hub.stdout.close()

    def wait_for_line(self, hub, prefix):
        deadline = time.monotonic() + SAFETY_SECONDS
        seen = []
        while True:
            line = hub.lines.next_line(max(0, deadline - time.monotonic()))
            if line is None:
                break
            seen.append(line)
            if line.startswith(prefix):
                return line
        self.fail("no line starting with %r; stdout %r; stderr %s" % (prefix, seen, self.hub_stderr()))

    def hub_stderr(self):
        with open(self.stderr_path) as f:
            return f.read()

    def stop_hub(self, hub, sig):
        hub.send_signal(sig)
        return hub.wait(timeout=SAFETY_SECONDS)

    def test_runs_until_stopped(self):
        directory = os.path.join(self.work, "hub")
        self.associate(directory)
        with open(os.path.join(directory, "device.id")) as f:
            device_id = f.read()
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                hub = self.start_hub(directory)
                self.assertEqual(self.wait_for_line(hub, "Tavlo init finished, id "),
                                 "Tavlo init finished, id %s\n" % device_id)
                self.assertIsNone(hub.poll())
                self.assertEqual(self.stop_hub(hub, sig), 0, self.hub_stderr())
                self.assertIn("Tavlo::Run(): stopped", self.hub_stderr())

    def test_stored_association_decides_the_hub_type_and_stream_address(self):
        directory = os.path.join(self.work, "hub")
        self.associate(directory)  # a consumer hub
        hub = self.start_hub(directory, "-e", env=self.hub_env(TAVLO_LOG="stderr", TAVLO_SYNOD_PORT="8443"))
        self.wait_for_line(hub, "Tavlo init finished, id ")
        self.assertEqual(self.stop_hub(hub, signal.SIGTERM), 0)
        log = self.hub_stderr()
        self.assertIn("name=ConfigName::HUB_TYPE, value=CONSUMER", log)
        self.assertIn("name=ConfigName::SYNOD_HOST, value=127.0.0.1", log)
        self.assertIn("name=ConfigName::SYNOD_PORT, value=8443", log)
        self.assertIn("name=ConfigName::PROFILE_PATH, value=%s/" % directory, log)
        self.assertIn("name=ConfigName::OSTREL_PORT, value=%d" % self.daemon_port.port, log)

    def test_bad_stream_port_is_refused(self):
        directory = os.path.join(self.work, "hub")
        self.associate(directory)
        result = self.tavlo("-d", directory, env=self.hub_env(TAVLO_SYNOD_PORT="70000"))
        self.assertEqual(result.returncode, 255)
        self.assertIn("TAVLO_SYNOD_PORT", result.stderr)

    def test_run_without_association_fails(self):
        result = self.tavlo("-d", os.path.join(self.work, "empty"))
        self.assertEqual(result.returncode, 255)
        self.assertIn("Error loading up soft hub configs status=Status::NOT_FOUND \n", result.stderr)


if __name__ == "__main__":
    unittest.main()
