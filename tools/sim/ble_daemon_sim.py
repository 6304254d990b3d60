#!/usr/bin/env python3
"""Simulated local BLE daemon ("Ostrel") for tests and demos.

Speaks the daemon's central-role line protocol to one hub over TCP: the hub sends
con/can/dis/kat/nen/rea/wri lines, the daemon answers them and sends adv, not and dis lines of
its own. Written apart from the hub's code on purpose: it knows the protocol, not the hub.

A second TCP port takes JSON-line control commands from tests (one JSON object per line, one
JSON object per line back); see tools/sim/README.md for the list.

Python standard library only.
"""

import argparse
import collections
import json
import os
import selectors
import signal
import socket
import sys
import time

import ble_sim_devices
import ble_sim_faults
import ble_sim_ota
import ble_sim_role
import ble_sim_target
import ble_sim_trace

from ble_sim_peripheral import (  # noqa: F401 (re-exported for scripts that import the daemon)
    PROP_INDICATE, PROP_NOTIFY, PROP_READ, PROP_WRITE, PROP_WRITE_NO_RESPONSE, REASON_LOCAL_HOST, ST_ALREADY_CONNECTED,
    ST_BUSY, ST_FAILED, ST_NOT_CONNECTABLE, ST_OK, Characteristic, Peripheral, check_hex, parse_int)

SmartPeripheral = ble_sim_devices.SmartPeripheral

MAX_LINE = 1 << 20


def log(message):
    sys.stderr.write("ble_daemon_sim: %s\n" % message)
    sys.stderr.flush()


class HubLink:
    """The one connection from the hub."""

    def __init__(self, sock):
        self.sock = sock
        self.inbuf = bytearray()
        self.outbuf = bytearray()


