#!/usr/bin/env python3
"""Writes the seed corpora of ota_transfer_v1_fuzz, ota_transfer_v2_fuzz and
ota_image_header_fuzz: whole transfers, resumes, time-outs, stop requests and refusals as the
targets' records ([kind][length][bytes]; see fuzz/OtaFuzzSupport.h), and two image headers."""

import os

BASE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
IMAGE = 1000  # the targets' image size


def rec(kind, data=b""):
    return bytes([kind, len(data)]) + data


def le32(value):
    return value.to_bytes(4, "little")


def msg(kind, request_id, data=b""):
    return (len(data) + 2).to_bytes(2, "little") + bytes([kind, request_id]) + data


def le16(value):
    return value.to_bytes(2, "little")


V1 = {
    "complete": rec(0, b"\x10\x01\x01") + b"".join(rec(1, le32(o)) for o in range(16, IMAGE + 1, 16))
    + rec(1, le32(IMAGE)),
    "resume": rec(0, b"\x10\x01\x01") + rec(1, le32(16)) + rec(3) + rec(4) + rec(0, b"\x10\x07\x01" + le32(32))
    + rec(1, le32(48)),
    "timeouts": rec(0, b"\x10\x01\x01") + rec(5, b"\x0f") * 4,
    "stop": rec(0, b"\x10\x01\x01") + rec(1, le32(0xFFFFFFFF)),
    "refused": rec(0, b"\x10\x01\x00"),
}
V2 = {
    "complete": rec(2, msg(252, 1, le32(128))) + b"".join(rec(2, msg(251, 2, le32(o))) for o in range(128, IMAGE + 1, 128))
    + rec(2, msg(251, 3, le32(IMAGE))),
    "resume": rec(2, msg(249, 0)) + rec(2, msg(252, 1, le32(64))) + rec(2, msg(251, 2, le32(64))) + rec(3) + rec(4)
    + rec(2, msg(250, 3, le32(128))),
    "one_byte": rec(2, msg(252, 1, le32(1))) + rec(2, msg(251, 2, le32(1))),
    "refused": rec(2, msg(252, 1, le32(0))),
    "timeouts": rec(2, msg(252, 1, le32(16))) + rec(5, b"\x0f") * 5,
}
RECORD = le16(2004) + le16(5) + le16(1) + le16(8)
HEADERS = {
    # A profile: type 4, 200 bytes, version, 2 bytes, rest length, format 2, 2 bytes, one record.
    "profile": le16(4) + bytes(200) + (30000).to_bytes(8, "little") + bytes(2) + le32(6 + len(RECORD)) + le16(2)
    + bytes(2) + le16(1) + RECORD,
    "firmware": le16(7) + bytes(300),
}


def main():
    for name, seeds in (("ota_transfer_v1_fuzz", V1), ("ota_transfer_v2_fuzz", V2), ("ota_image_header_fuzz", HEADERS)):
        os.makedirs(os.path.join(BASE, name), exist_ok=True)
        for seed, data in seeds.items():
            with open(os.path.join(BASE, name, seed), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
