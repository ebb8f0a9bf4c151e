#!/usr/bin/env python3
"""Writes the seed inputs of fuzz/x509_chain: the x509-limbo server chains of the shared test data,
and chains made here with the cryptography package that reach the verifier's other rules (name
constraints, path lengths, extended key usages, loops, many candidates under one name, depth).

    fuzz/seeds/x509_chain.py SHARED_TESTDATA_DIR OUTPUT_DIR

The keys here are throwaway: the target gives every certificate a key of its own and signs it again.
"""
import datetime
import ipaddress
import json
import pathlib
import struct
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

KEY = ec.generate_private_key(ec.SECP256R1())
START = datetime.datetime(2026, 1, 1, tzinfo=datetime.timezone.utc)
NOW = int(datetime.datetime(2026, 6, 1, tzinfo=datetime.timezone.utc).timestamp())


def encode(flags, now, name, ders):
    out = bytes([flags]) + struct.pack(">Q", now) + struct.pack(">H", len(name)) + name.encode()
    for der in ders:
        out += struct.pack(">H", len(der)) + der
    return out


def name_of(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def cert(subject, issuer, ca=None, pathlen=None, dns=(), ips=(), eku=None, permitted=None, excluded=None,
         serial=1, key_usage=True):
    b = (x509.CertificateBuilder().subject_name(name_of(subject)).issuer_name(name_of(issuer))
         .public_key(KEY.public_key()).serial_number(serial)
         .not_valid_before(START).not_valid_after(START + datetime.timedelta(days=3650)))
    if ca is not None:
        b = b.add_extension(x509.BasicConstraints(ca=ca, path_length=pathlen if ca else None), critical=True)
    if key_usage:
        b = b.add_extension(x509.KeyUsage(digital_signature=not ca, content_commitment=False, key_encipherment=False,
                                          data_encipherment=False, key_agreement=False, key_cert_sign=bool(ca),
                                          crl_sign=bool(ca), encipher_only=False, decipher_only=False), critical=True)
    names = [x509.DNSName(d) for d in dns] + [x509.IPAddress(ipaddress.ip_address(i)) for i in ips]
    if names:
        b = b.add_extension(x509.SubjectAlternativeName(names), critical=False)
    if eku is not None:
        b = b.add_extension(x509.ExtendedKeyUsage(eku), critical=False)
    if permitted is not None or excluded is not None:
        b = b.add_extension(x509.NameConstraints(
            permitted_subtrees=[x509.DNSName(d) for d in permitted] if permitted else None,
            excluded_subtrees=[x509.DNSName(d) for d in excluded] if excluded else None), critical=True)
    return b.sign(KEY, hashes.SHA256()).public_bytes(serialization.Encoding.DER)


def made_chains():
    server = [ExtendedKeyUsageOID.SERVER_AUTH]
    root = cert("Seed Root", "Seed Root", ca=True)
    yield "made-simple", encode(1, NOW, "www.example.com", [
        cert("leaf", "Seed Int", ca=False, dns=["www.example.com"], eku=server),
        cert("Seed Int", "Seed Root", ca=True, pathlen=0), root])
    constrained = cert("Seed Root", "Seed Root", ca=True, permitted=["example.com", ".example.org"],
                       excluded=["bad.example.com"])
    for i, host in enumerate(["a.example.com", "x.bad.example.com", "example.org.evil", "*.example.com"]):
        yield f"made-name-constraints-{i}", encode(1, NOW, host.replace("*", "w"), [
            cert("leaf", "Seed Int", ca=False, dns=[host, "other.example.com"], eku=server),
            cert("Seed Int", "Seed Root", ca=True, excluded=["evil.example.com"]), constrained])
    yield "made-path-length", encode(1, NOW, "www.example.com", [
        cert("leaf", "Int 2", ca=False, dns=["www.example.com"]),
        cert("Int 2", "Int 1", ca=True), cert("Int 1", "Seed Root", ca=True, pathlen=0), root])
    yield "made-intermediate-eku", encode(1, NOW, "www.example.com", [
        cert("leaf", "Seed Int", ca=False, dns=["www.example.com"], eku=server),
        cert("Seed Int", "Seed Root", ca=True, eku=[ExtendedKeyUsageOID.CLIENT_AUTH]), root])
    yield "made-loop", encode(1, NOW, "www.example.com", [
        cert("leaf", "Int A", ca=False, dns=["www.example.com"]),
        cert("Int A", "Int B", ca=True), cert("Int B", "Int A", ca=True),
        cert("Int B", "Seed Root", ca=True, serial=2), root])
    yield "made-many-candidates", encode(1, NOW, "www.example.com", [
        cert("leaf", "Loop", ca=False, dns=["www.example.com"])] +
        [cert("Loop", "Loop", ca=True, serial=10 + i) for i in range(12)] + [root])
    yield "made-deep", encode(1, NOW, "www.example.com", [
        cert("leaf", "Int 9", ca=False, dns=["www.example.com"])] +
        [cert(f"Int {i}", f"Int {i - 1}" if i > 1 else "Seed Root", ca=True) for i in range(9, 0, -1)] + [root])
    yield "made-ip-wildcard", encode(2, NOW, "127.0.0.1", [
        cert("leaf", "Seed Root", ca=False, dns=["*.example.com"], ips=["127.0.0.1", "::1"], key_usage=False),
        root, cert("Other Root", "Other Root", ca=True)])


def limbo_chains(shared):
    for path in sorted((shared / "x509-limbo-online").glob("*.limbo.json")):
        case = json.loads(path.read_text())
        if isinstance(case, dict) and "testcases" in case:
            case = case["testcases"][0]
        pems = [case["peer_certificate"]] + case["untrusted_intermediates"] + case["trusted_certs"]
        ders = [x509.load_pem_x509_certificate(p.encode()).public_bytes(serialization.Encoding.DER) for p in pems]
        when = int(datetime.datetime.fromisoformat(case["validation_time"]).timestamp())
        roots = len(case["trusted_certs"])
        yield "limbo-" + path.name.removesuffix(".limbo.json"), encode((roots - 1) % 3, when,
                                                                        case["expected_peer_name"]["value"], ders)


def main():
    shared, out = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    out.mkdir(parents=True, exist_ok=True)
    for name, data in list(made_chains()) + list(limbo_chains(shared)):
        (out / name).write_bytes(data)


if __name__ == "__main__":
    main()
