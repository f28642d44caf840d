"""The wire codec (RFC 4251 section 5), the message numbers and the constants
every module of the hostile server shares."""

import struct

from cryptography.hazmat.primitives import hashes

VERSION = b"SSH-2.0-HostileTest_1.0"
KEX = ["curve25519-sha256", "curve25519-sha256@libssh.org"]
STRICT_S, STRICT_C = "kex-strict-s-v00@openssh.com", "kex-strict-c-v00@openssh.com"
SIGNATURES = {"ssh-ed25519": None, "rsa-sha2-256": hashes.SHA256, "rsa-sha2-512": hashes.SHA512,
              "ssh-rsa": hashes.SHA1}
WINDOW, MAX_PACKET = 2 * 1024 * 1024, 32768
MAX_INCOMING = 256 * 1024
GOODBYE = "hostile server goes away"
KEX_IDS = set(range(20, 50))

(DISCONNECT, IGNORE, UNIMPLEMENTED, DEBUG, SERVICE_REQUEST, SERVICE_ACCEPT, EXT_INFO,
 KEXINIT, NEWKEYS, ECDH_INIT, ECDH_REPLY) = (1, 2, 3, 4, 5, 6, 7, 20, 21, 30, 31)
(USERAUTH_REQUEST, USERAUTH_FAILURE, USERAUTH_SUCCESS, USERAUTH_PK_OK) = (50, 51, 52, 60)
GLOBAL_REQUEST, REQUEST_SUCCESS, REQUEST_FAILURE = 80, 81, 82
(CHANNEL_OPEN, OPEN_CONFIRMATION, OPEN_FAILURE, WINDOW_ADJUST, CHANNEL_DATA, EXTENDED_DATA, CHANNEL_EOF,
 CHANNEL_CLOSE, CHANNEL_REQUEST, CHANNEL_SUCCESS, CHANNEL_FAILURE) = range(90, 101)


class ProtocolError(Exception):
    """A fault in what the client sent: DISCONNECT 2 and the end."""


class Closed(Exception):
    """The client closed the connection."""


class ServerEnd(Exception):
    """The scenario ended the connection."""


def u32(n):
    return struct.pack(">I", n & 0xFFFFFFFF)


def string(b):
    if isinstance(b, str):
        b = b.encode()
    return u32(len(b)) + b


def mpint(b):
    """An unsigned big-endian number as mpint."""
    b = b.lstrip(b"\0")
    if b and b[0] & 0x80:
        b = b"\0" + b
    return string(b)


def boolean(v):
    return b"\1" if v else b"\0"


def namelist(names):
    return string(",".join(names))


class Reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, n):
        if self.at + n > len(self.data):
            raise ProtocolError("message too short")
        out = self.data[self.at:self.at + n]
        self.at += n
        return out

    def byte(self):
        return self.take(1)[0]

    def boolean(self):
        return self.byte() != 0

    def u32(self):
        return struct.unpack(">I", self.take(4))[0]

    def string(self):
        return self.take(self.u32())

    def text(self):
        return self.string().decode("utf-8", "replace")

    def names(self):
        text = self.text()
        return text.split(",") if text else []

    def mpint(self):
        return int.from_bytes(self.string(), "big", signed=True)
