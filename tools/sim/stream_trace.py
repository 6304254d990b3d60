#!/usr/bin/env python3
"""One short readable line per stream message, for a person watching the simulated service.

"cloud <- encrypted 0a1b..6071 ch 65001 data 0102" for what the hub sent, "cloud -> ..." for
what the service sent. Secrets never appear: tokens and advertising secrets are left out.
"""

DATA_SHOWN = 16  # hex digits of attribute data shown before ".."


def short_id(device):
    """Enough of a device id to tell devices apart: "0a0b..1001"."""
    text = str(device)
    return text if len(text) <= 10 else text[:4] + ".." + text[-4:]


def short_data(data):
    text = str(data)
    return text if len(text) <= DATA_SHOWN else text[:DATA_SHOWN] + ".."


def describe_event(event, data):
    """The words after the event name for one event's data."""
    if not isinstance(data, dict):
        return ""
    device = data.get("id", data.get("deviceId"))
    words = [short_id(device)] if device is not None else []
    payload = data.get("payload")
    if isinstance(payload, dict):
        words.append("ch %s data %s" % (payload.get("channelId"), short_data(payload.get("data", ""))))
    status = data.get("status")
    if isinstance(status, dict):
        words.extend("%s %s" % (key, str(value).lower()) for key, value in status.items()
                     if key in ("visible", "connected", "rssi"))
    elif status is not None:
        words.append(str(status))
    for key in ("event", "requestId", "channelId", "timeout", "viewing", "claiming", "command"):
        if key in data:
            words.append("%s %s" % (key, data[key]))
    if event == "peripheralList":
        words.append("%d peripherals" % len(data.get("peripherals") or []))
    if isinstance(data.get("args"), (dict, list)):
        words.append("args %s" % data["args"])
    return " ".join(words)


def describe(kind, body):
    """The trace text of one message (without direction), or None for messages not shown."""
    if kind == "heartbeat":
        return None
    body = body if isinstance(body, dict) else {}
    if kind in ("say", "public", "private", "whisper"):
        event = body.get("event", "?")
        text = describe_event(event, body.get("data"))
        return ("%s %s" % (event, text)).strip()
    if kind == "login":
        return "login %s" % short_id(body.get("deviceId"))
    if kind == "reauth":
        return "reauth"
    if kind == "welcome":
        return "welcome session %s" % body.get("sessionId")
    if kind in ("join", "leave"):
        return "%s session %s %s" % (kind, body.get("sessionId"), body.get("type"))
    if kind == "error":
        return "error %s %s" % (body.get("code"), body.get("message", ""))
    if kind == "hello":
        return "hello heartbeat %ss" % body.get("heartbeat")
    if kind == "link":
        return None  # the link service traces each step itself
    return kind
