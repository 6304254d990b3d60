#!/usr/bin/env python3
"""End-to-end tests of the real `tavlo` between the simulated cloud (association API and
stream service, TLS + zlib) and the simulated BLE daemon, all on loopback.

Each class starts its own simulators and hub (one ctest entry per class, so they run in
parallel). Every step waits on what the simulators observed, with generous deadlines.

Environment: TAVLO_BINARY (the executable), TAVLO_SOURCE_DIR (the repository root).
Run one class alone with: python3 hub_e2e_test.py StreamSessionTest
"""

import json
import os
import re
import stat
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE_DIR = os.environ.get("TAVLO_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "sim"))

import sim_harness  # noqa: E402
from sim_harness import smart_peripheral, vsp_set, vsp_update, wait_until  # noqa: E402

TAVLO = os.environ.get("TAVLO_BINARY", "")
WAIT = 60  # generous: a deadline for a broken hub, never a timing guess
MESSAGE_CHANNEL = 0xFE01
NOTIFY_CHANNEL = 0xFFFD
VALUE_ATTRIBUTE = 0x0100


class HubCase(unittest.TestCase):
    """Simulators and one running hub for the whole class."""

    # Peripherals of the BLE daemon; the cloud lists those in LISTED.
    PERIPHERALS = [smart_peripheral(1), smart_peripheral(2), smart_peripheral(3),
                   smart_peripheral(4, updates=0), smart_peripheral(9)]
    LISTED = ("D1", "D2", "D3", "D4")
    HEARTBEAT = 30
    BLE_ARGS = ()  # more switches of the BLE daemon simulator
    HUB_ENV = {}  # extra environment of the hub

    @classmethod
    def setUpClass(cls):
        if not TAVLO or not os.path.exists(TAVLO):
            raise unittest.SkipTest("TAVLO_BINARY is not set to the built executable")
        cls.workdir = tempfile.mkdtemp(prefix="tavlo_e2e.")
        cls.cloud = cls.ble = cls.hub = None
        try:
            ble_file = sim_harness.write_peripherals(os.path.join(cls.workdir, "ble.json"), cls.PERIPHERALS)
            cloud_file = sim_harness.write_peripherals(
                os.path.join(cls.workdir, "cloud.json"), [p for p in cls.PERIPHERALS if p["address"] in cls.LISTED])
            cls.cloud = sim_harness.Cloud(cls.workdir, cloud_file, heartbeat=cls.HEARTBEAT)
            cls.ble = sim_harness.Ble(cls.workdir, ble_file, extra_args=cls.BLE_ARGS)
            cls.hub = sim_harness.Hub(TAVLO, cls.workdir, cls.cloud, cls.ble, extra_env=cls.HUB_ENV)
            cls.hub.associate()  # leaves no stream token: the hub links first, then logs in
            cls.hub.start()
        except Exception:
            cls.tearDownClass()
            raise
        cls.ids = {p["address"]: p["device_id"] for p in cls.PERIPHERALS}

    @classmethod
    def tearDownClass(cls):
        for part in (cls.hub, cls.ble, cls.cloud):
            if part is not None:
                part.stop()
        if not os.environ.get("TAVLO_E2E_KEEP"):
            sim_harness.remove_tree(cls.workdir)

    # Waiting on what the simulators saw.

    def wait(self, predicate, what, timeout=WAIT):
        def check():
            if not self.hub.running():
                self.fail("the hub ended (exit status %s) while waiting for %s; log:\n%s"
                          % (self.hub.process.returncode, what, self.hub.log_text()[-4000:]))
            return predicate()
        try:
            return wait_until(check, timeout, what)
        except sim_harness.HarnessError as error:
            self.fail("%s; hub log tail:\n%s" % (error, self.hub.log_text()[-4000:]))

    def logged_in(self):
        return self.wait(lambda: self.cloud.status()["loggedIn"], "the hub's log-in")

    def events(self, event, device=None):
        return [d for d in self.cloud.events(event)
                if isinstance(d, dict) and (device is None or d.get("id") == device)]

    def served(self, address):
        """Waits until the hub reports |address| visible: it is activated and serves it."""
        self.wait(lambda: any(d["status"].get("visible") for d in self.events("status_change", self.ids[address])),
                  "%s reported visible" % address)

    def connected(self, address):
        return self.wait(lambda: address in self.ble.connected_addresses(), "a connection to %s" % address)

    def hub_lines(self, word):
        """Lines the hub sent to the BLE daemon that start with |word|."""
        return [line for line in self.ble.control("received")["lines"] if line.startswith(word + " ")]

    def connection_id(self, address):
        for cid, known in self.ble.status()["connections"].items():
            if known == address:
                return int(cid)
        return None

    def hub_disconnected(self, cid):
        """Whether the hub asked the daemon to close connection |cid|."""
        return any(int(line.split(" ")[1], 16) == cid for line in self.hub_lines("dis"))

    def relayed(self, address, value):
        """Sends one notification from |address| once the hub listens; the event the cloud got for it."""
        self.wait(lambda: address in self.ble.listening(), "the hub listening to %s" % address)
        message = vsp_update(VALUE_ATTRIBUTE, value)
        self.ble.control("notify_message", address=address, attribute="fffd", data=message)
        return self.wait(lambda: [d for d in self.events("encrypted", self.ids[address])
                                  if d["payload"]["data"] == message],
                         "the notification %s relayed" % message)[0]

    def written(self, address, data):
        return [MESSAGE_CHANNEL, data] in self.ble.peripheral(address)["messages"]


class StreamSessionTest(HubCase):
    """Log-in, peripheral list, availability reports and the relay of notifications."""

    def test_log_in_with_the_token_from_linking(self):
        self.logged_in()
        login = self.cloud.stream("received", type="login")["messages"][0]["body"]
        self.assertEqual(login["deviceId"], self.hub.device_id)
        self.assertEqual((login["type"], login["protocol"], login["options"]), ("hub", 2, ["fr"]))
        self.assertEqual(set(login["accessToken"]), {"*"})  # the simulator never shows it

    def test_listed_peripherals_are_reported_available_and_served(self):
        self.logged_in()
        for address in ("D1", "D2", "D3"):
            self.served(address)
            self.connected(address)
        # D9 advertises and asks for a connection too, but the cloud does not list it.
        self.assertFalse([line for line in self.hub_lines("con") if line.split(" ")[1] == "D9"])
        self.assertFalse(self.events("status_change", self.ids["D9"]))

    def test_notifications_are_relayed_as_encrypted_events(self):
        self.logged_in()
        relayed = self.relayed("D1", b"\x2a\x00")
        self.assertEqual(relayed["payload"]["channelId"], NOTIFY_CHANNEL)


class DeviceCommandTest(HubCase):
    """The service's device commands: writes, mute, probe, view and claim, remote commands."""

    def test_a_write_from_the_cloud_reaches_the_peripheral(self):
        self.logged_in()
        self.served("D2")
        data = vsp_set(VALUE_ATTRIBUTE, bytes(range(30)))  # longer than one 20-byte piece
        self.cloud.stream("write", id=self.ids["D2"], channelId=MESSAGE_CHANNEL, data=data, requestId=5)
        self.wait(lambda: self.written("D2", data), "the write at D2")

    def test_a_write_for_an_unlisted_device_is_not_carried_out(self):
        self.served("D2")
        data = vsp_set(VALUE_ATTRIBUTE, b"\x09")
        self.cloud.stream("write", id=self.ids["D9"], channelId=MESSAGE_CHANNEL, data=data, requestId=6)
        # A write for a listed device sent after it arrives; the unlisted one never does.
        marker = vsp_set(VALUE_ATTRIBUTE, b"\x0a")
        self.cloud.stream("write", id=self.ids["D2"], channelId=MESSAGE_CHANNEL, data=marker, requestId=7)
        self.wait(lambda: self.written("D2", marker), "the write at D2")
        self.assertFalse(self.ble.peripheral("D9")["messages"])

    def test_mute_disconnects_the_peripheral(self):
        self.logged_in()
        self.connected("D3")
        cid = self.connection_id("D3")
        self.cloud.stream("mute", id=self.ids["D3"], timeout=60000)
        self.wait(lambda: self.hub_disconnected(cid), "the hub to disconnect D3")
        self.assertIn("Peripheral::Mute(): starting mute for device %s for 60 seconds" % self.ids["D3"],
                      self.hub.log_text())

    def test_probe_reports_the_connection_result(self):
        self.logged_in()
        self.served("D1")
        self.cloud.stream("probe", id=self.ids["D1"])
        result = self.wait(lambda: self.events("device:connection_probe", self.ids["D1"]), "the probe result")
        self.assertEqual(result[0]["status"], "Status::OK")

    def test_view_connects_and_claim_by_another_disconnects(self):
        self.logged_in()
        self.served("D4")
        self.cloud.stream("view", id=self.ids["D4"], viewing=True)
        self.connected("D4")
        cid = self.connection_id("D4")
        self.cloud.stream("claim", id=self.ids["D4"], claiming=True)
        self.wait(lambda: self.hub_disconnected(cid), "the hub to let D4 go")

    def test_set_config_values_and_set_log_level(self):
        self.logged_in()
        # Connection reports are off by default; the new value turns them on at their next use.
        self.cloud.stream("command", command="CommandName::SET_CONFIG_VALUES",
                          args=[{"name": "ConfigName::PERIPHERAL_LIMITED_STATUS_CHANGE_REPORTING", "value": "0"}])
        self.wait(lambda: "name=ConfigName::PERIPHERAL_LIMITED_STATUS_CHANGE_REPORTING, value=0" in self.hub.log_text(),
                  "the new value in the hub's configuration")
        self.wait(lambda: [d for address in ("D1", "D2") for d in self.events("status_change", self.ids[address])
                           if "connected" in d["status"]], "a connection report")
        self.cloud.stream("command", command="CommandName::SET_LOG_LEVEL", args={"level": "DEBUG"})
        self.wait(lambda: "CommandExecutor::ExecuteCommand(CommandName::SET_LOG_LEVEL" in self.hub.log_text(),
                  "the log level command")
        # Refused commands come back as device errors of the hub itself.
        self.cloud.stream("command", command="CommandName::SET_LOG_LEVEL", args={})
        self.cloud.stream("command", command="CommandName::NO_SUCH_COMMAND")
        errors = self.wait(lambda: len(self.events("device:error", self.hub.device_id)) >= 2 and
                           self.events("device:error", self.hub.device_id), "two device errors")
        self.assertEqual([(e["event"], e["status"]) for e in errors[:2]],
                         [("device:command", "Status::INVALID_PARAM"), ("device:command", "Status::NOT_FOUND")])
        self.assertEqual(errors[1]["extraInfo"], "CommandName::NO_SUCH_COMMAND")


class LinkingTest(HubCase):
    """A hub without a stream token links its device through the secure session, then logs in;
    the next run logs in with the stored token at once."""

    def test_a_hub_without_a_token_links_then_logs_in(self):
        self.logged_in()
        self.assertGreaterEqual(self.cloud.status()["linked"], 1)
        links = self.cloud.stream("received", type="link")["messages"]
        self.assertEqual(links[0]["body"]["payload"], {"channelId": 65531, "data": "0400010031ff"})
        self.assertTrue(os.path.exists(os.path.join(self.hub.dir, "synod.token")))

    def test_the_stored_token_logs_in_without_linking(self):
        self.logged_in()
        self.hub.stop()
        # A deliberate stop lets go of everything at once: no grace window.
        self.assertIn("HubSynod::Stop(): for account", self.hub.log_text())
        self.assertNotIn("StartGraceWindow", self.hub.log_text())
        linked = self.cloud.status()["linked"]
        logins = len(self.cloud.stream("received", type="login")["messages"])
        self.wait_for_logout()
        self.hub.start()
        self.wait(lambda: len(self.cloud.stream("received", type="login")["messages"]) > logins
                  and self.cloud.status()["loggedIn"], "the log-in of the second run")
        self.assertEqual(self.cloud.status()["linked"], linked)

    def wait_for_logout(self):
        wait_until(lambda: self.cloud.status()["connections"] == 0, WAIT, "the first run's connection to close")


class RelinkTest(HubCase):
    """Error 905 (token refused) makes the hub link again and come back with the token."""

    def test_error_905_then_relink(self):
        self.logged_in()
        welcomes = self.cloud.status()["welcomes"]
        self.cloud.stream("error", code=905, message="token expired")
        self.wait(lambda: self.cloud.status()["linked"] >= 1, "the relink")
        self.wait(lambda: self.cloud.status()["welcomes"] > welcomes and self.cloud.status()["loggedIn"],
                  "the hub back in")
        # Relinking happens on the open stream: nothing was lost, no grace window.
        self.assertNotIn("StartGraceWindow", self.hub.log_text())


class HeartbeatTest(HubCase):
    """A silent service (no heartbeats) makes the hub reconnect; it logs in again afterwards."""

    HEARTBEAT = 2  # announced in hello, so the hub's missed-heartbeat limit comes quickly

    def test_missed_heartbeats_then_reconnect(self):
        self.logged_in()
        before = self.cloud.status()
        self.cloud.stream("silence", on=True)
        self.wait(lambda: self.cloud.status()["accepted"] > before["accepted"], "a new connection from the hub")
        self.assertEqual(self.cloud.status()["welcomes"], before["welcomes"])  # nothing answered meanwhile
        self.cloud.stream("silence", on=False)
        # The connection made during the silence gets its hello when the silence ends.
        self.wait(lambda: self.cloud.status()["welcomes"] > before["welcomes"], "the hub logged in again")


class DropTest(HubCase):
    """Connections that break: the service mid-line, the BLE daemon's link."""

    def test_server_drop_mid_line_then_reconnect_without_a_corrupted_message(self):
        self.logged_in()
        welcomes = self.cloud.status()["welcomes"]
        self.cloud.stream("dropMidLine")
        self.wait(lambda: self.cloud.status()["welcomes"] > welcomes and self.cloud.status()["loggedIn"],
                  "the hub logged in again")
        # The half line is gone with its connection: the new connection's lines parse whole, and
        # the hub's events reach the cloud intact.
        self.relayed("D1", b"\x07\x00")
        self.assertNotIn("unable to parse json", self.hub.log_text())
        self.assertFalse(self.cloud.stream("received", type="invalid")["messages"])

    def test_daemon_link_drop_then_recovery(self):
        self.logged_in()
        self.connected("D1")
        connects = self.ble.status()["hub_connects"]
        self.ble.control("drop")
        self.wait(lambda: self.ble.status()["hub_connects"] > connects, "the hub back on the daemon")
        self.relayed("D1", b"\x55\x00")



class StatusViewCase(HubCase):
    """The hub's status record, read the way an operator reads it: tavlo --status."""

    HUB_ENV = {"TAVLO_STATUS_SECONDS": "1"}

    def status(self, *options):
        result = subprocess.run([TAVLO, "--status", "-d", self.hub.dir] + list(options),
                                capture_output=True, text=True, timeout=30)
        return result.returncode, result.stdout

    def record(self):
        code, text = self.status("--json")
        return code, json.loads(text) if text.strip() else None

    def says(self):
        """Events the cloud received from the hub through its outbound gate."""
        return [m for m in self.cloud.stream("received", type="say")["messages"]
                if m["body"].get("event") != "device:add"]


class StatusViewTest(StatusViewCase):

    def test_record_matches_what_the_simulators_saw(self):
        self.logged_in()
        served = ("D1", "D2", "D3")
        for address in served:
            self.connected(address)
        self.relayed("D1", b"\x01\x00")
        self.relayed("D1", b"\x02\x00")

        def matches():
            code, record = self.record()
            if code != 0 or not record or not record["accounts"]:
                return None
            peripherals = {p["id"]: p for p in record["peripherals"]}
            wanted = [peripherals.get(self.ids[a]) for a in served]
            if any(p is None or p["state"] != "connected" for p in wanted):
                return None
            if peripherals[self.ids["D1"]]["notifications"] < 2:
                return None
            if record["eventsRelayed"] != len(self.says()):
                return None
            if record["slotsInUse"] != len(self.ble.connected_addresses()):
                return None
            return record
        record = self.wait(matches, "a status record that matches the simulators")
        account = record["accounts"][0]
        self.assertEqual(account["state"], "logged in")
        self.assertEqual(record["state"], "running")
        self.assertEqual(record["hubId"], self.hub.device_id)
        # One version: --version, the start-up log line and the record.
        version = subprocess.run([TAVLO, "--version"], capture_output=True, text=True).stdout.split()
        self.assertEqual(version, ["tavlo", record["version"]])
        self.assertIn("Tavlo::Run(): tavlo version %s" % record["version"], self.hub.log_text())
        self.assertEqual(record["slotsTotal"], 8)
        self.assertEqual(record["daemonLink"], "connected")
        self.assertEqual(record["eventsDropped"], 0)
        self.assertEqual(account["eventsRelayed"], record["eventsRelayed"])
        # D9 advertises but is not listed: the hub does not serve it, so it is not shown.
        self.assertNotIn(self.ids["D9"], [p["id"] for p in record["peripherals"]])
        d1 = [p for p in record["peripherals"] if p["id"] == self.ids["D1"]][0]
        self.assertLess(d1["rssi"], 0)
        self.assertGreater(d1["connectedSince"], 0)

    def test_table_shows_the_running_hub(self):
        self.logged_in()
        self.connected("D1")
        self.wait(lambda: "logged in" in self.status()[1] and self.ids["D1"] in self.status()[1],
                  "the table to show the log-in and D1")
        code, table = self.status()
        self.assertEqual(code, 0)
        self.assertTrue(table.startswith("tavlo is running"), table)
        self.assertIn("8 in use", table.replace("of 8 in use", "8 in use"))

    def test_record_holds_no_secrets_and_is_private(self):
        self.logged_in()
        self.connected("D1")
        path = os.path.join(self.hub.dir, "status.json")
        self.wait(lambda: os.path.exists(path), "the status record")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        with open(path) as f:
            text = f.read()
        secrets = [p["secret"] for p in self.PERIPHERALS if "secret" in p]
        with open(os.path.join(self.hub.dir, "synod.token")) as f:
            document = json.load(f)
        secrets += [t["token"] for t in document.get("tokens", []) if t.get("token")]
        with open(os.path.join(self.hub.dir, "softHubPrivate.pem")) as f:
            secrets += [line for line in f.read().splitlines() if line and not line.startswith("-----")]
        self.assertTrue(secrets)
        for secret in secrets:
            self.assertNotIn(secret, text)
            self.assertNotIn(secret.lower(), text.lower())


class StatusStopTest(StatusViewCase):

    def test_a_stopped_hub_is_reported_as_not_running(self):
        self.logged_in()
        self.wait(lambda: self.status()[0] == 0, "the status view to see the hub running")
        self.hub.stop()
        code, text = self.status()
        self.assertEqual(code, 3, text)
        self.assertTrue(text.startswith("tavlo is not running"), text)
        code, record = self.record()
        self.assertEqual((code, record["state"]), (3, "stopped"))


class OutageCase(HubCase):
    """Three peripherals whose notifications the tests count, across outages of the stream."""

    PERIPHERALS = [smart_peripheral(1), smart_peripheral(2), smart_peripheral(3)]
    LISTED = ("D1", "D2", "D3")
    NOTIFIERS = ("D1", "D2", "D3")
    next_value = 1  # notification values are unique within a class

    def ready(self):
        self.logged_in()
        self.wait(lambda: set(self.NOTIFIERS) <= self.ble.listening(), "the hub listening to D1-D3")

    def values(self, count):
        first = type(self).next_value
        type(self).next_value += count
        return list(range(first, first + count))

    @staticmethod
    def message(value):
        return vsp_update(VALUE_ATTRIBUTE, value.to_bytes(2, "little"))

    def notify(self, address, value):
        self.ble.control("notify_message", address=address, attribute="fffd", data=self.message(value))

    def received(self, address):
        """The values of |address|'s notifications the cloud got, in the order they arrived."""
        return [int.from_bytes(bytes.fromhex(d["payload"]["data"])[-2:], "little")
                for d in self.events("encrypted", self.ids[address])]

    def acks(self, address):
        """Pieces the hub acknowledged to |address|: it has handled every notification up to there."""
        return self.ble.peripheral(address)["acks_received"]

    def log_count(self, text):
        return self.hub.log_text().count(text)

    def outage_start(self):
        windows = self.log_count("HubSynod::StartGraceWindow()")
        self.cloud.stream("outage", on=True)
        self.wait(lambda: self.log_count("HubSynod::StartGraceWindow()") > windows, "the hub's grace window")

    def outage_end(self):
        welcomes = self.cloud.status()["welcomes"]
        self.cloud.stream("outage", on=False)
        self.wait(lambda: self.cloud.status()["welcomes"] > welcomes and self.cloud.status()["loggedIn"],
                  "the hub logged in again")


class OutageTest(OutageCase):
    """Short outages of the stream cost nothing: the peripherals stay connected and everything
    they notify meanwhile reaches the service once, in order, after the log-in."""

    def test_five_second_outage_while_three_peripherals_notify_at_10_hz(self):
        self.ready()
        cids = {a: self.connection_id(a) for a in self.NOTIFIERS}
        sent = {a: [] for a in self.NOTIFIERS}

        def tick():
            for address in self.NOTIFIERS:
                value = self.values(1)[0]
                self.notify(address, value)
                sent[address].append(value)

        tick()
        self.outage_start()
        end = time.monotonic() + 5
        while time.monotonic() < end:
            tick()
            time.sleep(0.1)  # the devices' pace, 10 Hz
        self.outage_end()
        tick()
        for address in self.NOTIFIERS:
            self.wait(lambda: sent[address][-1] in self.received(address), "%s's last notification" % address)
            mine = [v for v in self.received(address) if v in set(sent[address])]
            self.assertEqual(mine, sent[address], "%s: every notification once, in order" % address)
            self.assertFalse(self.hub_disconnected(cids[address]), "%s was disconnected" % address)
            self.assertEqual(self.connection_id(address), cids[address])
        self.assertIn("HubSynod::EndGraceWindow(): recovered after", self.hub.log_text())

    def test_outage_that_overflows_the_spool_keeps_the_newest_1024(self):
        self.ready()
        self.outage_start()
        burst = self.values(1500)
        marker = self.values(1)[0]
        acks = self.acks("D2")
        self.ble.control("notify_messages", address="D1", attribute="fffd", data=[self.message(v) for v in burst])
        # The hub handles the daemon's lines in order: once it has acknowledged D2's notification
        # sent after the burst, it has handled the whole burst.
        self.notify("D2", marker)
        self.wait(lambda: self.acks("D2") > acks, "the hub handling the burst")
        self.outage_end()
        self.wait(lambda: burst[-1] in self.received("D1"), "the burst's newest notification")
        mine = [v for v in self.received("D1") if v in set(burst)]
        self.assertEqual(mine, burst[-1024:])
        self.wait(lambda: marker in self.received("D2"), "D2's notification")
        self.assertIn("reached during the outage, 476 oldest events dropped", self.hub.log_text())


class OutageExpiryTest(OutageCase):
    """An outage longer than the grace window (2 s here): the devices are let go as without a
    window, and what was spooled is dropped and counted in the log."""

    HUB_ENV = {"TAVLO_OUTAGE_GRACE_SECONDS": "2"}

    def test_outage_longer_than_the_window(self):
        self.ready()
        cids = {a: self.connection_id(a) for a in self.NOTIFIERS}
        self.outage_start()
        spooled = self.values(3 * len(self.NOTIFIERS))
        for index, value in enumerate(spooled):
            self.notify(self.NOTIFIERS[index % len(self.NOTIFIERS)], value)
        expired = self.wait(lambda: re.search(r"EndGraceWindow\(\): expired after \d+ s with (\d+) events dropped",
                                              self.hub.log_text()), "the window running out")
        self.assertEqual(int(expired.group(1)), len(spooled))
        for address in self.NOTIFIERS:
            self.wait(lambda: self.hub_disconnected(cids[address]), "the hub letting %s go" % address)
        self.outage_end()
        for address in self.NOTIFIERS:
            self.connected(address)
        self.wait(lambda: set(self.NOTIFIERS) <= self.ble.listening(), "the hub listening again")
        value = self.values(1)[0]
        self.notify("D1", value)
        self.wait(lambda: value in self.received("D1"), "a notification after the log-in")
        for address in self.NOTIFIERS:
            self.assertFalse(set(spooled) & set(self.received(address)))



class StatusOutageTest(OutageCase):
    """An outage as the status view shows it: under way, then ridden out."""

    HUB_ENV = {"TAVLO_STATUS_SECONDS": "1"}
    status = StatusViewCase.status
    record = StatusViewCase.record

    def account(self, predicate, what):
        def check():
            code, record = self.record()
            return record and record["accounts"] and predicate(record["accounts"][0]) and record["accounts"][0]
        return self.wait(check, what)

    def test_outage_under_way_then_ridden_out(self):
        self.ready()
        self.outage_start()
        values = self.values(3)
        for value in values:
            self.notify("D1", value)
        during = self.account(lambda a: a["outageSince"] > 0 and a["eventsSpooled"] >= 3,
                              "the record to show the outage and its spool")
        self.assertNotEqual(during["state"], "logged in")
        self.assertEqual(during["outages"], 1)
        self.assertIn("since ", self.status()[1])

        self.outage_end()
        self.wait(lambda: set(values) <= set(self.received("D1")), "the spooled notifications replayed")
        after = self.account(lambda a: a["state"] == "logged in" and a["outageReplayed"] >= 3,
                             "the record to show the outage ridden out")
        self.assertEqual(after["outageSince"], 0)
        self.assertEqual((after["reconnects"], after["outageDropped"], after["spoolHeld"]), (1, 0, 0))
        self.assertIn("last ", self.status()[1])


if __name__ == "__main__":
    unittest.main()
