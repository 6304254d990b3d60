#!/usr/bin/env python3
"""The hub's main job on one machine, watched from both simulators.

Starts the simulated cloud (association API and stream service) and the simulated BLE daemon
with three hub peripherals, associates the real `tavlo` with the cloud (once; kept in the
demo directory), runs it, and checks each step as the simulators see it: the hub logs in,
activates the listed peripherals and connects to them, relays their notifications to the
cloud, carries a write from the cloud to a peripheral, and updates the firmware of one
peripheral (downloaded from the cloud over HTTPS, sent in acknowledged packets, checked byte
for byte by the peripheral) with a progress bar. The simulators print the trace;
the hub's own log goes to a file. Ends with one summary line; exit status 0 only when every
step happened.

Usage: demo.py --binary build/tavlo --dir .demo
"""

import argparse
import json
import os
import subprocess
import sys
import time

import sim_harness
from sim_harness import HarnessError, wait_until

PERIPHERALS = 3
NOTIFICATIONS_EACH = 5
WRITE_CHANNEL = 0xFE01
RUN_SECONDS = 30  # from the hub's start to the delivered write
VALUE_ATTRIBUTE = 0x0100
FIRMWARE_BYTES = 12 * 1024
FIRMWARE_SECONDS = 60  # for the whole firmware update
BAR = 40


def say(text):
    sys.stderr.write("demo: %s\n" % text)
    sys.stderr.flush()


