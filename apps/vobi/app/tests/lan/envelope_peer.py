"""A connecting device built only on dissononce (Noise) and cryptography
(X25519, Ed25519, HKDF, ChaCha20-Poly1305), independent of Vobi's code.

  envelope_peer.py <fd> <noise secret> <listener noise key> <device> <now>
                   <sealed epoch key> <library> <epoch> [then]

Over the connected socket at <fd> (the marker byte already sent): the KK
handshake as initiator, this side's Hello, every message up to the
listener's BatchesDone, then a Refusal "done-test" -- or, as <then> says,
a second Hello (reporting the listener's Refusal) or a tampered frame
(reporting whether the listener closed without a byte). It opens its epoch key
from its sealed copy, checks each Batch envelope's signature and opens it.
Prints {"hello", "received", "rows"} as JSON."""
import json
import os
import socket
import struct
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../../../libs/vobi-core/lan/tests"))
import noise_peer  # noqa: E402

ENVELOPE_LABEL = b"vobi-sync-envelope-v1"
SEAL_LABEL = b"vobi-sync-seal-v1"
EPOCH_HEAD = b"vobi-sync-epoch1"
MASK = 0xFFFFFFFF


def rotl(v, n):
    return ((v << n) & MASK) | (v >> (32 - n))


def hchacha20(key, nonce16):
    s = list(struct.unpack("<4I", b"expand 32-byte k")) + list(struct.unpack("<8I", key)) + \
        list(struct.unpack("<4I", nonce16))

    def qr(a, b, c, d):
        s[a] = (s[a] + s[b]) & MASK; s[d] = rotl(s[d] ^ s[a], 16)
        s[c] = (s[c] + s[d]) & MASK; s[b] = rotl(s[b] ^ s[c], 12)
        s[a] = (s[a] + s[b]) & MASK; s[d] = rotl(s[d] ^ s[a], 8)
        s[c] = (s[c] + s[d]) & MASK; s[b] = rotl(s[b] ^ s[c], 7)

    for _ in range(10):
        qr(0, 4, 8, 12); qr(1, 5, 9, 13); qr(2, 6, 10, 14); qr(3, 7, 11, 15)
        qr(0, 5, 10, 15); qr(1, 6, 11, 12); qr(2, 7, 8, 13); qr(3, 4, 9, 14)
    return struct.pack("<8I", *(s[0:4] + s[12:16]))


def xchacha_open(key, nonce24, ciphertext, ad):
    sub = hchacha20(key, nonce24[:16])
    return ChaCha20Poly1305(sub).decrypt(b"\x00" * 4 + nonce24[16:], ciphertext, ad)


def hkdf(salt, ikm, info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info).derive(ikm)


def open_seal(secret, sealed, context):
    me = X25519PrivateKey.from_private_bytes(secret)
    ephemeral = sealed[:32]
    shared = me.exchange(X25519PublicKey.from_public_bytes(ephemeral))
    mine = me.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    key = hkdf(ephemeral + mine, shared, SEAL_LABEL)
    return xchacha_open(key, sealed[32:56], sealed[56:], context)


def open_envelope(data, epoch_key):
    cursor = 1
    texts = []
    for _ in range(2):
        (n,) = struct.unpack(">H", data[cursor:cursor + 2])
        texts.append(data[cursor + 2:cursor + 2 + n].decode())
        cursor += 2 + n
    signer = data[cursor:cursor + 32]
    nonce = data[cursor + 32:cursor + 56]
    header = data[:cursor + 56]
    signature = data[cursor + 56:cursor + 120]
    ciphertext = data[cursor + 120:]
    Ed25519PublicKey.from_public_bytes(signer).verify(signature, header + ciphertext)
    key = hkdf(None, epoch_key, ENVELOPE_LABEL)
    return texts, signer.hex(), json.loads(xchacha_open(key, nonce, ciphertext, header))


def main():
    fd, secret, remote, device, now, sealed, library, epoch = sys.argv[1:9]
    then = sys.argv[9] if len(sys.argv) > 9 else "done"
    context = EPOCH_HEAD + library.encode() + b"/" + epoch.encode() + b"/" + device.encode()
    epoch_key = open_seal(bytes.fromhex(secret), bytes.fromhex(sealed), context)

    sock = socket.socket(fileno=int(fd))
    hs = noise_peer.handshake(True, secret, remote)
    m1 = bytearray()
    hs.write_message(b"", m1)
    sock.sendall(noise_peer.frame(bytes(m1)))
    send, recv = hs.read_message(noise_peer.read_frame(sock), bytearray())
    hello = {"proto": 1, "min_proto": 1, "device": device, "date": float(now),
             "epoch": epoch, "vector": {}, "full": False}
    noise_peer.send_message(sock, send, b"\x01" + json.dumps(hello, separators=(",", ":")).encode())
    received, rows, peer_hello = [], [], None
    while not received or received[-1] != "BatchesDone":
        message = noise_peer.read_message(sock, recv)
        received.append(noise_peer.KINDS.get(message[0], "?"))
        if message[0] == 1:
            peer_hello = json.loads(message[1:])
        if message[0] == 3:
            (lib, ep), signer, batch = open_envelope(message[1:], epoch_key)
            rows += [{"library": lib, "epoch": ep, "signer": signer, "row": r} for r in batch]
    report = {"hello": peer_hello, "received": received, "rows": rows}
    if then == "second-hello":
        noise_peer.send_message(sock, send, b"\x01" + json.dumps(hello, separators=(",", ":")).encode())
        while True:
            message = noise_peer.read_message(sock, recv)
            if message[0] == 9:
                report["refusal"] = json.loads(message[1:])
                break
    elif then == "tamper":
        sealed_frame = bytearray(send.encrypt_with_ad(b"", b"\x00\x08"))
        sealed_frame[0] ^= 0x01
        sock.sendall(noise_peer.frame(bytes(sealed_frame)))
        sock.settimeout(10)
        report["answer"] = sock.recv(65536).hex()
    else:
        noise_peer.send_message(sock, send, b"\x09" + json.dumps("done-test").encode())
    sock.close()
    print(json.dumps(report))


if __name__ == "__main__":
    main()
