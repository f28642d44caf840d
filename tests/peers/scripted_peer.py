#!/usr/bin/env python3
"""A scripted SSH-2 server for the transport tests, written from RFC 4253.

It listens on a free loopback port, writes the port to PORT_FILE, takes one
client and runs the script: raw bytes and lines, packets it frames itself
(section 6, no cipher and no MAC: block size 8), pauses, and waits for what
the client sends. Everything the client sends is decoded with the same
framing: its identification line (up to the first LF), then its packets. Once
the script is done it reads on until the client closes or the linger time
ends, then writes a JSON report to REPORT_FILE and exits.

Usage: scripted_peer.py SCRIPT_FILE REPORT_FILE PORT_FILE

The script is JSON: {"steps": [...], "linger": seconds}. Steps:
  {"send": HEX} / {"text": STRING}      raw bytes, or UTF-8 text, as they are
  {"packet": HEX}                       the payload framed: packet_length,
      padding_length, payload, random padding of 4 + ((8 - (L + 9) % 8) % 8)
      bytes; "padding" sets the padding's size, "paddingLength" the byte sent
      as padding_length, "length" the packet_length sent
  "bytewise": true (with any send)      one byte per segment, a pause between
  "withNext": true (with any send)      held back and written with the next send
  {"awaitLine": true}                   until the client's line has arrived
  {"awaitPackets": N}                   until N of its packets are decoded
  {"awaitClose": true}                  until the client closes
  {"pause": MS}
  {"curve25519Reply": {"serverLine": TEXT, "serverKexInit": HEX}}
      the SSH_MSG_KEX_ECDH_REPLY that completes a "curve25519-sha256" exchange
      (RFC 8731) for the client's KEXINIT and ECDH_INIT received so far, signed
      with an Ed25519 host key made for it; the two fields are what the script
      sent as its line (without CR LF) and its KEXINIT payload
The report: {"line": HEX of the client's line with its LF, or null,
  "packets": [{"payload": HEX, "padding": N}], "error": the first framing
  fault or null, "rest": HEX of undecoded bytes, "closed": whether the client
  closed, "timedOut": whether a wait ran out}.
"""

import hashlib
import secrets
import select
import socket
import struct
import sys
import time

import peer_process

BLOCK = 8            # the cipher block size before keys (RFC 4253 section 6)
MAX_PACKET = 35000   # what every implementation must take
WAIT = 10.0          # seconds for any one wait


class Client:
    def __init__(self, sock):
        self.sock = sock
        self.received = b""
        self.line = None
        self.packets = []
        self.error = None
        self.offset = 0  # of the first byte not yet decoded
        self.closed = False
        self.timed_out = False

    def read(self, timeout):
        if self.closed:
            return False
        ready, _, _ = select.select([self.sock], [], [], timeout)
        if not ready:
            return False
        try:
            chunk = self.sock.recv(65536)
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            self.closed = True
            return False
        self.received += chunk
        self.decode()
        return True

    def decode(self):
        if self.line is None:
            end = self.received.find(b"\n")
            if end < 0:
                if len(self.received) > 255:
                    self.error = "client line longer than 255 bytes"
                return
            self.line = self.received[:end + 1]
            self.offset = end + 1
        while self.error is None:
            data = self.received[self.offset:]
            if len(data) < 4:
                return
            (length,) = struct.unpack(">I", data[:4])
            if length < 12 or length > MAX_PACKET or (length + 4) % BLOCK:
                self.error = "bad packet_length %d" % length
                return
            if len(data) < 4 + length:
                return
            padding = data[4]
            if padding < 4 or padding + 1 > length:
                self.error = "bad padding_length %d for packet_length %d" % (padding, length)
                return
            payload = data[5:4 + length - padding]
            self.packets.append({"payload": payload.hex(), "padding": padding})
            self.offset += 4 + length

    def wait_for(self, done):
        end = time.monotonic() + WAIT
        while not done():
            left = end - time.monotonic()
            if left <= 0:
                self.timed_out = True
                return
            if not self.read(left) and self.closed:
                return


