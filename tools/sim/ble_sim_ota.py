"""A simulated hub peripheral that takes firmware, for ble_daemon_sim.py.

Version 1 (no 0xfe02 in its table): the start command 01 04 and the resume command 07 arrive on
0xfdff and are answered there (10 01 01; 10 07 01 + 4-byte offset); data packets (4-byte
offset, then the bytes) arrive on 0xfe00 and are acknowledged there with the next offset it
wants. Version 2 (0xfe01 and 0xfe02 in its table): the same exchange as attribute messages
written to 0xfe02 (type 252 start, 251 write, 250 resume) and answered on 0xfe01 with a message
of the same type whose data is 4 bytes (packet size, next offset, resume offset); the device
says it is ready (type 249 on 0xfe01) once the hub listens to 0xfe01.

All numbers little-endian. Settable: answer delay, disconnection once a given offset has
arrived, the offset answered to a resume, a stop request at an offset, silence from an offset
on, a refused start. It keeps what it received, so a test can check the image byte for byte.

Written from the device protocol alone; it shares no code with the hub.
"""

import hashlib

from ble_sim_devices import DEFAULT_TABLE, PROP_NOTIFY, PROP_WRITE_NO_RESPONSE, SmartPeripheral
from ble_sim_peripheral import PROP_WRITE, ST_FAILED, ST_OK

CONTROL = 0xFDFF
DATA = 0xFE00
MESSAGES = 0xFE01
V2_IN = 0xFE02
STOP = 0xFFFFFFFF
T_READY, T_RESUME, T_WRITE, T_START = 249, 250, 251, 252
# HCI "connection timeout": how the radio reports a link that was lost.
REASON_LINK_LOST = 0x08

V1_TABLE = [
    {"attribute": "fdff", "properties": PROP_NOTIFY | PROP_WRITE_NO_RESPONSE},
    {"attribute": "fe00", "properties": PROP_NOTIFY | PROP_WRITE_NO_RESPONSE},
] + [c for c in DEFAULT_TABLE if c["attribute"] != "fe02"]

SETTINGS = ("delay", "disconnect_at", "resume_offset", "stop_at", "silent_from", "refuse_start", "packet_size")


def message(kind, request_id, data=b""):
    return (len(data) + 2).to_bytes(2, "little") + bytes([kind, request_id & 0xFF]) + data


