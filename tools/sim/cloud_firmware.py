"""Firmware images the simulated cloud serves over HTTPS, with range requests.

GET /firmware/NAME answers the image (200), or from "Range: bytes=N-" on (206 with
Content-Range), or 416 when N lies at or past the end. Images are put in place through the
control interface (POST /_sim/firmware) and every download is recorded (GET /_sim/firmware).
Part of the cloud simulator (cloud_sim.py); see tools/sim/README.md.
"""

import hashlib
import random
import re
import threading

NAME_PATTERN = re.compile(r"[A-Za-z0-9._-]{1,64}")
RANGE_PATTERN = re.compile(r"bytes=(\d+)-(\d*)$")
MAX_IMAGE = 64 * 1024 * 1024
CHUNK = 64 * 1024


class FirmwareStore:
    """Images by name and the downloads asked for. One lock guards both."""

    def __init__(self):
        self.lock = threading.Lock()
        self.images = {}  # name -> {"data", "ignoreRange", "status"}
        self.downloads = []  # {"name", "range", "status"} in arrival order

    def clear(self):
        with self.lock:
            self.images.clear()
            self.downloads.clear()

    def put(self, request):
        """Adds or replaces an image from a control request; the answer, or raises ValueError."""
        name = str(request.get("name", ""))
        if not NAME_PATTERN.fullmatch(name):
            raise ValueError("name must be 1-64 of A-Z a-z 0-9 . _ -")
        if "hex" in request:
            data = bytes.fromhex(str(request["hex"]))
        else:
            size = int(request.get("size", -1))
            if not 0 <= size <= MAX_IMAGE:
                raise ValueError("size must be 0..%d" % MAX_IMAGE)
            data = random.Random(int(request.get("seed", 1))).randbytes(size)
            # A first 16-bit type (little-endian) when asked, as firmware headers begin.
            if "type" in request and size >= 2:
                data = int(request["type"]).to_bytes(2, "little") + data[2:]
        status = int(request.get("status", 0))
        image = {"data": data, "ignoreRange": bool(request.get("ignoreRange", False)), "status": status}
        with self.lock:
            self.images[name] = image
        return {"name": name, "size": len(data), "sha256": hashlib.sha256(data).hexdigest(),
                "path": "/firmware/" + name}

    def view(self):
        with self.lock:
            return {"images": {n: {"size": len(i["data"]), "sha256": hashlib.sha256(i["data"]).hexdigest()}
                               for n, i in self.images.items()},
                    "downloads": list(self.downloads)}

    def record(self, name, range_text, status):
        with self.lock:
            self.downloads.append({"name": name, "range": range_text, "status": status})


def serve(handler, store, name):
    """Answers GET /firmware/NAME on |handler| (a BaseHTTPRequestHandler of the cloud)."""
    range_text = handler.headers.get("Range", "")
    with store.lock:
        image = store.images.get(name)
    if image is None or image["status"]:
        status = image["status"] if image is not None else 404
        store.record(name, range_text, status)
        handler.respond(status, {"error": "no such image"}, note="firmware %s" % name)
        return
    data = image["data"]
    start = 0
    match = RANGE_PATTERN.match(range_text.strip()) if range_text and not image["ignoreRange"] else None
    if match:
        start = int(match.group(1))
        if start >= len(data):
            store.record(name, range_text, 416)
            handler.send_response(416)
            handler.send_header("Content-Range", "bytes */%d" % len(data))
            handler.send_header("Content-Length", "0")
            handler.end_headers()
            handler._record(416, "firmware %s %s" % (name, range_text))
            return
    status = 206 if match else 200
    store.record(name, range_text, status)
    handler.send_response(status)
    handler.send_header("Content-Type", "application/octet-stream")
    handler.send_header("Content-Length", str(len(data) - start))
    if match:
        handler.send_header("Content-Range", "bytes %d-%d/%d" % (start, len(data) - 1, len(data)))
    handler.end_headers()
    try:
        for offset in range(start, len(data), CHUNK):
            handler.wfile.write(data[offset:offset + CHUNK])
    except OSError:
        handler.close_connection = True
    handler._record(status, "firmware %s %s" % (name, range_text or "whole"))