class Demo:
    def __init__(self, binary, directory):
        self.binary = binary
        self.dir = directory
        self.cloud = self.ble = self.hub = None
        self.peripherals = [sim_harness.smart_peripheral(i) for i in range(1, PERIPHERALS + 1)]
        # The last one also takes firmware (transfer version 1), answering each packet after 3 ms.
        self.peripherals[-1]["ota"] = {"version": 1, "delay": 0.003}
        self.ids = {p["device_id"]: p["address"] for p in self.peripherals}
        self.steps = []

    def start(self):
        os.makedirs(self.dir, mode=0o700, exist_ok=True)
        os.chmod(self.dir, 0o700)
        devices = sim_harness.write_peripherals(os.path.join(self.dir, "peripherals.json"), self.peripherals)
        self.cloud = sim_harness.Cloud(self.dir, devices, trace=True, stderr=sys.stderr)
        self.ble = sim_harness.Ble(self.dir, devices, trace=True, stderr=sys.stderr)
        # The status record is rewritten every second, so the table below is current.
        self.hub = sim_harness.Hub(self.binary, self.dir, self.cloud, self.ble,
                                   extra_env={"TAVLO_STATUS_SECONDS": "1"})
        if os.path.exists(self.hub.log_path):
            os.remove(self.hub.log_path)
        say("simulated cloud at %s, BLE daemon on port %d, hub log in %s"
            % (self.cloud.url, self.ble.port, self.hub.log_path))

    def associate(self):
        if os.path.exists(os.path.join(self.hub.dir, "device.id")):
            with open(os.path.join(self.hub.dir, "device.id")) as f:
                self.hub.device_id = f.read().strip()
            say("hub already associated (%s); delete %s to associate afresh" % (self.hub.dir, self.dir))
        else:
            self.hub.associate()
            say("hub associated as device %s.." % self.hub.device_id[:8])
        self.steps.append("associated")

    def relayed(self):
        return [d for d in self.cloud.events("encrypted")
                if isinstance(d, dict) and d.get("id") in self.ids and d.get("payload", {}).get("channelId") == 0xFFFD]

    def left(self):
        return max(0.1, self.deadline - time.monotonic())

    def run(self):
        self.deadline = time.monotonic() + RUN_SECONDS
        # The stream service listens on a new port each run, and a stream token kept from an
        # earlier run names the port it was issued for: the hub links afresh instead. The
        # simulated cloud also keeps no secure session from one run to the next, while the hub
        # keeps its own (with the counters it saw, so nothing is accepted twice): the hub's goes
        # too, or it would refuse the new session's first message as a replay.
        for name in ("synod.token", "session.info"):
            path = os.path.join(self.hub.dir, name)
            if os.path.exists(path):
                os.remove(path)
        self.hub.start()
        wait_until(lambda: self.cloud.status()["loggedIn"] or self.hub_ended(), self.left(), "the hub's log-in")
        status = self.cloud.status()
        if status["linked"]:
            self.steps.append("linked")
        say("hub logged in; the cloud listed %d peripherals" % PERIPHERALS)
        self.steps.append("logged in")
        # Each peripheral is sent its notifications as soon as the hub has connected to it.
        notified = set()

        def notify_connected():
            self.hub_ended()
            for address in self.ble.listening() - notified:
                for n in range(NOTIFICATIONS_EACH):
                    self.ble.control("notify_message", address=address, attribute="fffd",
                                     data=sim_harness.vsp_update(VALUE_ATTRIBUTE, bytes([n])))
                notified.add(address)
            return len(notified) == PERIPHERALS
        wait_until(notify_connected, self.left(), "connections to all %d peripherals" % PERIPHERALS)
        self.steps.append("%d peripherals connected" % len(notified))
        expected = PERIPHERALS * NOTIFICATIONS_EACH
        wait_until(lambda: len(self.relayed()) >= expected, self.left(),
                   "%d relayed notifications" % expected)
        self.steps.append("%d notifications relayed" % len(self.relayed()))
        self.show_status(expected)
        # The cloud writes a value to the first peripheral; the peripheral must receive it whole.
        target = self.peripherals[0]
        data = sim_harness.vsp_set(VALUE_ATTRIBUTE, b"\x01")
        self.cloud.stream("write", id=target["device_id"], channelId=WRITE_CHANNEL, data=data, requestId=1)
        wait_until(lambda: [WRITE_CHANNEL, data] in self.ble.peripheral(target["address"])["messages"]
                   or self.hub_ended(), self.left(), "the write to reach %s" % target["address"])
        self.steps.append("1 write delivered")
        self.update_firmware(self.peripherals[-1])

    def update_firmware(self, target):
        """The cloud asks for a firmware update of |target|; a bar follows the bytes it has."""
        deadline = time.monotonic() + FIRMWARE_SECONDS
        # Progress reports every second instead of every five, for the bar.
        self.cloud.stream("command", command="CommandName::SET_CONFIG_VALUES",
                          args=[{"name": "ConfigName::OTA_PERIPHERAL_PROGRESS_PERIOD_SECONDS", "value": "1"}])
        image = self.cloud.control("firmware", {"name": "demo.bin", "size": FIRMWARE_BYTES, "seed": 9})
        url = self.cloud.url + image["path"]
        say("firmware update of %s: %d bytes from %s" % (target["address"], image["size"], url))
        self.cloud.stream("public", event="device:ota",
                          data={"id": target["device_id"], "packageInfos": [{"downloadUrl": url, "packageTypeId": 1}]})
        shown = [-1]

        def finished():
            self.hub_ended()
            state = self.ble.peripheral(target["address"])["ota"]
            reports = [d for d in self.cloud.events("device:ota_progress")
                       if isinstance(d, dict) and d.get("id") == target["device_id"]]
            errors = [d for d in self.cloud.events("device:error")
                      if isinstance(d, dict) and d.get("id") == target["device_id"] and d.get("event") == "device:ota"]
            if errors:
                raise HarnessError("the update failed: %s" % errors[0].get("status"))
            self.draw(state["received"], image["size"], shown, reports[-1]["state"] if reports else None)
            return state["sha256"] == image["sha256"] and \
                any(r["state"] == 2 and r["offset"] == r["total"] == image["size"] for r in reports)
        wait_until(finished, max(0.1, deadline - time.monotonic()), "the firmware update of %s" % target["address"])
        sys.stderr.write("\n")
        self.steps.append("firmware of %s updated (%d bytes, checked)" % (target["address"], image["size"]))

    @staticmethod
    def draw(received, total, shown, hub_state):
        """A bar on stderr: redrawn in place on a terminal, one line per tenth otherwise."""
        fraction = min(1.0, received / total) if total else 1.0
        tenth = int(fraction * 10)
        tty = sys.stderr.isatty()
        if not tty and tenth == shown[0]:
            return
        shown[0] = tenth
        filled = int(fraction * BAR)
        label = {None: "downloading", 0: "started", 1: "sending", 2: "ended"}.get(hub_state, "")
        sys.stderr.write("%sdemo: [%s%s] %3d%% %6d/%d bytes (hub: %s)%s" % (
            "\r" if tty else "", "#" * filled, "." * (BAR - filled), int(fraction * 100), received, total, label,
            "" if tty else "\n"))
        sys.stderr.flush()

    def status(self, *options):
        return subprocess.run([self.binary, "--status", "-d", self.hub.dir] + list(options),
                              capture_output=True, text=True, timeout=10)

    def show_status(self, relayed):
        """What an operator sees: tavlo --status, once the record shows the relayed events."""
        def current():
            self.hub_ended()
            result = self.status("--json")
            if result.returncode != 0:
                return False
            record = json.loads(result.stdout)
            return sum(p["notifications"] for p in record["peripherals"]) >= relayed
        wait_until(current, self.left(), "the status record to show the relayed notifications")
        say("tavlo --status -d %s:" % self.hub.dir)
        sys.stderr.write(self.status().stdout)
        sys.stderr.flush()

    def hub_ended(self):
        if not self.hub.running():
            raise HarnessError("the hub ended early (exit status %s)" % self.hub.process.returncode)
        return False

    def stop(self):
        for part in (self.hub, self.ble, self.cloud):
            if part is not None:
                part.stop()


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--binary", required=True, help="the tavlo executable")
    parser.add_argument("--dir", required=True, help="demo state directory")
    args = parser.parse_args(argv)
    demo = Demo(os.path.abspath(args.binary), os.path.abspath(args.dir))
    started = time.monotonic()
    try:
        demo.start()
        demo.associate()
        demo.run()
    except HarnessError as error:
        demo.stop()
        done = ", ".join(demo.steps) or "nothing"
        say("FAILED after %.0f s: %s (done: %s); hub log: %s"
            % (time.monotonic() - started, error, done,
               demo.hub.log_path if demo.hub else os.path.join(args.dir, "hub.log")))
        return 1
    except KeyboardInterrupt:
        demo.stop()
        say("interrupted")
        return 130
    demo.stop()
    say("%s — OK (%.0f s)" % (", ".join(demo.steps), time.monotonic() - started))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