class OtaPeripheral(SmartPeripheral):
    """A hub peripheral with a firmware channel (see the module text)."""

    def __init__(self, ota, **kwargs):
        self.outbox = []
        self.version = int(ota.get("version", 1))
        if kwargs.get("characteristics") is None:
            kwargs["characteristics"] = V1_TABLE if self.version == 1 else DEFAULT_TABLE
        super().__init__(**kwargs)
        self.delay = float(ota.get("delay", 0))
        self.disconnect_at = ota.get("disconnect_at")  # once, when a packet at or past it arrives
        self.resume_offset = ota.get("resume_offset")  # None: what it holds
        self.stop_at = ota.get("stop_at")
        self.silent_from = ota.get("silent_from")
        self.refuse_start = bool(ota.get("refuse_start", False))
        self.packet_size = int(ota.get("packet_size", 128))
        self.image = bytearray()
        self.starts = self.resumes = self.packets = self.unanswered = self.readies = 0
        self.gaps = 0  # packets that would have left a hole
        self.disconnects = 0

    @classmethod
    def from_json(cls, obj):
        return cls(obj["ota"], address=str(obj["address"]), device_id=obj["device_id"],
                   secret=obj.get("secret", ""), period=obj.get("period", 3600),
                   since_link=obj.get("since_link", 0), updates=obj.get("updates", 0),
                   heartbeat=obj.get("heartbeat", 0), linking=obj.get("linking", False),
                   wrong_digest=obj.get("wrong_digest", False), rssi=obj.get("rssi", -60),
                   connectable=obj.get("connectable", True), characteristics=obj.get("characteristics"))

    def configure(self, settings):
        for key, value in settings.items():
            if key not in SETTINGS:
                raise ValueError("unknown ota setting %r" % key)
            setattr(self, key, bool(value) if key == "refuse_start" else value)

    # What the daemon sends later: (delay, kind, attribute, bytes), kind "notify" or "disconnect".
    def answer(self, attribute, data):
        self.outbox.append((self.delay, "notify", attribute, bytes(data)))

    def answer_message(self, kind, request_id, number):
        self.answer(MESSAGES, message(kind, request_id, number.to_bytes(4, "little")))

    def on_set_notify(self, attribute, enable):
        status = super().on_set_notify(attribute, enable)
        if status == 0 and enable and self.version == 2 and attribute == MESSAGES:
            self.readies += 1
            self.answer(MESSAGES, message(T_READY, 0))
        return status

    def on_write(self, attribute, data):
        data = bytes(data)
        if self.version == 1 and attribute in (CONTROL, DATA):
            # Raw bytes, no messages: neither reassembled nor kept (an image is thousands of them).
            c = self.characteristics.get(attribute)
            if c is None or not (c.properties & (PROP_WRITE | PROP_WRITE_NO_RESPONSE)):
                return ST_FAILED, []
            if attribute == CONTROL:
                self.v1_control(data)
            else:
                self.on_packet(data, lambda next_offset: self.answer(DATA, next_offset.to_bytes(4, "little")))
            return ST_OK, []
        before = len(self.messages)
        status, notifications = super().on_write(attribute, data)
        if status == ST_OK and self.version == 2 and attribute == V2_IN:
            if self.writes:
                self.writes.pop()  # only the image is kept, in |image|
            if len(self.messages) > before:
                raw = self.messages.pop()[1]
                self.v2_message(raw)
        return status, notifications

    def v1_control(self, data):
        if data == b"\x01\x04":
            self.starts += 1
            self.answer(CONTROL, b"\x10\x01" + (b"\x00" if self.refuse_start else b"\x01"))
        elif data == b"\x07":
            self.resumes += 1
            self.answer(CONTROL, b"\x10\x07\x01" + self.resume_at().to_bytes(4, "little"))

    def v2_message(self, raw):
        kind, request_id, body = raw[2], raw[3], raw[4:]
        if kind == T_START:
            self.starts += 1
            self.answer_message(T_START, request_id, 0 if self.refuse_start else int(self.packet_size))
        elif kind == T_RESUME:
            self.resumes += 1
            self.answer_message(T_RESUME, request_id, self.resume_at())
        elif kind == T_WRITE:
            self.on_packet(body, lambda next_offset: self.answer_message(T_WRITE, request_id, next_offset))

    def resume_at(self):
        return len(self.image) if self.resume_offset is None else int(self.resume_offset)

    def on_packet(self, packet, reply):
        if len(packet) < 4:
            return
        offset = int.from_bytes(packet[:4], "little")
        data = packet[4:]
        self.packets += 1
        if offset > len(self.image):
            self.gaps += 1
            reply(len(self.image))
            return
        self.image[offset:offset + len(data)] = data
        next_offset = offset + len(data)
        if self.silent_from is not None and offset >= int(self.silent_from):
            self.unanswered += 1
            return
        if self.disconnect_at is not None and next_offset >= int(self.disconnect_at):
            self.disconnect_at = None
            self.disconnects += 1
            self.outbox.append((self.delay, "disconnect", 0, b""))
            return
        if self.stop_at is not None and next_offset >= int(self.stop_at):
            reply(STOP)
            return
        reply(next_offset)

    def to_json(self):
        obj = super().to_json()
        obj.pop("writes", None)  # thousands of packets: |ota| says what arrived
        obj["ota"] = {"version": self.version, "received": len(self.image),
                      "sha256": hashlib.sha256(bytes(self.image)).hexdigest(), "starts": self.starts,
                      "resumes": self.resumes, "packets": self.packets, "unanswered": self.unanswered,
                      "gaps": self.gaps, "readies": self.readies, "disconnects": self.disconnects,
                      "delay": self.delay}
        return obj


def control_command(daemon, cmd):
    """Firmware commands of the control channel; None when |cmd| is not one of them."""
    if cmd.get("cmd") != "set_ota":
        return None
    p = daemon.peripherals[cmd["address"]]
    if not isinstance(p, OtaPeripheral):
        raise ValueError("%s takes no firmware" % cmd["address"])
    p.configure({k: v for k, v in cmd.items() if k not in ("cmd", "address")})
    return {"ota": p.to_json()["ota"]}
