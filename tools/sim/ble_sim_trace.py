"""One short readable line per daemon line that matters to a person watching the demo.

"ble <- wri D1 fe01 0400ea00.." for what the hub asked, "ble -> not D1 fe03 0400ea000100"
for what the daemon sent. Connection ids are shown as the peripheral's address. Discovery
answers, subscriptions, the hub's acknowledgements (writes to fe04), the answers to writes and
to the hub's own disconnects, and repeated advertisements are left out; of a firmware
transfer's data packets (fe00) and their acknowledgements only the first of each link shows.
"""

import sys
import threading

DATA_SHOWN = 16  # hex digits shown before ".."
_LOCK = threading.Lock()


def short(data):
    return data if len(data) <= DATA_SHOWN else data[:DATA_SHOWN] + ".."


class Tracer:
    """Formats and prints; |connections| maps connection ids (int) to addresses."""

    def __init__(self, connections, out=None):
        self.connections = connections
        self.out = out
        self.advertised = set()
        self.answered = {}  # connection id -> address, from the daemon's connect answers
        self.closing = set()  # connection ids the hub asked to close
        self.firmware = set()  # (direction, connection id) whose first firmware packet showed

    def firmware_shown(self, direction, tokens):
        """True for a firmware data line after the first of its link and direction."""
        if tokens[2] != "fe00":
            return False
        key = (direction, tokens[1])
        if key in self.firmware:
            return True
        self.firmware.add(key)
        self.show("%s firmware packets of %s (only the first shows)" % (direction, self.address(tokens[1])))
        return False

    def address(self, token):
        """The address of a connection id, also after the connection is gone."""
        try:
            cid = int(token, 16)
        except ValueError:
            return token
        return self.connections.get(cid) or self.answered.get(cid, token)

    def show(self, text):
        out = self.out or sys.stderr
        with _LOCK:
            out.write("ble   %s\n" % text)
            out.flush()

    def from_hub(self, line):
        tokens = line.split(" ")
        word = tokens[0]
        if word in ("con", "can") and len(tokens) > 1:
            self.show("<- %s %s" % (word, tokens[1]))
        elif word in ("dis", "rea") and len(tokens) > 1:
            if word == "dis":
                self.closing.add(tokens[1])
            self.show(("<- %s %s %s" % (word, self.address(tokens[1]), " ".join(tokens[2:]))).rstrip())
        elif word == "wri" and len(tokens) > 3 and tokens[2] != "fe04" and not self.firmware_shown("<-", tokens):
            self.show("<- wri %s %s %s" % (self.address(tokens[1]), tokens[2], short(tokens[3])))

    def to_hub(self, line):
        tokens = line.split(" ")
        word = tokens[0]
        if word == "adv" and len(tokens) > 1:
            if tokens[1] not in self.advertised:
                self.advertised.add(tokens[1])
                self.show("-> adv %s (advertising)" % tokens[1])
        elif word == "con" and len(tokens) > 3:
            if tokens[2] == "0":
                self.answered[int(tokens[3], 16)] = tokens[1]
            self.show("-> con %s %s" % (tokens[1], "connected" if tokens[2] == "0" else "status " + tokens[2]))
        elif word == "not" and len(tokens) > 3 and not self.firmware_shown("->", tokens):
            self.show("-> not %s %s %s" % (self.address(tokens[1]), tokens[2], short(tokens[3])))
        elif word == "dis" and len(tokens) > 1:
            if tokens[1] in self.closing:
                self.closing.discard(tokens[1])
            else:
                self.show("-> dis %s" % self.address(tokens[1]))

    def hub_gone(self):
        self.firmware.clear()
        self.advertised.clear()
        self.closing.clear()
