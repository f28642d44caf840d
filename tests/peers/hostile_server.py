#!/usr/bin/env python3
"""A hostile SSH-2 server for the client's tests, written from RFC 4253, 4252,
4254, 8731, 8709, 5656, 6668 and 8308 and OpenSSH's strict key exchange
(kex-strict-s-v00@openssh.com: only the exchange's own messages before the
first NEWKEYS, and sequence numbers start again at every NEWKEYS). It needs
python3-cryptography; run it with /usr/bin/python3.

It speaks curve25519-sha256 (and its @libssh.org name), an ssh-ed25519 host
key, aes128-ctr, hmac-sha2-256 and no compression, re-keys when the client
asks, and sends EXT_INFO when the client offers ext-info-c. It serves any
number of clients, one after another or at once (a thread each), until it is
stopped or the process that started it is gone. Each connection takes its
scenario from the user name of its first USERAUTH_REQUEST, so one process
serves every row of a test program.

Usage: hostile_server.py INPUT_FILE REPORT_FILE PORT_FILE

REPORT_FILE is not written (the reports are per connection, see below). The
input is JSON:
  "host_key"        an OpenSSH private key file (ssh-ed25519); default a key
                    made at start
  "report_dir"      where each connection's report goes (required)
  "listeners"       {name: server-sig-algs or null}: one loopback port each,
                    its EXT_INFO naming those algorithms (null: no EXT_INFO).
                    Default {"main": "ssh-ed25519,rsa-sha2-256,rsa-sha2-512,ssh-rsa",
                    "ssh-rsa-only": "ssh-rsa"}. The ports go to
                    report_dir/ports.json before the port of "main" goes to PORT_FILE.
  "connection_timeout" seconds after which a connection is ended (default 120)
  "flood_block"     seconds a flood's sends may block before it stops (default 2)

User names (a tag after ":" is ignored, so "honest:row2" is "honest"):
  honest                  everything behaves well (see below)
  flood-global[-S]        right after USERAUTH_SUCCESS, stops reading and sends
                          GLOBAL_REQUEST "hostile-flood@example.com" with
                          want-reply for S seconds (default 5), or until its
                          sends blocked for flood_block seconds; then reads
                          again, drains the replies and is honest
  flood-channel[-S]       the same with CHANNEL_REQUEST
                          "hostile-flood@example.com" on a session channel,
                          started once a "shell" or "exec" was accepted (the
                          command runs after the flood)
  stray-newkeys[-S]       S seconds (default 1.5) after USERAUTH_SUCCESS sends
                          NEWKEYS outside any key exchange, then reads on
  duplicate-confirm       confirms a session CHANNEL_OPEN, then confirms the
                          same channel again with sender channel 777
  foreign-confirm         answers "tcpip-forward", opens a "forwarded-tcpip"
                          channel to the client for it, and once the client
                          confirmed that channel, sends a
                          CHANNEL_OPEN_CONFIRMATION for it (sender 778)
  unknown-confirm         confirms a session CHANNEL_OPEN, then sends a
                          confirmation for client channel 30583, which the
                          client never used (sender 779)
  stall-WHAT-END[-S]      never answers WHAT, and S seconds (default 1) after
                          the wait began ends the connection: END "disconnect"
                          sends DISCONNECT 11 "hostile server goes away" then
                          closes, "close" closes TCP without one. WHAT:
                            open     the session CHANNEL_OPEN
                            request  a channel request with want-reply
                            global   a global request with want-reply
                            window   opens sessions with window 0, never
                                     adjusted, under a shell or exec that never
                                     writes (the wait begins at its acceptance)
                            data     a shell or exec that never writes (from
                                     its acceptance)
                            sftp     the "sftp" subsystem answers INIT with
                                     VERSION 3, then nothing
                            auth     the USERAUTH_REQUEST (acts before auth)
  forward-at-once         answers "tcpip-forward" and
                          "streamlocal-forward@openssh.com" with REQUEST_SUCCESS
                          and, in the same write, opens a "forwarded-tcpip" or
                          "forwarded-streamlocal@openssh.com" channel for the
                          forward, as a connection reaching the new listener at
                          once would; once the client confirms it, sends
                          TUNNEL_TEXT and EOF on it, keeps what comes back,
                          closes it at the client's EOF and then ends the
                          connection with DISCONNECT 11 (so too when the client
                          refuses the channel)
  rsa-sha1-only           publickey only for "ssh-rsa" with a valid SHA-1
                          signature (no password); meant for the
                          "ssh-rsa-only" listener
  any other name          honest

Honest behaviour: "none" fails with "publickey,password"; "password" accepts
any password; "publickey" answers PK_OK to queries and accepts a valid
signature by ssh-ed25519, rsa-sha2-256, rsa-sha2-512 or ssh-rsa over the
session identifier (any key). Session channels take "pty-req", "env",
"shell", "exec" and "subsystem" "sftp"; exec "echo X" writes "X\\n" and
ends with exit-status 0, EOF and CLOSE; any other command, and a shell, copy
what they receive back until the client's EOF. SFTP answers INIT with VERSION 3
and any other request with STATUS 8 (OP_UNSUPPORTED). Its window (2 MiB,
packets up to 32768) is adjusted as data arrives; its own writes keep to the
client's window and maximum packet. "tcpip-forward" and "cancel-tcpip-forward"
succeed; every other global request fails. Other channel types are refused.

Each connection writes report_dir/USER.N.json when it ends (USER with any
byte outside [A-Za-z0-9._-] as "_", "_" when no USERAUTH_REQUEST came;
N counts that user's connections from 0 in the order of their first request):
  "user", "scenario", "listener", "client_version" (without CR LF)
  "kex", "strict", "ext_info_c", "server_sig_algs" (what its EXT_INFO sent, or null)
  "auth": [{"method", "algorithm", "signed", "verified", "accepted"}] per request
  "auth_algorithms": publickey algorithms the client named, in order, once each
  "authenticated"
  "messages": after the client's first NEWKEYS, [{"id", "channel", "count"}]
              in order, repeats in a row merged into one entry with their count;
              "channel" is the recipient (our id) for ids 91-100, the client's
              sender channel for 90, else null
  "disconnect": the client's DISCONNECT {"code", "text"}, or null
  "client_closed": the client closed TCP (with or without DISCONNECT)
  "closed_without_disconnect": it closed TCP with no DISCONNECT before
  "ended_by": "client", "server" (its scenario ended it), "timeout" or "error"
  "error": a fault in what the client sent, or null
  "request_success", "request_failure", "channel_success", "channel_failure": counts
  "open_confirmations", "open_failures": answers to channels it opened
  "max_remote_channel": the highest channel id the client gave as its own, or null
  "global_requests": [name], "channel_requests": [{"channel", "type", "want_reply"}]
  "window_violations": data past the window it gave
  "forwards": forward-at-once's channels, [{"type", "address", "port" (what
              its open named; the path of a Unix socket is the address, port
              null), "outcome" ("confirmed" or "refused: " and the text),
              "received" (the text that came back)}]
  "flood": null or {"kind", "sent", "paused_reading_at", "resumed_reading_at",
           "stopped" ("deadline" or "blocked"), "drained_at"}: times in seconds
           from the connection's start; "drained_at" once every reply had come
  "events": [{"at", "event"}]: what it did of its scenario, timed the same way
  "duration": seconds from start to end
"""

