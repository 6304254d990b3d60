#!/usr/bin/env python3
"""Control actions of the simulated stream service (cloud_sim.py's POST /_sim/stream).

Each action is a JSON object with "action" and its own keys; see tools/sim/README.md. The
device commands build the events a real service sends; the failure switches play a broken one.
"""

import json
import struct
import time

PROBE_COMMAND = "CommandName::PROBE_CONNECTION"
# The hub's own traffic: encrypted towards the hub.
CHANNEL_TO_HUB = 65534
TYPE_GET = 12
DEFAULT_ADVERTISING_INTERVAL = 1000


def list_entry(peripheral, now=None):
    """A peripheral-list entry for |peripheral|: either an entry already (with "id") or a
    simulated BLE peripheral (with "device_id", "secret", "period" seconds, "since_link"
    seconds), so that one file describes the same devices to both simulators."""
    if "device_id" not in peripheral:
        return dict(peripheral)
    now = int(time.time()) if now is None else now
    entry = {"id": str(peripheral["device_id"]).lower(),
             "advertisingInterval": int(peripheral.get("advertising_interval", DEFAULT_ADVERTISING_INTERVAL))}
    if peripheral.get("secret"):
        entry["advertisingSecretDuration"] = max(1, int(peripheral.get("period", 3600)) // 60)
        entry["advertisingSecret"] = str(peripheral["secret"]).lower()
        entry["linkedTimestamp"] = now - int(peripheral.get("since_link", 0))
    return entry


def list_entries(peripherals):
    now = int(time.time())
    return [list_entry(p, now) for p in peripherals if isinstance(p, dict)]


def write_event(request):
    return {"id": request.get("id", ""), "requestId": str(request.get("requestId", "1")),
            "payload": {"channelId": int(request.get("channelId", 0)), "data": request.get("data", "")}}


def received(service, request):
    messages = service.messages(request.get("type"), request.get("account"))
    event = request.get("event")
    if event is not None:
        messages = [m for m in messages if isinstance(m["body"], dict) and m["body"].get("event") == event]
    return {"messages": service.masked_messages(messages), "accepted": service.accepted}


def status(service):
    hub = service.hub()
    hubs = [{"sessionId": c.session_id, "deviceId": c.device_id, "account": c.account, "loggedIn": c.logged_in}
            for c in service.hubs()]
    return {"connections": len(service.hubs()), "accepted": service.accepted, "hubs": hubs,
            "loggedIn": bool(hub is not None and hub.logged_in), "welcomes": service.welcomes,
            "linked": service.link_handler.completed if hasattr(service.link_handler, "completed") else 0,
            "silent": service.silent, "heartbeat": service.heartbeat}


def configure(service, request):
    if "heartbeat" in request:
        service.heartbeat = int(request["heartbeat"])
    if "bufferSize" in request:
        service.buffer_size = request["bufferSize"]
    if "welcomeBufferSize" in request:
        service.welcome_buffer_size = request["welcomeBufferSize"]
    if "refuseLinking" in request and hasattr(service.link_handler, "refuse_linking"):
        service.link_handler.refuse_linking = bool(request["refuseLinking"])
    return {"heartbeat": service.heartbeat, "bufferSize": service.buffer_size,
            "welcomeBufferSize": service.welcome_buffer_size}


def device_command(service, request):
    """A private "device:command" for the hub itself."""
    data = {"command": request.get("command", "")}
    if "args" in request:
        data["args"] = request["args"]
    return service.send_private("device:command", data, request.get("sessionId", 1), request.get("account"))


def new_account(service, request):
    """A second account for an associated device: a token of its own (and, when given, its own
    peripheral list); answers the stream access document that logs in with it."""
    label = request.get("account")
    device = request.get("deviceId")
    if not isinstance(label, str) or not label or not isinstance(device, str) or not device:
        return {"error": "account and deviceId are needed"}
    peripherals = request.get("peripherals")
    token = service.accounts.add(label, device, list_entries(peripherals) if peripherals is not None else None)
    document = {"synodHosts": [{"type": "socket", "host": "127.0.0.1", "port": str(service.port)}],
                "tokens": [{"token": token, "channelId": "sim-channel-" + label,
                            "client": {"type": "softHub", "deviceId": device.lower()}}]}
    return {"accessDocument": json.dumps(document)}


def product_get(service, request):
    """An attribute read of the hub itself, sealed with its secure session, sent to the
    connection of |account| as a public "device:write" on channel 65534."""
    hub = service.hub(request.get("account"))
    sealer = getattr(service.link_handler, "seal_for", None)
    if hub is None or sealer is None or not hub.device_id:
        return {"sent": False}
    message = struct.pack("<HBBH", 4, TYPE_GET, int(request.get("requestId", 1)), int(request["attribute"]))
    frame = sealer(hub.device_id, message)
    data = {"id": hub.device_id, "requestId": str(request.get("requestId", 1)),
            "payload": {"channelId": CHANNEL_TO_HUB, "data": frame.hex()}}
    return {"sent": service.send_public("device:write", data, request.get("sessionId", 1), request.get("account"))}


def control(service, request):
    """Runs one control request; returns its answer, or None for an unknown action."""
    action = request.get("action")
    session = request.get("sessionId", 1)
    account = request.get("account")  # the connection of that account (default: the newest)
    if action == "public":
        return {"sent": service.send_public(request.get("event", ""), request.get("data"), session, account)}
    if action == "private":
        return {"sent": service.send_private(request.get("event", ""), request.get("data"), session, account)}
    if action == "write":
        return {"sent": service.send_public("device:write", write_event(request), session, account)}
    if action == "mute":
        data = {"id": request.get("id", ""), "timeout": int(request.get("timeout", 0))}
        return {"sent": service.send_public("device:mute", data, session, account)}
    if action == "view":
        data = {"deviceId": request.get("id", ""), "viewing": bool(request.get("viewing", True))}
        return {"sent": service.send_public("device:view", data, session, account)}
    if action == "claim":
        data = {"id": request.get("id", ""), "claiming": bool(request.get("claiming", True))}
        return {"sent": service.send_public("device:claim", data, session, account)}
    if action == "command":
        return {"sent": device_command(service, request)}
    if action == "account":
        return new_account(service, request)
    if action == "productGet":
        return product_get(service, request)
    if action == "productAnswers":
        hub = service.hub(account)
        return {"answers": list(hub.product_answers) if hub is not None else []}
    if action == "probe":
        args = {"device": request["id"]} if "id" in request else None
        command = {"command": PROBE_COMMAND, "sessionId": session, "account": account}
        if args is not None:
            command["args"] = args
        return {"sent": device_command(service, command)}
    if action == "error":
        return {"sent": service.send_error(int(request.get("code", 500)), request.get("message", "error"), account,
                                           **request.get("fields", {}))}
    if action == "loginError":
        with service.lock:
            service.login_errors.append(int(request.get("code", 905)))
        return {"queued": True}
    if action == "peripherals":
        service.send_peripheral_list(list_entries(request.get("peripherals", [])))
        return {"sent": True}
    if action == "dropMidLine":
        return {"sent": service.drop_mid_line()}
    if action == "drop":
        hub = service.hub(account)
        if hub is not None:
            hub.drop()
        return {"dropped": hub is not None}
    if action == "outage":
        # On: every hub connection is closed the way a server going away closes it (TLS
        # close_notify; what the hub still sends is read and recorded until it closes too), and
        # the service stays silent: new connections are accepted but get no hello. Off: as
        # "silence" off, the connections made meanwhile are greeted.
        if request.get("on", True):
            service.silent = True
            closed = 0
            for hub in service.hubs():
                closed += 1 if hub.close_gracefully() else 0
            return {"silent": True, "closed": closed}
        service.silent = False
        for hub in service.hubs():
            hub.greet()
        return {"silent": False}
    if action == "silence":
        service.silent = bool(request.get("on", True))
        if not service.silent:
            for hub in service.hubs():  # the service is back: hubs that connected meanwhile get their hello
                hub.greet()
        return {"silent": service.silent}
    if action == "config":
        return configure(service, request)
    if action == "received":
        return received(service, request)
    if action == "status":
        return status(service)
    if action in ("wifiWrite", "wifiConfig", "wifiStatus"):
        targets = getattr(service, "wifi_targets", None)
        if targets is None:
            raise ValueError("no Wi-Fi targets simulated here")
        if action == "wifiWrite":
            return targets.write(service, request)
        if action == "wifiConfig":
            return targets.configure(request)
        return targets.status()
    return None
