#!/usr/bin/env python3
"""The service side of the soft hub's secure attribute session.

Written apart from the hub's own code, from the protocol alone, so that a test of the hub's
session against it shows interoperability rather than agreement of one implementation with
itself.

Negotiation (VSP messages: length LE16 of the bytes after it, type, request id, payload):
  21 service -> hub: peripheral id (16) | service ephemeral key (64) | server-key signature over
                     SHA-256 of the first 80 bytes (64)
  22 hub -> service: peripheral id (16) | hub ephemeral key (64) | hub long-term-key signature
                     over SHA-256 of id | hub ephemeral key | service ephemeral key (64)
  23 service -> hub: server-key signature over SHA-256 of hub key | service key (64)
  24 hub -> service: no payload
   1 service -> hub: error code (LE16)
Keys are raw P-256 points X|Y, signatures r|s, 32 bytes each, big-endian. The ECDH secret
(the X coordinate) gives the AES-128 key (bytes 0-15) and the 96-bit IV base (bytes 20-31).

Frame: L (LE16, = ciphertext + 10) | first counter (LE16) | second counter (LE16) |
ciphertext | 6-byte GCM tag. The IV is the IV base plus the LE32 value of frame bytes 2-5, as
big-endian 96-bit arithmetic. The sender's own counter goes first in the service's frames; the
hub's frames carry the last counter it received first and its own counter second.

Usable as a module (ServiceSession) or as a process driven line by line on stdin/stdout; see
serve() for the commands.

Python 3 standard library plus the `cryptography` package (38 or newer).
"""

import argparse
import struct
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

import cloud_identity
from cloud_identity import raw_public, sign_raw, verify_raw  # raw P-256 points and r|s signatures

TYPE_ERROR = 1
TYPE_LINKING_SESSION_DATA = 21
TYPE_PERIPHERAL_SESSION_DATA = 22
TYPE_LINKING_CONFIRMATION = 23
TYPE_MESSAGING_AVAILABLE = 24

TAG_SIZE = 6
ID_SIZE = 16
KEY_SIZE = 64


class SessionError(Exception):
    """A message from the hub that the service refuses."""


def public_from_raw(raw):
    """The P-256 public key of a 64-byte point; SessionError for anything else."""
    try:
        return cloud_identity.public_from_raw(raw)
    except ValueError as error:
        raise SessionError("not a P-256 point: %s" % error)


def vsp(message_type, request_id, payload=b""):
    return struct.pack("<HBB", len(payload) + 2, message_type, request_id) + payload


def parse_vsp(data):
    """(type, request id, payload) of one VSP message; bytes after its length are ignored."""
    if len(data) < 4:
        raise SessionError("VSP message of %d bytes" % len(data))
    length, message_type, request_id = struct.unpack_from("<HBB", data)
    if length < 2 or length + 2 > len(data):
        raise SessionError("VSP length %d for %d bytes" % (length, len(data)))
    return message_type, request_id, bytes(data[4:length + 2])


def add_to_iv(base, counters):
    """base (12 bytes) + LE32 counters as big-endian 96-bit numbers; None on a carry out."""
    value = int.from_bytes(base, "big") + struct.unpack("<I", counters)[0]
    if value >> 96:
        return None
    return value.to_bytes(12, "big")


def gcm_seal(key, iv, plaintext):
    encryptor = Cipher(algorithms.AES(key), modes.GCM(iv)).encryptor()
    ciphertext = encryptor.update(plaintext) + encryptor.finalize()
    return ciphertext, encryptor.tag[:TAG_SIZE]


def gcm_open(key, iv, ciphertext, tag):
    decryptor = Cipher(algorithms.AES(key), modes.GCM(iv, tag, min_tag_length=TAG_SIZE)).decryptor()
    return decryptor.update(ciphertext) + decryptor.finalize()


