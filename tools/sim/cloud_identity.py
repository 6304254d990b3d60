#!/usr/bin/env python3
"""The simulated cloud's identities: test CA, TLS certificate, signing keys, P-256 helpers.

Written apart from the hub's own code. Raw points are X then Y, raw signatures r then s, 32
bytes each. Part of the cloud simulator (cloud_sim.py); see tools/sim/README.md.
"""

import datetime
import ipaddress
import os
import struct
import sys

from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import (
    decode_dss_signature, encode_dss_signature)
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

# Bytes of the certificates that a hub does not interpret; fixed so that the data is
# reproducible apart from the signatures.
ROOT_RECORD_RESERVED = b"\x01\x00\x00\x00"
AUTHENTICATOR_HEADER = b"\x01\x00\x00\x00" + b"\x00" * 8
AUTHENTICATOR_RESERVED = b"\x00\x00"
SERVER_AUTHENTICATOR_RESERVED = b"\x01\x00\x00\x00"

DEFAULT_SIGNER_ID = 4097
DEFAULT_SIGNER_RANGE = (4096, 4111)

KEY_FILES = {
    "root": "root-authenticator-key.pem",
    "serverAuthenticator": "server-authenticator-key.pem",
    "authenticator": "authenticator-key.pem",
    "server": "server-key.pem",
}


def log(message):
    stamp = datetime.datetime.now().strftime("%H:%M:%S.%f")[:-3]
    sys.stderr.write("cloud_sim %s %s\n" % (stamp, message))
    sys.stderr.flush()


def mask(secret):
    return "*" * len(secret)


# --- P-256 helpers: raw points (X then Y) and raw signatures (r then s), 32 bytes each ---

def raw_public(private_key):
    point = private_key.public_key().public_bytes(
        serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
    return point[1:]


def public_from_raw(raw):
    """The P-256 public key of a 64-byte point; raises ValueError for a point off the curve."""
    if len(raw) != 64:
        raise ValueError("point must be 64 bytes")
    return ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), b"\x04" + raw)


def sign_raw(private_key, data):
    r, s = decode_dss_signature(private_key.sign(data, ec.ECDSA(hashes.SHA256())))
    return r.to_bytes(32, "big") + s.to_bytes(32, "big")


def verify_raw(public_key, data, signature):
    if len(signature) != 64:
        return False
    der = encode_dss_signature(int.from_bytes(signature[:32], "big"),
                               int.from_bytes(signature[32:], "big"))
    try:
        public_key.verify(der, data, ec.ECDSA(hashes.SHA256()))
        return True
    except InvalidSignature:
        return False


def corrupt(signature):
    return signature[:-1] + bytes([signature[-1] ^ 0x01])


# --- Identities: test CA, TLS certificate, signing keys ---

def write_private(path, key):
    pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                            serialization.NoEncryption())
    fd = os.open(path + ".tmp", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(pem)
    os.replace(path + ".tmp", path)


def write_public_file(path, data):
    with open(path + ".tmp", "wb") as f:
        f.write(data)
    os.replace(path + ".tmp", path)


def load_or_create_key(path):
    if os.path.exists(path):
        with open(path, "rb") as f:
            key = serialization.load_pem_private_key(f.read(), password=None)
        if isinstance(key, ec.EllipticCurvePrivateKey) and key.curve.name == "secp256r1":
            return key
        log("ignoring %s: not a P-256 key" % path)
    key = ec.generate_private_key(ec.SECP256R1())
    write_private(path, key)
    return key


def not_after(cert):
    value = getattr(cert, "not_valid_after_utc", None)
    if value is None:
        value = cert.not_valid_after.replace(tzinfo=datetime.timezone.utc)
    return value


def make_ca(key):
    now = datetime.datetime.now(datetime.timezone.utc)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "velto hub test CA")])
    ski = x509.SubjectKeyIdentifier.from_public_key(key.public_key())
    return (x509.CertificateBuilder()
            .subject_name(name).issuer_name(name)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=365))
            .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
            .add_extension(x509.KeyUsage(
                digital_signature=False, content_commitment=False, key_encipherment=False,
                data_encipherment=False, key_agreement=False, key_cert_sign=True,
                crl_sign=True, encipher_only=False, decipher_only=False), critical=True)
            .add_extension(ski, critical=False)
            .sign(key, hashes.SHA256()))


def make_server_cert(ca_key, ca_cert, key):
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_ski = ca_cert.extensions.get_extension_for_class(x509.SubjectKeyIdentifier).value
    return (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")]))
            .issuer_name(ca_cert.subject)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
            # 127.0.0.1 also as a DNS name: a client that compares the host text with the DNS
            # names only (not the address entries) still accepts the simulator.
            .add_extension(x509.SubjectAlternativeName([
                x509.DNSName("localhost"),
                x509.DNSName("127.0.0.1"),
                x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(
                digital_signature=True, content_commitment=False, key_encipherment=False,
                data_encipherment=False, key_agreement=False, key_cert_sign=False,
                crl_sign=False, encipher_only=False, decipher_only=False), critical=True)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]),
                           critical=False)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()),
                           critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_subject_key_identifier(ca_ski),
                           critical=False)
            .sign(ca_key, hashes.SHA256()))


class Identity:
    """Everything the simulated service signs with; kept in the state directory."""

    def __init__(self, state_dir, ca_file):
        self.state_dir = state_dir
        self.keys = {role: load_or_create_key(os.path.join(state_dir, name))
                     for role, name in KEY_FILES.items()}
        self.ca_key = load_or_create_key(os.path.join(state_dir, "ca-key.pem"))
        ca_path = os.path.join(state_dir, "ca.pem")
        self.ca_cert = None
        if os.path.exists(ca_path):
            with open(ca_path, "rb") as f:
                cert = x509.load_pem_x509_certificate(f.read())
            fresh = not_after(cert) > datetime.datetime.now(datetime.timezone.utc) + \
                datetime.timedelta(days=2)
            same_key = cert.public_key().public_numbers() == \
                self.ca_key.public_key().public_numbers()
            if fresh and same_key:
                self.ca_cert = cert
        if self.ca_cert is None:
            self.ca_cert = make_ca(self.ca_key)
            write_public_file(ca_path, self.ca_cert.public_bytes(serialization.Encoding.PEM))
        self.ca_file = ca_file or ca_path
        if self.ca_file != ca_path:
            write_public_file(self.ca_file, self.ca_cert.public_bytes(serialization.Encoding.PEM))
        # The TLS key and certificate are made new at every start.
        self.tls_key_file = os.path.join(state_dir, "tls-key.pem")
        self.tls_cert_file = os.path.join(state_dir, "tls-cert.pem")
        tls_key = ec.generate_private_key(ec.SECP256R1())
        write_private(self.tls_key_file, tls_key)
        write_public_file(self.tls_cert_file, make_server_cert(
            self.ca_key, self.ca_cert, tls_key).public_bytes(serialization.Encoding.PEM))

    def root_record(self, signer_id):
        return struct.pack("<H", signer_id) + ROOT_RECORD_RESERVED + raw_public(self.keys["root"])

    def server_public(self):
        return raw_public(self.keys["server"])