class Daemon:
    def __init__(self, args):
        self.sel = selectors.DefaultSelector()
        self.host = args.host
        self.max_connections = args.max_connections
        self.adv_interval = args.adv_interval
        self.next_adv = time.monotonic() + self.adv_interval if self.adv_interval > 0 else None
        self.peripherals = collections.OrderedDict()
        self.connections = {}  # id -> address
        self.forced_id = None
        self.con_answers = collections.deque()  # "busy", "refuse", or a status number
        self.fail_next = collections.defaultdict(collections.deque)  # op -> statuses
        self.received = []  # text lines from the hub, in arrival order
        self.hub = None
        self.hub_connects = 0
        self.accepting = True
        self.role = ble_sim_role.PeripheralRole()
        self.running = True
        self.listener = self._listen(args.port)
        self.control = self._listen(args.control_port)
        self.sel.register(self.listener, selectors.EVENT_READ, ("accept-hub", None))
        self.sel.register(self.control, selectors.EVENT_READ, ("accept-control", None))
        self.controls = {}
        self.tracer = ble_sim_trace.Tracer(self.connections) if getattr(args, "trace", False) else None
        # What happens later: delayed connect answers, notifications, what peripherals send.
        self.timers = ble_sim_faults.Timers()
        self.monitor = ble_sim_faults.Monitor(self.max_connections)
        self.connect_delay = getattr(args, "connect_delay", 0.0)
        self.pending_cons = {}  # address -> token of its delayed answer
        self.link_generation = 0
        self.notifier = ble_sim_faults.Notifier(self, getattr(args, "notify_interval", 0.0))

    def _listen(self, port):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((self.host, port))
        s.listen(8)
        s.setblocking(False)
        return s

    # ---- hub link -------------------------------------------------------------------------

    def accept_hub(self):
        sock, _ = self.listener.accept()
        if not self.accepting:
            sock.close()
            return
        if self.hub is not None:
            log("new hub connection replaces the old one")
            self.drop_hub()
        sock.setblocking(False)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.hub = HubLink(sock)
        self.hub_connects += 1
        self.sel.register(sock, selectors.EVENT_READ, ("hub", self.hub))

    def drop_hub(self):
        if self.hub is None:
            return
        try:
            self.sel.unregister(self.hub.sock)
        except (KeyError, ValueError):
            pass
        self.hub.sock.close()
        self.hub = None
        self.monitor.link_down()
        self.pending_cons.clear()
        self.link_generation += 1
        if self.tracer is not None:
            self.tracer.hub_gone()
        self.role.hub_gone()
        # The radio's links go with the hub's session.
        for address in self.connections.values():
            p = self.peripherals.get(address)
            if p is not None:
                p.on_disconnect()
        self.connections.clear()

    def send_bytes(self, data):
        if self.hub is None:
            return False
        if self.tracer is not None:
            for line in data.decode("latin-1").splitlines():
                self.tracer.to_hub(line)
        self.hub.outbuf += data
        self._flush()
        return True

    def send_line(self, line):
        return self.send_bytes(line.encode("latin-1") + b"\n")

    def _flush(self):
        hub = self.hub
        while hub is not None and hub.outbuf:
            try:
                n = hub.sock.send(hub.outbuf)
            except BlockingIOError:
                break
            except OSError as e:
                log("send to hub failed: %s" % e)
                self.drop_hub()
                return
            del hub.outbuf[:n]
        if self.hub is not None:
            events = selectors.EVENT_READ | (selectors.EVENT_WRITE if self.hub.outbuf else 0)
            self.sel.modify(self.hub.sock, events, ("hub", self.hub))

    def on_hub_event(self, hub, mask):
        if mask & selectors.EVENT_WRITE:
            self._flush()
        if not (mask & selectors.EVENT_READ) or self.hub is not hub:
            return
        try:
            data = hub.sock.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            self.drop_hub()
            return
        hub.inbuf += data
        while True:
            i = hub.inbuf.find(b"\n")
            if i < 0:
                if len(hub.inbuf) > MAX_LINE:
                    log("line from hub too long, dropped")
                    hub.inbuf.clear()
                break
            line = hub.inbuf[:i].decode("latin-1")
            del hub.inbuf[:i + 1]
            self.received.append(line)
            self.handle_hub_line(line)
            if self.hub is not hub:
                break

    # ---- central-role protocol --------------------------------------------------------------

    def connection_for(self, token):
        try:
            cid = int(token, 16)
        except ValueError:
            return None, None
        address = self.connections.get(cid)
        return cid, (self.peripherals.get(address) if address is not None else None)

    def take_failure(self, op):
        queue = self.fail_next.get(op)
        if queue:
            return queue.popleft()
        return None

    def allocate_id(self):
        if self.forced_id is not None and self.forced_id not in self.connections:
            cid, self.forced_id = self.forced_id, None
            return cid
        cid = 1
        while cid in self.connections:
            cid += 1
        return cid

    def handle_hub_line(self, line):
        if self.tracer is not None:
            self.tracer.from_hub(line)
        tokens = line.split(" ")
        word = tokens[0]
        handler = getattr(self, "cmd_" + word, None) if word.isalpha() else None
        if handler is None:
            try:
                if not self.role.handle(self, tokens):
                    log("unhandled line from hub: %r" % line[:200])
            except (ValueError, IndexError) as e:
                log("bad %s line from hub %r: %s" % (word, line[:200], e))
            return
        try:
            handler(tokens)
        except (ValueError, IndexError, TypeError) as e:
            log("bad %s line from hub %r: %s" % (word, line[:200], e))

    def cmd_con(self, tokens):
        address = tokens[1]
        self.monitor.on_connect_request(address, list(self.connections.values()))
        forced = self.con_answers.popleft() if self.con_answers else None
        if forced == "never":
            return  # in flight until "can" or the link goes
        if self.connect_delay <= 0:
            self.answer_con(address, forced)
            return
        token = object()
        self.pending_cons[address] = token
        generation = self.link_generation

        def answer():
            if self.link_generation == generation and self.pending_cons.get(address) is token:
                del self.pending_cons[address]
                self.answer_con(address, forced)
        self.timers.later(self.connect_delay, answer)

    def answer_con(self, address, forced):
        self.monitor.attempt_ended(address)
        if forced == "refuse":
            self.send_line("con f")
            return
        if forced == "busy":
            self.send_line("con %s %x 0000" % (address, ST_BUSY))
            return
        if forced is not None:
            self.send_line("con %s %x 0000" % (address, int(forced)))
            return
        for cid, known in self.connections.items():
            if known == address:
                self.send_line("con %s %x %04x" % (address, ST_ALREADY_CONNECTED, cid))
                return
        p = self.peripherals.get(address)
        if p is None or getattr(p, "silent", False):
            self.send_line("con %s %x 0000" % (address, ST_NOT_CONNECTABLE))
            return
        if len(self.connections) >= self.max_connections:
            self.send_line("con %s %x 0000" % (address, ST_BUSY))
            return
        status = p.on_connect()
        if status != ST_OK:
            self.send_line("con %s %x 0000" % (address, status))
            return
        cid = self.allocate_id()
        self.connections[cid] = address
        self.monitor.opened(len(self.connections))
        self.send_line("con %s %x %04x" % (address, ST_OK, cid))

    def cmd_can(self, tokens):
        address = tokens[1]
        # An attempt still in flight ends here, unanswered.
        self.monitor.attempt_ended(address)
        self.pending_cons.pop(address, None)
        failure = self.take_failure("can")
        self.send_line("can %s %x" % (address, failure if failure is not None else ST_OK))

    def cmd_dis(self, tokens):
        cid, p = self.connection_for(tokens[1])
        failure = self.take_failure("dis")
        if failure == "never" and cid in self.connections:
            # The radio link closes, but its answer is lost.
            del self.connections[cid]
            if p is not None:
                p.on_disconnect()
            return
        if failure is not None and failure != "never":
            self.send_line("dis %04x %x" % (cid, failure))
            return
        if cid not in self.connections:
            self.send_line("dis %04x %x" % (cid if cid is not None else 0, ST_FAILED))
            return
        del self.connections[cid]
        if p is not None:
            p.on_disconnect()
        self.send_line("dis %04x %x %x" % (cid, ST_OK, REASON_LOCAL_HOST))

    def cmd_kat(self, tokens):
        cid, p = self.connection_for(tokens[1])
        failure = self.take_failure("kat")
        if p is None or failure is not None:
            status = failure if failure is not None else ST_FAILED
            self.send_line("kat %04x %x 0000" % (cid or 0, status))
            return
        lines = ["kat %04x %x %04x %02x" % (cid, ST_OK, c.attribute, c.properties)
                 for c in p.characteristics.values()]
        lines.append("kat %04x %x 0 0" % (cid, ST_OK))
        self.send_bytes("".join(l + "\n" for l in lines).encode("latin-1"))

    def cmd_nen(self, tokens):
        cid, p = self.connection_for(tokens[1])
        attribute = int(tokens[2], 16)
        enable = int(tokens[3], 16) if len(tokens) > 3 else 1
        failure = self.take_failure("nen")
        if failure is not None:
            status = failure
        elif p is None:
            status = ST_FAILED
        else:
            status = p.on_set_notify(attribute, enable)
        self.send_line("nen %04x %04x %x" % (cid or 0, attribute, status))
        self.take_outbox(p)

    def cmd_rea(self, tokens):
        cid, p = self.connection_for(tokens[1])
        attribute = int(tokens[2], 16)
        failure = self.take_failure("rea")
        if failure is None and p is not None:
            status, value = p.on_read(attribute)
        else:
            status, value = (failure if failure is not None else ST_FAILED), b""
        if status == ST_OK:
            self.send_line("rea %04x %04x %x %s" % (cid, attribute, status, value.hex()))
        else:
            self.send_line("rea %04x %04x %x" % (cid or 0, attribute, status))

    def cmd_wri(self, tokens):
        cid, p = self.connection_for(tokens[1])
        attribute = int(tokens[2], 16)
        data = bytes.fromhex(tokens[3]) if len(tokens) > 3 else b""
        failure = self.take_failure("wri")
        notifications = []
        if failure is not None:
            status = failure
        elif p is None:
            status = ST_FAILED
        else:
            status, notifications = p.on_write(attribute, data)
        self.send_line("wri %04x %04x %x" % (cid or 0, attribute, status))
        for attr, value in notifications:
            self.send_line("not %04x %04x %s" % (cid, attr, bytes(value).hex()))
        self.take_outbox(p)

    # ---- daemon-initiated lines --------------------------------------------------------------

    def take_outbox(self, p):
        """Schedules what |p| asked to send later (its outbox: (delay, kind, attribute, bytes))."""
        outbox = getattr(p, "outbox", None)
        while outbox:
            delay, kind, attribute, data = outbox.pop(0)
            self.timers.later(float(delay),
                              lambda a=p.address, k=kind, n=attribute, d=data: self.send_timed(a, k, n, d))

    def send_timed(self, address, kind, attribute, data):
        """Sends what a peripheral asked to send later; one no longer connected sends nothing."""
        cid = next((c for c, known in self.connections.items() if known == address), None)
        if cid is not None:
            if kind == "notify":
                self.send_line("not %04x %04x %s" % (cid, attribute, data.hex()))
            elif kind == "disconnect":
                del self.connections[cid]
                p = self.peripherals.get(address)
                if p is not None:
                    p.on_disconnect()
                self.send_line("dis %04x %x %x" % (cid, ST_OK, ble_sim_ota.REASON_LINK_LOST))

    def advertise(self, address=None):
        lines = []
        for p in self.peripherals.values():
            if getattr(p, "silent", False):
                continue
            if address is None or p.address == address:
                lines.append("adv %s %s %d" % (p.address, p.adv.hex(), p.rssi))
        if lines and not self.send_bytes("".join(l + "\n" for l in lines).encode("latin-1")):
            return 0
        return len(lines)

    def id_of(self, cmd):
        if "id" in cmd:
            return parse_int(cmd["id"])
        address = cmd.get("address")
        for cid, known in self.connections.items():
            if known == address:
                return cid
        raise ValueError("no connection for %r" % address)

    # ---- control channel -------------------------------------------------------------------

    def control_command(self, cmd):
        name = cmd.get("cmd")
        if name == "ping":
            return {}
        if name == "status":
            return {"hub_connected": self.hub is not None, "hub_connects": self.hub_connects,
                    "connections": {"%d" % k: v for k, v in sorted(self.connections.items())},
                    "peripherals": [p.to_json() for p in self.peripherals.values()],
                    "accepting": self.accepting, "peripheral_role": self.role.to_json()}
        if name == "received":
            lines = list(self.received)
            if cmd.get("clear"):
                self.received.clear()
            return {"lines": lines}
        if name == "clear_received":
            self.received.clear()
            return {}
        if name == "send":
            lines = cmd["lines"] if "lines" in cmd else [cmd["line"]]
            data = "".join(str(l) + "\n" for l in lines).encode("latin-1")
            if not self.send_bytes(data):
                raise RuntimeError("no hub connected")
            return {}
        if name == "send_raw":
            data = bytes.fromhex(cmd["hex"]) if "hex" in cmd else str(cmd["data"]).encode("latin-1")
            if not self.send_bytes(data):
                raise RuntimeError("no hub connected")
            return {}
        if name == "advertise":
            if self.hub is None:
                raise RuntimeError("no hub connected")
            return {"sent": self.advertise(cmd.get("address"))}
        if name == "add_peripheral":
            obj = cmd.get("peripheral", cmd)
            p = peripheral_from_json(obj)
            self.peripherals[p.address] = p
            return {}
        if name == "remove_peripheral":
            self.peripherals.pop(cmd["address"], None)
            return {}
        if name == "notify":
            cid = self.id_of(cmd)
            attribute = parse_int(cmd["attribute"])
            if not self.send_line("not %04x %04x %s" % (cid, attribute, check_hex(cmd.get("data", "")))):
                raise RuntimeError("no hub connected")
            return {}
        if name == "set_next_id":
            self.forced_id = parse_int(cmd["id"])
            return {}
        if name == "reset":
            self.connections.clear()
            self.con_answers.clear()
            self.fail_next.clear()
            self.received.clear()
            self.forced_id = None
            return {}
        if name == "quit":
            self.running = False
            return {}
        for module in (ble_sim_devices, ble_sim_ota, ble_sim_role, ble_sim_target, ble_sim_faults):
            reply = module.control_command(self, cmd)
            if reply is not None:
                return reply
        raise ValueError("unknown command %r" % name)

    def accept_control(self):
        sock, _ = self.control.accept()
        sock.setblocking(True)
        self.controls[sock] = bytearray()
        self.sel.register(sock, selectors.EVENT_READ, ("control", sock))

    def on_control_event(self, sock):
        try:
            data = sock.recv(1 << 20)
        except OSError:
            data = b""
        if not data:
            self.sel.unregister(sock)
            del self.controls[sock]
            sock.close()
            return
        buf = self.controls[sock]
        buf += data
        while True:
            i = buf.find(b"\n")
            if i < 0:
                break
            text = buf[:i].decode("utf-8", "replace")
            del buf[:i + 1]
            if not text.strip():
                continue
            try:
                cmd = json.loads(text)
                if not isinstance(cmd, dict):
                    raise ValueError("command must be a JSON object")
                reply = self.control_command(cmd)
                reply["ok"] = True
            except Exception as e:  # the control channel reports every failure to the caller
                reply = {"ok": False, "error": "%s: %s" % (type(e).__name__, e)}
            try:
                sock.sendall((json.dumps(reply) + "\n").encode("utf-8"))
            except OSError:
                pass

    # ---- main loop -------------------------------------------------------------------------

    def run(self):
        while self.running:
            timeout = self.timers.timeout()
            if self.next_adv is not None:
                due = max(0.0, self.next_adv - time.monotonic())
                timeout = due if timeout is None else min(timeout, due)
            for key, mask in self.sel.select(timeout):
                kind, obj = key.data
                if kind == "accept-hub":
                    self.accept_hub()
                elif kind == "accept-control":
                    self.accept_control()
                elif kind == "hub":
                    self.on_hub_event(obj, mask)
                elif kind == "control":
                    self.on_control_event(obj)
            self.timers.run_due()
            if self.next_adv is not None and time.monotonic() >= self.next_adv:
                if self.hub is not None:
                    self.advertise()
                self.next_adv = time.monotonic() + self.adv_interval
        self.drop_hub()