class ServiceSession:
    """The service's end of one hub's secure session.

    server_key: the service's long-term P-256 private key (signs 21 and 23).
    hub_public_key: the hub's long-term P-256 public key (checks 22).
    device_id: the hub's device id as the service assigned it (32 hex digits).
    """

    def __init__(self, server_key, hub_public_key, device_id):
        self.server_key = server_key
        self.hub_public_key = hub_public_key
        self.device_id = device_id
        self.ephemeral = None
        self.request_id = 0
        self.peripheral_id = b""
        self.hub_ephemeral = b""
        self.key = None
        self.iv_base = None
        self.counter = 0          # service's own counter, first in its frames
        self.last_hub_counter = 0  # hub's counter, second in its frames
        self.hub_ivs = []         # IV of every frame from the hub under the current key, in order
        self.hub_iv_set = set()

    # -- negotiation -----------------------------------------------------------------------

    def linking_message(self, request_id=7, peripheral_id=None, corrupt_signature=False):
        """A fresh type-21 message. |peripheral_id| (bytes) replaces the one of the device id."""
        self.ephemeral = ec.generate_private_key(ec.SECP256R1())
        self.request_id = request_id
        self.peripheral_id = peripheral_id if peripheral_id is not None else bytes.fromhex(self.device_id)
        if len(self.peripheral_id) != ID_SIZE:
            raise SessionError("peripheral id of %d bytes" % len(self.peripheral_id))
        signed = self.peripheral_id + raw_public(self.ephemeral)
        signature = sign_raw(self.server_key, signed)
        if corrupt_signature:
            signature = signature[:-1] + bytes([signature[-1] ^ 1])
        return vsp(TYPE_LINKING_SESSION_DATA, request_id, signed + signature)

    def handle_session_data(self, data):
        """Checks the hub's type-22 answer, derives the session and returns the type-23 message."""
        if self.ephemeral is None:
            raise SessionError("session data before a linking message")
        message_type, request_id, payload = parse_vsp(data)
        if message_type != TYPE_PERIPHERAL_SESSION_DATA:
            raise SessionError("expected type 22, got %d" % message_type)
        if request_id != self.request_id:
            raise SessionError("request id %d does not answer %d" % (request_id, self.request_id))
        if len(payload) != ID_SIZE + KEY_SIZE + 64:
            raise SessionError("session data of %d bytes" % len(payload))
        peripheral_id = payload[:ID_SIZE]
        hub_key = payload[ID_SIZE:ID_SIZE + KEY_SIZE]
        signature = payload[ID_SIZE + KEY_SIZE:]
        if peripheral_id != self.peripheral_id:
            raise SessionError("peripheral id not echoed")
        service_key = raw_public(self.ephemeral)
        if not verify_raw(self.hub_public_key, peripheral_id + hub_key + service_key, signature):
            raise SessionError("hub signature does not verify")
        secret = self.ephemeral.exchange(ec.ECDH(), public_from_raw(hub_key))
        self.key = secret[:16]
        self.iv_base = secret[20:32]
        self.hub_ephemeral = hub_key
        self.hub_ivs = []
        self.hub_iv_set = set()
        return vsp(TYPE_LINKING_CONFIRMATION, request_id, sign_raw(self.server_key, hub_key + service_key))

    def handle_messaging_available(self, data):
        message_type, request_id, payload = parse_vsp(data)
        if message_type != TYPE_MESSAGING_AVAILABLE or payload:
            raise SessionError("expected an empty type 24, got type %d with %d bytes" % (message_type, len(payload)))
        if request_id != self.request_id:
            raise SessionError("request id %d does not answer %d" % (request_id, self.request_id))

    @staticmethod
    def error_message(code, request_id=0):
        return vsp(TYPE_ERROR, request_id, struct.pack("<H", code & 0xFFFF))

    # -- frames ----------------------------------------------------------------------------

    def seal(self, message, counter=None, second=None):
        """Frames one serialized VSP message towards the hub with the next (or the given) counter."""
        if self.key is None:
            raise SessionError("no session key")
        if counter is None:
            self.counter = (self.counter + 1) & 0xFFFF
            counter = self.counter
        if second is None:
            second = self.last_hub_counter
        counters = struct.pack("<HH", counter, second)
        iv = add_to_iv(self.iv_base, counters)
        if iv is None:
            raise SessionError("IV rolled over")
        ciphertext, tag = gcm_seal(self.key, iv, message)
        return struct.pack("<H", len(ciphertext) + 10) + counters + ciphertext + tag

    def open(self, frame):
        """The VSP message bytes of one frame from the hub; checks the hub's counter for replay."""
        if self.key is None:
            raise SessionError("no session key")
        if len(frame) < 12:
            raise SessionError("frame of %d bytes" % len(frame))
        length, first, second = struct.unpack_from("<HHH", frame)
        if length < 10 or length + 2 != len(frame):
            raise SessionError("frame length %d for %d bytes" % (length, len(frame)))
        iv = add_to_iv(self.iv_base, frame[2:6])
        if iv is None:
            raise SessionError("IV rolled over")
        if second != 0 and second <= self.last_hub_counter:
            raise SessionError("hub counter %d not above %d" % (second, self.last_hub_counter))
        try:
            plain = gcm_open(self.key, iv, frame[6:length - 4], frame[length - 4:length + 2])
        except InvalidTag:
            raise SessionError("tag does not verify")
        # Two genuine frames under one key and IV give away the XOR of their plaintexts. The
        # counter rule lets such a frame through after a counter 0.
        if iv in self.hub_iv_set:
            raise SessionError("IV %s used twice under this key" % iv.hex())
        self.hub_ivs.append(iv)
        self.hub_iv_set.add(iv)
        self.last_hub_counter = second
        return plain

    def state(self):
        """(key, IV base) of the current session; (None, None) before a negotiation."""
        return self.key, self.iv_base


