# A hostile TLS 1.3 server on 127.0.0.1, written from RFC 8446 with python3-cryptography alone:
# it completes one handshake (x25519, TLS_AES_128_GCM_SHA256, an ECDSA P-256 leaf), then sends
# protected records that carry nothing but padding until the client goes away.
#
# argv: the leaf certificate (PEM), its key (PEM), seconds before the server ends by itself.
# Prints its port on the first line.
import hashlib
import hmac
import os
import socket
import struct
import sys
import threading

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, x25519
from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def hkdf_extract(salt, ikm):
    return hmac.new(salt, ikm, hashlib.sha256).digest()


def hkdf_expand_label(secret, label, context, length):
    full = b'tls13 ' + label
    info = struct.pack('>HB', length, len(full)) + full + bytes([len(context)]) + context
    out, block, counter = b'', b'', 1
    while len(out) < length:
        block = hmac.new(secret, block + info + bytes([counter]), hashlib.sha256).digest()
        out += block
        counter += 1
    return out[:length]


def derive_secret(secret, label, transcript):
    return hkdf_expand_label(secret, label, hashlib.sha256(transcript).digest(), 32)


class Sealer:
    def __init__(self, secret):
        self.aead = AESGCM(hkdf_expand_label(secret, b'key', b'', 16))
        self.iv = hkdf_expand_label(secret, b'iv', b'', 12)
        self.sequence = 0

    def record(self, content_type, content, padding=0):
        inner = content + bytes([content_type]) + bytes(padding)
        header = b'\x17\x03\x03' + struct.pack('>H', len(inner) + 16)
        nonce = bytes(a ^ b for a, b in zip(self.iv, self.sequence.to_bytes(12, 'big')))
        self.sequence += 1
        return header + self.aead.encrypt(nonce, inner, header)


def read_exact(conn, n):
    data = b''
    while len(data) < n:
        piece = conn.recv(n - len(data))
        if not piece:
            raise OSError('closed')
        data += piece
    return data


def read_client_hello(conn):
    header = read_exact(conn, 5)
    body = read_exact(conn, struct.unpack('>H', header[3:5])[0])
    assert body[0] == 1, 'not a ClientHello'
    pos = 4 + 2 + 32
    session_id = body[pos + 1:pos + 1 + body[pos]]
    pos += 1 + body[pos]
    pos += 2 + struct.unpack('>H', body[pos:pos + 2])[0]  # cipher suites
    pos += 1 + body[pos]  # compression methods
    end = pos + 2 + struct.unpack('>H', body[pos:pos + 2])[0]
    pos += 2
    client_share = None
    while pos < end:
        kind, length = struct.unpack('>HH', body[pos:pos + 4])
        data = body[pos + 4:pos + 4 + length]
        pos += 4 + length
        if kind == 0x0033:
            at = 2
            while at < len(data):
                group, size = struct.unpack('>HH', data[at:at + 4])
                if group == 0x001D:
                    client_share = data[at + 4:at + 4 + size]
                at += 4 + size
    return body, session_id, client_share


def handshake_message(kind, body):
    return bytes([kind]) + len(body).to_bytes(3, 'big') + body


def serve(conn, leaf_der, leaf_key):
    client_hello, session_id, client_share = read_client_hello(conn)
    private = x25519.X25519PrivateKey.generate()
    public = private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    extensions = struct.pack('>HHH', 0x002B, 2, 0x0304) + struct.pack('>HHHH', 0x0033, 36, 0x001D, 32) + public
    server_hello = handshake_message(2, b'\x03\x03' + os.urandom(32) + bytes([len(session_id)]) + session_id +
                                     b'\x13\x01\x00' + struct.pack('>H', len(extensions)) + extensions)
    conn.sendall(b'\x16\x03\x03' + struct.pack('>H', len(server_hello)) + server_hello)
    transcript = client_hello + server_hello

    shared = private.exchange(x25519.X25519PublicKey.from_public_bytes(client_share))
    early = hkdf_extract(bytes(32), bytes(32))
    handshake_secret = hkdf_extract(derive_secret(early, b'derived', b''), shared)
    server_handshake = derive_secret(handshake_secret, b's hs traffic', transcript)
    sealer = Sealer(server_handshake)

    flight = b''
    for message in (
            handshake_message(8, b'\x00\x00'),
            handshake_message(11, b'\x00' + (len(leaf_der) + 5).to_bytes(3, 'big') + len(leaf_der).to_bytes(3, 'big') +
                              leaf_der + b'\x00\x00')):
        transcript += message
        flight += sealer.record(22, message)
    signed = b' ' * 64 + b'TLS 1.3, server CertificateVerify\x00' + hashlib.sha256(transcript).digest()
    signature = leaf_key.sign(signed, ec.ECDSA(hashes.SHA256()))
    verify = handshake_message(15, b'\x04\x03' + struct.pack('>H', len(signature)) + signature)
    transcript += verify
    flight += sealer.record(22, verify)
    finished_key = hkdf_expand_label(server_handshake, b'finished', b'', 32)
    finished = handshake_message(20, hmac.new(finished_key, hashlib.sha256(transcript).digest(), hashlib.sha256).digest())
    transcript += finished
    flight += sealer.record(22, finished)
    conn.sendall(flight)

    master = hkdf_extract(derive_secret(handshake_secret, b'derived', b''), bytes(32))
    application = Sealer(derive_secret(master, b's ap traffic', transcript))
    # Empty application data behind as much padding as a record may hold, without end.
    burst = b''.join(application.record(23, b'', 16384) for _ in range(8))
    while True:
        conn.sendall(burst)
        burst = b''.join(application.record(23, b'', 16384) for _ in range(8))


def main():
    leaf_der = x509.load_pem_x509_certificate(open(sys.argv[1], 'rb').read()).public_bytes(serialization.Encoding.DER)
    leaf_key = serialization.load_pem_private_key(open(sys.argv[2], 'rb').read(), None)
    threading.Timer(float(sys.argv[3]), lambda: os._exit(0)).start()
    server = socket.create_server(('127.0.0.1', 0))
    print(server.getsockname()[1], flush=True)
    conn, _ = server.accept()
    try:
        serve(conn, leaf_der, leaf_key)
    except OSError:
        pass
    os._exit(0)


main()