import hashlib
import hmac
import os
import re
import secrets
import select
import socket
import struct
import sys
import threading
import time

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, padding, rsa, x25519
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

import peer_process

VERSION = b"SSH-2.0-HostileTest_1.0"
KEX = ["curve25519-sha256", "curve25519-sha256@libssh.org"]
STRICT_S, STRICT_C = "kex-strict-s-v00@openssh.com", "kex-strict-c-v00@openssh.com"
SIGNATURES = {"ssh-ed25519": None, "rsa-sha2-256": hashes.SHA256, "rsa-sha2-512": hashes.SHA512,
              "ssh-rsa": hashes.SHA1}
DEFAULT_LISTENERS = {"main": "ssh-ed25519,rsa-sha2-256,rsa-sha2-512,ssh-rsa", "ssh-rsa-only": "ssh-rsa"}
WINDOW, MAX_PACKET = 2 * 1024 * 1024, 32768
MAX_INCOMING = 256 * 1024
FLOOD_NAME = b"hostile-flood@example.com"
GOODBYE = "hostile server goes away"
TUNNEL_TEXT = b"through the tunnel\n"
STALLS = ("open", "request", "global", "window", "data", "sftp", "auth")
KEX_IDS = set(range(20, 50))

(DISCONNECT, IGNORE, UNIMPLEMENTED, DEBUG, SERVICE_REQUEST, SERVICE_ACCEPT, EXT_INFO,
 KEXINIT, NEWKEYS, ECDH_INIT, ECDH_REPLY) = (1, 2, 3, 4, 5, 6, 7, 20, 21, 30, 31)
(USERAUTH_REQUEST, USERAUTH_FAILURE, USERAUTH_SUCCESS, USERAUTH_PK_OK) = (50, 51, 52, 60)
GLOBAL_REQUEST, REQUEST_SUCCESS, REQUEST_FAILURE = 80, 81, 82
(CHANNEL_OPEN, OPEN_CONFIRMATION, OPEN_FAILURE, WINDOW_ADJUST, CHANNEL_DATA, EXTENDED_DATA, CHANNEL_EOF,
 CHANNEL_CLOSE, CHANNEL_REQUEST, CHANNEL_SUCCESS, CHANNEL_FAILURE) = range(90, 101)


class ProtocolError(Exception):
    pass


class Closed(Exception):
    pass


# Encoding (RFC 4251 section 5).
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


class Scenario:
    def __init__(self, user):
        self.user = user
        self.name = user.split(":", 1)[0]
        self.kind, self.seconds, self.stall, self.end = self.name, None, None, None
        m = re.fullmatch(r"(flood-global|flood-channel|stray-newkeys)(?:-([0-9.]+))?", self.name)
        if m:
            self.kind, self.seconds = m.group(1), float(m.group(2)) if m.group(2) else None
        m = re.fullmatch(r"stall-(%s)-(disconnect|close)(?:-([0-9.]+))?" % "|".join(STALLS), self.name)
        if m:
            self.kind, self.stall, self.end = "stall", m.group(1), m.group(2)
            self.seconds = float(m.group(3)) if m.group(3) else 1.0
        if self.kind not in ("honest", "flood-global", "flood-channel", "stray-newkeys", "duplicate-confirm",
                             "foreign-confirm", "unknown-confirm", "forward-at-once", "stall", "rsa-sha1-only"):
            self.kind = "honest"

    def stalls(self, what):
        return self.kind == "stall" and self.stall == what


class Channel:
    def __init__(self, local, remote, window, max_packet, kind):
        self.local, self.remote, self.kind = local, remote, kind
        self.rwin, self.rmax = window, max_packet
        self.lwin = 0
        self.out = bytearray()
        self.mode = None        # "echo", "cat", "shell", "sftp", "silent"
        self.finish = False     # exit-status, EOF and CLOSE once out is written
        self.closed_sent = self.eof_sent = False
        self.sftp_in = bytearray()
        self.sftp_initialised = False


class Server:
    def __init__(self, options, host_key):
        self.options = options
        self.host_key = host_key
        raw = host_key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        self.host_blob = string("ssh-ed25519") + string(raw)
        self.report_dir = options["report_dir"]
        self.lock = threading.Lock()
        self.user_counts = {}
        self.forward_port = 40000

    def report_name(self, user):
        if user is None:
            safe = "_"
        else:  # byte by byte, as the C++ side names them
            safe = "".join(chr(b) if chr(b).isascii() and (chr(b).isalnum() or chr(b) in "._-") else "_"
                           for b in user.encode("utf-8", "surrogateescape"))
        with self.lock:
            n = self.user_counts.get(safe, 0)
            self.user_counts[safe] = n + 1
        return "%s.%d.json" % (safe, n)

    def allocate_port(self):
        with self.lock:
            self.forward_port += 1
            return self.forward_port


