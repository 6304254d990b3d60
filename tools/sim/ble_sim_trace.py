"""One short readable line per daemon line that matters to a person watching the demo.

"ble <- wri D1 fe01 0400ea00.." for what the hub asked, "ble -> not D1 fe03 0400ea000100"
for what the daemon sent. Connection ids are shown as the peripheral's address. Discovery
answers, write acknowledgements and repeated advertisements are left out.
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

    def address(self, token):
        try:
            return self.connections.get(int(token, 16), token)
        except ValueError:
            return token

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
        elif word in ("dis", "nen", "rea") and len(tokens) > 1:
            self.show("<- %s %s %s" % (word, self.address(tokens[1]), " ".join(tokens[2:])))
        elif word == "wri" and len(tokens) > 3:
            self.show("<- wri %s %s %s" % (self.address(tokens[1]), tokens[2], short(tokens[3])))

    def to_hub(self, line):
        tokens = line.split(" ")
        word = tokens[0]
        if word == "adv" and len(tokens) > 1:
            if tokens[1] not in self.advertised:
                self.advertised.add(tokens[1])
                self.show("-> adv %s (advertising)" % tokens[1])
        elif word == "con" and len(tokens) > 3:
            self.show("-> con %s %s" % (tokens[1], "connected" if tokens[2] == "0" else "status " + tokens[2]))
        elif word == "not" and len(tokens) > 3:
            self.show("-> not %s %s %s" % (self.address(tokens[1]), tokens[2], short(tokens[3])))
        elif word == "dis" and len(tokens) > 1:
            self.show("-> dis %s" % self.address(tokens[1]))

    def hub_gone(self):
        self.advertised.clear()