def frame(step):
    payload = bytes.fromhex(step["packet"])
    padding = step.get("padding", 4 + ((BLOCK - (len(payload) + 9) % BLOCK) % BLOCK))
    length = step.get("length", 1 + len(payload) + padding)
    padding_byte = step.get("paddingLength", padding)
    return struct.pack(">IB", length & 0xFFFFFFFF, padding_byte) + payload + secrets.token_bytes(padding)


def ssh_string(data):
    return struct.pack(">I", len(data)) + data


def ssh_mpint(value):
    data = value.to_bytes((value.bit_length() + 8) // 8, "big") if value else b""
    return ssh_string(data)


def curve25519_reply(client, step):
    # Imported here: only this step needs the library.
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import ed25519, x25519
    raw = serialization.Encoding.Raw, serialization.PublicFormat.Raw
    client_kexinit = bytes.fromhex(client.packets[0]["payload"])
    init = [bytes.fromhex(p["payload"]) for p in client.packets if p["payload"].startswith("1e")][-1]
    (length,) = struct.unpack(">I", init[1:5])
    q_c = init[5:5 + length]
    ephemeral = x25519.X25519PrivateKey.generate()
    q_s = ephemeral.public_key().public_bytes(*raw)
    k = int.from_bytes(ephemeral.exchange(x25519.X25519PublicKey.from_public_bytes(q_c)), "big")
    host = ed25519.Ed25519PrivateKey.generate()
    k_s = ssh_string(b"ssh-ed25519") + ssh_string(host.public_key().public_bytes(*raw))
    h = hashlib.sha256(ssh_string(client.line.rstrip(b"\r\n")) + ssh_string(step["serverLine"].encode("utf-8")) +
                       ssh_string(client_kexinit) + ssh_string(bytes.fromhex(step["serverKexInit"])) +
                       ssh_string(k_s) + ssh_string(q_c) + ssh_string(q_s) + ssh_mpint(k)).digest()
    signature = ssh_string(b"ssh-ed25519") + ssh_string(host.sign(h))
    return frame({"packet": (bytes([31]) + ssh_string(k_s) + ssh_string(q_s) + ssh_string(signature)).hex()})


def bytes_of(step):
    if "send" in step:
        return bytes.fromhex(step["send"])
    if "text" in step:
        return step["text"].encode("utf-8")
    return frame(step)


def write(client, data, bytewise):
    try:
        if not bytewise:
            client.sock.sendall(data)
            return True
        for i in range(len(data)):
            client.sock.sendall(data[i:i + 1])
            time.sleep(0.005)
            client.read(0)
        return True
    except (BrokenPipeError, ConnectionResetError):
        client.closed = True
        return False


def run(script, client):
    held = b""
    for step in script["steps"]:
        if any(k in step for k in ("send", "text", "packet")):
            held += bytes_of(step)
            if step.get("withNext"):
                continue
            if not write(client, held, step.get("bytewise", False)):
                break
            held = b""
        elif "curve25519Reply" in step:
            if not write(client, held + curve25519_reply(client, step["curve25519Reply"]), False):
                break
            held = b""
        elif step.get("awaitLine"):
            client.wait_for(lambda: client.line is not None or client.error is not None)
        elif "awaitPackets" in step:
            n = step["awaitPackets"]
            client.wait_for(lambda: len(client.packets) >= n or client.error is not None)
        elif step.get("awaitClose"):
            client.wait_for(lambda: False)
        elif "pause" in step:
            end = time.monotonic() + step["pause"] / 1000.0
            while time.monotonic() < end and client.read(max(0.0, end - time.monotonic())):
                pass
    linger_end = time.monotonic() + script.get("linger", WAIT)
    while not client.closed and time.monotonic() < linger_end:
        client.read(linger_end - time.monotonic())


def main():
    script_file, report_file, port_file = sys.argv[1:4]
    script = peer_process.read_input(script_file)
    sock = peer_process.accept_one(port_file, WAIT * 2)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    client = Client(sock)
    run(script, client)
    sock.close()
    report = {
        "line": client.line.hex() if client.line is not None else None,
        "packets": client.packets,
        "error": client.error,
        "rest": client.received[client.offset:].hex() if client.line is not None else client.received.hex(),
        "closed": client.closed,
        "timedOut": client.timed_out,
    }
    peer_process.write_report(report_file, report)


if __name__ == "__main__":
    main()
