#!/usr/bin/env python3
"""Simulated cloud stream service: JSON lines over TLS (test CA) and zlib on loopback.

Written apart from the hub's own code, from the protocol alone. A hub connects, the service
greets it with hello, the hub logs in (or links its device through the secure session), the
service welcomes it into its channel, announces the channel's other sessions, hands it its
peripheral list and relays events both ways. Failure switches play a broken service: a line
cut in the middle of a message followed by a dropped connection, silence (no hello, no
heartbeats), error codes for the log-in or at any time.

Everything received is shown on stderr, one readable line per message, secrets masked.
Used by cloud_sim.py (--stream) and usable on its own (see tools/sim/README.md).

Python 3 standard library; the self-test makes its certificates with `cryptography`.
"""

import argparse
import datetime
import json
import select
import socket
import ssl
import sys
import threading
import time
import zlib

import stream_accounts
import stream_control
import stream_trace

SECRET_WORDS = ("token", "secret", "password")
READ_CHUNK = 65536
MAX_LINE = 1 << 20
# Session ids the service hands out to hubs, and the fixed peers it announces.
FIRST_HUB_SESSION = 10
DEFAULT_PEERS = ({"sessionId": 1, "type": "app", "mobileDeviceId": "sim-app-1"},)
# Trace lines of all connections go out whole, one at a time.
SHOW_LOCK = threading.Lock()


def log(message):
    stamp = datetime.datetime.now().strftime("%H:%M:%S.%f")[:-3]
    sys.stderr.write("stream_service %s %s\n" % (stamp, message))
    sys.stderr.flush()


def masked(value):
    """A copy of |value| with every string under a secret-named key as one "*" per character."""
    if isinstance(value, dict):
        out = {}
        for key, item in value.items():
            if any(word in key.lower() for word in SECRET_WORDS):
                out[key] = "*" * len(item) if isinstance(item, str) else masked_all(item)
            else:
                out[key] = masked(item)
        return out
    if isinstance(value, list):
        return [masked(item) for item in value]
    return value


def masked_all(value):
    if isinstance(value, str):
        return "*" * len(value)
    if isinstance(value, dict):
        return {key: masked_all(item) for key, item in value.items()}
    if isinstance(value, list):
        return [masked_all(item) for item in value]
    return "*" * len(json.dumps(value))


def line_for_log(text, limit=300):
    try:
        shown = json.dumps(masked(json.loads(text)), separators=(",", ":"))
    except ValueError:
        shown = "(not JSON, %d bytes)" % len(text)
    return shown if len(shown) <= limit else shown[:limit] + "..."


