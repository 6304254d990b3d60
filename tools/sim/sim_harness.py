#!/usr/bin/env python3
"""Runs the real hub between both simulators: the simulated cloud (association API and stream
service) and the simulated BLE daemon, each a child process on loopback, plus the `tavlo`
executable. Used by the demo (tools/sim/demo.py) and the end-to-end tests (tests/e2e/).

Every wait polls what the simulators observed until a deadline; nothing guesses at timing.
"""

import json
import os
import queue
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.request

SIM_DIR = os.path.dirname(os.path.abspath(__file__))
START_SECONDS = 60
POLL_SECONDS = 0.05


class HarnessError(Exception):
    """A step that did not happen in time, with what was observed instead."""


def wait_until(predicate, timeout, what):
    """Polls |predicate()| until it returns something true; its value, or HarnessError."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise HarnessError("timed out after %g s waiting for %s" % (timeout, what))
        time.sleep(POLL_SECONDS)


def read_ready(process, name, stream):
    """The lines a simulator prints before READY (on a thread, so waiting has a deadline)."""
    lines = queue.Queue()

    def pump():
        for line in stream:
            lines.put(line.rstrip("\n"))
        lines.put(None)

    threading.Thread(target=pump, daemon=True).start()
    seen = []
    deadline = time.monotonic() + START_SECONDS
    while True:
        try:
            line = lines.get(timeout=max(0.1, deadline - time.monotonic()))
        except queue.Empty:
            raise HarnessError("%s printed no READY within %d s" % (name, START_SECONDS))
        if line is None:
            raise HarnessError("%s ended before READY (exit status %s)" % (name, process.wait()))
        if line == "READY":
            return seen
        seen.append(line)


def start_simulator(args, trace, stderr, log_path, name):
    """Starts a simulator (its trace and log on |stderr|, else in |log_path|); (process, log file
    or None, the lines it printed before READY)."""
    log = None if stderr is not None else open(log_path, "w")
    process = subprocess.Popen(args + (["--trace"] if trace else []), stdout=subprocess.PIPE,
                               stderr=stderr or log, text=True)
    return process, log, read_ready(process, name, process.stdout)


def stop_process(process, timeout=20):
    if process is None or process.poll() is not None:
        return None if process is None else process.returncode
    process.send_signal(signal.SIGTERM)
    try:
        return process.wait(timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        return process.wait()


class Cloud:
    """cloud_sim.py --stream: association API, stream service, control under /_sim/."""

    def __init__(self, workdir, peripherals_file=None, heartbeat=30, trace=False, state_dir=None,
                 stderr=None, extra_args=()):
        args = [sys.executable, os.path.join(SIM_DIR, "cloud_sim.py"), "--stream", "--quiet",
                "--synod-host", "127.0.0.1", "--heartbeat", str(heartbeat),
                "--state-dir", state_dir or os.path.join(workdir, "cloud")] + list(extra_args)
        if peripherals_file:
            args += ["--peripherals", peripherals_file]
        self.process, self.log, lines = start_simulator(args, trace, stderr, os.path.join(workdir, "cloud.log"),
                                                        "the cloud simulator")
        self.env = {}
        for line in lines:
            if line.startswith("export ") and "=" in line:
                name, value = line[len("export "):].split("=", 1)
                self.env[name] = value.strip("'")
        self.url = self.env["TAVLO_API_URL"]
        self.context = ssl.create_default_context(cafile=self.env["TAVLO_CA_FILE"])
        self.stream_port = self.control("state")["config"]["synodPort"]

    def control(self, name, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.url + "/_sim/" + name, data=data,
                                         headers={"Content-Type": "application/json"},
                                         method="GET" if body is None else "POST")
        with urllib.request.urlopen(request, context=self.context, timeout=30) as answer:
            return json.loads(answer.read().decode())

    def stream(self, action, **fields):
        return self.control("stream", dict(fields, action=action))

    def events(self, event, kind="say"):
        """The data of every event of that name the hub sent (or received for kind public/private)."""
        return [m["body"].get("data") for m in self.stream("received", type=kind, event=event)["messages"]]

    def status(self):
        return self.stream("status")

    def stop(self):
        status = stop_process(self.process)
        if self.log is not None:
            self.log.close()
        return status


class Ble:
    """ble_daemon_sim.py with a peripheral file; control over its JSON-line port."""

    def __init__(self, workdir, peripherals_file, adv_interval=0.5, trace=False, stderr=None, extra_args=()):
        args = [sys.executable, os.path.join(SIM_DIR, "ble_daemon_sim.py"), "--peripherals", peripherals_file,
                "--adv-interval", str(adv_interval)] + list(extra_args)
        self.process, self.log, lines = start_simulator(args, trace, stderr, os.path.join(workdir, "ble.log"),
                                                        "the BLE daemon simulator")
        values = dict(line.split(" ", 1) for line in lines if " " in line)
        self.port = int(values["PORT"])
        self.control_port = int(values["CONTROL"])
        self.sock = socket.create_connection(("127.0.0.1", self.control_port), timeout=30)
        self.reader = self.sock.makefile("r")

    def control(self, cmd, **fields):
        self.sock.sendall((json.dumps(dict(fields, cmd=cmd)) + "\n").encode())
        answer = json.loads(self.reader.readline())
        if not answer.get("ok"):
            raise HarnessError("BLE control %s failed: %s" % (cmd, answer.get("error")))
        return answer

    def status(self):
        return self.control("status")

    def connected_addresses(self):
        return set(self.status()["connections"].values())

    def listening(self, attribute=0xFFFD):
        """Addresses connected now whose |attribute| the hub has subscribed to (notifications reach it)."""
        status = self.status()
        connected = set(status["connections"].values())
        return {p["address"] for p in status["peripherals"] if p["address"] in connected and
                any(c["attribute"] == attribute and c["notifying"] for c in p.get("characteristics", []))}

    def peripheral(self, address):
        for p in self.status()["peripherals"]:
            if p["address"] == address:
                return p
        raise HarnessError("no simulated peripheral %s" % address)

    def stop(self):
        try:
            self.sock.close()
        except OSError:
            pass
        status = stop_process(self.process)
        if self.log is not None:
            self.log.close()
        return status


class Hub:
    """The `tavlo` executable: associated once with the cloud, then run against both simulators."""

    def __init__(self, binary, workdir, cloud, ble, hub_dir=None, extra_env=None):
        self.binary = binary
        self.dir = hub_dir or os.path.join(workdir, "hub")
        self.log_path = os.path.join(workdir, "hub.log")
        self.cloud = cloud
        self.ble = ble
        self.process = None
        self.env = dict(os.environ)
        self.env.update(cloud.env)
        host, port = cloud.url[len("https://"):].rsplit(":", 1)
        self.env.update({
            "TAVLO_LOG": "stderr",
            # Start-up internet wait and connectivity checks ask the simulator, so no internet is needed.
            "TAVLO_PROBE_URL": cloud.url + "/_sim/state",
            "TAVLO_CHECK_HOST": host, "TAVLO_CHECK_PORT": port,
            "TAVLO_SYNOD_PORT": str(cloud.stream_port),
        })
        self.env.update(extra_env or {})

    def associate(self, timeout=60):
        with open(self.log_path, "a") as log:
            result = subprocess.run([self.binary, "-c", "-d", self.dir], env=self.env, stdout=log,
                                    stderr=log, timeout=timeout)
        if result.returncode != 0:
            raise HarnessError("association failed (exit status %d); see %s" % (result.returncode, self.log_path))
        with open(os.path.join(self.dir, "device.id")) as f:
            self.device_id = f.read().strip()
        return self.device_id

    def start(self):
        self.log = open(self.log_path, "a")
        self.process = subprocess.Popen([self.binary, "-d", self.dir, "-h", "127.0.0.1", "-p", str(self.ble.port)],
                                        env=self.env, stdout=self.log, stderr=self.log)
        return self

    def running(self):
        return self.process is not None and self.process.poll() is None

    def log_text(self):
        with open(self.log_path, "r", errors="replace") as f:
            return f.read()

    def stop(self):
        status = stop_process(self.process, timeout=30)
        if self.process is not None:
            self.log.close()
        self.process = None
        return status


def write_peripherals(path, peripherals):
    with open(path, "w") as f:
        json.dump({"peripherals": peripherals}, f, indent=1)
    return path


def smart_peripheral(index, secret=True, updates=1):
    """A simulated hub peripheral D<index> with device id 0a0b0c0d0e0f10<index>."""
    entry = {"address": "D%d" % index, "device_id": "0a0b0c0d0e0f10%02x" % index, "updates": updates,
             "period": 3600, "since_link": 7300}
    if secret:
        entry["secret"] = ("%02x" % (0x20 + index)) * 16
    return entry


def vsp_update(attribute, value, request_id=0):
    """A VSP attribute update message (type 13) as hex, as a peripheral notifies it."""
    body = attribute.to_bytes(2, "little") + bytes([0, 0]) + len(value).to_bytes(2, "little") + value
    return ((len(body) + 2).to_bytes(2, "little") + bytes([13, request_id]) + body).hex()


def vsp_set(attribute, value, request_id=0):
    """A VSP attribute set message (type 11) as hex, as the service writes it to a peripheral."""
    body = attribute.to_bytes(2, "little") + len(value).to_bytes(2, "little") + value
    return ((len(body) + 2).to_bytes(2, "little") + bytes([11, request_id]) + body).hex()


def remove_tree(path):
    shutil.rmtree(path, ignore_errors=True)
