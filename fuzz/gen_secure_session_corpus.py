#!/usr/bin/env python3
"""Writes the seed corpora of secure_session_frame_fuzz and negotiation_fuzz.

Run from anywhere; rewrites fuzz/corpus/<target>/. Built from the wire layout, not with the hub's
own code. Frame seeds: a leading odd byte asks the target to seal the rest (counters, then a VSP
message) with its key; a leading even byte gives a raw frame.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def message(kind, request_id, body=b""):
    return struct.pack("<HBB", len(body) + 2, kind, request_id) + body


def write(target, seeds):
    out = os.path.join(HERE, "corpus", target)
    os.makedirs(out, exist_ok=True)
    for name in os.listdir(out):
        os.unlink(os.path.join(out, name))
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as handle:
            handle.write(data)


def raw_frame(counter, second, ciphertext):
    return struct.pack("<HHH", len(ciphertext) + 10, counter, second) + ciphertext + bytes(6)


write("secure_session_frame_fuzz", {
    "sealed_get": b"\x01" + struct.pack("<HH", 17, 0) + message(12, 3, struct.pack("<H", 51001)),
    "sealed_set": b"\x01" + struct.pack("<HH", 0, 2) + message(11, 4, struct.pack("<HH", 51001, 2) + b"ab"),
    "sealed_update": b"\x01" + struct.pack("<HH", 300, 0) + message(13, 0, struct.pack("<HBBH", 5, 0, 2, 1) + b"\x07"),
    "sealed_replay": b"\x01" + struct.pack("<HH", 16, 0) + message(12, 0, struct.pack("<H", 1)),
    "raw_frame": b"\x00" + raw_frame(20, 0, bytes(6)),
    "raw_short_length": b"\x00" + struct.pack("<HHH", 9, 20, 0) + bytes(12),
})

write("negotiation_fuzz", {
    "linking_21": message(21, 9, bytes.fromhex("00112233445566778899aabbccddeeff") + bytes(range(128))),
    "linking_21_short": message(21, 9, bytes(143)),
    "confirmation_23": message(23, 10, bytes(range(64))),
    "error_1": message(1, 0, struct.pack("<H", 0xFF21)),
    "typed_23": b"\x17" + bytes(64),
    "typed_21": b"\x15" + bytes(144),
})
