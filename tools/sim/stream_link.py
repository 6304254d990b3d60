#!/usr/bin/env python3
"""Device linking over the stream: the service's end of the soft hub's secure session.

A hub without a stream token (or one the service refused with 905/906) sends "link" messages
on channel 65531. The first carries the link-start message (a VSP error message with code
0xff31; the relink request 0xff21 starts over the same way). The service answers with a
linking message (type 21) on channel 65532, checks the hub's session data (type 22) and
confirms (type 23), takes the messaging-available answer (type 24) and then hands the hub its
stream access document: a set message for attribute 60001, sealed with the new session key, on
channel 65534. The hub stores it and logs in (or re-authenticates) with the token it holds.

Written apart from the hub's code, on secure_session.ServiceSession. See tools/sim/README.md.
"""

import json
import struct
import threading

import secure_session
from secure_session import SessionError, ServiceSession

CHANNEL_FROM_HUB = 65531
CHANNEL_NEGOTIATION = 65532
CHANNEL_ENCRYPTED_TO_HUB = 65534
LINK_START_CODES = (0xFF31, 0xFF21)
ACCESS_DOCUMENT_ATTRIBUTE = 60001
TYPE_SET = 11


def set_message(attribute, value, request_id=0):
    """A VSP attribute set message (type 11)."""
    return struct.pack("<HBBHH", len(value) + 6, TYPE_SET, request_id, attribute, len(value)) + value


def link_message(device_id, channel, data):
    return {"link": {"id": device_id, "payload": {"channelId": channel, "data": data.hex()}}}


class LinkService:
    """Answers "link" messages; one secure session per hub device id.

    |lookup(device_id)| returns (server private key, hub public key, access document text) for
    a device the service knows, or None. |trace(text)| shows each step.
    """

    def __init__(self, lookup, trace=lambda text: None):
        self.lookup = lookup
        self.trace = trace
        self.lock = threading.Lock()
        self.sessions = {}
        self.completed = 0
        self.refuse_linking = False

    def __call__(self, connection, body):
        try:
            self.handle(connection, body)
        except (SessionError, ValueError, KeyError, TypeError) as error:
            self.trace("<- link refused: %s" % error)
            self.restart(connection, body)

    def restart(self, connection, body):
        """A refused step starts the negotiation over, as the hub does on its side."""
        device = body.get("id") if isinstance(body, dict) else None
        if isinstance(device, str):
            try:
                self.start(connection, device.lower())
            except (SessionError, ValueError) as error:
                self.trace("-- link not restarted: %s" % error)

    def handle(self, connection, body):
        device = body["id"]
        payload = body["payload"]
        if payload["channelId"] != CHANNEL_FROM_HUB:
            raise ValueError("link on channel %r" % payload["channelId"])
        data = bytes.fromhex(payload["data"])
        message_type, _, content = secure_session.parse_vsp(data)
        if message_type == secure_session.TYPE_ERROR:
            code = struct.unpack_from("<H", content)[0] if len(content) >= 2 else None
            if code not in LINK_START_CODES:
                raise ValueError("error message %r from the hub" % code)
            self.start(connection, device.lower())
        elif message_type == secure_session.TYPE_PERIPHERAL_SESSION_DATA:
            session = self.session(device)
            confirmation = session.handle_session_data(data)
            self.trace("<- link session data (type 22)")
            self.trace("-> link confirmation (type 23)")
            connection.send(link_message(device, CHANNEL_NEGOTIATION, confirmation))
        elif message_type == secure_session.TYPE_MESSAGING_AVAILABLE:
            session = self.session(device)
            session.handle_messaging_available(data)
            self.deliver_access_document(connection, device, session)
        else:
            raise ValueError("unexpected VSP type %d on the link" % message_type)

    def session(self, device):
        with self.lock:
            session = self.sessions.get(device.lower())
        if session is None:
            raise SessionError("no negotiation running for %s" % device)
        return session

    def start(self, connection, device):
        known = self.lookup(device)
        if known is None or self.refuse_linking:
            self.trace("<- link start from unknown device %s: not answered" % device)
            return
        server_key, hub_key, _ = known
        session = ServiceSession(server_key, hub_key, device)
        with self.lock:
            # A new negotiation changes the key, not the counters: the hub keeps checking the
            # service's counter against the last one it saw, so both keep running.
            previous = self.sessions.get(device)
            if previous is not None:
                session.counter, session.last_hub_counter = previous.counter, previous.last_hub_counter
            self.sessions[device] = session
        self.trace("<- link start %s..%s" % (device[:4], device[-4:]))
        self.trace("-> link linking message (type 21)")
        connection.send(link_message(device, CHANNEL_NEGOTIATION, session.linking_message()))

    def seal_for(self, device, data):
        """|data| (a serialized VSP message) sealed for |device|'s hub with its session."""
        return self._with_session(device, lambda session: session.seal(data))

    def open_from(self, device, frame):
        """The VSP message bytes of one frame from |device|'s hub."""
        return self._with_session(device, lambda session: session.open(frame))

    def _with_session(self, device, work):
        # One connection thread at a time: the counters of a session are shared by every
        # account of the device.
        with self.lock:
            session = self.sessions.get(device.lower())
            if session is None:
                raise SessionError("no secure session with %s" % device)
            return work(session)

    def deliver_access_document(self, connection, device, session):
        known = self.lookup(device.lower())
        if known is None:
            raise SessionError("device %s forgotten during linking" % device)
        document = known[2].encode("utf-8")
        frame = session.seal(set_message(ACCESS_DOCUMENT_ATTRIBUTE, document))
        with self.lock:
            self.completed += 1
        self.trace("<- link messaging available (type 24)")
        self.trace("-> link access document (encrypted, %d bytes)" % len(document))
        connection.send(link_message(device, CHANNEL_ENCRYPTED_TO_HUB, frame))


def association_lookup(state):
    """|lookup| for LinkService over cloud_sim's associations: keys and access document by device id."""
    def lookup(device):
        with state.lock:
            for association in state.associations.values():
                if association.get("deviceId", "").lower() == device and association.get("hubPublicKey"):
                    hub_key = secure_session.public_from_raw(bytes.fromhex(association["hubPublicKey"]))
                    document = json.dumps(state.access_document(association))
                    return state.identity.keys["server"], hub_key, document
        return None
    return lookup
