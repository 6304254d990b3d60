"""A simulated target hub for the Wi-Fi hand-over, for ble_daemon_sim.py: another hub nearby,
seen by the hub under test as a Bluetooth peripheral.

It advertises as a hub in peripheral mode does: 0xd2 0x02, a status byte (0x01 update
pending, 0x02 not linked to the service yet, 0x08 a central is connected), its 8-byte device
id, 0x01. Connected, it behaves like a hub peripheral (reassembly, application
acknowledgements) and takes the Wi-Fi secret: a message of type 254 for attribute 65011
written on 0xfe02, whose value is {"key": 32 hex digits, "iv": 24 hex digits}. It echoes that
message on 0xfe01 and, when a directory is configured (--wifi-dir), leaves the secret there as
<device id>.json (0600, written whole), where the simulated cloud's side of the same target
finds it to open the credentials and seal the network list. Progress reports (type 247) go out
on 0xfe01 on request (control command "target_progress").

Written from the device protocol alone; it shares no code with the hub.
"""

import json
import os
import tempfile

from ble_sim_devices import SmartPeripheral, pieces

SECRET_TYPE = 254
PROGRESS_TYPE = 247
SECRET_ATTRIBUTE = 65011
WRITE_CHANNEL = 0xFE02
INDICATE_CHANNEL = 0xFE01
LINKING_BIT = 0x02


def progress_message(value):
    return bytes([3, 0, PROGRESS_TYPE, 0, value & 0xFF])


def parse_secret(message):
    """(key, iv) of a secret message, or None."""
    if len(message) < 8 or message[2] != SECRET_TYPE:
        return None
    attribute = int.from_bytes(message[4:6], "little")
    size = int.from_bytes(message[6:8], "little")
    if attribute != SECRET_ATTRIBUTE or 8 + size != len(message):
        return None
    try:
        obj = json.loads(message[8:].decode("utf-8"))
        key, iv = bytes.fromhex(obj["key"]), bytes.fromhex(obj["iv"])
    except (ValueError, KeyError, TypeError, UnicodeDecodeError):
        return None
    if len(key) != 16 or len(iv) != 12:
        return None
    return key, iv


def write_secret(directory, device_id, key, iv):
    fd, tmp = tempfile.mkstemp(dir=directory, prefix=".secret.")
    try:
        os.fchmod(fd, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump({"key": key.hex(), "iv": iv.hex()}, f)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, os.path.join(directory, device_id + ".json"))
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise


class TargetHub(SmartPeripheral):
    """Another hub, reached by the hub under test for a Wi-Fi hand-over (see the module text)."""

    secret_dir = None  # set by the daemon from --wifi-dir

    def __init__(self, address, device_id, status=0, linking=False, echo=True, **kwargs):
        super().__init__(address=address, device_id=device_id, **kwargs)
        self.status = int(status)
        self.linking = bool(linking)
        self.echo = bool(echo)
        self.secrets = 0  # secrets received
        self.secret_hex = None  # the last one, key then iv (a test tool may show it)

    @classmethod
    def from_json(cls, obj):
        return cls(address=str(obj["address"]), device_id=obj["device_id"], status=obj.get("status", 0),
                   linking=obj.get("linking", False), echo=obj.get("echo", True), rssi=obj.get("rssi", -60),
                   connectable=obj.get("connectable", True), characteristics=obj.get("characteristics"))

    @property
    def adv(self):
        status = self.status | (LINKING_BIT if self.linking else 0)
        return bytes([0xD2, 0x02, status]) + self.device_id + b"\x01"

    @adv.setter
    def adv(self, value):
        pass

    def on_write(self, attribute, data):
        before = len(self.messages)
        status, notifications = super().on_write(attribute, data)
        if status != 0 or len(self.messages) == before:
            return status, notifications
        channel, message = self.messages[-1]
        secret = parse_secret(message) if channel == WRITE_CHANNEL else None
        if secret is None:
            return status, notifications
        key, iv = secret
        self.secrets += 1
        self.secret_hex = key.hex() + iv.hex()
        if self.secret_dir:
            write_secret(self.secret_dir, self.device_id.hex(), key, iv)
        if self.echo:
            notifications = list(notifications) + [(INDICATE_CHANNEL, piece) for piece in pieces(message)]
        return status, notifications

    def to_json(self):
        obj = super().to_json()
        obj.update({"target_hub": True, "status": self.status, "linking": self.linking, "secrets": self.secrets})
        return obj


def control_command(daemon, cmd):
    """Target-hub commands of the control channel; None for others."""
    name = cmd.get("cmd")
    if name == "target_progress":
        # Progress reports on the open connection, one message per value.
        cid = daemon.id_of(cmd)
        lines = []
        for value in cmd.get("values", []):
            for piece in pieces(progress_message(int(value))):
                lines.append("not %04x %04x %s" % (cid, INDICATE_CHANNEL, piece.hex()))
        if not daemon.send_bytes("".join(l + "\n" for l in lines).encode("latin-1")):
            raise RuntimeError("no hub connected")
        return {"sent": len(lines)}
    if name == "set_target":
        p = daemon.peripherals[cmd["address"]]
        for key in ("status", "linking", "echo"):
            if key in cmd:
                setattr(p, key, cmd[key] if isinstance(cmd[key], bool) else int(cmd[key]))
        return {}
    return None
