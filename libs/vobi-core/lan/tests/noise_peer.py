"""An independent Noise_KK_25519_ChaChaPoly_SHA256 peer (dissononce) for the
session tests.

  golden <si> <ei> <sr> <er>      both sides with fixed ephemerals; prints the
                                  handshake and two transport messages (hex)
  initiator <fd> <s> <rs> <dev> <now>
  responder <fd> <s> <rs> <dev> <now>
                                  over the socket at <fd>: the handshake, this
                                  side's Hello, then every message up to the
                                  other side's BatchesDone, then a Refusal
                                  "done-test"; prints what it received as JSON

Keys are hexadecimal X25519 secrets (<s>, <si>...) or public keys (<rs>)."""
import json
import socket
import sys

from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.keypair import KeyPair
from dissononce.dh.x25519.private import PrivateKey
from dissononce.dh.x25519.public import PublicKey
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.extras.dh.dangerous.dh_nogen import NoGenDH
from dissononce.hash.sha256 import SHA256Hash
from dissononce.processing.handshakepatterns.interactive.KK import KKHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState

KINDS = {1: "Hello", 2: "Digests", 3: "Batch", 4: "BatchesDone", 5: "BlobRequest",
         6: "BlobChunk", 7: "Vector", 8: "Bye", 9: "Refusal"}


def handshake(initiator, secret_hex, remote_hex, ephemeral_hex=None):
    dh = X25519DH()
    if ephemeral_hex:
        dh = NoGenDH(dh, PrivateKey(bytes.fromhex(ephemeral_hex)))
    hs = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), SHA256Hash()), dh)
    static = X25519DH().generate_keypair(PrivateKey(bytes.fromhex(secret_hex)))
    hs.initialize(KKHandshakePattern(), initiator, b"", s=static, rs=PublicKey(bytes.fromhex(remote_hex)))
    return hs


def public_of(secret_hex):
    return X25519DH().generate_keypair(PrivateKey(bytes.fromhex(secret_hex))).public.data.hex()


def recv_exact(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            raise EOFError
        out += chunk
    return out


def read_frame(sock):
    head = recv_exact(sock, 2)
    return recv_exact(sock, (head[0] << 8) | head[1])


def frame(data):
    return bytes([len(data) >> 8, len(data) & 0xFF]) + data


def send_message(sock, send, message):
    # Messages here fit one fragment: flag 0, then the message.
    sock.sendall(frame(send.encrypt_with_ad(b"", b"\x00" + message)))


def read_message(sock, recv):
    body = b""
    while True:
        plain = recv.decrypt_with_ad(b"", read_frame(sock))
        body += plain[1:]
        if plain[0] == 0:
            return body


def live(role, fd, secret_hex, remote_hex, device_hex, now):
    sock = socket.socket(fileno=int(fd))
    hs = handshake(role == "initiator", secret_hex, remote_hex)
    if role == "initiator":
        m1 = bytearray()
        hs.write_message(b"", m1)
        sock.sendall(frame(bytes(m1)))
        send, recv = hs.read_message(read_frame(sock), bytearray())
    else:
        hs.read_message(read_frame(sock), bytearray())
        m2 = bytearray()
        recv, send = hs.write_message(b"", m2)
        sock.sendall(frame(bytes(m2)))
    hello = {"proto": 1, "min_proto": 1, "device": device_hex, "date": float(now),
             "epoch": None, "vector": {}, "full": False}
    send_message(sock, send, b"\x01" + json.dumps(hello, separators=(",", ":")).encode())
    received = []
    peer_hello = None
    while not received or received[-1] != "BatchesDone":
        message = read_message(sock, recv)
        received.append(KINDS.get(message[0], "?"))
        if message[0] == 1:
            peer_hello = json.loads(message[1:])
    send_message(sock, send, b"\x09" + json.dumps("done-test").encode())
    sock.close()
    print(json.dumps({"received": received, "hello": peer_hello}))


def main():
    if sys.argv[1] == "golden":
        si, ei, sr, er = sys.argv[2:6]
        i = handshake(True, si, public_of(sr), ei)
        r = handshake(False, sr, public_of(si), er)
        m1 = bytearray()
        i.write_message(b"", m1)
        r.read_message(bytes(m1), bytearray())
        m2 = bytearray()
        r_recv, r_send = r.write_message(b"", m2)
        i_send, i_recv = i.read_message(bytes(m2), bytearray())
        t1 = i_send.encrypt_with_ad(b"", b"ping")
        t2 = r_send.encrypt_with_ad(b"", b"pong")
        assert r_recv.decrypt_with_ad(b"", t1) == b"ping"
        print(json.dumps({"msg1": bytes(m1).hex(), "msg2": bytes(m2).hex(), "t1": t1.hex(), "t2": t2.hex()}))
    else:
        live(sys.argv[1], *sys.argv[2:7])


if __name__ == "__main__":
    main()
