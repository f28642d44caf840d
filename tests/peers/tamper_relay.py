#!/usr/bin/env python3
"""A relay between one SSH client and a server that can corrupt the server's
KEX_ECDH_REPLY (RFC 5656 section 4, RFC 8731): written from RFC 4253.

It listens on a free loopback port, writes the port to PORT_FILE, takes one
client and connects it to the target port. Both directions are read with the
plaintext framing of RFC 4253 section 6 (block size 8, no MAC) until that
direction's NEWKEYS, and passed on raw after it. With "tamper" set to
"signature" one byte inside the signature of the server's KEX_ECDH_REPLY is
flipped, with "hostKey" one byte inside K_S; every length stays as it was, so
the packet still parses. With "none" everything passes unchanged. With
"stallFile" set, the server's bytes are read and held back, not passed on,
from the moment that file exists (it is looked for before each read), while
the client's bytes still reach the server. With "releaseFile" set too, once
that file exists the held bytes are passed on in order and the relay passes
everything again; without it they are never passed on.

Once either side closed (or the time ran out) it writes a JSON report to
REPORT_FILE and exits.

Usage: tamper_relay.py CONFIG_FILE REPORT_FILE PORT_FILE

Config: {"target": PORT, "tamper": "none" | "signature" | "hostKey",
  "stallFile": PATH (optional), "releaseFile": PATH (optional)}
Report: {"tampered": whether a byte was flipped,
  "clientPackets": [{"id": N, ...}] with "reason" and "text" on a DISCONNECT,
  "serverPackets": [N, ...] ids of the server's plaintext packets,
  "clientNewKeys": whether the client sent NEWKEYS,
  "serverNewKeys": whether the server sent NEWKEYS,
  "error": the first framing fault or null,
  "stalled": whether the server's bytes were held back,
  "clientBytesAfterStall": bytes of the client's passed on while they were held,
  "released": whether held bytes were let through,
  "heldBytes": how many of the server's bytes were held back,
  "closedBy": "client", "server" or null (the time ran out)}.
"""

import os
import select
import socket
import struct
import sys
import time

import peer_process

BLOCK = 8
MAX_PACKET = 35000
WAIT = 20.0           # seconds for the whole connection
MSG_DISCONNECT = 1
MSG_NEWKEYS = 21
MSG_KEX_ECDH_REPLY = 31


class ProtocolError(Exception):
    pass


def read_string(data, offset):
    """(start, end) of the string's bytes at offset, checked against the data."""
    if len(data) - offset < 4:
        raise ProtocolError("string length beyond the packet")
    (length,) = struct.unpack(">I", data[offset:offset + 4])
    start = offset + 4
    if length > len(data) - start:
        raise ProtocolError("string of %d bytes beyond the packet" % length)
    return start, start + length


def flip(payload, mode):
    """The reply with one byte flipped inside the signature or inside K_S."""
    data = bytearray(payload)
    ks_start, ks_end = read_string(data, 1)
    qs_start, qs_end = read_string(data, ks_end)
    sig_start, sig_end = read_string(data, qs_end)
    if mode == "hostKey":
        # The last string inside K_S: the key bytes (ed25519) or the modulus (RSA).
        _, type_end = read_string(data, ks_start)
        at = type_end
        last = None
        while at < ks_end:
            last = read_string(data, at)
            at = last[1]
        if last is None or last[1] == last[0]:
            raise ProtocolError("K_S holds no key bytes")
        index = (last[0] + last[1]) // 2
    else:
        # The signature blob is string(algorithm name) + string(signature bytes).
        _, name_end = read_string(data, sig_start)
        blob_start, blob_end = read_string(data, name_end)
        if blob_end == blob_start or blob_end > sig_end:
            raise ProtocolError("empty signature")
        index = (blob_start + blob_end) // 2
    data[index] ^= 0x01
    return bytes(data)


