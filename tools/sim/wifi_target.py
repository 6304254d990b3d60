"""The service side of a target hub for the Wi-Fi hand-over, for the simulated stream service.

A host application hands another hub ("the target") Wi-Fi credentials, or asks for the target's
network list, by writing the target's attributes through the service: 65010 takes the sealed
credentials, an empty write of 65009 asks for the list. The real target then answers through
the service with attribute changes; this module plays that target. It opens the sealed
payloads with the secret the target received over Bluetooth, which the BLE daemon simulator's
target hub leaves in the shared directory (--wifi-dir) as <device id>.json, and relays the
target's changes to the hub as private "attr_change" events {"id", "attribute": {"id",
"data"}}.

Sealed payload: plaintext length L (2 bytes, little-endian), AES-128-GCM ciphertext of L
bytes, a 6-byte tag; the plaintext is a version byte (0) and JSON text. Credentials:
{"s", "p" (absent for an open network), "fgu"}; network list: [{"s", "b", "S", "c"}].

Written from the payload format alone; it shares no code with the hub.
"""

import json
import os
import threading

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

CREDENTIAL_ATTRIBUTE = 65010
LIST_ATTRIBUTE = 65009
TAG_SIZE = 6
DEFAULT_NETWORKS = [{"s": "sim-home", "b": -42, "S": 1, "c": 1}, {"s": "sim-cafe", "b": -71, "S": 0, "c": 0}]


def seal(key, iv, plain):
    encryptor = Cipher(algorithms.AES(key), modes.GCM(iv)).encryptor()
    sealed = encryptor.update(plain) + encryptor.finalize()
    return len(plain).to_bytes(2, "little") + sealed + encryptor.tag[:TAG_SIZE]


def open_sealed(key, iv, payload):
    """The plaintext of one sealed payload; ValueError when it is not one or does not open."""
    if len(payload) < 2:
        raise ValueError("payload of %d bytes" % len(payload))
    length = int.from_bytes(payload[:2], "little")
    if len(payload) != 2 + length + TAG_SIZE or length == 0:
        raise ValueError("payload of %d bytes for length %d" % (len(payload), length))
    cipher, tag = payload[2:2 + length], payload[2 + length:]
    decryptor = Cipher(algorithms.AES(key), modes.GCM(iv, tag, min_tag_length=TAG_SIZE)).decryptor()
    try:
        return decryptor.update(cipher) + decryptor.finalize()
    except Exception as error:  # cryptography's InvalidTag
        raise ValueError("payload does not open: %s" % type(error).__name__)


class WifiTargets:
    """Every target hub the service simulates; what each received."""

    def __init__(self, secret_dir=None):
        self.secret_dir = secret_dir
        self.lock = threading.Lock()
        self.networks = list(DEFAULT_NETWORKS)
        self.seal_with_wrong_key = False
        self.relay_credentials = True
        self.received = {}  # device id -> [{"attribute", "ssid", "fgu", "passwordLength"} or {"attribute"}]

    def secret(self, device_id):
        if not self.secret_dir:
            raise ValueError("no --wifi-dir: the target's secret is unknown")
        path = os.path.join(self.secret_dir, device_id.lower() + ".json")
        try:
            with open(path) as f:
                obj = json.load(f)
        except OSError:
            raise ValueError("target %s has received no secret over Bluetooth" % device_id)
        return bytes.fromhex(obj["key"]), bytes.fromhex(obj["iv"])

    def configure(self, request):
        with self.lock:
            if "networks" in request:
                self.networks = list(request["networks"])
            if "wrongKey" in request:
                self.seal_with_wrong_key = bool(request["wrongKey"])
            if "relayCredentials" in request:
                self.relay_credentials = bool(request["relayCredentials"])
            return {"networks": self.networks, "wrongKey": self.seal_with_wrong_key,
                    "relayCredentials": self.relay_credentials}

    def write(self, service, request):
        """A host's write of a target attribute through the service: {"id", "attribute", "data"
        (hex)}. Answers what the target did; relays its change to the hub."""
        device_id = str(request["id"]).lower()
        attribute = int(request["attribute"])
        data = bytes.fromhex(request.get("data", ""))
        key, iv = self.secret(device_id)
        if attribute == CREDENTIAL_ATTRIBUTE:
            plain = open_sealed(key, iv, data)
            if plain[:1] != b"\0":
                raise ValueError("credentials of version %d" % plain[0])
            credential = json.loads(plain[1:].decode("utf-8"))
            record = {"attribute": attribute, "ssid": credential.get("s", ""), "fgu": credential.get("fgu", False),
                      "passwordLength": len(credential.get("p", ""))}
            with self.lock:
                self.received.setdefault(device_id, []).append(record)
                relay = self.relay_credentials
            sent = relay and self.relay(service, device_id, attribute, "01", request.get("sessionId", 1))
            return {"ssid": record["ssid"], "relayed": bool(sent)}
        if attribute == LIST_ATTRIBUTE:
            with self.lock:
                self.received.setdefault(device_id, []).append({"attribute": attribute})
                networks = list(self.networks)
                wrong = self.seal_with_wrong_key
            if wrong:
                key = bytes(b ^ 0xFF for b in key)
            payload = seal(key, iv, b"\0" + json.dumps(networks, separators=(",", ":")).encode())
            sent = self.relay(service, device_id, attribute, payload.hex(), request.get("sessionId", 1))
            return {"networks": len(networks), "relayed": bool(sent)}
        raise ValueError("attribute %d is no Wi-Fi attribute" % attribute)

    @staticmethod
    def relay(service, device_id, attribute, hex_data, session):
        return service.send_private("attr_change", {"id": device_id, "attribute": {"id": attribute, "data": hex_data}},
                                    session)

    def status(self):
        with self.lock:
            return {"received": dict(self.received)}
