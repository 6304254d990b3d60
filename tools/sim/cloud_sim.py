#!/usr/bin/env python3
"""Simulated cloud service: the soft hub association API over HTTPS on loopback.

Written apart from the hub's own code, from the protocol alone: a hub pointed at it with the
printed TAVLO_* settings runs its real association flow (association request, stage polling,
signed association data, key exchange) against it. Tests and demos steer it through a small
JSON control interface under /_sim/ on the same server. See tools/sim/README.md.

Python 3 standard library plus the `cryptography` package (38 or newer).
"""

import argparse
import collections
import datetime
import http.server
import ipaddress
import json
import os
import re
import secrets
import shlex
import shutil
import signal
import socket
import socketserver
import ssl
import struct
import sys
import tempfile
import threading
import time
import uuid

from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import (
    decode_dss_signature, encode_dss_signature)
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

import stream_service

API_PREFIX = "/v1/softDeviceAssociations"
CONTROL_PREFIX = "/_sim/"
ENDPOINTS = ("associate", "stage", "deviceAssociationData", "deviceKeysSignature")
BREAKABLE = ("none", "root", "serverAuthenticator", "authenticator", "deviceKeys")
# "version" values a hub sends for its hub types.
SUPPORTED_VERSIONS = (1, 2, 3, 100)
ASSOCIATION_DATA_SIZE = 406
MAX_BODY = 64 * 1024
CONNECTION_TIMEOUT_SECONDS = 30
# A "hang" rule holds its request this long at most without answering (or until the client
# gives up and closes the connection).
HANG_SECONDS = 120
ID_PATTERN = re.compile(r"[A-Za-z0-9-]{1,64}")
KEY_HEX_PATTERN = re.compile(r"[0-9a-f]{128}")

# Bytes of the certificates that a hub does not interpret; fixed so that the data is
# reproducible apart from the signatures.
ROOT_RECORD_RESERVED = b"\x01\x00\x00\x00"
AUTHENTICATOR_HEADER = b"\x01\x00\x00\x00" + b"\x00" * 8
AUTHENTICATOR_RESERVED = b"\x00\x00"
SERVER_AUTHENTICATOR_RESERVED = b"\x01\x00\x00\x00"

DEFAULT_SIGNER_ID = 4097
DEFAULT_SIGNER_RANGE = (4096, 4111)

KEY_FILES = {
    "root": "root-authenticator-key.pem",
    "serverAuthenticator": "server-authenticator-key.pem",
    "authenticator": "authenticator-key.pem",
    "server": "server-key.pem",
}


def log(message):
    stamp = datetime.datetime.now().strftime("%H:%M:%S.%f")[:-3]
    sys.stderr.write("cloud_sim %s %s\n" % (stamp, message))
    sys.stderr.flush()


def mask(secret):
    return "*" * len(secret)


# --- P-256 helpers: raw points (X then Y) and raw signatures (r then s), 32 bytes each ---

def raw_public(private_key):
    point = private_key.public_key().public_bytes(
        serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
    return point[1:]


def public_from_raw(raw):
    """The P-256 public key of a 64-byte point; raises ValueError for a point off the curve."""
    if len(raw) != 64:
        raise ValueError("point must be 64 bytes")
    return ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), b"\x04" + raw)


def sign_raw(private_key, data):
    r, s = decode_dss_signature(private_key.sign(data, ec.ECDSA(hashes.SHA256())))
    return r.to_bytes(32, "big") + s.to_bytes(32, "big")


def verify_raw(public_key, data, signature):
    if len(signature) != 64:
        return False
    der = encode_dss_signature(int.from_bytes(signature[:32], "big"),
                               int.from_bytes(signature[32:], "big"))
    try:
        public_key.verify(der, data, ec.ECDSA(hashes.SHA256()))
        return True
    except InvalidSignature:
        return False


def corrupt(signature):
    return signature[:-1] + bytes([signature[-1] ^ 0x01])


# --- Identities: test CA, TLS certificate, signing keys ---