class Connection:
    """One hub connection: its own thread reads lines; writes are serialised by a lock."""

    def __init__(self, service, sock, address):
        self.service = service
        self.sock = sock
        self.address = address
        self.lock = threading.Lock()
        self.deflate = zlib.compressobj() if service.compression else None
        self.inflate = zlib.decompressobj() if service.compression else None
        self.session_id = None
        self.device_id = None
        self.logged_in = False
        self.closed = False
        self.dropped = False
        self.seq = 0
        # The account the connection logged in as: "association" for a token of an association,
        # else the label of a token made with the "account" control action.
        self.account = None
        # Plaintexts (hex) of the hub's own encrypted traffic on this connection, opened with the
        # device's secure session.
        self.product_answers = []
        self.greeted = False
        self.ready = False  # TLS handshake done
        self.closed_by_service = False  # close_gracefully(): reading on, writing over

    # --- Output ---

    def write(self, text, cut=None):
        """Sends |text| (deflated, sync flush); |cut| sends only that many wire bytes, then drops."""
        data = text.encode("utf-8")
        with self.lock:
            if self.closed or self.closed_by_service:
                return False
            if self.deflate is not None:
                data = self.deflate.compress(data) + self.deflate.flush(zlib.Z_SYNC_FLUSH)
            if cut is not None:
                data = data[:cut]
            if not self._send_all(data):
                self.closed = True
                return False
        if cut is not None:
            self.drop()
        return True

    def _send_all(self, data):
        # The socket is non-blocking (reads and writes share it under one lock): wait for room.
        view = memoryview(data)
        deadline = time.monotonic() + 30
        while view:
            try:
                sent = self.sock.send(view)
                view = view[sent:]
                continue
            except (ssl.SSLWantWriteError, BlockingIOError):
                wait = ([], [self.sock])
            except ssl.SSLWantReadError:
                wait = ([self.sock], [])
            except (OSError, ValueError):
                return False
            if time.monotonic() > deadline:
                return False
            try:
                select.select(wait[0], wait[1], [], 0.5)
            except (OSError, ValueError):
                return False
        return True

    def send(self, message, cut=None):
        text = json.dumps(message, separators=(",", ":"))
        self.service.note(self, "->", text)
        return self.write(text + "\n", cut)

    def heartbeat(self):
        return self.write("\n")

    def close_gracefully(self):
        """Ends the connection from the service's side without losing what the hub has in flight:
        sends the TLS close_notify (or, on plain TCP, a FIN) and keeps reading until the hub closes
        its side; nothing more is sent. False when the connection has already ended."""
        with self.lock:
            if self.closed:
                return False
            self.closed_by_service = True
            try:
                if isinstance(self.sock, ssl.SSLSocket):
                    try:
                        self.sock._sslobj.shutdown()  # close_notify; the hub's answer comes later
                    except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                        pass
                else:
                    self.sock.shutdown(socket.SHUT_WR)
            except (OSError, ValueError, AttributeError):
                pass
        return True

    def drop(self):
        """Closes the TCP connection without a TLS close_notify, as a crashed server would."""
        with self.lock:
            if self.dropped:
                return
            self.dropped = True
            self.closed = True
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except (OSError, ValueError):
                pass
            try:
                self.sock.close()
            except OSError:
                pass

    # --- Input ---

    def _handshake(self):
        if not isinstance(self.sock, ssl.SSLSocket):
            return True
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not self.service.stopping():
            try:
                with self.lock:
                    self.sock.do_handshake()
                return True
            except ssl.SSLWantReadError:
                wait = ([self.sock], [])
            except ssl.SSLWantWriteError:
                wait = ([], [self.sock])
            except (OSError, ValueError) as error:
                log("handshake with %s:%d failed: %s" % (self.address[0], self.address[1], error))
                return False
            select.select(wait[0], wait[1], [], 0.2)
        return False

    def _read_available(self):
        """Everything readable now, and whether the connection has ended."""
        chunks = []
        with self.lock:
            while not self.closed:
                try:
                    data = self.sock.recv(READ_CHUNK)
                except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                    return b"".join(chunks), False
                except (OSError, ValueError):
                    return b"".join(chunks), True
                if not data:
                    return b"".join(chunks), True
                chunks.append(data)
        return b"".join(chunks), True

    def run(self):
        service = self.service
        self.sock.setblocking(False)
        if not self._handshake():
            self.drop()
            service.forget(self)
            return
        log("hub connected from %s:%d" % self.address)
        self.ready = True  # before the silence check, so a silence ending now greets it either way
        if not service.silent:
            self.greet()
        pending = b""
        ended = False
        while not ended and not self.closed and not service.stopping():
            # A connection the service has closed keeps reading: its lines count, but nothing
            # is answered any more (the hub is on its way to a new connection).
            try:
                select.select([self.sock], [], [], 0.2)
            except (OSError, ValueError):
                break
            data, ended = self._read_available()
            if self.inflate is not None and data:
                try:
                    data = self.inflate.decompress(data)
                except zlib.error as error:
                    log("bad deflate data from the hub: %s" % error)
                    break
            pending += data
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                self.handle_line(line.decode("utf-8", "replace"))
            if len(pending) > MAX_LINE:
                log("line from the hub longer than %d bytes: dropping the connection" % MAX_LINE)
                break
        log("hub connection from %s:%d closed" % self.address)
        self.drop()
        service.forget(self)

    def greet(self):
        """Sends hello once per connection (late, for connections made while the service was silent)."""
        service = self.service
        with self.lock:
            if self.greeted or not self.ready:
                return
            self.greeted = True
        hello = {"version": service.version, "heartbeat": service.heartbeat}
        if service.buffer_size is not None:
            hello["bufferSize"] = service.buffer_size
        self.send({"hello": hello})

    def handle_line(self, line):
        service = self.service
        if line == "":
            service.record(self, "heartbeat", None)
            return
        try:
            message = json.loads(line)
        except ValueError:
            service.note(self, "<-", line)
            service.record(self, "invalid", line)
            return
        if not isinstance(message, dict):
            service.record(self, "invalid", line)
            return
        service.note(self, "<-", line)
        for kind, body in message.items():
            service.record(self, kind, body)
            handler = getattr(self, "on_" + kind, None)
            if handler is not None and not service.silent and not self.closed_by_service:
                handler(body if isinstance(body, dict) else {})

    def on_login(self, body):
        service = self.service
        token = body.get("accessToken")
        device = body.get("deviceId")
        self.device_id = device
        code = service.take_login_error()
        account = service.accounts.account_for(token, device)
        if code is None and account is None:
            if service.token_check is not None and not service.token_check(token, device):
                code = 905
            else:
                account = "association"
        if code is not None:
            self.send({"error": {"code": code, "message": "log-in refused"}})
            return
        self.account = account
        self.welcome(device)

    def on_reauth(self, body):
        """A fresh token on an open connection (after linking): welcomed like a log-in."""
        service = self.service
        device = self.device_id
        token = body.get("accessToken")
        account = service.accounts.account_for(token, device)
        if account is None and service.token_check is not None and not service.token_check(token, device):
            self.send({"error": {"code": 905, "message": "re-authentication refused"}})
            return
        self.account = account or "association"
        self.welcome(device)

    def welcome(self, device):
        service = self.service
        self.session_id = service.next_session_id()
        self.device_id = device or self.device_id or "hub_%d" % self.session_id
        self.logged_in = True
        with service.lock:
            service.welcomes += 1
        self.seq += 1
        welcome = {"sessionId": self.session_id, "seq": self.seq, "channelId": service.channel_id}
        if service.welcome_buffer_size is not None:
            welcome["bufferSize"] = service.welcome_buffer_size
        self.send({"welcome": welcome})
        self.send({"join": {"sessionId": self.session_id, "type": "hub", "deviceId": self.device_id}})
        for peer in service.peers:
            self.send({"join": dict(peer)})
        if service.peripherals_for(self) is not None:
            self.send_peripheral_list()

    def send_peripheral_list(self):
        body = {"currentSeq": self.seq, "currentTimestamp": int(time.time()),
                "peripherals": list(self.service.peripherals_for(self) or [])}
        self.send({"private": {"sessionId": 0, "event": "peripheralList", "data": body}})

    def on_link(self, body):
        if self.device_id is None and isinstance(body.get("id"), str):
            self.device_id = body["id"]
        handler = self.service.link_handler
        if handler is None:
            log("link message without a secure session attached: not answered")
            return
        handler(self, body)

    def on_say(self, body):
        if body.get("event") == "access-check":
            self.answer_access_check(body.get("data"))
        elif body.get("event") == "encrypted":
            stream_accounts.keep_own_traffic(self, body.get("data"),
                                             getattr(self.service.link_handler, "open_from", None), log)

    def on_whisper(self, body):
        self.send({"whispered": {"sessionId": body.get("sessionId")}})

    def on_bye(self, _):
        self.drop()

    def answer_access_check(self, data):
        ids = data.get("id") if isinstance(data, dict) else None
        if not isinstance(ids, list):
            return
        known = {entry.get("id"): entry for entry in (self.service.peripherals or [])}
        answers = []
        for device in ids:
            entry = dict(known.get(device, {"id": device}))
            entry["linkable"] = device in known
            answers.append(entry)
        self.send({"private": {"sessionId": 0, "event": "access",
                               "data": {"currentTimestamp": int(time.time()), "peripherals": answers}}})