class Direction:
    """One direction's bytes: the identification lines, then plaintext packets
    until NEWKEYS, then raw bytes."""

    def __init__(self, from_server):
        self.from_server = from_server
        self.buffer = b""
        self.line_done = False
        self.raw = False
        self.packets = []  # payloads, in order
        self.error = None

    def feed(self, chunk, tamper, state):
        """What to write to the other side now."""
        if self.raw or self.error is not None:
            return chunk
        self.buffer += chunk
        out = b""
        while not self.line_done:
            end = self.buffer.find(b"\n")
            if end < 0:
                if len(self.buffer) > 8192:
                    self.error = "no identification line"
                    out, self.buffer = out + self.buffer, b""
                return out
            line, self.buffer = self.buffer[:end + 1], self.buffer[end + 1:]
            out += line
            # A server may send other lines before its own (RFC 4253 section 4.2).
            if line.startswith(b"SSH-") or not self.from_server:
                self.line_done = True
        while not self.raw and self.error is None:
            if len(self.buffer) < 4:
                return out
            (length,) = struct.unpack(">I", self.buffer[:4])
            if length < 12 or length > MAX_PACKET or (length + 4) % BLOCK:
                self.error = "bad packet_length %d" % length
                break
            if len(self.buffer) < 4 + length:
                return out
            packet, self.buffer = self.buffer[:4 + length], self.buffer[4 + length:]
            padding = packet[4]
            if padding < 4 or padding + 1 > length:
                self.error = "bad padding_length %d" % padding
                out += packet
                break
            payload = packet[5:4 + length - padding]
            if self.from_server and payload[:1] == bytes([MSG_KEX_ECDH_REPLY]) and tamper != "none" \
                    and not state["tampered"]:
                try:
                    changed = flip(payload, tamper)
                    packet = packet[:5] + changed + packet[5 + len(payload):]
                    state["tampered"] = True
                except ProtocolError as e:
                    self.error = "KEX_ECDH_REPLY: %s" % e
            self.packets.append(payload)
            out += packet
            if payload[:1] == bytes([MSG_NEWKEYS]):
                self.raw = True
        out, self.buffer = out + self.buffer, b""
        return out


def describe_client(payload):
    entry = {"id": payload[0] if payload else -1}
    if payload[:1] == bytes([MSG_DISCONNECT]) and len(payload) >= 5:
        entry["reason"] = struct.unpack(">I", payload[1:5])[0]
        try:
            start, end = read_string(payload, 5)
            entry["text"] = payload[start:end].decode("utf-8", "replace")
        except ProtocolError:
            entry["text"] = None
    return entry


def relay(client, server, tamper, stall_file, release_file):
    state = {"tampered": False}
    directions = {client: Direction(False), server: Direction(True)}
    other = {client: server, server: client}
    ends = [client, server]
    end = time.monotonic() + WAIT
    running = True
    stalled = False
    ever_stalled = False
    released = False
    held = []  # the server's chunks, in order, while stalled
    held_bytes = 0
    after_stall = 0
    closed_by = None
    while running and time.monotonic() < end:
        ready, _, _ = select.select(ends, [], [], max(0.0, min(0.05, end - time.monotonic())))
        if stall_file and not stalled and not released and os.path.exists(stall_file):
            stalled = True
            ever_stalled = True
        if stalled and release_file and os.path.exists(release_file):
            stalled = False
            released = True
            try:
                for chunk in held:
                    client.sendall(directions[server].feed(chunk, tamper, state))
            except OSError:
                running = False
            held = []
        for sock in ready:
            try:
                chunk = sock.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                # One side ended: everything it sent has been passed on.
                closed_by = "client" if sock is client else "server"
                running = False
                break
            if stalled and sock is server:
                held.append(chunk)
                held_bytes += len(chunk)
                continue
            if stalled:
                after_stall += len(chunk)
            data = directions[sock].feed(chunk, tamper, state)
            try:
                other[sock].sendall(data)
            except OSError:
                running = False
                break
    ours, theirs = directions[client], directions[server]
    return {
        "tampered": state["tampered"],
        "clientPackets": [describe_client(p) for p in ours.packets],
        "serverPackets": [p[0] if p else -1 for p in theirs.packets],
        "clientNewKeys": ours.raw,
        "serverNewKeys": theirs.raw,
        "error": ours.error or theirs.error,
        "stalled": ever_stalled,
        "clientBytesAfterStall": after_stall,
        "released": released,
        "heldBytes": held_bytes,
        "closedBy": closed_by,
    }


def main():
    config_file, report_file, port_file = sys.argv[1:4]
    config = peer_process.read_input(config_file)
    client = peer_process.accept_one(port_file, WAIT)
    server = socket.create_connection(("127.0.0.1", int(config["target"])), timeout=WAIT)
    for sock in (client, server):
        sock.settimeout(None)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    report = relay(client, server, config.get("tamper", "none"), config.get("stallFile"),
                   config.get("releaseFile"))
    client.close()
    server.close()
    peer_process.write_report(report_file, report)


if __name__ == "__main__":
    main()
