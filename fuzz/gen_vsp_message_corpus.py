#!/usr/bin/env python3
"""Writes the seed corpus of vsp_message_fuzz: one valid message of every kind the factory parses.

Run from anywhere; rewrites fuzz/corpus/vsp_message_fuzz/. Built by hand from the wire layout
(length, type, request id, body; little-endian), not with the hub's own code.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "vsp_message_fuzz")


def message(kind, request_id, body=b""):
    return struct.pack("<HBB", len(body) + 2, kind, request_id) + body


def attribute_value(attribute, value):
    return struct.pack("<HH", attribute, len(value)) + value


SEEDS = {
    "error": message(1, 0, struct.pack("<H", 0xFF31)),
    "set": message(11, 4, attribute_value(51001, b"ab")),
    "set_empty": message(11, 0, attribute_value(0x0102, b"")),
    "get": message(12, 3, struct.pack("<H", 0xFE02)),
    "update": message(13, 0, struct.pack("<HBBH", 5, 0, 2, 2) + b"\x01\x02"),
    "linking_21": message(21, 9, bytes(range(144))),
    "linking_23": message(23, 10, bytes(range(64))),
    "linking_25": message(25, 0),
    "media_upload_response": message(
        113, 6, struct.pack("<HH", 0x1234, 3) + b"abc" + b"\x02\x01\x02" + struct.pack("<Q", 0x0102030405060708)),
    "app_ack": message(234, 0, struct.pack("<H", 0xFFFD)),
    "wifi_setup_progress": message(247, 2, b"\x03"),
    "setup_mode_answer": message(248, 1, b"\x02\x00" + bytes(range(1, 13)) + struct.pack("<Q", 7)),
    "setup_mode_request": message(248, 0, b"\x01\x00"),
    # The other layout devices use: no request bit, so the fields follow whatever the second byte.
    "setup_mode_plain": message(248, 0, b"\x00\x01" + bytes(range(1, 13)) + struct.pack("<Q", 9)),
    "ready": message(249, 5),
    "ota_resume": message(250, 1, struct.pack("<I", 0x1000)),
    "ota_write": message(251, 2, struct.pack("<I", 0) + bytes(range(20))),
    "ota_start": message(252, 3, struct.pack("<I", 240)),
    "heartbeat": message(253, 7),
    "wifi_secret": message(254, 0, attribute_value(65011, b'{"k":"00112233"}')),
    "set_with_trailing_zeros": message(11, 4, attribute_value(51001, b"ab")) + bytes(10),
}

if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)
