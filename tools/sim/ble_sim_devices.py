"""Simulated BLE devices that behave like the hub's peripherals, for ble_daemon_sim.py.

A SmartPeripheral advertises 15 bytes: 2 bytes of its own, the updates byte, its 8-byte device
id, a heartbeat request, a linking byte and a 2-byte digest. The digest is bytes 26 and 27 of
HMAC-SHA-256 over the first 13 bytes zero-padded to 32, keyed with the key of the current time
window: HMAC-SHA-256 of the window number (32 bytes, little-endian) under the device's secret.
The window number counts periods since the device was linked.

Once connected it answers discovery from its attribute table, reassembles the hub's 20-byte
writes into messages (the first two bytes of a message give its length), acknowledges each
piece written to a channel without write-with-response by an application acknowledgement
(type 234) on 0xfe03, records the hub's acknowledgements on 0xfe04 and heartbeats on 0xfe02,
and sends long messages as notifications in 20-byte pieces.

A device in setup mode (`setup_mode`) also sets bit 0x04 of its updates byte and answers a
setup-mode request (VSP type 248, flags 0x01) written to 0xfe02 with a setup-mode message on
0xfe01: flags (default 0x02), layout version 0, its 12-byte association id and its profile
version (8 bytes, little-endian).

Written from the device protocol alone; it shares no code with the hub.
"""

import hashlib
import hmac
import random
import time

from ble_sim_peripheral import Peripheral

PIECE = 20
APP_ACK_IN = 0xFE03
APP_ACK_OUT = 0xFE04
HEARTBEAT = 0xFE02
MESSAGE = 0xFE01
SETUP_MODE_TYPE = 248
SETUP_MODE_BIT = 0x04
SETUP_REQUEST_FLAG = 0x01
OTA_CHANNELS = (0xFDFF, 0xFE00)
LINKING_MARKER = b"\xff\xff"

PROP_WRITE = 0x08
PROP_WRITE_NO_RESPONSE = 0x04
PROP_NOTIFY = 0x10

# The table a hub peripheral offers: message channels that notify, the app-ack channels, a
# firmware channel, one channel written with response.
DEFAULT_TABLE = [
    {"attribute": "fe01", "properties": PROP_NOTIFY | PROP_WRITE_NO_RESPONSE},
    {"attribute": "fe02", "properties": PROP_NOTIFY | PROP_WRITE_NO_RESPONSE},
    {"attribute": "fe03", "properties": PROP_NOTIFY},
    {"attribute": "fe04", "properties": PROP_WRITE},
    {"attribute": "fffd", "properties": PROP_NOTIFY},
    {"attribute": "0100", "properties": PROP_WRITE | 0x02},
]


def window_digest(secret, window, head):
    """The two digest bytes for the first 13 advertisement bytes |head| in |window|."""
    key = hmac.new(secret, window.to_bytes(32, "little"), hashlib.sha256).digest()
    message = bytes(head[:32]).ljust(32, b"\0")
    return hmac.new(key, message, hashlib.sha256).digest()[26:28]


def app_ack(attribute):
    return bytes([4, 0, 234, 0]) + attribute.to_bytes(2, "little")


def setup_mode_answer(flags, association_id, profile_version):
    """A setup-mode message (type 248): flags, layout version 0, association id, profile version."""
    body = bytes([flags, 0]) + association_id + profile_version.to_bytes(8, "little")
    return (len(body) + 2).to_bytes(2, "little") + bytes([SETUP_MODE_TYPE, 0]) + body


def pieces(data):
    return [bytes(data[i:i + PIECE]) for i in range(0, len(data), PIECE)] or [b""]


