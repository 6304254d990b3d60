#!/usr/bin/env python3
"""Writes the seed corpora of profile_fuzz and command_attribute_fuzz.

Run from anywhere; rewrites fuzz/corpus/profile_fuzz/ and fuzz/corpus/command_attribute_fuzz/.
Built by hand from the wire layouts (little-endian), not with the hub's own code.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def record(attribute, kind, flags, max_length, value=None):
    out = struct.pack("<HHHH", attribute, kind, flags, max_length)
    if flags & 0x10:
        out += struct.pack("<H", len(value)) + value
    return out


def profile(version, records, kind=4, fmt=2, count=None):
    body = b"".join(records)
    rest = 6 + len(body)
    header = struct.pack("<H", kind) + bytes(200) + struct.pack("<QHI", version, 0, rest)
    return header + struct.pack("<HHH", fmt, 0, len(records) if count is None else count) + body


SETTINGS = [
    record(2004, 5, 0x01, 8),
    record(51001, 20, 0x15, 16, b"INFO"),
    record(51007, 3, 0x15, 2, struct.pack("<h", 14)),
    record(51021, 20, 0x15, 255, b"check.example"),
    record(60001, 20, 0x14, 2048, b"{}"),
    record(65002, 4, 0x15, 4, struct.pack("<i", 604800)),
    record(65003, 4, 0x44, 4),
    record(65012, 21, 0xC5, 64),
    record(65066, 21, 0x11, 8, bytes(8)),
]

PROFILES = {
    "settings": profile(20851, SETTINGS),
    "no_records": profile(1, []),
    "duplicate_ids": profile(7, [record(10, 21, 0x11, 4, b"\x01"), record(10, 21, 0x11, 4, b"\x02")]),
    "count_lies": profile(7, [record(10, 21, 0x01, 4)], count=3),
    "format_3": profile(7, SETTINGS, fmt=3),
}

COMMANDS = {
    "list_change": bytes([5, 1, 2, 0x0A, 0x0B]),
    "view": bytes([6, 10, 0, 1, 0xAA, 1, 0xBB]),
    "claim": bytes([7, 3, 0, 2, 0xAA, 0xAB, 1, 0xBB]),
    "peripheral_mode": bytes([8, 1]),
    "wifi_mode": bytes([9, 0]),
    "plain": bytes([12]),
    "unsupported": bytes([11]),
    "id_length_wraps": bytes([5, 1, 0xFF, 0xAA, 0xBB]),
}

if __name__ == "__main__":
    for target, seeds in (("profile_fuzz", PROFILES), ("command_attribute_fuzz", COMMANDS)):
        out = os.path.join(HERE, "corpus", target)
        os.makedirs(out, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(out, name), "wb") as f:
                f.write(data)