class StreamService:
    """The service: accepts hubs on 127.0.0.1, one thread per connection plus a heartbeat thread.

    |token_check(token, device_id)| decides log-ins (None: every log-in is welcomed);
    |link_handler(connection, body)| answers "link" messages (the secure-session hook).
    """

    def __init__(self, certfile=None, keyfile=None, port=0, heartbeat=30, buffer_size=None,
                 compression=True, token_check=None, link_handler=None, quiet=False, trace=False):
        self.certfile = certfile
        self.keyfile = keyfile
        self.requested_port = port
        self.heartbeat = heartbeat
        self.buffer_size = buffer_size
        self.welcome_buffer_size = None
        self.compression = compression
        self.token_check = token_check
        self.link_handler = link_handler
        self.quiet = quiet
        self.trace = trace
        self.version = "sim-1"
        self.channel_id = "sim-channel"
        self.peers = [dict(peer) for peer in DEFAULT_PEERS]
        self.peripherals = None
        # Further accounts of associated devices (the "account" control action).
        self.accounts = stream_accounts.Accounts()
        self.silent = False
        self.lock = threading.Lock()
        self.connections = []
        self.received = []
        self.login_errors = []
        self.accepted = 0
        self.welcomes = 0
        self._session = FIRST_HUB_SESSION - 1
        self._listen = None
        self._stop = threading.Event()
        self._threads = []
        self.port = None

    # --- Life cycle ---

    def start(self):
        context = None
        if self.certfile:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.minimum_version = ssl.TLSVersion.TLSv1_2
            context.load_cert_chain(self.certfile, self.keyfile)
        self._context = context
        self._listen = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listen.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listen.bind(("127.0.0.1", self.requested_port))
        self._listen.listen(16)
        self._listen.settimeout(0.2)
        self.port = self._listen.getsockname()[1]
        for target in (self._accept_loop, self._heartbeat_loop):
            thread = threading.Thread(target=target, daemon=True)
            thread.start()
            self._threads.append(thread)
        log("listening on %s://127.0.0.1:%d (zlib %s, heartbeat %ds)" % (
            "tls" if context else "tcp", self.port, "on" if self.compression else "off", self.heartbeat))
        return self

    def stopping(self):
        return self._stop.is_set()

    def stop(self):
        self._stop.set()
        for thread in self._threads:
            thread.join(5)
        for connection in self.hubs():
            connection.drop()
        if self._listen is not None:
            self._listen.close()

    def _accept_loop(self):
        while not self._stop.is_set():
            try:
                sock, address = self._listen.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            sock.settimeout(None)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if self._context is not None:
                sock = self._context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
            connection = Connection(self, sock, address)
            with self.lock:
                self.accepted += 1
                self.connections.append(connection)
            threading.Thread(target=connection.run, daemon=True).start()

    def _heartbeat_loop(self):
        while not self._stop.wait(max(1, self.heartbeat) if self.heartbeat > 0 else 1):
            if self.heartbeat <= 0 or self.silent:
                continue
            for connection in self.hubs():
                connection.heartbeat()

    # --- Bookkeeping ---

    def forget(self, connection):
        with self.lock:
            if connection in self.connections:
                self.connections.remove(connection)

    def hubs(self):
        with self.lock:
            return list(self.connections)

    def hub(self, account=None):
        """The newest connected hub that has logged in (else the newest connection), or None;
        with |account|, the newest connection logged in as that account."""
        hubs = [connection for connection in self.hubs() if not connection.closed_by_service]
        logged_in = [connection for connection in hubs if connection.logged_in]
        if account is not None:
            return ([c for c in logged_in if c.account == account] or [None])[-1]
        return (logged_in or hubs or [None])[-1]

    def peripherals_for(self, connection):
        """The list a connection's account gets: its own when it was given one."""
        own = self.accounts.peripherals_of(connection.account)
        return own if own is not None else self.peripherals

    def next_session_id(self):
        with self.lock:
            self._session += 1
            return self._session

    def take_login_error(self):
        with self.lock:
            return self.login_errors.pop(0) if self.login_errors else None

    def record(self, connection, kind, body):
        with self.lock:
            self.received.append({"type": kind, "body": body, "session": connection.session_id,
                                  "account": connection.account})

    def note(self, connection, direction, text):
        if not self.quiet:
            log("%s %s %s" % (connection.session_id or "-", direction, line_for_log(text)))
        if self.trace:
            try:
                message = json.loads(text)
            except ValueError:
                self.show("cloud %s (not JSON, %d bytes)" % (direction, len(text)))
                return
            for kind, body in (message.items() if isinstance(message, dict) else ()):
                shown = stream_trace.describe(kind, body)
                if shown is not None:
                    self.show("cloud %s %s" % (direction, shown))

    def show(self, text):
        """One trace line on stderr, whole, so the lines of both directions never interleave."""
        with SHOW_LOCK:
            sys.stderr.write(text + "\n")
            sys.stderr.flush()

    @staticmethod
    def masked_messages(messages):
        return masked(messages)

    def messages(self, kind=None, account=None):
        with self.lock:
            return [m for m in self.received if (kind is None or m["type"] == kind)
                    and (account is None or m["account"] == account)]

    def wait_for(self, predicate, timeout=10):
        """Polls |predicate(service)| until it holds or |timeout| seconds pass; returns it."""
        deadline = time.monotonic() + timeout
        while True:
            result = predicate(self)
            if result or time.monotonic() >= deadline:
                return result
            time.sleep(0.01)

    # --- Actions (any thread) ---

    def send_public(self, event, data, session_id=1, account=None):
        hub = self.hub(account)
        if hub is None:
            return False
        hub.seq += 1
        return hub.send({"public": {"seq": hub.seq, "sessionId": session_id, "event": event, "data": data}})

    def send_private(self, event, data, session_id=1, account=None):
        hub = self.hub(account)
        return hub is not None and hub.send({"private": {"sessionId": session_id, "event": event, "data": data}})

    def send_error(self, code, message="error", account=None, **fields):
        hub = self.hub(account)
        body = dict(fields, code=code, message=message)
        return hub is not None and hub.send({"error": body})

    def send_peripheral_list(self, peripherals):
        """Sets the list (entries as the hub reads them) and sends it to a logged-in hub."""
        self.peripherals = list(peripherals)
        hub = self.hub()
        if hub is not None and hub.logged_in:
            hub.send_peripheral_list()

    def send_raw(self, text):
        hub = self.hub()
        return hub is not None and hub.write(text)

    def drop_mid_line(self, event="device:write", data=None):
        """Sends half of a public event's line, then drops the connection."""
        hub = self.hub()
        if hub is None:
            return False
        text = json.dumps({"public": {"seq": hub.seq + 1, "sessionId": 1, "event": event,
                                      "data": data if data is not None else {"cut": "x" * 64}}}) + "\n"
        half = text[:len(text) // 2]
        log("%s -> (dropping after half a line) %s" % (hub.session_id or "-", line_for_log(half)))
        hub.write(half)
        hub.drop()
        return True

    def control(self, request):
        """One control request (a dict with "action") from cloud_sim's /_sim/stream; returns an
        answer, or None for an unknown action."""
        return stream_control.control(self, request)


def main(argv):
    parser = argparse.ArgumentParser(description="Simulated cloud stream service on 127.0.0.1.")
    parser.add_argument("--cert", required=True, help="server certificate (PEM)")
    parser.add_argument("--key", required=True, help="server key (PEM)")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--heartbeat", type=int, default=30)
    parser.add_argument("--buffer-size", type=int)
    parser.add_argument("--no-zlib", action="store_true")
    parser.add_argument("--trace", action="store_true", help="one short line per message on stderr")
    args = parser.parse_args(argv)
    service = StreamService(args.cert, args.key, args.port, args.heartbeat, args.buffer_size,
                            compression=not args.no_zlib, trace=args.trace).start()
    sys.stdout.write("PORT %d\nREADY\n" % service.port)
    sys.stdout.flush()
    try:
        while True:
            time.sleep(1)
    except KeyboardInterrupt:
        pass
    service.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
