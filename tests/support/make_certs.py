#!/usr/bin/env python3
"""Makes test certificates with the openssl command line (genpkey, req, x509).

Usage: make_certs.py DIR < PLAN

PLAN has one certificate per line, fields separated by tabs, in an order where every issuer
comes before what it issues:
    id  common-name  key  issuer  days  digest  extension...
key:    ec256 | ec384 | ed25519 | rsa2048 | rsapss (RSA key, certificates it signs use PSS) |
        same:ID (the key of certificate ID)
issuer: "-" for a self-signed certificate, else the id of an earlier certificate
days:   validity from now on
digest: sha256 | sha384 | sha512 (ignored for Ed25519 issuers)
each extension is one line of an openssl extension section, e.g. "basicConstraints=critical,CA:TRUE".

Writes DIR/ID.pem and DIR/ID.der for every certificate, DIR/ID.key for every fresh key, and
DIR/ID.keypath naming the file of the certificate's key.
"""
import base64
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor


def run(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def new_key_options(kind, path):
    """req options that make a fresh key of `kind` into `path`."""
    algorithm = {"ec256": ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"],
                 "ec384": ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-384"],
                 "ed25519": ["-newkey", "ed25519"],
                 "rsa2048": ["-newkey", "rsa:2048"],
                 "rsapss": ["-newkey", "rsa:2048"]}
    if kind not in algorithm:
        raise SystemExit("unknown key kind " + kind)
    return algorithm[kind] + ["-nodes", "-keyout", path]


def signing_options(issuer_key_kind, digest):
    if issuer_key_kind == "ed25519":
        return []
    options = ["-" + digest]
    if issuer_key_kind == "rsapss":
        options += ["-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:digest",
                    "-sigopt", "rsa_mgf1_md:" + digest]
    return options


def make_one(out, cert, key_kind):
    serial, ident, cn, key, issuer, days, digest, extensions = cert
    key_path = os.path.join(out, ident + ".key")
    if key.startswith("same:"):
        with open(os.path.join(out, key[len("same:"):] + ".keypath")) as f:
            key_path = f.read()
        key_options = ["-key", key_path]
    else:
        key_options = new_key_options(key, key_path)
    config = os.path.join(out, ident + ".cnf")
    with open(config, "w") as f:
        f.write("[req]\ndistinguished_name=dn\n[dn]\n[ext]\n")
        for extension in extensions:
            f.write(extension + "\n")
    pem = os.path.join(out, ident + ".pem")
    subject = "/CN=" + cn
    if issuer == "-":
        run("req", "-x509", "-new", *key_options, "-subj", subject, "-days", days, "-set_serial", serial,
            "-config", config, "-extensions", "ext", *signing_options(key_kind[ident], digest), "-out", pem)
    else:
        csr = os.path.join(out, ident + ".csr")
        run("req", "-new", *key_options, "-subj", subject, "-config", config, "-out", csr)
        run("x509", "-req", "-in", csr, "-CA", os.path.join(out, issuer + ".pem"),
            "-CAkey", open(os.path.join(out, issuer + ".keypath")).read(), "-set_serial", serial, "-days", days,
            "-extfile", config, "-extensions", "ext", *signing_options(key_kind[issuer], digest), "-out", pem)
    with open(os.path.join(out, ident + ".keypath"), "w") as f:
        f.write(key_path)
    with open(pem) as f:
        text = f.read()
    body = text.split("-----BEGIN CERTIFICATE-----")[1].split("-----END CERTIFICATE-----")[0]
    with open(os.path.join(out, ident + ".der"), "wb") as f:
        f.write(base64.b64decode("".join(body.split())))


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    certs = []
    for line in sys.stdin.read().splitlines():
        if line.strip():
            ident, cn, key, issuer, days, digest, *extensions = line.split("\t")
            certs.append((str(len(certs) + 1), ident, cn, key, issuer, days, digest, extensions))
    # Key kinds and depths first, so that each wave of certificates (all issuers made) runs in parallel.
    key_kind, depth = {}, {}
    for _, ident, _, key, issuer, *_ in certs:
        key_kind[ident] = key_kind[key[len("same:"):]] if key.startswith("same:") else key
        depth[ident] = 0 if issuer == "-" else depth[issuer] + 1
        if key.startswith("same:"):
            depth[ident] = max(depth[ident], depth[key[len("same:"):]] + 1)
    with ThreadPoolExecutor(max_workers=4) as pool:
        for level in range(max(depth.values(), default=-1) + 1):
            wave = [c for c in certs if depth[c[1]] == level]
            list(pool.map(lambda c: make_one(out, c, key_kind), wave))


if __name__ == "__main__":
    main()
