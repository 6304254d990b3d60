#!/usr/bin/env python3
"""Control actions of the simulated stream service (cloud_sim.py's POST /_sim/stream).

Each action is a JSON object with "action" and its own keys; see tools/sim/README.md. The
device commands build the events a real service sends; the failure switches play a broken one.
"""

import time

PROBE_COMMAND = "CommandName::PROBE_CONNECTION"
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
    messages = service.messages(request.get("type"))
    event = request.get("event")
    if event is not None:
        messages = [m for m in messages if isinstance(m["body"], dict) and m["body"].get("event") == event]
    return {"messages": service.masked_messages(messages), "accepted": service.accepted}


def status(service):
    hub = service.hub()
    return {"connections": len(service.hubs()), "accepted": service.accepted,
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
    return service.send_private("device:command", data, request.get("sessionId", 1))


def control(service, request):
    """Runs one control request; returns its answer, or None for an unknown action."""
    action = request.get("action")
    session = request.get("sessionId", 1)
    if action == "public":
        return {"sent": service.send_public(request.get("event", ""), request.get("data"), session)}
    if action == "private":
        return {"sent": service.send_private(request.get("event", ""), request.get("data"), session)}
    if action == "write":
        return {"sent": service.send_public("device:write", write_event(request), session)}
    if action == "mute":
        data = {"id": request.get("id", ""), "timeout": int(request.get("timeout", 0))}
        return {"sent": service.send_public("device:mute", data, session)}
    if action == "view":
        data = {"deviceId": request.get("id", ""), "viewing": bool(request.get("viewing", True))}
        return {"sent": service.send_public("device:view", data, session)}
    if action == "claim":
        data = {"id": request.get("id", ""), "claiming": bool(request.get("claiming", True))}
        return {"sent": service.send_public("device:claim", data, session)}
    if action == "command":
        return {"sent": device_command(service, request)}
    if action == "probe":
        args = {"device": request["id"]} if "id" in request else None
        command = {"command": PROBE_COMMAND, "sessionId": session}
        if args is not None:
            command["args"] = args
        return {"sent": device_command(service, command)}
    if action == "error":
        return {"sent": service.send_error(int(request.get("code", 500)), request.get("message", "error"),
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
        hub = service.hub()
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
    return None
