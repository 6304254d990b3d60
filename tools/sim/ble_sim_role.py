"""The daemon's peripheral-role side, for ble_daemon_sim.py: the hub acting as a Bluetooth
peripheral of a remote central.

The hub sends "mod per" / "mod cen" (radio mode), "pka CH FLAGS" (register a characteristic),
"pad 06 03C0 HEX" (advertising data), "pin CH HEX" (one indication piece) and "pdi" (drop the
remote central). The daemon answers "mod STATUS MODE" (mode 2 peripheral, 1 central; status e
when the radio is in that mode already), "pka CH FLAGS RESULT" (or nothing, for a daemon that
never answers a registration), "pad STATUS" and, once the
remote central confirmed an indication, "pin CH 0". A remote central played through the
control channel connects ("pco ADDR"), subscribes to an indicate channel ("pne CH 1"), writes
messages in 20-byte pieces ("pwr CH HEX") and disconnects ("pdi ADDR").

The radio's mode survives the hub's link (as a real daemon's would); registered
characteristics, the remote central and pending indications do not. Numbers in lines are hex.
Written from the line protocol alone; it shares no code with the hub.
"""

MODE_CENTRAL = 1
MODE_PERIPHERAL = 2
ST_ALREADY = 0x0E
PIECE = 20


class PeripheralRole:
    def __init__(self):
        self.mode = MODE_CENTRAL
        self.characteristics = []  # [channel, flags] in registration order
        self.advertising = None  # hex of the last advertising data, while in peripheral mode
        self.indications = []  # [channel, hex] pieces the hub sent
        self.remote = None  # address of the remote central
        self.subscribed = []
        self.pka_results = []  # results for the next pka lines (default 0)
        self.pka_silent = 0  # the next this many pka lines get no answer at all
        self.mode_answers = []  # statuses for the next mod lines (default: by mode)
        self.auto_confirm = True

    def hub_gone(self):
        self.characteristics = []
        self.remote = None
        self.subscribed = []

    def handle(self, daemon, tokens):
        """Answers one peripheral-role line; False for a word that is not one."""
        word = tokens[0]
        if word == "mod" and len(tokens) == 2 and tokens[1] in ("per", "cen"):
            wanted = MODE_PERIPHERAL if tokens[1] == "per" else MODE_CENTRAL
            status = self.mode_answers.pop(0) if self.mode_answers else (ST_ALREADY if wanted == self.mode else 0)
            if status in (0, ST_ALREADY):
                self.mode = wanted
                if wanted == MODE_CENTRAL:
                    self.advertising = None
            daemon.send_line("mod %x %x" % (status, self.mode))
            return True
        if word == "pka" and len(tokens) == 3:
            channel, flags = int(tokens[1], 16), int(tokens[2], 16)
            if self.pka_silent > 0:
                self.pka_silent -= 1
                return True
            result = self.pka_results.pop(0) if self.pka_results else 0
            if result == 0:
                self.characteristics.append([channel, flags])
            daemon.send_line("pka %04x %04x %x" % (channel, flags, result))
            return True
        if word == "pad" and len(tokens) == 4:
            bytes.fromhex(tokens[3])
            status = 0 if self.mode == MODE_PERIPHERAL else 1
            if status == 0:
                self.advertising = tokens[3].lower()
            daemon.send_line("pad %x" % status)
            return True
        if word == "pin" and len(tokens) == 3:
            channel = int(tokens[1], 16)
            data = bytes.fromhex(tokens[2])
            if len(data) > PIECE:
                raise ValueError("indication piece of %d bytes" % len(data))
            self.indications.append([channel, data.hex()])
            if self.auto_confirm and self.remote is not None:
                daemon.send_line("pin %04x 0" % channel)
            return True
        if word == "pdi" and len(tokens) == 1:
            if self.remote is not None:
                address, self.remote = self.remote, None
                self.subscribed = []
                daemon.send_line("pdi %s" % address)
            return True
        return False

    def to_json(self):
        return {"mode": self.mode, "characteristics": self.characteristics, "advertising": self.advertising,
                "indications": self.indications, "remote": self.remote, "subscribed": self.subscribed}


def send(daemon, line):
    if not daemon.send_line(line):
        raise RuntimeError("no hub connected")


def control_command(daemon, cmd):
    """Control commands of the peripheral role (the remote central); None for others."""
    role = daemon.role
    name = cmd.get("cmd")
    if name == "role_status":
        return role.to_json()
    if name == "role_answers":
        role.pka_results += [int(r) for r in cmd.get("pka", [])]
        role.mode_answers += [int(r) for r in cmd.get("mod", [])]
        role.pka_silent += max(0, int(cmd.get("pka_silent", 0)))
        if "auto_confirm" in cmd:
            role.auto_confirm = bool(cmd["auto_confirm"])
        return {}
    if name == "remote_connect":
        role.remote = str(cmd.get("address", "11:22:33:44:55:66"))
        send(daemon, "pco %s" % role.remote)
        return {}
    if name == "remote_subscribe":
        channel = int(str(cmd["channel"]), 16)
        role.subscribed.append(channel)
        send(daemon, "pne %04x 1" % channel)
        return {}
    if name == "remote_write":
        channel = int(str(cmd["channel"]), 16)
        data = bytes.fromhex(cmd["data"])
        lines = ["pwr %04x %s" % (channel, data[i:i + PIECE].hex()) for i in range(0, len(data), PIECE)]
        if not daemon.send_bytes("".join(l + "\n" for l in lines).encode("latin-1")):
            raise RuntimeError("no hub connected")
        return {"pieces": len(lines)}
    if name == "remote_confirm":
        send(daemon, "pin %04x 0" % int(str(cmd["channel"]), 16))
        return {}
    if name == "remote_disconnect":
        if role.remote is None:
            raise ValueError("no remote central connected")
        address, role.remote = role.remote, None
        role.subscribed = []
        send(daemon, "pdi %s" % address)
        return {}
    return None