def write_private(path, key):
    pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                            serialization.NoEncryption())
    fd = os.open(path + ".tmp", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(pem)
    os.replace(path + ".tmp", path)


def write_public_file(path, data):
    with open(path + ".tmp", "wb") as f:
        f.write(data)
    os.replace(path + ".tmp", path)


def load_or_create_key(path):
    if os.path.exists(path):
        with open(path, "rb") as f:
            key = serialization.load_pem_private_key(f.read(), password=None)
        if isinstance(key, ec.EllipticCurvePrivateKey) and key.curve.name == "secp256r1":
            return key
        log("ignoring %s: not a P-256 key" % path)
    key = ec.generate_private_key(ec.SECP256R1())
    write_private(path, key)
    return key


def not_after(cert):
    value = getattr(cert, "not_valid_after_utc", None)
    if value is None:
        value = cert.not_valid_after.replace(tzinfo=datetime.timezone.utc)
    return value


def make_ca(key):
    now = datetime.datetime.now(datetime.timezone.utc)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "velto hub test CA")])
    ski = x509.SubjectKeyIdentifier.from_public_key(key.public_key())
    return (x509.CertificateBuilder()
            .subject_name(name).issuer_name(name)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=365))
            .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
            .add_extension(x509.KeyUsage(
                digital_signature=False, content_commitment=False, key_encipherment=False,
                data_encipherment=False, key_agreement=False, key_cert_sign=True,
                crl_sign=True, encipher_only=False, decipher_only=False), critical=True)
            .add_extension(ski, critical=False)
            .sign(key, hashes.SHA256()))


def make_server_cert(ca_key, ca_cert, key):
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_ski = ca_cert.extensions.get_extension_for_class(x509.SubjectKeyIdentifier).value
    return (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")]))
            .issuer_name(ca_cert.subject)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.SubjectAlternativeName([
                x509.DNSName("localhost"),
                x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(
                digital_signature=True, content_commitment=False, key_encipherment=False,
                data_encipherment=False, key_agreement=False, key_cert_sign=False,
                crl_sign=False, encipher_only=False, decipher_only=False), critical=True)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]),
                           critical=False)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()),
                           critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_subject_key_identifier(ca_ski),
                           critical=False)
            .sign(ca_key, hashes.SHA256()))


class Identity:
    """Everything the simulated service signs with; kept in the state directory."""

    def __init__(self, state_dir, ca_file):
        self.state_dir = state_dir
        self.keys = {role: load_or_create_key(os.path.join(state_dir, name))
                     for role, name in KEY_FILES.items()}
        self.ca_key = load_or_create_key(os.path.join(state_dir, "ca-key.pem"))
        ca_path = os.path.join(state_dir, "ca.pem")
        self.ca_cert = None
        if os.path.exists(ca_path):
            with open(ca_path, "rb") as f:
                cert = x509.load_pem_x509_certificate(f.read())
            fresh = not_after(cert) > datetime.datetime.now(datetime.timezone.utc) + \
                datetime.timedelta(days=2)
            same_key = cert.public_key().public_numbers() == \
                self.ca_key.public_key().public_numbers()
            if fresh and same_key:
                self.ca_cert = cert
        if self.ca_cert is None:
            self.ca_cert = make_ca(self.ca_key)
            write_public_file(ca_path, self.ca_cert.public_bytes(serialization.Encoding.PEM))
        self.ca_file = ca_file or ca_path
        if self.ca_file != ca_path:
            write_public_file(self.ca_file, self.ca_cert.public_bytes(serialization.Encoding.PEM))
        # The TLS key and certificate are made new at every start.
        self.tls_key_file = os.path.join(state_dir, "tls-key.pem")
        self.tls_cert_file = os.path.join(state_dir, "tls-cert.pem")
        tls_key = ec.generate_private_key(ec.SECP256R1())
        write_private(self.tls_key_file, tls_key)
        write_public_file(self.tls_cert_file, make_server_cert(
            self.ca_key, self.ca_cert, tls_key).public_bytes(serialization.Encoding.PEM))

    def root_record(self, signer_id):
        return struct.pack("<H", signer_id) + ROOT_RECORD_RESERVED + raw_public(self.keys["root"])

    def server_public(self):
        return raw_public(self.keys["server"])


# --- Simulated service state ---

