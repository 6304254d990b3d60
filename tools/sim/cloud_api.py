#!/usr/bin/env python3
"""The simulated cloud's HTTPS server: the association API and the /_sim/ control interface.

Part of the cloud simulator (cloud_sim.py); see tools/sim/README.md.
"""

import http.server
import json
import re
import secrets
import socket
import socketserver
import ssl
import sys
import time
import uuid

import cloud_firmware
from cloud_identity import corrupt, log, mask, public_from_raw, sign_raw, verify_raw
from cloud_state import CONFIG_KEYS, parse_rule, valid_config_value

API_PREFIX = "/v1/softDeviceAssociations"
CONTROL_PREFIX = "/_sim/"
FIRMWARE_PREFIX = "/firmware/"
# "version" values a hub sends for its hub types.
SUPPORTED_VERSIONS = (1, 2, 3, 100)
MAX_BODY = 64 * 1024
CONNECTION_TIMEOUT_SECONDS = 30
# A "hang" rule holds its request this long at most without answering (or until the client
# gives up and closes the connection).
HANG_SECONDS = 120
ID_PATTERN = re.compile(r"[A-Za-z0-9-]{1,64}")
KEY_HEX_PATTERN = re.compile(r"[0-9a-f]{128}")


# --- HTTP handling ---

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "cloud_sim"
    sys_version = ""
    timeout = CONNECTION_TIMEOUT_SECONDS

    def setup(self):
        self.request.settimeout(CONNECTION_TIMEOUT_SECONDS)
        self.request.do_handshake()
        super().setup()

    def log_message(self, format, *args):
        pass  # every request is logged once, by respond()

    @property
    def state(self):
        return self.server.state

    # Answers.

    def respond(self, status, body=b"", content_type="application/json", note=""):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        elif isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        if body:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body and self.command != "HEAD":
            self.wfile.write(body)
        self._record(status, note)

    def hold_until_client_leaves(self):
        """Answers nothing: waits until the client closes the connection or HANG_SECONDS pass."""
        deadline = time.monotonic() + HANG_SECONDS
        self.request.settimeout(1)
        while time.monotonic() < deadline:
            try:
                if not self.request.recv(1024):
                    return
            except socket.timeout:
                continue
            except (OSError, ssl.SSLError):
                return

    def _record(self, status, note):
        endpoint = getattr(self, "endpoint", None)
        if endpoint is not None:
            with self.state.lock:
                self.state.requests.append(
                    {"endpoint": endpoint, "method": self.command, "path": self.path_only,
                     "status": status})
        if not self.server.quiet:
            log("%s %s -> %s%s" % (self.command, self.path_only, status,
                                   (" " + note) if note else ""))

    def error(self, status, message):
        self.respond(status, {"error": message}, note=message)

    def read_body(self):
        """The request body, or None after answering an unusable request."""
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            self.close_connection = True
            self.error(411, "chunked bodies are not accepted")
            return None
        length_text = self.headers.get("Content-Length", "0")
        if not length_text.isdigit():
            self.close_connection = True
            self.error(400, "bad Content-Length")
            return None
        length = int(length_text)
        if length > MAX_BODY:
            self.close_connection = True
            self.error(413, "body too large")
            return None
        return self.rfile.read(length) if length else b""

    def content_type_is(self, expected):
        return self.headers.get("Content-Type", "").split(";")[0].strip().lower() == expected

    # Routing.

    def do_GET(self):
        self.route("GET")

    def do_POST(self):
        self.route("POST")

    def do_PUT(self):
        self.route("PUT")

    def do_DELETE(self):
        self.route("DELETE")

    def route(self, method):
        self.path_only = self.path.split("?", 1)[0]
        self.endpoint = None
        if self.path_only.startswith(CONTROL_PREFIX):
            self.control(method, self.path_only[len(CONTROL_PREFIX):])
            return
        if self.path_only.startswith(FIRMWARE_PREFIX) and method == "GET":
            cloud_firmware.serve(self, self.server.firmware, self.path_only[len(FIRMWARE_PREFIX):])
            return
        parts = self.path_only.split("/")
        # ["", "v1", "softDeviceAssociations", id, action]
        endpoint, association_id = None, None
        if self.path_only == API_PREFIX and method == "POST":
            endpoint = "associate"
        elif len(parts) == 5 and "/".join(parts[:3]) == API_PREFIX:
            association_id = parts[3]
            wanted = {"stage": "GET", "deviceAssociationData": "POST",
                      "deviceKeysSignature": "POST"}
            if wanted.get(parts[4]) == method:
                endpoint = parts[4]
        with self.state.lock:
            self.state.counts[endpoint or "other"] += 1
        self.endpoint = endpoint or "other"
        body = self.read_body() if method in ("POST", "PUT") else b""
        if body is None:
            return
        if endpoint is None:
            self.error(404, "no such endpoint")
            return
        with self.state.lock:
            rule = self.state.next_rule(endpoint)
        if rule is not None:
            self.apply_rule(rule)
            return
        if association_id is not None and not ID_PATTERN.fullmatch(association_id):
            self.error(404, "unknown association")
            return
        getattr(self, "handle_" + endpoint)(association_id, body)

    def apply_rule(self, rule):
        if rule["action"] == "close":
            self.close_connection = True
            self._record(0, "connection dropped (rule)")
            return
        if rule["action"] == "hang":
            self.close_connection = True
            self._record(0, "held without an answer (rule)")
            self.hold_until_client_leaves()
            return
        body = rule["body"]
        if body is None:
            body = {"error": "simulated %d" % rule["status"]}
        self.respond(rule["status"], body, rule["contentType"], note="(rule)")

    def json_object(self, body, what):
        """The JSON object in |body|, or None after answering 400 (|what| names the body)."""
        try:
            request = json.loads(body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            self.error(400, "%s is not JSON" % what)
            return None
        if not isinstance(request, dict):
            self.error(400, "%s must be a JSON object" % what)
            return None
        return request

    # The association API.

    def handle_associate(self, _, body):
        if not self.content_type_is("application/json"):
            self.error(415, "Content-Type must be application/json")
            return
        request = self.json_object(body, "body")
        if request is None:
            return
        version, signer_id = request.get("version"), request.get("signerId")
        if isinstance(version, bool) or version not in SUPPORTED_VERSIONS:
            self.error(400, "unsupported version %r" % (version,))
            return
        if isinstance(signer_id, bool) or not isinstance(signer_id, int):
            self.error(400, "signerId must be an integer")
            return
        state = self.state
        with state.lock:
            if signer_id != state.config["signerId"]:
                reject = True
            else:
                reject = False
                association_id = str(uuid.uuid4())
                state.associations[association_id] = {
                    "id": association_id, "version": version, "signerId": signer_id,
                    "stage": "pendingScan", "scanPolls": 0, "confirmPolls": 0, "reissued": 0,
                    "hubPublicKey": None, "keysVerified": False,
                    "deviceId": secrets.token_hex(16), "accountId": state.account_id,
                    "token": secrets.token_hex(24), "channelId": secrets.token_hex(8),
                }
                state.save()
        if reject:
            self.error(406, "unsupported signer id %d" % signer_id)
            return
        self.respond(201, {"associationId": association_id},
                     note="association %s (version %d)" % (association_id, version))

    def handle_stage(self, association_id, _):
        state = self.state
        with state.lock:
            association = state.associations.get(association_id)
            if association is None:
                answer = None
            else:
                answer = self.next_stage(association)
                state.save()
        if answer is None:
            self.error(404, "unknown association")
            return
        note = answer["type"]
        if answer["type"] == "complete":
            note += " (device %s, account %s, token %s)" % (
                answer["device"]["deviceId"], answer["device"]["accountId"],
                mask(answer["synodAccessDetails"]["tokens"][0]["token"]))
        self.respond(200, answer, note=note)

    def next_stage(self, association):
        """The stage answer for one poll; moves the association on. Called under the lock."""
        state = self.state
        config = state.config
        if association["stage"] == "pendingScan":
            scan_after = config["scanAfter"]
            if scan_after < 0 or association["scanPolls"] < scan_after:
                association["scanPolls"] += 1
                return {"type": "pendingScan"}
            association["stage"] = "serviceAssociationData"
        if association["stage"] == "serviceAssociationData":
            return {"type": "serviceAssociationData",
                    "associationData": state.association_data().hex()}
        if association["stage"] == "confirming":
            if association["confirmPolls"] < config["completeAfter"]:
                association["confirmPolls"] += 1
                return {"type": "pendingConfirmation"}
            association["stage"] = "complete"
        if association["stage"] == "complete":
            return {"type": "complete",
                    "device": {"deviceId": association["deviceId"],
                               "accountId": association["accountId"]},
                    "synodAccessDetails": state.access_document(association)}
        return {"type": "failure"}

    def read_hex_key_block(self, body, what):
        """64 bytes from 128 lower-case hex digits of a text/plain body, or None after answering."""
        if not self.content_type_is("text/plain"):
            self.error(415, "Content-Type must be text/plain")
            return None
        text = body.decode("ascii", errors="replace")
        if not KEY_HEX_PATTERN.fullmatch(text):
            self.error(400, "%s must be 128 lower-case hex digits, got %d characters"
                       % (what, len(text)))
            return None
        return bytes.fromhex(text)

    def handle_deviceAssociationData(self, association_id, body):
        hub_public = self.read_hex_key_block(body, "public key")
        if hub_public is None:
            return
        try:
            public_from_raw(hub_public)
        except ValueError:
            self.error(400, "public key is not a P-256 point")
            return
        state = self.state
        with state.lock:
            association = state.associations.get(association_id)
            if association is None:
                problem = (404, "unknown association")
            elif association["stage"] != "serviceAssociationData":
                problem = (409, "association is in stage %s" % association["stage"])
            else:
                problem = None
                association["hubPublicKey"] = hub_public.hex()
                association["keysVerified"] = False
                signature = sign_raw(state.identity.keys["server"],
                                     hub_public + state.identity.server_public())
                if state.config["breakSignature"] == "deviceKeys":
                    signature = corrupt(signature)
                state.save()
        if problem is not None:
            self.error(*problem)
            return
        self.respond(200, signature.hex(), "text/plain", note="server signature sent")

    def handle_deviceKeysSignature(self, association_id, body):
        signature = self.read_hex_key_block(body, "signature")
        if signature is None:
            return
        state = self.state
        with state.lock:
            association = state.associations.get(association_id)
            if association is None:
                problem = (404, "unknown association")
            elif association["stage"] != "serviceAssociationData" or \
                    association["hubPublicKey"] is None:
                problem = (409, "no public key received for this association")
            else:
                hub_public = bytes.fromhex(association["hubPublicKey"])
                block = hub_public + state.identity.server_public()
                if verify_raw(public_from_raw(hub_public), block, signature):
                    problem = None
                    association["keysVerified"] = True
                    if association["reissued"] < state.config["reissueServiceData"]:
                        association["reissued"] += 1
                    else:
                        association["stage"] = "confirming"
                else:
                    problem = (400, "key signature does not verify")
                    association["stage"] = "failure"
                state.save()
        if problem is not None:
            self.error(*problem)
            return
        self.respond(204, note="key signature verified")

    # The control interface.

    def control(self, method, name):
        body = self.read_body() if method in ("POST", "PUT") else b""
        if body is None:
            return
        request = {}
        if body:
            request = self.json_object(body, "control body")
            if request is None:
                return
        state = self.state
        if method == "GET" and name == "state":
            with state.lock:
                answer = {
                    "counts": dict(state.counts),
                    "total": sum(state.counts.values()),
                    "requests": list(state.requests),
                    "associations": {key: public_view(value)
                                     for key, value in state.associations.items()},
                    "config": dict(state.config),
                    "rules": {key: list(value) for key, value in state.rules.items() if value},
                }
            self.respond(200, answer)
        elif method == "GET" and name.startswith("associations/"):
            with state.lock:
                association = state.associations.get(name[len("associations/"):])
                answer = None if association is None else dict(
                    association, accessDocument=json.dumps(state.access_document(association)),
                    serverPublicKey=state.identity.server_public().hex())
            if answer is None:
                self.error(404, "unknown association")
            else:
                self.respond(200, answer)
        elif method == "POST" and name == "reset":
            with state.lock:
                state.reset()
                state.save()
            self.server.firmware.clear()
            self.respond(200, {"ok": True}, note="reset")
        elif method == "POST" and name == "config":
            for key, value in request.items():
                if key not in CONFIG_KEYS or not valid_config_value(key, value):
                    self.error(400, "bad config entry %s=%r" % (key, value))
                    return
            with state.lock:
                state.config.update(request)
                answer = dict(state.config)
            self.respond(200, answer, note="config %s" % json.dumps(request))
        elif method == "POST" and name == "fail":
            rule, problem = parse_rule(request)
            if rule is None:
                self.error(400, problem)
                return
            with state.lock:
                state.rules[rule["endpoint"]].append(rule)
            self.respond(200, {"ok": True}, note="rule %s %s x%d" % (
                rule["endpoint"], rule["status"] if rule["action"] == "answer" else "close",
                rule["count"]))
        elif method == "POST" and name == "stage":
            target = request.get("stage")
            if target not in ("pendingScan", "serviceAssociationData", "failure"):
                self.error(400, "stage must be pendingScan, serviceAssociationData or failure")
                return
            wanted = request.get("id")
            with state.lock:
                moved = 0
                for association in state.associations.values():
                    if wanted is not None and association["id"] != wanted:
                        continue
                    if target == "serviceAssociationData" and \
                            association["stage"] != "pendingScan":
                        continue
                    association["stage"] = target
                    association["scanPolls"] = 0
                    moved += 1
                state.save()
            self.respond(200, {"moved": moved}, note="stage %s x%d" % (target, moved))
        elif name == "firmware" and method in ("GET", "POST"):
            try:
                answer = self.server.firmware.put(request) if method == "POST" else self.server.firmware.view()
            except (ValueError, TypeError) as e:
                self.error(400, str(e))
                return
            self.respond(200, answer, note="firmware")
        elif method == "POST" and name == "stream" and state.stream is not None:
            try:
                answer = state.stream.control(request)
            except (ValueError, KeyError, TypeError) as error:
                self.error(400, "stream %s: %s" % (request.get("action"), error))
                return
            if answer is None:
                self.error(400, "unknown stream action %r" % request.get("action"))
            else:
                self.respond(200, answer, note="stream %s" % request.get("action"))
        else:
            self.error(404, "no such control request")


def public_view(association):
    view = dict(association)
    view["token"] = mask(view["token"])
    return view


class SimServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def __init__(self, port, state, tls_context, quiet):
        self.state = state
        self.quiet = quiet
        self.firmware = cloud_firmware.FirmwareStore()
        self.tls_context = tls_context
        super().__init__(("127.0.0.1", port), Handler)

    def get_request(self):
        sock, address = self.socket.accept()
        # The handshake runs on the connection's own thread so a silent client cannot stall
        # the accept loop.
        return self.tls_context.wrap_socket(sock, server_side=True,
                                            do_handshake_on_connect=False), address

    def handle_error(self, request, client_address):
        error = sys.exc_info()[1]
        if not self.quiet:
            log("connection from %s:%d ended: %s" % (client_address[0], client_address[1],
                                                       error))

