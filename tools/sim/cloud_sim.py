#!/usr/bin/env python3
"""Simulated cloud service: the soft hub association API over HTTPS on loopback.

Written apart from the hub's own code, from the protocol alone: a hub pointed at it with the
printed TAVLO_* settings runs its real association flow (association request, stage polling,
signed association data, key exchange) against it. Tests and demos steer it through a small
JSON control interface under /_sim/ on the same server. See tools/sim/README.md.

Python 3 standard library plus the `cryptography` package (38 or newer).
"""

import argparse
import json
import os
import re
import shlex
import shutil
import signal
import ssl
import sys
import tempfile
import threading

import stream_control
import wifi_target
import stream_link
import stream_service
from cloud_api import SimServer
from cloud_identity import DEFAULT_SIGNER_ID, DEFAULT_SIGNER_RANGE, Identity, log
from cloud_state import BREAKABLE, SimState, parse_rule


# --- Start-up ---

def parse_range(text):
    match = re.fullmatch(r"(\d+)-(\d+)", text)
    if not match:
        raise argparse.ArgumentTypeError("expected LOW-HIGH")
    low, high = int(match.group(1)), int(match.group(2))
    if not low <= high <= 0xFFFF:
        raise argparse.ArgumentTypeError("expected 0 <= LOW <= HIGH <= 65535")
    return low, high


def parse_signer_id(text):
    try:
        value = int(text, 0)
    except ValueError:
        raise argparse.ArgumentTypeError("expected a number")
    if not 0 <= value <= 0xFFFF:
        raise argparse.ArgumentTypeError("expected 0 to 65535")
    return value


def parse_fail(text):
    pieces = text.split(":")
    if len(pieces) not in (2, 3):
        raise argparse.ArgumentTypeError("expected ENDPOINT:STATUS[:COUNT]")
    spec = {"endpoint": pieces[0]}
    if pieces[1] in ("close", "hang"):
        spec["action"] = pieces[1]
    else:
        try:
            spec["status"] = int(pieces[1])
        except ValueError:
            raise argparse.ArgumentTypeError("bad status %r" % pieces[1])
    if len(pieces) == 3:
        try:
            spec["count"] = int(pieces[2])
        except ValueError:
            raise argparse.ArgumentTypeError("bad count %r" % pieces[2])
    rule, problem = parse_rule(spec)
    if rule is None:
        raise argparse.ArgumentTypeError(problem)
    return rule


def parse_args(argv):
    parser = argparse.ArgumentParser(
        description="Simulated cloud service: soft hub association API on 127.0.0.1.")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--state-dir")
    parser.add_argument("--ca-file")
    parser.add_argument("--env-file")
    parser.add_argument("--synod-host", default="localhost")
    parser.add_argument("--synod-port", type=int, default=443)
    parser.add_argument("--signer-id", type=parse_signer_id, default=DEFAULT_SIGNER_ID)
    parser.add_argument("--signer-range", type=parse_range, default=DEFAULT_SIGNER_RANGE)
    parser.add_argument("--scan-after", type=int, default=0)
    parser.add_argument("--complete-after", type=int, default=0)
    parser.add_argument("--stall", action="store_true", help="same as --scan-after -1")
    parser.add_argument("--fail", type=parse_fail, action="append", default=[])
    parser.add_argument("--break-signature", choices=BREAKABLE, default="none")
    parser.add_argument("--data-signer-id", type=parse_signer_id)
    parser.add_argument("--data-length", type=int)
    parser.add_argument("--quiet", action="store_true", help="no request log")
    parser.add_argument("--stream", action="store_true",
                        help="also run the stream service on a free port (handed out as the synod port)")
    parser.add_argument("--stream-port", type=int, default=0, help="stream service port (default: any free)")
    parser.add_argument("--heartbeat", type=int, default=30, help="stream heartbeat period in seconds")
    parser.add_argument("--peripherals", help="JSON file of peripherals the stream service lists for the hub")
    parser.add_argument("--trace", action="store_true",
                        help="one short line per stream message on stderr")
    parser.add_argument("--wifi-dir", help="directory where the BLE simulator's target hubs leave the Wi-Fi secret "
                        "they received (its --wifi-dir)")
    args = parser.parse_args(argv)
    if args.scan_after < -1 or args.complete_after < 0:
        parser.error("--scan-after must be -1 or more, --complete-after 0 or more")
    if args.data_length is not None and not 0 <= args.data_length <= 4096:
        parser.error("--data-length must be 0 to 4096")
    if args.peripherals:
        try:
            load_peripherals(args.peripherals)
        except (OSError, ValueError) as error:
            parser.error("--peripherals: %s" % error)
    if not 0 <= args.port <= 0xFFFF or not 0 < args.synod_port <= 0xFFFF or not 0 <= args.stream_port <= 0xFFFF:
        parser.error("bad port")
    return args


