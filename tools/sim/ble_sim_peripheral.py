"""Simulated BLE peripherals and the daemon's status numbers, for ble_daemon_sim.py.

Plain peripherals answer connects, reads, writes and subscriptions from a table of
characteristics; SmartPeripheral (ble_sim_devices.py) adds the hub's device protocol.
"""

import collections

# Status numbers the daemon uses in its answers.
ST_OK = 0x0
ST_FAILED = 0x1
ST_NOT_CONNECTABLE = 0x6
ST_ALREADY_CONNECTED = 0x7
ST_BUSY = 0x8

# Reason the daemon gives when the hub itself asked for a disconnect (HCI "local host
# terminated").
REASON_LOCAL_HOST = 0x16

# Characteristic property bits, as in GATT.
PROP_READ = 0x02
PROP_WRITE_NO_RESPONSE = 0x04
PROP_WRITE = 0x08
PROP_NOTIFY = 0x10
PROP_INDICATE = 0x20


def parse_int(value, default=None):
    """Accepts JSON ints and hex text ("fe01", "0xfe01")."""
    if value is None:
        return default
    if isinstance(value, bool):
        raise ValueError("boolean where a number was expected")
    if isinstance(value, int):
        return value
    text = str(value).strip().lower()
    if text.startswith("0x"):
        text = text[2:]
    return int(text, 16)


def check_hex(text):
    text = "" if text is None else str(text)
    bytes.fromhex(text)  # raises ValueError on bad input
    return text.lower()


class Characteristic:
    def __init__(self, attribute, properties, value=b""):
        self.attribute = attribute
        self.properties = properties
        self.value = bytes(value)
        self.notifying = False

    def to_json(self):
        return {"attribute": self.attribute, "properties": self.properties,
                "value": self.value.hex(), "notifying": self.notifying}


class Peripheral:
    """One simulated BLE peripheral. Subclass and override the on_* hooks for richer devices."""

    def __init__(self, address, adv="", rssi=-60, connectable=True, characteristics=None):
        self.address = address
        self.adv = bytes.fromhex(check_hex(adv))
        self.rssi = int(rssi)
        self.connectable = bool(connectable)
        self.characteristics = collections.OrderedDict()
        for c in characteristics or []:
            self.add_characteristic(c)
        self.writes = []  # (attribute, bytes) in arrival order

    @classmethod
    def from_json(cls, obj):
        return cls(address=str(obj["address"]), adv=obj.get("adv", ""), rssi=obj.get("rssi", -60),
                   connectable=obj.get("connectable", True),
                   characteristics=obj.get("characteristics", []))

    def add_characteristic(self, obj):
        attribute = parse_int(obj["attribute"])
        properties = parse_int(obj.get("properties"), PROP_READ | PROP_WRITE | PROP_NOTIFY)
        value = bytes.fromhex(check_hex(obj.get("value", "")))
        self.characteristics[attribute] = Characteristic(attribute, properties, value)

    def to_json(self):
        return {"address": self.address, "adv": self.adv.hex(), "rssi": self.rssi,
                "connectable": self.connectable,
                "characteristics": [c.to_json() for c in self.characteristics.values()],
                "writes": [[a, d.hex()] for a, d in self.writes]}

    # Hooks called by the daemon. Each returns a status and may return notifications to send
    # afterwards as a list of (attribute, bytes).
    def on_connect(self):
        return ST_OK if self.connectable else ST_NOT_CONNECTABLE

    def on_disconnect(self):
        for c in self.characteristics.values():
            c.notifying = False

    def on_read(self, attribute):
        c = self.characteristics.get(attribute)
        if c is None or not (c.properties & PROP_READ):
            return ST_FAILED, b""
        return ST_OK, c.value

    def on_write(self, attribute, data):
        c = self.characteristics.get(attribute)
        if c is None or not (c.properties & (PROP_WRITE | PROP_WRITE_NO_RESPONSE)):
            return ST_FAILED, []
        c.value = bytes(data)
        self.writes.append((attribute, bytes(data)))
        return ST_OK, []

    def on_set_notify(self, attribute, enable):
        c = self.characteristics.get(attribute)
        if c is None or not (c.properties & (PROP_NOTIFY | PROP_INDICATE)):
            return ST_FAILED
        c.notifying = bool(enable)
        return ST_OK
