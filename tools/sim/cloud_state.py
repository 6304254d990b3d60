#!/usr/bin/env python3
"""The simulated cloud's association state: associations, failure rules, counters, tunables.

Part of the cloud simulator (cloud_sim.py); see tools/sim/README.md.
"""

import collections
import json
import os
import struct
import threading
import uuid

from cloud_identity import (AUTHENTICATOR_HEADER, AUTHENTICATOR_RESERVED,
                            SERVER_AUTHENTICATOR_RESERVED, corrupt, log, raw_public, sign_raw)

ENDPOINTS = ("associate", "stage", "deviceAssociationData", "deviceKeysSignature")
BREAKABLE = ("none", "root", "serverAuthenticator", "authenticator", "deviceKeys")
ASSOCIATION_DATA_SIZE = 406


class SimState:
    """Associations, failure rules, counters and the tunable behaviour. One lock guards all."""

    def __init__(self, identity, config, state_dir, persist):
        self.lock = threading.Lock()
        self.identity = identity
        self.initial_config = dict(config)
        self.state_dir = state_dir
        self.persist = persist
        self.account_id = str(uuid.uuid4())
        self.associations = {}
        self.stream = None
        self.reset()
        if persist:
            self._load_associations()

    def reset(self):
        self.config = dict(self.initial_config)
        self.rules = {name: collections.deque() for name in ENDPOINTS}
        for rule in self.config.pop("startupRules", []):
            self.rules[rule["endpoint"]].append(dict(rule))
        self.counts = {name: 0 for name in ENDPOINTS}
        self.counts["other"] = 0
        self.requests = collections.deque(maxlen=200)
        self.associations = {}

    def _associations_path(self):
        return os.path.join(self.state_dir, "associations.json")

    def _load_associations(self):
        try:
            with open(self._associations_path(), "r") as f:
                loaded = json.load(f)
            if isinstance(loaded, dict):
                self.associations = loaded.get("associations", {})
                self.account_id = loaded.get("accountId", self.account_id)
        except FileNotFoundError:
            pass
        except (OSError, ValueError) as error:
            log("ignoring unreadable %s: %s" % (self._associations_path(), error))

    def save(self):
        if not self.persist:
            return
        path = self._associations_path()
        fd = os.open(path + ".tmp", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump({"accountId": self.account_id, "associations": self.associations}, f)
        os.replace(path + ".tmp", path)

    def next_rule(self, endpoint):
        rules = self.rules[endpoint]
        if not rules:
            return None
        rule = rules[0]
        rule["count"] -= 1
        if rule["count"] <= 0:
            rules.popleft()
        return rule

    def access_document(self, association):
        return {
            "synodHosts": [{"type": "socket", "host": self.config["synodHost"],
                            "port": str(self.config["synodPort"])}],
            "tokens": [{"token": association["token"], "channelId": association["channelId"],
                        "client": {"type": "softHub", "deviceId": association["deviceId"]}}],
        }

    def association_data(self):
        keys = self.identity.keys
        config = self.config
        signer_id = config["signerId"]
        auth_id = config["authenticatorSignerId"]
        server_auth_id = config["serverAuthenticatorSignerId"]
        authenticator = (AUTHENTICATOR_HEADER
                         + struct.pack("<H", signer_id if auth_id is None else auth_id)
                         + AUTHENTICATOR_RESERVED + raw_public(keys["authenticator"]))
        server_authenticator = (
            struct.pack("<H", signer_id if server_auth_id is None else server_auth_id)
            + SERVER_AUTHENTICATOR_RESERVED + raw_public(keys["serverAuthenticator"]))
        signatures = {
            "serverAuthenticator": sign_raw(keys["serverAuthenticator"], authenticator),
            "root": sign_raw(keys["root"], server_authenticator),
            "authenticator": sign_raw(keys["authenticator"], self.identity.server_public()),
        }
        broken = config["breakSignature"]
        if broken in signatures:
            signatures[broken] = corrupt(signatures[broken])
        data = (authenticator + signatures["serverAuthenticator"] + server_authenticator
                + signatures["root"] + self.identity.server_public() + signatures["authenticator"])
        assert len(data) == ASSOCIATION_DATA_SIZE
        length = config["dataLength"]
        if length is not None:
            data = data[:length] if length <= len(data) else data + b"\x00" * (length - len(data))
        return data


CONFIG_KEYS = {
    # key: (accepts None, validator)
    "scanAfter": (False, lambda v: isinstance(v, int) and v >= -1),
    "completeAfter": (False, lambda v: isinstance(v, int) and v >= 0),
    "reissueServiceData": (False, lambda v: isinstance(v, int) and v >= 0),
    "breakSignature": (False, lambda v: v in BREAKABLE),
    "authenticatorSignerId": (True, lambda v: isinstance(v, int) and 0 <= v <= 0xFFFF),
    "serverAuthenticatorSignerId": (True, lambda v: isinstance(v, int) and 0 <= v <= 0xFFFF),
    "dataLength": (True, lambda v: isinstance(v, int) and 0 <= v <= 4096),
    "synodHost": (False, lambda v: isinstance(v, str) and 0 < len(v) <= 253),
    "synodPort": (False, lambda v: isinstance(v, int) and 0 < v <= 0xFFFF),
}


def valid_config_value(key, value):
    nullable, check = CONFIG_KEYS[key]
    if value is None:
        return nullable
    if isinstance(value, bool):
        return False
    return check(value)


def parse_rule(spec):
    """A failure rule from JSON; returns (rule, error)."""
    if not isinstance(spec, dict):
        return None, "rule must be an object"
    endpoint = spec.get("endpoint")
    if endpoint not in ENDPOINTS:
        return None, "endpoint must be one of %s" % ", ".join(ENDPOINTS)
    action = spec.get("action", "answer")
    if action not in ("answer", "close", "hang"):
        return None, "action must be answer, close or hang"
    status = spec.get("status", 503)
    if action == "answer" and (isinstance(status, bool) or not isinstance(status, int)
                               or not 200 <= status <= 599):
        return None, "status must be an integer from 200 to 599"
    count = spec.get("count", 1)
    if isinstance(count, bool) or not isinstance(count, int) or count < 1:
        return None, "count must be a positive integer"
    body = spec.get("body")
    if body is not None and not isinstance(body, str):
        return None, "body must be a string"
    content_type = spec.get("contentType", "application/json")
    if not isinstance(content_type, str) or "\n" in content_type or "\r" in content_type:
        return None, "contentType must be a one-line string"
    return {"endpoint": endpoint, "action": action, "status": status, "count": count,
            "body": body, "contentType": content_type}, None