def load_peripherals(path):
    """The peripheral list of a JSON file: a list, or an object with "peripherals"."""
    with open(path, "r") as f:
        loaded = json.load(f)
    if isinstance(loaded, dict):
        loaded = loaded.get("peripherals", [])
    if not isinstance(loaded, list):
        raise ValueError("%s holds no list of peripherals" % path)
    return stream_control.list_entries(loaded)


def start_stream_service(state, identity, args):
    """The stream service, welcoming hubs that log in with a token this simulator issued and
    linking the devices it associated."""
    def token_check(token, device_id):
        with state.lock:
            return any(a.get("token") == token and a.get("deviceId") == device_id
                       for a in state.associations.values())
    service = stream_service.StreamService(identity.tls_cert_file, identity.tls_key_file,
                                           port=args.stream_port, heartbeat=args.heartbeat,
                                           token_check=token_check, quiet=args.quiet,
                                           trace=args.trace)
    service.link_handler = stream_link.LinkService(
        stream_link.association_lookup(state),
        trace=(lambda text: service.show("cloud " + text)) if args.trace else (lambda text: None))
    if args.peripherals:
        service.peripherals = load_peripherals(args.peripherals)
    service.wifi_targets = wifi_target.WifiTargets(args.wifi_dir)
    service.start()
    with state.lock:
        state.config["synodPort"] = service.port
        state.initial_config["synodPort"] = service.port
    return service


def write_env_file(path, lines):
    directory = os.path.dirname(os.path.abspath(path))
    fd, temporary = tempfile.mkstemp(dir=directory, prefix=".cloud_sim_env")
    with os.fdopen(fd, "w") as f:
        f.write("".join(line + "\n" for line in lines))
    os.chmod(temporary, 0o644)
    os.replace(temporary, path)


def main(argv):
    args = parse_args(argv)
    if args.state_dir:
        state_dir = os.path.abspath(args.state_dir)
        os.makedirs(state_dir, mode=0o700, exist_ok=True)
        os.chmod(state_dir, 0o700)
        temporary_dir = None
    else:
        state_dir = temporary_dir = tempfile.mkdtemp(prefix="cloud_sim.")
    try:
        identity = Identity(state_dir, os.path.abspath(args.ca_file) if args.ca_file else None)
        config = {
            "signerId": args.signer_id,
            "scanAfter": -1 if args.stall else args.scan_after,
            "completeAfter": args.complete_after,
            "reissueServiceData": 0,
            "breakSignature": args.break_signature,
            "authenticatorSignerId": args.data_signer_id,
            "serverAuthenticatorSignerId": args.data_signer_id,
            "dataLength": args.data_length,
            "synodHost": args.synod_host,
            "synodPort": args.synod_port,
            "startupRules": args.fail,
        }
        low, high = args.signer_range
        if not low <= args.signer_id <= high:
            log("warning: signer id %d lies outside the range %d-%d" % (args.signer_id, low, high))
        state = SimState(identity, config, state_dir, persist=temporary_dir is None)

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        context.load_cert_chain(identity.tls_cert_file, identity.tls_key_file)
        server = SimServer(args.port, state, context, args.quiet)
        if args.stream:
            state.stream = start_stream_service(state, identity, args)
        port = server.server_address[1]

        settings = [
            ("TAVLO_API_URL", "https://127.0.0.1:%d" % port),
            ("TAVLO_CA_FILE", identity.ca_file),
            ("TAVLO_ROOT_AUTHENTICATOR", identity.root_record(args.signer_id).hex()),
            ("TAVLO_SIGNER_RANGE", "%d-%d" % (low, high)),
        ]
        lines = ["export %s=%s" % (name, shlex.quote(value)) for name, value in settings]
        if args.env_file:
            write_env_file(args.env_file, lines)

        stop = threading.Event()
        signal.signal(signal.SIGTERM, lambda *_: stop.set())
        signal.signal(signal.SIGINT, lambda *_: stop.set())
        thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2},
                                  daemon=True)
        thread.start()
        log("listening on https://127.0.0.1:%d, state in %s" % (port, state_dir))
        sys.stdout.write("".join(line + "\n" for line in lines) + "READY\n")
        sys.stdout.flush()
        while not stop.wait(1.0):
            pass
        log("stopping")
        server.shutdown()
        server.server_close()
        if state.stream is not None:
            state.stream.stop()
        thread.join(5)
        return 0
    finally:
        if temporary_dir is not None:
            shutil.rmtree(temporary_dir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
