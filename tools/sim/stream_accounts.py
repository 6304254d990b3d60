#!/usr/bin/env python3
"""Several cloud accounts of one hub in the simulated stream service.

Besides the token its association issued, a hub may serve further accounts (a host adds them
through the hub's facade). The "account" control action makes such an account for an
associated device: a token of its own that logs in as that account, and optionally a
peripheral list of its own. Each logged-in connection knows its account, so control actions
can address one account's connection, and the hub's own encrypted traffic on it is opened with
the device's secure session and kept per connection.

Written apart from the hub's code, like the rest of the simulators. See tools/sim/README.md.
"""

import secrets
import threading

# The hub's own traffic, encrypted by its secure session, towards the service.
OWN_ENCRYPTED_CHANNEL = 65533


class Accounts:
    """Tokens made by the "account" control action: token -> account label, device, list."""

    def __init__(self):
        self.lock = threading.Lock()
        self.tokens = {}

    def add(self, label, device_id, peripherals=None):
        """A new token for |device_id| that logs in as account |label|; returns the token."""
        token = secrets.token_hex(24)
        with self.lock:
            self.tokens[token] = {"account": label, "device": device_id.lower(), "peripherals": peripherals}
        return token

    def account_for(self, token, device_id):
        """The label |token| logs |device_id| in as, or None for a token not made here."""
        with self.lock:
            entry = self.tokens.get(token)
        if entry is None or not isinstance(device_id, str) or entry["device"] != device_id.lower():
            return None
        return entry["account"]

    def peripherals_of(self, label):
        """The account's own peripheral list, or None when it uses the service's."""
        with self.lock:
            for entry in self.tokens.values():
                if entry["account"] == label and entry["peripherals"] is not None:
                    return entry["peripherals"]
        return None


def keep_own_traffic(connection, data, opener, log):
    """Keeps, on |connection|, the plaintext of one "encrypted" event of the hub's own device on
    channel 65533, opened with |opener(device, frame)| (the device's secure session)."""
    if opener is None or not isinstance(data, dict) or data.get("id") != connection.device_id:
        return
    payload = data.get("payload")
    if not isinstance(payload, dict) or payload.get("channelId") != OWN_ENCRYPTED_CHANNEL:
        return
    try:
        connection.product_answers.append(opener(connection.device_id, bytes.fromhex(payload.get("data", ""))).hex())
    except Exception as error:  # a frame the session refuses is logged, never fatal
        log("hub traffic of %s not opened: %s" % (connection.device_id, error))