def load_peripherals(path):
    with open(path, "r", encoding="utf-8") as f:
        obj = json.load(f)
    items = obj.get("peripherals", []) if isinstance(obj, dict) else obj
    return [peripheral_from_json(item) for item in items]


def peripheral_from_json(obj):
    """A target hub for an object with "target_hub" true, a firmware-taking hub peripheral for
    one with "ota", a hub peripheral for one with "device_id", otherwise a plain one."""
    if obj.get("target_hub"):
        return ble_sim_target.TargetHub.from_json(obj)
    if "ota" in obj:
        return ble_sim_ota.OtaPeripheral.from_json(obj)
    return (SmartPeripheral if "device_id" in obj else Peripheral).from_json(obj)


def main():
    parser = argparse.ArgumentParser(description="Simulated local BLE daemon (central-role line protocol)")
    parser.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    parser.add_argument("--port", type=int, default=0, help="daemon port for the hub (0: any free port)")
    parser.add_argument("--control-port", type=int, default=0, help="JSON-line control port (0: any free port)")
    parser.add_argument("--peripherals", help="JSON file: a list of peripherals or {\"peripherals\": [...]}")
    parser.add_argument("--adv-interval", type=float, default=0.0,
                        help="seconds between adv rounds while a hub is connected (0: only on request)")
    parser.add_argument("--max-connections", type=int, default=8,
                        help="open connections before con is answered busy (default 8)")
    parser.add_argument("--connect-delay", type=float, default=0.0,
                        help="seconds before a con is answered (0: at once)")
    parser.add_argument("--notify-interval", type=float, default=0.0,
                        help="seconds between notifications of every subscribed fffd (0: none)")
    parser.add_argument("--trace", action="store_true",
                        help="one short line on stderr per connection, write and notification")
    parser.add_argument("--wifi-dir", help="directory where a target hub leaves the Wi-Fi secret it received "
                        "(shared with the cloud simulator's --wifi-dir)")
    args = parser.parse_args()
    ble_sim_target.TargetHub.secret_dir = args.wifi_dir

    daemon = Daemon(args)
    if args.peripherals:
        for p in load_peripherals(args.peripherals):
            daemon.peripherals[p.address] = p

    def stop(signum, frame):
        raise SystemExit(0)
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    sys.stdout.write("PORT %d\n" % daemon.listener.getsockname()[1])
    sys.stdout.write("CONTROL %d\n" % daemon.control.getsockname()[1])
    sys.stdout.write("READY\n")
    sys.stdout.flush()
    try:
        daemon.run()
    finally:
        daemon.drop_hub()
    return 0


if __name__ == "__main__":
    sys.exit(main())
