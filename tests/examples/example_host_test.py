#!/usr/bin/env python3
"""The example host application (examples/HostApp.cc) between the simulated cloud and the
simulated BLE daemon: it associates the hub, runs it on its own thread, adds a second account
of the same hub, removes it again and stops the hub, all from its main thread, while the tests
check that each account is served on its own stream.

Environment: TAVLO_EXAMPLE (the built example), TAVLO_SOURCE_DIR (the repository root).
"""

import json
import os
import queue
import subprocess
import sys
import tempfile
import threading
import unittest

SOURCE_DIR = os.environ.get("TAVLO_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "sim"))

import sim_harness  # noqa: E402
from sim_harness import smart_peripheral, wait_until  # noqa: E402

EXAMPLE = os.environ.get("TAVLO_EXAMPLE", "")
WAIT = 60  # a deadline for a broken hub, never a timing guess
SETTING_ATTRIBUTE = 51007
ASSOCIATION = "a1a2a3a4a5a6a7a8a9aaabac"
SETUP_DEVICE = "0a0b0c0d0e0f10a1"


class ExampleHost:
    """The example as a child process: commands on its standard input, its lines read on a thread."""

    def __init__(self, workdir, cloud, ble):
        host, port = cloud.url[len("https://"):].rsplit(":", 1)
        env = dict(os.environ)
        env.update(cloud.env)
        env.update({"TAVLO_LOG": "stderr", "TAVLO_CHECK_HOST": host, "TAVLO_CHECK_PORT": port})
        self.log_path = os.path.join(workdir, "example.log")
        self.log = open(self.log_path, "w")
        self.process = subprocess.Popen(
            [EXAMPLE, "-d", os.path.join(workdir, "hub"), "-c", "OSTREL_HOST=127.0.0.1",
             "-c", "OSTREL_PORT=%d" % ble.port, "-c", "SYNOD_PORT=%d" % cloud.stream_port],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log, text=True, env=env)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def expect(self, prefix, timeout=WAIT):
        """The next line starting with |prefix| (earlier lines are kept in |seen|)."""
        while True:
            try:
                line = self.lines.get(timeout=timeout)
            except queue.Empty:
                raise AssertionError("no line %r within %d s; seen %r" % (prefix, timeout, self.seen))
            if line is None:
                raise AssertionError("the example ended before %r; seen %r" % (prefix, self.seen))
            self.seen.append(line)
            if line.startswith(prefix):
                return line

    def command(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        return self.expect(line.split(" ")[0] + ": ")

    def finish(self, timeout=60):
        if self.process.poll() is None:
            try:
                self.process.stdin.close()
            except OSError:
                pass
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()
        return self.process.returncode

    def log_text(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()


class ExampleHostTest(unittest.TestCase):
    PERIPHERALS = [smart_peripheral(1, updates=0), smart_peripheral(2, updates=0),
                   {"address": "S1", "device_id": SETUP_DEVICE,
                    "setup_mode": {"association_id": ASSOCIATION, "profile_version": 7}}]

    @classmethod
    def setUpClass(cls):
        if not EXAMPLE or not os.path.exists(EXAMPLE):
            raise unittest.SkipTest("TAVLO_EXAMPLE is not set to the built example")
        cls.workdir = tempfile.mkdtemp(prefix="tavlo_example.")
        cls.cloud = cls.ble = cls.host = None
        try:
            ble_file = sim_harness.write_peripherals(os.path.join(cls.workdir, "ble.json"), cls.PERIPHERALS)
            # The hub's own account serves D1; the second account will serve D2.
            cloud_file = sim_harness.write_peripherals(os.path.join(cls.workdir, "cloud.json"), cls.PERIPHERALS[:1])
            cls.cloud = sim_harness.Cloud(cls.workdir, cloud_file)
            cls.ble = sim_harness.Ble(cls.workdir, ble_file)
            cls.host = ExampleHost(cls.workdir, cls.cloud, cls.ble)
            cls.device = cls.host.expect("initialized ").split(" ", 1)[1]
        except Exception:
            cls.tearDownClass()
            raise
        cls.ids = {p["address"]: p["device_id"] for p in cls.PERIPHERALS}

    @classmethod
    def tearDownClass(cls):
        if cls.host is not None:
            cls.host.finish()
        for part in (cls.ble, cls.cloud):
            if part is not None:
                part.stop()
        if not os.environ.get("TAVLO_E2E_KEEP"):
            sim_harness.remove_tree(cls.workdir)

    def wait(self, predicate, what, timeout=WAIT):
        try:
            return wait_until(predicate, timeout, what)
        except sim_harness.HarnessError as error:
            self.fail("%s; example log tail:\n%s" % (error, self.host.log_text()[-4000:]))

    def logged_in_accounts(self):
        return sorted(h["account"] for h in self.cloud.status()["hubs"] if h["loggedIn"])

    def said(self, event, account):
        messages = self.cloud.stream("received", type="say", event=event, account=account)["messages"]
        return [m["body"]["data"] for m in messages]

    def product_answer(self, account, request_id):
        """The hub's answer to a read of its own setting through |account|'s stream."""
        self.assertTrue(self.cloud.stream("productGet", account=account, attribute=SETTING_ATTRIBUTE,
                                          requestId=request_id)["sent"])

        def answered():
            for answer in self.cloud.stream("productAnswers", account=account)["answers"]:
                message = bytes.fromhex(answer)
                if message[2] == 13 and message[3] == request_id:  # an update answering the read
                    return message
            return None
        return self.wait(answered, "the answer to read %d on account %s" % (request_id, account))

    def probed(self, account):
        return sorted(d["id"] for d in self.said("device:connection_probe", account))

    def test_1_two_accounts_at_once_then_one(self):
        self.wait(lambda: self.logged_in_accounts() == ["association"], "the hub's own account logged in")
        document = self.cloud.stream("account", account="second", deviceId=self.device,
                                     peripherals=[self.PERIPHERALS[1]])["accessDocument"]
        path = os.path.join(self.workdir, "second.json")
        with open(path, "w") as f:
            f.write(document)
        self.assertEqual(self.host.command("add acct-2 " + path), "add: queued")
        self.wait(lambda: self.logged_in_accounts() == ["association", "second"], "both accounts logged in")

        # Each account answers its own product traffic, on its own stream only.
        self.product_answer("association", 11)
        self.product_answer("second", 12)
        for account, other in (("association", 12), ("second", 11)):
            answers = [bytes.fromhex(a) for a in self.cloud.stream("productAnswers", account=account)["answers"]]
            self.assertNotIn(other, [a[3] for a in answers if a[2] == 13], account)

        # Each serves its own list: D1 on the hub's own account, D2 on the second.
        self.wait(lambda: any(d["id"] == self.ids["D2"] and d["status"].get("visible")
                              for d in self.said("status_change", "second")), "D2 reported on the second account")
        self.assertFalse(any(d["id"] == self.ids["D1"] for d in self.said("status_change", "second")))

        # A probe on the second account runs on its devices only.
        self.assertTrue(self.cloud.stream("probe", account="second")["sent"])
        self.wait(lambda: self.probed("second") == [self.ids["D2"]], "the second account's probe result")
        self.assertEqual(self.probed("association"), [])

        # Removing the second account leaves the first one served.
        self.assertEqual(self.host.command("remove acct-2"), "remove: queued")
        self.wait(lambda: self.logged_in_accounts() == ["association"], "the second account gone")
        self.product_answer("association", 13)
        self.assertTrue(self.cloud.stream("probe", account="association")["sent"])
        self.wait(lambda: self.probed("association") == [self.ids["D1"]], "the hub's own account's probe result")

    def test_2_setup_mode_device_reaches_the_host(self):
        line = self.host.expect("setup-mode ") if not any(l.startswith("setup-mode ") for l in self.host.seen) \
            else [l for l in self.host.seen if l.startswith("setup-mode ")][0]
        self.assertEqual(line, "setup-mode %s %s 7" % (SETUP_DEVICE, ASSOCIATION))

    def test_3_facade_answers_and_a_clean_stop(self):
        self.assertEqual(self.host.command("bars -65"), "bars: 4")
        self.assertEqual(self.host.command("view %s on" % self.ids["D1"]), "view: queued")
        self.assertEqual(self.host.command("remove unknown"), "remove: queued")
        # Work still queued when the hub stops is dropped: wait until the loop has decided.
        self.wait(lambda: "Tavlo::RemoveAccount(unknown): account not active, nothing to remove" in self.host.log_text(),
                  "the removal of an unknown account decided on the loop")
        self.host.process.stdin.write("stop\n")
        self.host.process.stdin.flush()
        self.assertEqual(self.host.expect("complete "), "complete 0")
        self.assertEqual(self.host.finish(), 0)


if __name__ == "__main__":
    unittest.main()