class Connection:
    def __init__(self, server, sock, listener, sig_algs):
        self.server, self.sock, self.listener, self.sig_algs = server, sock, listener, sig_algs
        sock.setblocking(False)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.start = time.monotonic()
        self.deadline = self.start + float(server.options.get("connection_timeout", 120))
        self.inbuf, self.outbuf = bytearray(), bytearray()
        self.eof = False
        self.reading = True
        # Transport state.
        self.send_seq = self.recv_seq = 0
        self.enc = self.dec = None
        self.enc_mac = self.dec_mac = None
        self.block_in = self.block_out = 8
        self.pending_head = None  # the decrypted first block of a packet not yet whole
        self.client_version = None
        self.session_id = None
        self.kexinit_sent = self.kexinit_received = None
        self.in_kex = False
        self.kex_count = 0
        self.strict = False
        self.ext_info_c = False
        self.skip_guess = False
        self.new_keys = None
        self.held = []            # non-kex payloads held while a key exchange runs
        self.seen_newkeys = False  # the client's first NEWKEYS has come
        # Layers above.
        self.scenario = None
        self.authenticated = False
        self.channels = {}
        self.next_local = 0
        self.timers = []
        self.stalled_auth = False
        self.forward_open = None  # our forwarded-tcpip channel's id, for foreign-confirm
        self.forwards = {}  # forward-at-once: our channel id -> its entry in the report
        self.flood_pending = 0
        self.report = {
            "user": None, "scenario": None, "listener": listener, "client_version": None,
            "kex": None, "strict": False, "ext_info_c": False, "server_sig_algs": None,
            "auth": [], "auth_algorithms": [], "authenticated": False, "messages": [],
            "disconnect": None, "client_closed": False, "closed_without_disconnect": False,
            "ended_by": None, "error": None, "request_success": 0, "request_failure": 0,
            "channel_success": 0, "channel_failure": 0, "open_confirmations": 0, "open_failures": 0,
            "max_remote_channel": None, "global_requests": [], "channel_requests": [],
            "window_violations": 0, "flood": None, "forwards": [], "events": [], "duration": None,
        }
        self.report_name = None

    # ---- time and events
    def now(self):
        return round(time.monotonic() - self.start, 3)

    def event(self, text):
        self.report["events"].append({"at": self.now(), "event": text})

    def after(self, seconds, action):
        self.timers.append((time.monotonic() + seconds, action))

    # ---- the socket
    def pump(self, timeout, read=True):
        """Waits up to timeout for the socket; reads (unless paused) and writes what it can."""
        reads = [self.sock] if read and self.reading and not self.eof else []
        writes = [self.sock] if self.outbuf else []
        if not reads and not writes:
            return False
        r, w, _ = select.select(reads, writes, [], max(0.0, timeout))
        progress = False
        if w:
            try:
                n = self.sock.send(self.outbuf[:1 << 20])
                del self.outbuf[:n]
                progress = n > 0
            except BlockingIOError:
                pass
            except OSError:
                self.outbuf.clear()
                self.eof = True
        if r:
            try:
                chunk = self.sock.recv(1 << 18)
            except BlockingIOError:
                chunk = None
            except OSError:
                chunk = b""
            if chunk == b"":
                self.eof = True
            elif chunk:
                self.inbuf += chunk
                progress = True
        return progress

    def flush(self, seconds):
        end = time.monotonic() + seconds
        while self.outbuf and not self.eof and time.monotonic() < end:
            self.pump(end - time.monotonic())

    # ---- packets (RFC 4253 section 6)
    def frame(self, payload):
        block = self.block_out
        pad = block - (len(payload) + 5) % block
        if pad < 4:
            pad += block
        plain = u32(len(payload) + pad + 1) + bytes([pad]) + payload + secrets.token_bytes(pad)
        mac = b""
        if self.enc_mac:
            mac = hmac.new(self.enc_mac, u32(self.send_seq) + plain, hashlib.sha256).digest()
        self.send_seq = (self.send_seq + 1) & 0xFFFFFFFF
        return plain, mac

    def send_raw(self, payloads):
        """Frames, encrypts and queues the payloads as they are, in order."""
        framed = [self.frame(p) for p in payloads]
        if self.enc:
            cipher = self.enc.update(b"".join(plain for plain, _ in framed))
            at = 0
            for plain, mac in framed:
                self.outbuf += cipher[at:at + len(plain)]
                self.outbuf += mac
                at += len(plain)
        else:
            for plain, _ in framed:
                self.outbuf += plain
        self.pump(0, read=False)

    def send(self, payload):
        if self.in_kex and payload[0] not in KEX_IDS and payload[0] not in (DISCONNECT, IGNORE, DEBUG):
            self.held.append(payload)
            return
        self.send_raw([payload])

    def next_packet(self):
        block = self.block_in
        if self.pending_head is None:
            if len(self.inbuf) < block:
                return None
            head = bytes(self.inbuf[:block])
            if self.dec:
                head = self.dec.update(head)
            del self.inbuf[:block]
            self.pending_head = head
        head = self.pending_head
        length = struct.unpack(">I", head[:4])[0]
        if length < 5 or length + 4 > MAX_INCOMING or (length + 4) % block:
            raise ProtocolError("bad packet_length %d" % length)
        rest_len = length + 4 - block
        mac_len = 32 if self.dec_mac else 0
        if len(self.inbuf) < rest_len + mac_len:
            return None
        rest = bytes(self.inbuf[:rest_len])
        if self.dec:
            rest = self.dec.update(rest)
        mac = bytes(self.inbuf[rest_len:rest_len + mac_len])
        del self.inbuf[:rest_len + mac_len]
        self.pending_head = None
        plain = head + rest
        if self.dec_mac:
            want = hmac.new(self.dec_mac, u32(self.recv_seq) + plain, hashlib.sha256).digest()
            if not hmac.compare_digest(want, mac):
                raise ProtocolError("MAC failure on packet %d" % self.recv_seq)
        self.recv_seq = (self.recv_seq + 1) & 0xFFFFFFFF
        pad = plain[4]
        if pad < 4 or pad + 1 > length:
            raise ProtocolError("bad padding_length %d" % pad)
        payload = plain[5:4 + length - pad]
        if not payload:
            raise ProtocolError("empty payload")
        return payload

    # ---- the life of a connection
    def run(self):
        try:
            self.handshake()
            while True:
                while True:
                    payload = self.next_packet()
                    if payload is None:
                        break
                    self.dispatch(payload)
                if self.eof:
                    raise Closed()
                now = time.monotonic()
                if now >= self.deadline:
                    self.report["ended_by"] = "timeout"
                    break
                due = [t for t in self.timers if t[0] <= now]
                if due:
                    self.timers = [t for t in self.timers if t[0] > now]
                    for _, action in sorted(due, key=lambda t: t[0]):
                        action()
                    continue
                wake = min([self.deadline] + [t[0] for t in self.timers])
                self.pump(min(wake - now, 0.5))
        except Closed:
            if self.report["ended_by"] is None:
                self.report["ended_by"] = "client"
                self.report["client_closed"] = True
                self.report["closed_without_disconnect"] = self.report["disconnect"] is None
        except ServerEnd:
            self.report["ended_by"] = "server"
        except ProtocolError as e:
            self.report["error"] = str(e)
            self.report["ended_by"] = "error"
            self.send_raw([bytes([DISCONNECT]) + u32(2) + string(str(e)) + string("")])
            self.flush(1)
        except Exception as e:  # a fault of ours: still a report
            self.report["error"] = "server fault: %s: %s" % (type(e).__name__, e)
            self.report["ended_by"] = "error"
        finally:
            self.close()
            self.write_report()

    def close(self):
        try:
            self.sock.setblocking(False)
            while self.sock.recv(1 << 16):
                pass
        except OSError:
            pass
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()

    def write_report(self):
        self.report["duration"] = self.now()
        name = self.report_name or self.server.report_name(None)
        peer_process.write_report(os.path.join(self.server.report_dir, name), self.report)

    def end(self, how):
        """Ends the connection of a stall scenario."""
        if how == "disconnect":
            self.event("DISCONNECT 11")
            self.send_raw([bytes([DISCONNECT]) + u32(11) + string(GOODBYE) + string("")])
            self.flush(1)
        else:
            self.event("close without DISCONNECT")
        raise ServerEnd()

    def stall_end(self):
        self.after(self.scenario.seconds, lambda: self.end(self.scenario.end))

    # ---- version and key exchange
    def handshake(self):
        self.outbuf += VERSION + b"\r\n"
        end = time.monotonic() + 30
        while True:
            at = self.inbuf.find(b"\n")
            if at >= 0:
                line = bytes(self.inbuf[:at + 1])
                del self.inbuf[:at + 1]
                if line.startswith(b"SSH-"):
                    self.client_version = line.rstrip(b"\r\n")
                    self.report["client_version"] = self.client_version.decode("utf-8", "replace")
                    if not line.startswith(b"SSH-2.0-") and not line.startswith(b"SSH-1.99-"):
                        raise ProtocolError("not SSH-2: %r" % line)
                    break
                continue
            if len(self.inbuf) > 8192:
                raise ProtocolError("no identification line")
            if self.eof:
                raise Closed()
            if time.monotonic() > end:
                raise ProtocolError("no identification line in time")
            self.pump(end - time.monotonic())
        self.send_kexinit()

    def send_kexinit(self):
        kex = KEX + ([STRICT_S] if self.kex_count == 0 else [])
        payload = (bytes([KEXINIT]) + secrets.token_bytes(16) + namelist(kex) + namelist(["ssh-ed25519"]) +
                   namelist(["aes128-ctr"]) * 2 + namelist(["hmac-sha2-256"]) * 2 + namelist(["none"]) * 2 +
                   namelist([]) * 2 + boolean(False) + u32(0))
        self.kexinit_sent = payload
        self.in_kex = True
        self.send_raw([payload])

    def on_kexinit(self, payload):
        if self.kexinit_sent is None:
            self.send_kexinit()
        self.kexinit_received = payload
        r = Reader(payload)
        r.take(17)
        lists = [r.names() for _ in range(10)]
        guess = r.boolean()
        first = self.kex_count == 0
        if first:
            self.strict = STRICT_C in lists[0]
            self.ext_info_c = "ext-info-c" in lists[0]
            self.report["strict"], self.report["ext_info_c"] = self.strict, self.ext_info_c
        chosen = []
        offers = [KEX, ["ssh-ed25519"], ["aes128-ctr"], ["aes128-ctr"], ["hmac-sha2-256"], ["hmac-sha2-256"],
                  ["none"], ["none"]]
        for theirs, ours in zip(lists, offers):
            pick = next((a for a in theirs if a in ours), None)
            if pick is None:
                raise ProtocolError("no common algorithm among %s" % ",".join(theirs))
            chosen.append(pick)
        self.report["kex"] = chosen[0]
        self.skip_guess = guess and (lists[0][:1] != chosen[:1] or lists[1][:1] != chosen[1:2])

    def on_ecdh_init(self, payload):
        if self.kexinit_received is None:
            raise ProtocolError("KEX_ECDH_INIT before KEXINIT")
        q_c = Reader(payload[1:]).string()
        if len(q_c) != 32:
            raise ProtocolError("bad client public value")
        secret = x25519.X25519PrivateKey.generate()
        q_s = secret.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        shared = secret.exchange(x25519.X25519PublicKey.from_public_bytes(q_c))
        if shared == b"\0" * 32:
            raise ProtocolError("all-zero shared secret")
        k = mpint(shared)
        h = hashlib.sha256(string(self.client_version) + string(VERSION) + string(self.kexinit_received) +
                           string(self.kexinit_sent) + string(self.server.host_blob) + string(q_c) +
                           string(q_s) + k).digest()
        if self.session_id is None:
            self.session_id = h
        signature = string("ssh-ed25519") + string(self.server.host_key.sign(h))
        self.send_raw([bytes([ECDH_REPLY]) + string(self.server.host_blob) + string(q_s) + string(signature)])

        def derive(letter, size):
            out = hashlib.sha256(k + h + letter + self.session_id).digest()
            while len(out) < size:
                out += hashlib.sha256(k + h + out).digest()
            return out[:size]

        keys = {c: derive(c, 32 if c in b"EF" else 16) for c in (b"A", b"B", b"C", b"D", b"E", b"F")}
        self.new_keys = keys
        self.send_raw([bytes([NEWKEYS])])
        self.enc = Cipher(algorithms.AES(keys[b"D"]), modes.CTR(keys[b"B"])).encryptor()
        self.enc_mac = keys[b"F"]
        self.block_out = 16
        if self.strict:
            self.send_seq = 0
        first = self.kex_count == 0
        self.in_kex = False
        if first and self.ext_info_c and self.sig_algs is not None:
            self.report["server_sig_algs"] = self.sig_algs
            self.send_raw([bytes([EXT_INFO]) + u32(1) + string("server-sig-algs") + string(self.sig_algs)])
        held, self.held = self.held, []
        for p in held:
            self.send(p)

    def on_newkeys(self):
        if self.new_keys is None:
            raise ProtocolError("NEWKEYS outside a key exchange")
        keys = self.new_keys
        self.dec = Cipher(algorithms.AES(keys[b"C"]), modes.CTR(keys[b"A"])).decryptor()
        self.dec_mac = keys[b"E"]
        self.block_in = 16
        if self.strict:
            self.recv_seq = 0
        self.new_keys = None
        self.kexinit_sent = self.kexinit_received = None
        self.kex_count += 1
        self.seen_newkeys = True

    # ---- dispatch
    def record(self, payload):
        mid = payload[0]
        channel = None
        try:
            if 91 <= mid <= 100:
                channel = struct.unpack(">I", payload[1:5])[0]
            elif mid == CHANNEL_OPEN:
                r = Reader(payload[1:])
                r.string()
                channel = r.u32()
        except (struct.error, ProtocolError):
            pass
        messages = self.report["messages"]
        if messages and messages[-1]["id"] == mid and messages[-1]["channel"] == channel:
            messages[-1]["count"] += 1
        else:
            messages.append({"id": mid, "channel": channel, "count": 1})

    def dispatch(self, payload):
        mid = payload[0]
        if self.seen_newkeys:
            self.record(payload)
        if self.skip_guess:
            self.skip_guess = False
            return
        if mid == DISCONNECT:
            r = Reader(payload[1:])
            code = r.u32()
            self.report["disconnect"] = {"code": code, "text": r.text()}
            self.report["client_closed"] = True
            self.report["ended_by"] = "client"
            raise Closed()
        if self.kex_count == 0 and (self.strict or self.kexinit_received is None):
            allowed = {KEXINIT} if self.kexinit_received is None else {ECDH_INIT, NEWKEYS}
            if mid not in allowed and (self.strict or mid not in (IGNORE, DEBUG)):
                raise ProtocolError("message %d before the first NEWKEYS" % mid)
        if mid in (IGNORE, DEBUG, UNIMPLEMENTED):
            return
        if mid == KEXINIT:
            return self.on_kexinit(payload)
        if mid == ECDH_INIT:
            return self.on_ecdh_init(payload)
        if mid == NEWKEYS:
            return self.on_newkeys()
        if mid in KEX_IDS or self.kex_count == 0:
            raise ProtocolError("message %d out of place" % mid)
        if mid == SERVICE_REQUEST:
            name = Reader(payload[1:]).text()
            if name != "ssh-userauth":
                raise ProtocolError("service %s" % name)
            return self.send(bytes([SERVICE_ACCEPT]) + string(name))
        if mid == USERAUTH_REQUEST:
            return self.on_userauth(payload)
        if mid < 80:
            return self.send(bytes([UNIMPLEMENTED]) + u32((self.recv_seq - 1) & 0xFFFFFFFF))
        if not self.authenticated:
            raise ProtocolError("connection message %d before authentication" % mid)
        handler = {GLOBAL_REQUEST: self.on_global, REQUEST_SUCCESS: self.on_request_answer,
                   REQUEST_FAILURE: self.on_request_answer, CHANNEL_OPEN: self.on_open,
                   OPEN_CONFIRMATION: self.on_open_confirmation, OPEN_FAILURE: self.on_open_failure,
                   WINDOW_ADJUST: self.on_window_adjust, CHANNEL_DATA: self.on_data,
                   EXTENDED_DATA: self.on_extended_data,
                   CHANNEL_EOF: self.on_eof, CHANNEL_CLOSE: self.on_close, CHANNEL_REQUEST: self.on_channel_request,
                   CHANNEL_SUCCESS: self.on_channel_answer, CHANNEL_FAILURE: self.on_channel_answer}.get(mid)
        if handler is None:
            return self.send(bytes([UNIMPLEMENTED]) + u32((self.recv_seq - 1) & 0xFFFFFFFF))
        handler(payload)

    # ---- user authentication (RFC 4252)
    def on_userauth(self, payload):
        r = Reader(payload[1:])
        user, service, method = r.text(), r.text(), r.text()
        if self.scenario is None:
            self.scenario = Scenario(user)
            self.report["user"], self.report["scenario"] = user, self.scenario.name
            self.report_name = self.server.report_name(user)
            if self.scenario.stalls("auth"):
                self.stalled_auth = True
                self.event("USERAUTH_REQUEST left unanswered")
                self.stall_end()
        entry = {"method": method, "algorithm": None, "signed": None, "verified": None, "accepted": False}
        self.report["auth"].append(entry)
        if self.stalled_auth or self.authenticated:
            return
        sha1_only = self.scenario.kind == "rsa-sha1-only"
        accepted = False
        if method == "password":
            r.boolean()
            r.string()
            accepted = not sha1_only
        elif method == "publickey":
            signed = r.boolean()
            algorithm, blob = r.text(), r.string()
            entry["algorithm"], entry["signed"] = algorithm, signed
            if algorithm not in self.report["auth_algorithms"]:
                self.report["auth_algorithms"].append(algorithm)
            usable = algorithm in SIGNATURES and (not sha1_only or algorithm == "ssh-rsa")
            if not signed:
                if usable and self.key_of(algorithm, blob) is not None:
                    return self.send(bytes([USERAUTH_PK_OK]) + string(algorithm) + string(blob))
            else:
                signature = r.string()
                data = (string(self.session_id) + bytes([USERAUTH_REQUEST]) + string(user) + string(service) +
                        string("publickey") + boolean(True) + string(algorithm) + string(blob))
                entry["verified"] = self.verify(algorithm, blob, signature, data)
                accepted = usable and entry["verified"]
        if not accepted:
            methods = ["publickey"] if sha1_only else ["publickey", "password"]
            return self.send(bytes([USERAUTH_FAILURE]) + namelist(methods) + boolean(False))
        entry["accepted"] = True
        self.authenticated = self.report["authenticated"] = True
        self.send(bytes([USERAUTH_SUCCESS]))
        self.after_auth()

    @staticmethod
    def key_of(algorithm, blob):
        try:
            r = Reader(blob)
            kind = r.text()
            if algorithm == "ssh-ed25519" and kind == "ssh-ed25519":
                return ed25519.Ed25519PublicKey.from_public_bytes(r.string())
            if algorithm in ("ssh-rsa", "rsa-sha2-256", "rsa-sha2-512") and kind == "ssh-rsa":
                e = r.mpint()
                n = r.mpint()
                return rsa.RSAPublicNumbers(e, n).public_key()
        except (ProtocolError, ValueError):
            pass
        return None

    def verify(self, algorithm, blob, signature, data):
        key = self.key_of(algorithm, blob)
        if key is None:
            return False
        try:
            r = Reader(signature)
            if r.text() != algorithm:
                return False
            sig = r.string()
            if algorithm == "ssh-ed25519":
                key.verify(sig, data)
            else:
                key.verify(sig, data, padding.PKCS1v15(), SIGNATURES[algorithm]())
            return True
        except (InvalidSignature, ProtocolError, ValueError):
            return False

    def after_auth(self):
        s = self.scenario
        if s.kind == "flood-global":
            self.flood("global", None)
        elif s.kind == "stray-newkeys":
            def stray():
                self.event("stray NEWKEYS")
                self.send_raw([bytes([NEWKEYS])])
            self.after(s.seconds if s.seconds is not None else 1.5, stray)

    # ---- floods
    def flood(self, kind, channel):
        seconds = self.scenario.seconds if self.scenario.seconds is not None else 5.0
        block_limit = float(self.server.options.get("flood_block", 2))
        if kind == "global":
            payload = bytes([GLOBAL_REQUEST]) + string(FLOOD_NAME) + boolean(True)
        else:
            payload = bytes([CHANNEL_REQUEST]) + u32(channel.remote) + string(FLOOD_NAME) + boolean(True)
        record = {"kind": kind, "sent": 0, "paused_reading_at": self.now(), "resumed_reading_at": None,
                  "stopped": None, "drained_at": None}
        self.report["flood"] = record
        # A small receive buffer: the client's unread replies back up into its own queue sooner.
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        self.reading = False
        start = time.monotonic()
        blocked_since = None
        while True:
            now = time.monotonic()
            if now - start >= seconds:
                record["stopped"] = "deadline"
                break
            if len(self.outbuf) < (1 << 20):
                self.send_raw([payload] * 256)
                record["sent"] += 256
            if self.eof:
                raise Closed()
            if self.pump(0.05, read=False) or len(self.outbuf) < (1 << 20):
                blocked_since = None
            elif blocked_since is None:
                blocked_since = now
            elif now - blocked_since >= block_limit:
                record["stopped"] = "blocked"
                break
        self.reading = True
        record["resumed_reading_at"] = self.now()
        self.flood_pending = record["sent"]
        self.event("flood of %d %s requests ended" % (record["sent"], kind))

    def flood_answered(self):
        if self.flood_pending > 0:
            self.flood_pending -= 1
            if self.flood_pending == 0:
                self.report["flood"]["drained_at"] = self.now()

    # ---- global requests
    def on_global(self, payload):
        r = Reader(payload[1:])
        name, want = r.text(), r.boolean()
        self.report["global_requests"].append(name)
        if want and self.scenario.stalls("global"):
            self.event("global request %s left unanswered" % name)
            return self.stall_end()
        if self.scenario.kind == "forward-at-once" and name in ("tcpip-forward", "streamlocal-forward@openssh.com"):
            return self.accept_and_open(name, r)
        if name == "tcpip-forward":
            address, port = r.text(), r.u32()
            bound = port or self.server.allocate_port()
            if want:
                self.send(bytes([REQUEST_SUCCESS]) + (u32(bound) if port == 0 else b""))
            if self.scenario.kind == "foreign-confirm":
                # As a real server does, once a connection arrives: a moment
                # after the reply, so the client has registered its forward.
                def open_forwarded():
                    local = self.new_channel()
                    self.forward_open = local
                    self.event("forwarded-tcpip channel %d opened" % local)
                    self.send(bytes([CHANNEL_OPEN]) + string("forwarded-tcpip") + u32(local) + u32(WINDOW) +
                              u32(MAX_PACKET) + string(address) + u32(bound) + string("127.0.0.1") + u32(54321))
                self.after(0.5, open_forwarded)
            return
        if want:
            if name == "cancel-tcpip-forward" or (self.scenario.kind == "forward-at-once" and
                                                  name == "cancel-streamlocal-forward@openssh.com"):
                return self.send(bytes([REQUEST_SUCCESS]))
            self.send(bytes([REQUEST_FAILURE]))

    def accept_and_open(self, name, r):
        """The reply and the channel open for the new forward, in one write."""
        local = self.new_channel()
        if name == "tcpip-forward":
            address, port = r.text(), r.u32()
            bound = port or self.server.allocate_port()
            reply = bytes([REQUEST_SUCCESS]) + (u32(bound) if port == 0 else b"")
            kind, target = "forwarded-tcpip", string(address) + u32(bound) + string("127.0.0.1") + u32(54321)
        else:
            address, bound = r.text(), None
            reply = bytes([REQUEST_SUCCESS])
            kind, target = "forwarded-streamlocal@openssh.com", string(address) + string("")
        entry = {"type": kind, "address": address, "port": bound, "outcome": None, "received": ""}
        self.forwards[local] = entry
        self.report["forwards"].append(entry)
        self.event("%s accepted and channel %d opened in one write" % (name, local))
        self.send_raw([reply, bytes([CHANNEL_OPEN]) + string(kind) + u32(local) + u32(WINDOW) + u32(MAX_PACKET) +
                       target])

    def on_request_answer(self, payload):
        key = "request_success" if payload[0] == REQUEST_SUCCESS else "request_failure"
        self.report[key] += 1
        if self.report["flood"] and self.report["flood"]["kind"] == "global":
            self.flood_answered()

    # ---- channels (RFC 4254)
    def new_channel(self):
        local = self.next_local
        self.next_local += 1
        self.channels[local] = None  # reserved until the client answers
        return local

    def saw_remote(self, channel_id):
        seen = self.report["max_remote_channel"]
        if seen is None or channel_id > seen:
            self.report["max_remote_channel"] = channel_id

    def on_open(self, payload):
        r = Reader(payload[1:])
        kind, remote, window, max_packet = r.text(), r.u32(), r.u32(), r.u32()
        self.saw_remote(remote)
        s = self.scenario
        if kind != "session":
            return self.send(bytes([OPEN_FAILURE]) + u32(remote) + u32(1) + string("not here") + string(""))
        if s.stalls("open"):
            self.event("CHANNEL_OPEN left unanswered")
            return self.stall_end()
        local = self.new_channel()
        channel = Channel(local, remote, window, max_packet, kind)
        self.channels[local] = channel
        channel.lwin = 0 if s.stalls("window") else WINDOW
        self.send(bytes([OPEN_CONFIRMATION]) + u32(remote) + u32(local) + u32(channel.lwin) + u32(MAX_PACKET))
        if s.kind == "duplicate-confirm":
            self.event("second confirmation of client channel %d" % remote)
            self.send(bytes([OPEN_CONFIRMATION]) + u32(remote) + u32(777) + u32(WINDOW) + u32(MAX_PACKET))
        elif s.kind == "unknown-confirm":
            self.event("confirmation of client channel 30583")
            self.send(bytes([OPEN_CONFIRMATION]) + u32(30583) + u32(779) + u32(WINDOW) + u32(MAX_PACKET))

    def our_channel(self, payload):
        local = struct.unpack(">I", payload[1:5])[0]
        return self.channels.get(local)

    def on_open_confirmation(self, payload):
        r = Reader(payload[1:])
        local, remote, window, max_packet = r.u32(), r.u32(), r.u32(), r.u32()
        self.report["open_confirmations"] += 1
        self.saw_remote(remote)
        if local in self.channels and self.channels[local] is None:
            channel = Channel(local, remote, window, max_packet, "forwarded-tcpip")
            channel.lwin = WINDOW
            channel.mode = "silent"
            self.channels[local] = channel
            if local in self.forwards:
                self.forwards[local]["outcome"] = "confirmed"
                channel.mode = "tunnel"
                channel.out += TUNNEL_TEXT
                self.write_channel(channel)
                self.send(bytes([CHANNEL_EOF]) + u32(remote))
                channel.eof_sent = True
            if self.scenario.kind == "foreign-confirm" and local == self.forward_open:
                self.event("confirmation of the client's channel %d as if it had opened it" % remote)
                self.send(bytes([OPEN_CONFIRMATION]) + u32(remote) + u32(778) + u32(WINDOW) + u32(MAX_PACKET))

    def on_open_failure(self, payload):
        self.report["open_failures"] += 1
        local = struct.unpack(">I", payload[1:5])[0]
        if local in self.channels and self.channels[local] is None:
            del self.channels[local]
        if local in self.forwards:
            r = Reader(payload[5:])
            r.u32()
            self.forwards[local]["outcome"] = "refused: " + r.text()
            self.after(0, lambda: self.end("disconnect"))

    def on_window_adjust(self, payload):
        channel = self.our_channel(payload)
        if channel:
            channel.rwin = min(channel.rwin + struct.unpack(">I", payload[5:9])[0], 0xFFFFFFFF)
            self.write_channel(channel)

    def take_window(self, channel, size):
        if size > channel.lwin:
            self.report["window_violations"] += 1
        channel.lwin = max(0, channel.lwin - size)
        if not self.scenario.stalls("window") and channel.lwin < WINDOW // 2:
            self.send(bytes([WINDOW_ADJUST]) + u32(channel.remote) + u32(WINDOW - channel.lwin))
            channel.lwin = WINDOW

    def on_data(self, payload):
        channel = self.our_channel(payload)
        if not channel:
            return
        data = Reader(payload[5:]).string()
        self.take_window(channel, len(data))
        if channel.mode in ("cat", "shell"):
            channel.out += data
            self.write_channel(channel)
        elif channel.mode == "sftp":
            channel.sftp_in += data
            self.on_sftp(channel)
        elif channel.mode == "tunnel":
            self.forwards[channel.local]["received"] += data.decode("utf-8", "replace")

    def on_extended_data(self, payload):
        channel = self.our_channel(payload)
        if channel:
            r = Reader(payload[5:])
            r.u32()
            self.take_window(channel, len(r.string()))

    def on_eof(self, payload):
        channel = self.our_channel(payload)
        if channel and channel.mode in ("cat", "shell", "sftp"):
            channel.finish = True
            self.write_channel(channel)
        elif channel and channel.mode == "tunnel" and not channel.closed_sent:
            channel.closed_sent = True
            self.send(bytes([CHANNEL_CLOSE]) + u32(channel.remote))

    def on_close(self, payload):
        channel = self.our_channel(payload)
        if channel:
            if not channel.closed_sent:
                channel.closed_sent = True
                self.send(bytes([CHANNEL_CLOSE]) + u32(channel.remote))
            del self.channels[channel.local]
            if channel.local in self.forwards:
                self.after(0, lambda: self.end("disconnect"))

    def on_channel_answer(self, payload):
        key = "channel_success" if payload[0] == CHANNEL_SUCCESS else "channel_failure"
        self.report[key] += 1
        if self.report["flood"] and self.report["flood"]["kind"] == "channel":
            self.flood_answered()

    def on_channel_request(self, payload):
        channel = self.our_channel(payload)
        r = Reader(payload[5:])
        kind, want = r.text(), r.boolean()
        self.report["channel_requests"].append({"channel": struct.unpack(">I", payload[1:5])[0], "type": kind,
                                                "want_reply": want})
        if not channel:
            return
        s = self.scenario
        if want and s.stalls("request"):
            self.event("channel request %s left unanswered" % kind)
            return self.stall_end()
        ok = False
        start = None
        if kind in ("pty-req", "env", "window-change", "signal"):
            ok = kind in ("pty-req", "env")
        elif kind in ("shell", "exec", "subsystem") and channel.mode is None and channel.kind == "session":
            if kind == "shell":
                ok, start = True, "shell"
            elif kind == "exec":
                command = r.text()
                ok = True
                if command == "echo" or command.startswith("echo "):
                    start = "echo"
                    channel.out += command[5:].encode() + b"\n"
                else:
                    start = "cat"
            else:
                ok = r.text() == "sftp"
                start = "sftp" if ok else None
        if want:
            self.send(bytes([CHANNEL_SUCCESS if ok else CHANNEL_FAILURE]) + u32(channel.remote))
        if not start:
            return
        if (s.stalls("data") or s.stalls("window")) and start != "sftp":
            channel.mode = "silent"
            self.event("%s that never writes" % kind if s.stalls("data") else "%s on a window of 0" % kind)
            return self.stall_end()
        channel.mode = start
        if s.kind == "flood-channel" and self.report["flood"] is None:
            self.flood("channel", channel)
        if start == "echo":
            channel.finish = True
        self.write_channel(channel)

    def write_channel(self, channel):
        if channel.closed_sent:
            return
        while channel.out and channel.rwin > 0:
            n = min(len(channel.out), channel.rwin, channel.rmax, MAX_PACKET)
            self.send(bytes([CHANNEL_DATA]) + u32(channel.remote) + string(bytes(channel.out[:n])))
            del channel.out[:n]
            channel.rwin -= n
        if channel.finish and not channel.out:
            if channel.kind == "session" and channel.mode != "sftp":
                self.send(bytes([CHANNEL_REQUEST]) + u32(channel.remote) + string("exit-status") + boolean(False) +
                          u32(0))
            self.send(bytes([CHANNEL_EOF]) + u32(channel.remote))
            self.send(bytes([CHANNEL_CLOSE]) + u32(channel.remote))
            channel.eof_sent = channel.closed_sent = True

    # ---- SFTP (draft-ietf-secsh-filexfer-02, version 3)
    def on_sftp(self, channel):
        while len(channel.sftp_in) >= 4:
            length = struct.unpack(">I", channel.sftp_in[:4])[0]
            if len(channel.sftp_in) < 4 + length:
                return
            packet = bytes(channel.sftp_in[4:4 + length])
            del channel.sftp_in[:4 + length]
            if not packet:
                continue
            if packet[0] == 1 and not channel.sftp_initialised:  # SSH_FXP_INIT
                channel.sftp_initialised = True
                reply = bytes([2]) + u32(3)  # SSH_FXP_VERSION 3
            elif self.scenario.stalls("sftp"):
                if not any(e["event"].startswith("SFTP") for e in self.report["events"]):
                    self.event("SFTP request left unanswered")
                    self.stall_end()
                continue
            elif len(packet) >= 5:
                request_id = packet[1:5]
                reply = bytes([101]) + request_id + u32(8) + string("unsupported") + string("")  # STATUS
            else:
                continue
            channel.out += u32(len(reply)) + reply
            self.write_channel(channel)


