#!/usr/bin/env python3
"""Private memory of the hub at idle, beside the resident size of its shared libraries.

Runs a tavlo executable (the installed /usr/sbin/tavlo by default) between the simulated cloud
and the simulated BLE daemon with three peripherals, waits until it is logged in, connected to
all three and quiet, and then reads its /proc entries: RssAnon (private memory: heap, stacks,
the program's writable data), RssFile (program and library pages), and the resident size of
each shared library mapped. Beside it, the same figures of its floor, bench/idle_floor (the
same libraries, started, doing nothing).

Usage: hub_idle_memory.py [--binary /usr/sbin/tavlo] [--floor build/bench/idle_floor] [--idle 10]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

SOURCE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "sim"))

import sim_harness  # noqa: E402
from sim_harness import wait_until  # noqa: E402


def memory(pid):
    """RssAnon and RssFile (kB) and the resident file pages (kB) of each mapped shared library
    (their private, written pages are in RssAnon)."""
    status = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("RssAnon", "RssFile", "RssShmem", "VmRSS"):
                status[key] = int(value.split()[0])
    libraries = {}
    current = None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            fields = line.split()
            if "-" in fields[0] and len(fields) >= 5 and ":" in fields[3]:
                path = fields[5] if len(fields) >= 6 else ""
                current = os.path.basename(path) if ".so" in path else None
            elif fields[0] == "Rss:" and current:
                libraries[current] = libraries.get(current, 0) + int(fields[1])
            elif fields[0] == "Anonymous:" and current:
                libraries[current] -= int(fields[1])
    return status, libraries


def report(name, pid):
    status, libraries = memory(pid)
    print("%-10s RssAnon %6d kB   RssFile %6d kB   shared libraries resident %6d kB   VmRSS %6d kB"
          % (name, status["RssAnon"], status["RssFile"], sum(libraries.values()), status["VmRSS"]))
    return status, libraries


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--binary", default="/usr/sbin/tavlo")
    parser.add_argument("--floor", default=os.path.join(SOURCE_DIR, "build", "bench", "idle_floor"))
    parser.add_argument("--idle", type=float, default=10, help="quiet seconds before measuring")
    args = parser.parse_args(argv)

    workdir = tempfile.mkdtemp(prefix="tavlo_memory.")
    cloud = ble = hub = floor = None
    try:
        peripherals = [sim_harness.smart_peripheral(i) for i in (1, 2, 3)]
        devices = sim_harness.write_peripherals(os.path.join(workdir, "peripherals.json"), peripherals)
        cloud = sim_harness.Cloud(workdir, devices)
        ble = sim_harness.Ble(workdir, devices)
        hub = sim_harness.Hub(args.binary, workdir, cloud, ble)
        hub.associate()
        hub.start()
        wait_until(lambda: cloud.status()["loggedIn"], 60, "the hub's log-in")
        wait_until(lambda: len(ble.connected_addresses()) == len(peripherals), 60, "connections to the peripherals")
        time.sleep(args.idle)  # idle: nothing but heartbeats and advertisements
        print("%s, logged in, %d peripherals connected, after %.0f s idle:"
              % (args.binary, len(peripherals), args.idle))
        _, libraries = report("hub", hub.process.pid)
        floor = subprocess.Popen([args.floor], stdout=subprocess.PIPE, text=True)
        floor.stdout.readline()
        report("floor", floor.pid)
        print("largest shared libraries of the hub (resident kB): " +
              ", ".join("%s %d" % item for item in sorted(libraries.items(), key=lambda i: -i[1])[:6]))
    finally:
        if floor is not None:
            floor.terminate()
            floor.wait()
        for part in (hub, ble, cloud):
            if part is not None:
                part.stop()
        shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
