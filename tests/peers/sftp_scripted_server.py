#!/usr/bin/env python3
"""A scripted SFTP subsystem for sshd (Subsystem sftp python3 THIS STATE_DIR).

Each connection plays the scenario in STATE_DIR/next.json, written by the test
before it connects, and records every packet body it receives, one hex line
each, to the file the scenario names under "record" (inside STATE_DIR).

A scenario: {"record": "NAME", "steps": [STEP, ...]}. Steps:
  {"read": N}      read N packets (the client's INIT is the first)
  {"send": HEX}    one framed packet with that body; "{id}" stands for the
                   request id of the last packet read, "{id:K}" for the K-th
                   packet read (1-based; INIT is 1)
  {"raw": HEX}     bytes as they stand, no length added (a bad length, say)
  {"serve": {"order": "arrival" | "reverse", "replies": {"TYPE": HEX, ...},
             "default": HEX}}
                   until EOF, answers every packet by its type ("{id}" its
                   own id); "reverse" answers the packets that have arrived
                   together newest first; a type with no reply and no default
                   gets none. A reply may instead be a map from the request's
                   first string (its path or handle, "*" for any other) to a
                   reply, and any reply a list: the K-th such request with
                   that string gets the K-th element, the last one after that.
                   "{str1}" stands for that first string, length included.
                   "{names:K:N:M:V}" stands for the count and K entries
                   of a NAME reply made up here, never the same name twice
                   in a connection: names of N bytes, long names of M bytes
                   (none when M is 0), the attribute block of version V (a
                   regular file). As READDIR's reply it is a directory
                   without end.
  {"exit": true}   ends at once: the client sees EOF
  {"sleep": S}     reads nothing for S seconds: the channel's window fills
A request that no step answers waits unanswered: a step list that ends early
(or a serve without a reply for a type) is a server that stops answering.
After the last step the script records what still comes, until EOF.
"""

import json
import os
import re
import select
import struct
import sys
import time


class Peer:
    def __init__(self, record_path):
        self.fd = sys.stdin.fileno()
        self.out = sys.stdout.buffer
        self.record = open(record_path, "a", buffering=1)
        self.buffer = b""
        self.received = []
        self.generated = 0

    def fill(self, wait, linger=0.005):
        """Reads what the pipe has; False at EOF. With wait False, returns after linger when nothing is there."""
        if not wait:
            ready, _, _ = select.select([self.fd], [], [], linger)
            if not ready:
                return True
        chunk = os.read(self.fd, 65536)
        if not chunk:
            return False
        self.buffer += chunk
        return True

    def take(self):
        """One whole packet body from the buffer, or None."""
        if len(self.buffer) < 4:
            return None
        (length,) = struct.unpack(">I", self.buffer[:4])
        if len(self.buffer) < 4 + length:
            return None
        body, self.buffer = self.buffer[4:4 + length], self.buffer[4 + length:]
        self.record.write(body.hex() + "\n")
        self.received.append(body)
        return body

    def read(self):
        """The next packet body; None at EOF."""
        while True:
            body = self.take()
            if body is not None:
                return body
            if not self.fill(True):
                return None

    def pending(self, linger=0.005):
        """The packets that have arrived, at least one; empty at EOF."""
        bodies = []
        body = self.read()
        if body is None:
            return bodies
        bodies.append(body)
        while True:
            body = self.take()
            if body is not None:
                bodies.append(body)
                continue
            before = len(self.buffer)
            if not self.fill(False, linger) or len(self.buffer) == before:
                return bodies

    @staticmethod
    def request_id(body):
        return body[1:5].hex() if len(body) >= 5 else "00000000"

    def names(self, match):
        count, name, longname, version = (int(g) for g in match.groups())
        out = [struct.pack(">I", count)]
        for _ in range(count):
            self.generated += 1
            stem = b"e%d-" % self.generated
            short = stem + b"n" * max(name - len(stem), 0)
            out.append(struct.pack(">I", len(short)) + short)
            if longname:
                lng = b"-rw-r--r-- 1 u g 0 Jan 1 00:00 " + short
                lng = lng[:longname].ljust(longname, b" ")
                out.append(struct.pack(">I", len(lng)) + lng)
            if version < 4:
                out.append(struct.pack(">II", 4, 0o100644))
            else:
                out.append(struct.pack(">IBI", 4, 1, 0o100644))
        return b"".join(out).hex()

    def expand(self, text, own=None):
        text = text.replace(" ", "")
        if "{names:" in text:
            text = re.sub(r"\{names:(\d+):(\d+):(\d+):(\d+)\}", self.names, text)
        if "{id:" in text:
            for k in range(len(self.received), 0, -1):
                text = text.replace("{id:%d}" % k, self.request_id(self.received[k - 1]))
        last = own if own is not None else (self.received[-1] if self.received else b"")
        return bytes.fromhex(text.replace("{id}", self.request_id(last)))

    def write(self, data):
        self.out.write(data)
        self.out.flush()

    def send(self, body):
        self.write(struct.pack(">I", len(body)) + body)

    @staticmethod
    def first_string(body):
        """The SSH string after the type and id, length included; None when there is none."""
        if len(body) < 9:
            return None
        (length,) = struct.unpack(">I", body[5:9])
        if len(body) < 9 + length:
            return None
        return body[5:9 + length]

    def choose(self, reply, body, counts):
        first = self.first_string(body)
        key = first[4:].decode("utf-8", "surrogateescape") if first is not None else ""
        if isinstance(reply, dict):
            reply = reply.get(key, reply.get("*"))
        if isinstance(reply, list):
            seen = counts.get((body[0], key), 0)
            counts[(body[0], key)] = seen + 1
            reply = reply[min(seen, len(reply) - 1)] if reply else None
        if reply is not None and first is not None:
            reply = reply.replace("{str1}", first.hex())
        return reply

    def serve(self, spec):
        replies = spec.get("replies", {})
        default = spec.get("default")
        reverse = spec.get("order", "arrival") == "reverse"
        counts = {}
        # Only the reverse order needs to gather what arrives together.
        linger = 0.005 if reverse else 0
        while True:
            bodies = self.pending(linger)
            if not bodies:
                return
            for body in reversed(bodies) if reverse else bodies:
                reply = replies.get(str(body[0]), default) if body else default
                if reply is not None:
                    reply = self.choose(reply, body, counts)
                if reply is not None:
                    self.send(self.expand(reply, body))


def main():
    state = sys.argv[1]
    with open(os.path.join(state, "next.json")) as f:
        scenario = json.load(f)
    peer = Peer(os.path.join(state, scenario["record"]))
    for step in scenario.get("steps", []):
        if "read" in step:
            for _ in range(step["read"]):
                if peer.read() is None:
                    return
        elif "send" in step:
            peer.send(peer.expand(step["send"]))
        elif "raw" in step:
            peer.write(peer.expand(step["raw"]))
        elif "serve" in step:
            peer.serve(step["serve"])
            return
        elif "exit" in step:
            return
        elif "sleep" in step:
            time.sleep(step["sleep"])
    while peer.read() is not None:
        pass


if __name__ == "__main__":
    try:
        main()
    except (BrokenPipeError, ConnectionResetError):
        pass