class ServerEnd(Exception):
    pass


def load_host_key(options):
    path = options.get("host_key")
    if not path:
        return ed25519.Ed25519PrivateKey.generate()
    with open(path, "rb") as f:
        key = serialization.load_ssh_private_key(f.read(), password=None)
    if not isinstance(key, ed25519.Ed25519PrivateKey):
        raise ValueError("the host key must be ssh-ed25519")
    return key


def main():
    input_file, _report_file, port_file = sys.argv[1:4]
    options = peer_process.read_input(input_file)
    server = Server(options, load_host_key(options))
    listeners = {}
    for name, sig_algs in options.get("listeners", DEFAULT_LISTENERS).items():
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(("127.0.0.1", 0))
        sock.listen(64)
        listeners[sock] = (name, sig_algs)
    ports = {name: sock.getsockname()[1] for sock, (name, _) in listeners.items()}
    peer_process.write_report(os.path.join(server.report_dir, "ports.json"), ports)
    first = next(iter(listeners))
    with open(port_file + ".tmp", "w") as f:
        f.write(str(ports.get("main", first.getsockname()[1])))
    os.rename(port_file + ".tmp", port_file)  # seen whole or not at all
    parent = os.getppid()
    while True:
        ready, _, _ = select.select(list(listeners), [], [], 1.0)
        if parent != 1 and os.getppid() != parent:
            return  # the test program is gone without stopping us
        for sock in ready:
            try:
                client, _ = sock.accept()
            except OSError:
                continue
            name, sig_algs = listeners[sock]
            connection = Connection(server, client, name, sig_algs)
            threading.Thread(target=connection.run, daemon=True).start()


if __name__ == "__main__":
    main()