class SmartPeripheral(Peripheral):
    """A peripheral that speaks the hub's device protocol (see the module text)."""

    def __init__(self, address, device_id, secret="", period=3600, since_link=0, updates=0,
                 heartbeat=0, linking=False, wrong_digest=False, rssi=-60, connectable=True,
                 characteristics=None, setup_mode=None):
        super().__init__(address=address, adv="", rssi=rssi, connectable=connectable,
                         characteristics=characteristics or DEFAULT_TABLE)
        self.device_id = bytes.fromhex(device_id)
        if len(self.device_id) != 8:
            raise ValueError("device_id must be 8 bytes")
        self.secret = bytes.fromhex(secret)
        self.period = int(period)
        self.linked_at = time.time() - int(since_link)
        self.updates = int(updates)
        self.heartbeat = int(heartbeat)
        self.linking = bool(linking)
        self.wrong_digest = bool(wrong_digest)
        self.sequence = 0
        self.partial = {}  # attribute -> bytes gathered so far
        self.messages = []  # (attribute, bytes) complete messages from the hub
        self.acks_received = 0
        self.heartbeats = 0
        # Setup mode: {"association_id": 24 hex digits, "profile_version": n, "answer_flags": f}.
        self.setup_mode = None
        self.setup_requests = 0
        self.set_setup_mode(setup_mode)

    def set_setup_mode(self, setup_mode):
        if not setup_mode:
            self.setup_mode = None
            return
        association_id = bytes.fromhex(setup_mode.get("association_id", "00" * 12))
        if len(association_id) != 12:
            raise ValueError("association_id must be 12 bytes")
        self.setup_mode = {"association_id": association_id,
                           "profile_version": int(setup_mode.get("profile_version", 0)),
                           "answer_flags": int(setup_mode.get("answer_flags", 0x02))}

    @classmethod
    def from_json(cls, obj):
        return cls(address=str(obj["address"]), device_id=obj["device_id"], secret=obj.get("secret", ""),
                   period=obj.get("period", 3600), since_link=obj.get("since_link", 0),
                   updates=obj.get("updates", 0), heartbeat=obj.get("heartbeat", 0),
                   linking=obj.get("linking", False), wrong_digest=obj.get("wrong_digest", False),
                   rssi=obj.get("rssi", -60), connectable=obj.get("connectable", True),
                   characteristics=obj.get("characteristics"), setup_mode=obj.get("setup_mode"))

    def window(self):
        return int((time.time() - self.linked_at) // self.period) if self.period > 0 else 0

    @property
    def adv(self):
        # The first two bytes change with every advertisement, so the hub checks each one.
        self.sequence = (self.sequence + 1) & 0xFFFF
        updates = self.updates | (SETUP_MODE_BIT if self.setup_mode else 0)
        head = self.sequence.to_bytes(2, "little") + bytes([updates]) + self.device_id + \
            bytes([self.heartbeat, 0])
        if self.linking or not self.secret:
            digest = LINKING_MARKER if self.linking else b"\0\0"
        else:
            digest = window_digest(self.secret, self.window(), head)
            if self.wrong_digest:
                digest = bytes([digest[0] ^ 0xFF, digest[1]])
        return head + digest

    @adv.setter
    def adv(self, value):
        pass  # the advertisement is always computed

    def on_write(self, attribute, data):
        status, notifications = super().on_write(attribute, data)
        if status != 0:
            return status, notifications
        if attribute == APP_ACK_OUT:
            self.acks_received += 1
            return status, []
        gathered = self.partial.get(attribute, b"") + bytes(data)
        if len(gathered) >= 2 and len(gathered) >= int.from_bytes(gathered[:2], "little") + 2:
            self.partial.pop(attribute, None)
            if attribute == HEARTBEAT and gathered[2:3] == b"\xfd":
                self.heartbeats += 1
            else:
                self.messages.append((attribute, gathered))
            answer = self.setup_mode_answer(attribute, gathered)
        else:
            answer = None
            self.partial[attribute] = gathered
        c = self.characteristics[attribute]
        if not (c.properties & PROP_WRITE) and attribute not in OTA_CHANNELS:
            notifications = [(APP_ACK_IN, app_ack(attribute))]
        if answer is not None:
            notifications = notifications + [(MESSAGE, piece) for piece in pieces(answer)]
        return status, notifications

    def setup_mode_answer(self, attribute, message):
        """The answer to a setup-mode request written to 0xfe02, or None."""
        if (self.setup_mode is None or attribute != HEARTBEAT or len(message) < 5
                or message[2] != SETUP_MODE_TYPE or not message[4] & SETUP_REQUEST_FLAG):
            return None
        self.setup_requests += 1
        mode = self.setup_mode
        return setup_mode_answer(mode["answer_flags"], mode["association_id"], mode["profile_version"])

    def on_disconnect(self):
        super().on_disconnect()
        self.partial.clear()

    def to_json(self):
        obj = super().to_json()
        obj.update({"device_id": self.device_id.hex(), "window": self.window(),
                    "messages": [[a, d.hex()] for a, d in self.messages],
                    "acks_received": self.acks_received, "heartbeats": self.heartbeats,
                    "setup_requests": self.setup_requests, "setup_mode": self.setup_mode is not None})
        return obj


def control_command(daemon, cmd):
    """Device commands of the control channel; None when |cmd| is not one of them."""
    name = cmd.get("cmd")
    if name == "set_device":
        p = daemon.peripherals[cmd["address"]]
        for key in ("updates", "heartbeat", "linking", "wrong_digest", "rssi", "connectable"):
            if key in cmd:
                setattr(p, key, cmd[key] if isinstance(cmd[key], bool) else int(cmd[key]))
        if "setup_mode" in cmd:
            p.set_setup_mode(cmd["setup_mode"])
        return {}
    if name == "notify_message":
        # A message sent as notifications of at most 20 bytes each.
        cid = daemon.id_of(cmd)
        data = bytes.fromhex(cmd["data"])
        attribute = int(str(cmd["attribute"]), 16)
        lines = ["not %04x %04x %s" % (cid, attribute, piece.hex()) for piece in pieces(data)]
        if not daemon.send_bytes("".join(l + "\n" for l in lines).encode("latin-1")):
            raise RuntimeError("no hub connected")
        return {"pieces": len(lines)}
    if name == "notify_messages":
        # Several messages in a row, each as notifications of at most 20 bytes, in one write.
        cid = daemon.id_of(cmd)
        attribute = int(str(cmd["attribute"]), 16)
        lines = ["not %04x %04x %s" % (cid, attribute, piece.hex())
                 for message in cmd["data"] for piece in pieces(bytes.fromhex(message))]
        if not daemon.send_bytes("".join(l + "\n" for l in lines).encode("latin-1")):
            raise RuntimeError("no hub connected")
        return {"pieces": len(lines)}
    if name == "random_adverts":
        # Advertisements of |count| distinct random devices, each heard once.
        rng = random.Random(cmd.get("seed", 1))
        count = int(cmd["count"])
        sent = 0
        while sent < count:
            batch = min(1000, count - sent)
            lines = []
            for _ in range(batch):
                data = bytes(rng.getrandbits(8) for _ in range(15))
                lines.append("adv r%x %s %d" % (rng.getrandbits(48), data.hex(), -40 - rng.randrange(50)))
            if not daemon.send_bytes("".join(l + "\n" for l in lines).encode("latin-1")):
                raise RuntimeError("no hub connected")
            sent += batch
        return {"sent": sent}
    if name == "add_device":
        p = SmartPeripheral.from_json(cmd.get("device", cmd))
        daemon.peripherals[p.address] = p
        return {}
    return None