def load_private(path):
    with open(path, "rb") as handle:
        return serialization.load_pem_private_key(handle.read(), password=None)


def load_public(path):
    with open(path, "rb") as handle:
        return serialization.load_pem_public_key(handle.read())


def serve(session, lines, out):
    """Line commands, hex arguments, one answer line each ("ok [hex...]" or "error <text>"):

      link [request-id [peripheral-id-hex|- [corrupt]]]  -> ok <type-21 message>
      session <type-22 message>                          -> ok <type-23 message>
      available <type-24 message>                        -> ok
      error-message <code>                               -> ok <type-1 message>
      seal <vsp message> [counter second]                -> ok <frame>
      open <frame>                                       -> ok <vsp message>
      state                                              -> ok <key> <iv base>
      ivs                                                -> ok <IV of each hub frame under this key>...
      confirm-corrupt <type-22 message>                  -> ok <type-23 with a bad signature>
    """
    for line in lines:
        words = line.split()
        if not words:
            continue
        command, args = words[0], words[1:]
        try:
            if command == "link":
                request_id = int(args[0]) if args else 7
                peripheral = bytes.fromhex(args[1]) if len(args) > 1 and args[1] != "-" else None
                answer = session.linking_message(request_id, peripheral, len(args) > 2 and args[2] == "corrupt").hex()
            elif command == "session":
                answer = session.handle_session_data(bytes.fromhex(args[0])).hex()
            elif command == "confirm-corrupt":
                confirmation = bytearray(session.handle_session_data(bytes.fromhex(args[0])))
                confirmation[-1] ^= 1
                answer = bytes(confirmation).hex()
            elif command == "available":
                session.handle_messaging_available(bytes.fromhex(args[0]))
                answer = ""
            elif command == "error-message":
                answer = session.error_message(int(args[0])).hex()
            elif command == "seal":
                counter = int(args[1]) if len(args) > 2 else None
                second = int(args[2]) if len(args) > 2 else None
                answer = session.seal(bytes.fromhex(args[0]), counter, second).hex()
            elif command == "open":
                answer = session.open(bytes.fromhex(args[0])).hex()
            elif command == "ivs":
                answer = " ".join(iv.hex() for iv in session.hub_ivs)
            elif command == "state":
                key, iv_base = session.state()
                answer = "%s %s" % (key.hex(), iv_base.hex()) if key else ""
            else:
                raise SessionError("unknown command %s" % command)
            out.write(("ok " + answer).rstrip() + "\n")
        except (SessionError, ValueError, IndexError) as error:
            out.write("error %s\n" % str(error).replace("\n", " "))
        out.flush()


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--server-key", required=True, help="PEM private key of the service")
    parser.add_argument("--hub-key", required=True, help="PEM public key of the hub")
    parser.add_argument("--device-id", required=True, help="the hub's device id (32 hex digits)")
    args = parser.parse_args(argv)
    session = ServiceSession(load_private(args.server_key), load_public(args.hub_key), args.device_id)
    sys.stdout.write("READY\n")
    sys.stdout.flush()
    serve(session, sys.stdin, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