class SimState:
    """Associations, failure rules, counters and the tunable behaviour. One lock guards all."""

    def __init__(self, identity, config, state_dir, persist):
        self.lock = threading.Lock()
        self.identity = identity
        self.initial_config = dict(config)
        self.state_dir = state_dir
        self.persist = persist
        self.account_id = str(uuid.uuid4())
        self.associations = {}
        self.stream = None
        self.reset()
        if persist:
            self._load_associations()

    def reset(self):
        self.config = dict(self.initial_config)
        self.rules = {name: collections.deque() for name in ENDPOINTS}
        for rule in self.config.pop("startupRules", []):
            self.rules[rule["endpoint"]].append(dict(rule))
        self.counts = {name: 0 for name in ENDPOINTS}
        self.counts["other"] = 0
        self.requests = collections.deque(maxlen=200)
        self.associations = {}

    def _associations_path(self):
        return os.path.join(self.state_dir, "associations.json")

    def _load_associations(self):
        try:
            with open(self._associations_path(), "r") as f:
                loaded = json.load(f)
            if isinstance(loaded, dict):
                self.associations = loaded.get("associations", {})
                self.account_id = loaded.get("accountId", self.account_id)
        except FileNotFoundError:
            pass
        except (OSError, ValueError) as error:
            log("ignoring unreadable %s: %s" % (self._associations_path(), error))

    def save(self):
        if not self.persist:
            return
        path = self._associations_path()
        fd = os.open(path + ".tmp", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump({"accountId": self.account_id, "associations": self.associations}, f)
        os.replace(path + ".tmp", path)

    def next_rule(self, endpoint):
        rules = self.rules[endpoint]
        if not rules:
            return None
        rule = rules[0]
        rule["count"] -= 1
        if rule["count"] <= 0:
            rules.popleft()
        return rule

    def access_document(self, association):
        return {
            "synodHosts": [{"type": "socket", "host": self.config["synodHost"],
                            "port": str(self.config["synodPort"])}],
            "tokens": [{"token": association["token"], "channelId": association["channelId"],
                        "client": {"type": "softHub", "deviceId": association["deviceId"]}}],
        }

    def association_data(self):
        keys = self.identity.keys
        config = self.config
        signer_id = config["signerId"]
        auth_id = config["authenticatorSignerId"]
        server_auth_id = config["serverAuthenticatorSignerId"]
        authenticator = (AUTHENTICATOR_HEADER
                         + struct.pack("<H", signer_id if auth_id is None else auth_id)
                         + AUTHENTICATOR_RESERVED + raw_public(keys["authenticator"]))
        server_authenticator = (
            struct.pack("<H", signer_id if server_auth_id is None else server_auth_id)
            + SERVER_AUTHENTICATOR_RESERVED + raw_public(keys["serverAuthenticator"]))
        signatures = {
            "serverAuthenticator": sign_raw(keys["serverAuthenticator"], authenticator),
            "root": sign_raw(keys["root"], server_authenticator),
            "authenticator": sign_raw(keys["authenticator"], self.identity.server_public()),
        }
        broken = config["breakSignature"]
        if broken in signatures:
            signatures[broken] = corrupt(signatures[broken])
        data = (authenticator + signatures["serverAuthenticator"] + server_authenticator
                + signatures["root"] + self.identity.server_public() + signatures["authenticator"])
        assert len(data) == ASSOCIATION_DATA_SIZE
        length = config["dataLength"]
        if length is not None:
            data = data[:length] if length <= len(data) else data + b"\x00" * (length - len(data))
        return data


CONFIG_KEYS = {
    # key: (accepts None, validator)
    "scanAfter": (False, lambda v: isinstance(v, int) and v >= -1),
    "completeAfter": (False, lambda v: isinstance(v, int) and v >= 0),
    "reissueServiceData": (False, lambda v: isinstance(v, int) and v >= 0),
    "breakSignature": (False, lambda v: v in BREAKABLE),
    "authenticatorSignerId": (True, lambda v: isinstance(v, int) and 0 <= v <= 0xFFFF),
    "serverAuthenticatorSignerId": (True, lambda v: isinstance(v, int) and 0 <= v <= 0xFFFF),
    "dataLength": (True, lambda v: isinstance(v, int) and 0 <= v <= 4096),
    "synodHost": (False, lambda v: isinstance(v, str) and 0 < len(v) <= 253),
    "synodPort": (False, lambda v: isinstance(v, int) and 0 < v <= 0xFFFF),
}


def valid_config_value(key, value):
    nullable, check = CONFIG_KEYS[key]
    if value is None:
        return nullable
    if isinstance(value, bool):
        return False
    return check(value)


def parse_rule(spec):
    """A failure rule from JSON; returns (rule, error)."""
    if not isinstance(spec, dict):
        return None, "rule must be an object"
    endpoint = spec.get("endpoint")
    if endpoint not in ENDPOINTS:
        return None, "endpoint must be one of %s" % ", ".join(ENDPOINTS)
    action = spec.get("action", "answer")
    if action not in ("answer", "close", "hang"):
        return None, "action must be answer, close or hang"
    status = spec.get("status", 503)
    if action == "answer" and (isinstance(status, bool) or not isinstance(status, int)
                               or not 200 <= status <= 599):
        return None, "status must be an integer from 200 to 599"
    count = spec.get("count", 1)
    if isinstance(count, bool) or not isinstance(count, int) or count < 1:
        return None, "count must be a positive integer"
    body = spec.get("body")
    if body is not None and not isinstance(body, str):
        return None, "body must be a string"
    content_type = spec.get("contentType", "application/json")
    if not isinstance(content_type, str) or "\n" in content_type or "\r" in content_type:
        return None, "contentType must be a one-line string"
    return {"endpoint": endpoint, "action": action, "status": status, "count": count,
            "body": body, "contentType": content_type}, None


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

    # The association API.

    def handle_associate(self, _, body):
        if not self.content_type_is("application/json"):
            self.error(415, "Content-Type must be application/json")
            return
        try:
            request = json.loads(body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            self.error(400, "body is not JSON")
            return
        if not isinstance(request, dict):
            self.error(400, "body must be a JSON object")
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
            try:
                request = json.loads(body.decode("utf-8"))
            except (UnicodeDecodeError, ValueError):
                self.error(400, "control body is not JSON")
                return
            if not isinstance(request, dict):
                self.error(400, "control body must be a JSON object")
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
        elif method == "POST" and name == "stream" and state.stream is not None:
            answer = state.stream.control(request)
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


# --- Start-up ---

def parse_range(text):
    match = re.fullmatch(r"(\d+)-(\d+)", text)
    if not match:
        raise argparse.ArgumentTypeError("expected LOW-HIGH")
    low, high = int(match.group(1)), int(match.group(2))
    if not low <= high <= 0xFFFF:
        raise argparse.ArgumentTypeError("expected 0 <= LOW <= HIGH <= 65535")
    return low, high


def parse_signer_id(text):
    try:
        value = int(text, 0)
    except ValueError:
        raise argparse.ArgumentTypeError("expected a number")
    if not 0 <= value <= 0xFFFF:
        raise argparse.ArgumentTypeError("expected 0 to 65535")
    return value


def parse_fail(text):
    pieces = text.split(":")
    if len(pieces) not in (2, 3):
        raise argparse.ArgumentTypeError("expected ENDPOINT:STATUS[:COUNT]")
    spec = {"endpoint": pieces[0]}
    if pieces[1] in ("close", "hang"):
        spec["action"] = pieces[1]
    else:
        try:
            spec["status"] = int(pieces[1])
        except ValueError:
            raise argparse.ArgumentTypeError("bad status %r" % pieces[1])
    if len(pieces) == 3:
        try:
            spec["count"] = int(pieces[2])
        except ValueError:
            raise argparse.ArgumentTypeError("bad count %r" % pieces[2])
    rule, problem = parse_rule(spec)
    if rule is None:
        raise argparse.ArgumentTypeError(problem)
    return rule


def parse_args(argv):
    parser = argparse.ArgumentParser(
        description="Simulated cloud service: soft hub association API on 127.0.0.1.")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--state-dir")
    parser.add_argument("--ca-file")
    parser.add_argument("--env-file")
    parser.add_argument("--synod-host", default="localhost")
    parser.add_argument("--synod-port", type=int, default=443)
    parser.add_argument("--signer-id", type=parse_signer_id, default=DEFAULT_SIGNER_ID)
    parser.add_argument("--signer-range", type=parse_range, default=DEFAULT_SIGNER_RANGE)
    parser.add_argument("--scan-after", type=int, default=0)
    parser.add_argument("--complete-after", type=int, default=0)
    parser.add_argument("--stall", action="store_true", help="same as --scan-after -1")
    parser.add_argument("--fail", type=parse_fail, action="append", default=[])
    parser.add_argument("--break-signature", choices=BREAKABLE, default="none")
    parser.add_argument("--data-signer-id", type=parse_signer_id)
    parser.add_argument("--data-length", type=int)
    parser.add_argument("--quiet", action="store_true", help="no request log")
    parser.add_argument("--stream", action="store_true",
                        help="also run the stream service on a free port (handed out as the synod port)")
    args = parser.parse_args(argv)
    if args.scan_after < -1 or args.complete_after < 0:
        parser.error("--scan-after must be -1 or more, --complete-after 0 or more")
    if args.data_length is not None and not 0 <= args.data_length <= 4096:
        parser.error("--data-length must be 0 to 4096")
    if not 0 <= args.port <= 0xFFFF or not 0 < args.synod_port <= 0xFFFF:
        parser.error("bad port")
    return args


def start_stream_service(state, identity, quiet):
    """The stream service, welcoming hubs that log in with a token this simulator issued."""
    def token_check(token, device_id):
        with state.lock:
            return any(a.get("token") == token and a.get("deviceId") == device_id
                       for a in state.associations.values())
    service = stream_service.StreamService(identity.tls_cert_file, identity.tls_key_file,
                                           token_check=token_check, quiet=quiet).start()
    with state.lock:
        state.config["synodPort"] = service.port
        state.initial_config["synodPort"] = service.port
    return service


def write_env_file(path, lines):
    directory = os.path.dirname(os.path.abspath(path))
    fd, temporary = tempfile.mkstemp(dir=directory, prefix=".cloud_sim_env")
    with os.fdopen(fd, "w") as f:
        f.write("".join(line + "\n" for line in lines))
    os.chmod(temporary, 0o644)
    os.replace(temporary, path)


def main(argv):
    args = parse_args(argv)
    if args.state_dir:
        state_dir = os.path.abspath(args.state_dir)
        os.makedirs(state_dir, mode=0o700, exist_ok=True)
        os.chmod(state_dir, 0o700)
        temporary_dir = None
    else:
        state_dir = temporary_dir = tempfile.mkdtemp(prefix="cloud_sim.")
    try:
        identity = Identity(state_dir, os.path.abspath(args.ca_file) if args.ca_file else None)
        config = {
            "signerId": args.signer_id,
            "scanAfter": -1 if args.stall else args.scan_after,
            "completeAfter": args.complete_after,
            "reissueServiceData": 0,
            "breakSignature": args.break_signature,
            "authenticatorSignerId": args.data_signer_id,
            "serverAuthenticatorSignerId": args.data_signer_id,
            "dataLength": args.data_length,
            "synodHost": args.synod_host,
            "synodPort": args.synod_port,
            "startupRules": args.fail,
        }
        low, high = args.signer_range
        if not low <= args.signer_id <= high:
            log("warning: signer id %d lies outside the range %d-%d" % (args.signer_id, low, high))
        state = SimState(identity, config, state_dir, persist=temporary_dir is None)

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        context.load_cert_chain(identity.tls_cert_file, identity.tls_key_file)
        server = SimServer(args.port, state, context, args.quiet)
        if args.stream:
            state.stream = start_stream_service(state, identity, args.quiet)
        port = server.server_address[1]

        settings = [
            ("TAVLO_API_URL", "https://127.0.0.1:%d" % port),
            ("TAVLO_CA_FILE", identity.ca_file),
            ("TAVLO_ROOT_AUTHENTICATOR", identity.root_record(args.signer_id).hex()),
            ("TAVLO_SIGNER_RANGE", "%d-%d" % (low, high)),
        ]
        lines = ["export %s=%s" % (name, shlex.quote(value)) for name, value in settings]
        if args.env_file:
            write_env_file(args.env_file, lines)

        stop = threading.Event()
        signal.signal(signal.SIGTERM, lambda *_: stop.set())
        signal.signal(signal.SIGINT, lambda *_: stop.set())
        thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2},
                                  daemon=True)
        thread.start()
        log("listening on https://127.0.0.1:%d, state in %s" % (port, state_dir))
        sys.stdout.write("".join(line + "\n" for line in lines) + "READY\n")
        sys.stdout.flush()
        while not stop.wait(1.0):
            pass
        log("stopping")
        server.shutdown()
        server.server_close()
        if state.stream is not None:
            state.stream.stop()
        thread.join(5)
        return 0
    finally:
        if temporary_dir is not None:
            shutil.rmtree(temporary_dir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
