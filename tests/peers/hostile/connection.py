"""One client's connection: the honest server (see honest.py) over the
transport, asking its scenario at every point where a scenario may depart.
The scenario comes from the table (table.py) by the user name of the first
USERAUTH_REQUEST; a name the table does not have fails every sign-in. A
listener named for a scenario of the table plays it on every connection.

Each connection writes report_dir/USER.N.json when it ends (USER with any
byte outside [A-Za-z0-9._-] as "_", "_" when no USERAUTH_REQUEST came;
N counts that user's connections from 0 in the order of their first request):
  "user", "scenario" (null for a name not in the table), "listener",
  "client_version" (without CR LF)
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
  "error": a fault in what the client sent (a user name not in the table
           too), or null
  "request_success", "request_failure", "channel_success", "channel_failure": counts
  "open_confirmations", "open_failures": answers to channels it opened
  "max_remote_channel": the highest channel id the client gave as its own, or null
  "global_requests": [name], "channel_requests": [{"channel", "type", "want_reply"}]
  "window_violations": data past the window it gave
  "forwards": forward-at-once's channels (see forwards.py)
  "forward_requests": late-forward's forward and cancel requests (see late_forwards.py)
  "flood": null or what the flood did (see floods.py)
  "events": [{"at", "event"}]: what it did of its scenario, timed in seconds
            from the connection's start
  "duration": seconds from start to end
"""

import os
import socket
import struct
import time

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric import ed25519, padding, rsa

import peer_process

from . import table
from .transport import Transport
from .wire import (CHANNEL_CLOSE, CHANNEL_DATA, CHANNEL_EOF, CHANNEL_FAILURE, CHANNEL_OPEN, CHANNEL_REQUEST,
                   CHANNEL_SUCCESS, DEBUG, DISCONNECT, ECDH_INIT, EXTENDED_DATA, GLOBAL_REQUEST, GOODBYE, IGNORE,
                   KEX_IDS, KEXINIT, MAX_PACKET, NEWKEYS, OPEN_CONFIRMATION, OPEN_FAILURE, REQUEST_FAILURE,
                   REQUEST_SUCCESS, SERVICE_ACCEPT, SERVICE_REQUEST, SIGNATURES, UNIMPLEMENTED, USERAUTH_FAILURE,
                   USERAUTH_PK_OK, USERAUTH_REQUEST, USERAUTH_SUCCESS, WINDOW, WINDOW_ADJUST, Closed, ProtocolError,
                   Reader, ServerEnd, boolean, namelist, string, u32)


class Channel:
    def __init__(self, local, remote, window, max_packet, kind):
        self.local, self.remote, self.kind = local, remote, kind
        self.rwin, self.rmax = window, max_packet
        self.lwin = 0
        self.out = bytearray()
        self.mode = None        # "echo", "cat", "shell", "sftp", "silent", "scp", "tunnel"
        self.finish = False     # exit-status, EOF and CLOSE once out is written
        self.closed_sent = self.eof_sent = False
        self.sftp_in = bytearray()
        self.sftp_initialised = False
        self.scp_acks = 0       # acknowledgements the scp-inside source has had
        self.scp_name = None    # the name its C line gives: the last part of the path asked for


class Connection(Transport):
    def __init__(self, server, sock, listener, sig_algs):
        sock.setblocking(False)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.start = time.monotonic()
        self.deadline = self.start + float(server.options.get("connection_timeout", 120))
        self.listener = listener
        self.scenario = None
        self.authenticated = False
        self.channels = {}
        self.next_local = 0
        self.timers = []
        report = {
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
        super().__init__(server, sock, sig_algs, report)
        if listener in table.SCENARIOS:  # a listener named for a scenario plays it from the start
            self.scenario = table.scenario_for(listener)
            self.report["scenario"] = self.scenario.name

    # ---- time and events
    def now(self):
        return round(time.monotonic() - self.start, 3)

    def event(self, text):
        self.report["events"].append({"at": self.now(), "event": text})

    def after(self, seconds, action):
        self.timers.append((time.monotonic() + seconds, action))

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
        """Ends the connection for its scenario: "disconnect" with DISCONNECT 11, else by closing TCP."""
        if how == "disconnect":
            self.event("DISCONNECT 11")
            self.send_raw([bytes([DISCONNECT]) + u32(11) + string(GOODBYE) + string("")])
            self.flush(1)
        else:
            self.event("close without DISCONNECT")
        raise ServerEnd()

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
            if self.kex_count > 0 and self.scenario is not None and self.scenario.holds_kex_reply(self):
                return
            return self.on_ecdh_init(payload)
        if mid == NEWKEYS:
            return self.on_newkeys()
        if mid in KEX_IDS or self.kex_count == 0:
            raise ProtocolError("message %d out of place" % mid)
        if mid == SERVICE_REQUEST:
            name = Reader(payload[1:]).text()
            if name != "ssh-userauth":
                raise ProtocolError("service %s" % name)
            if self.scenario is not None and self.scenario.holds_service_request(self):
                return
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
            self.scenario = table.scenario_for(user)
            self.report["user"], self.report["scenario"] = user, self.scenario.name
            self.report_name = self.server.report_name(user)
            self.scenario.begin(self)
        s = self.scenario
        entry = {"method": method, "algorithm": None, "signed": None, "verified": None, "accepted": False}
        self.report["auth"].append(entry)
        if not s.answers_userauth() or self.authenticated:
            return
        accepted = False
        if method == "password":
            r.boolean()
            r.string()
            accepted = s.password_ok()
        elif method == "publickey":
            signed = r.boolean()
            algorithm, blob = r.text(), r.string()
            entry["algorithm"], entry["signed"] = algorithm, signed
            if algorithm not in self.report["auth_algorithms"]:
                self.report["auth_algorithms"].append(algorithm)
            usable = s.publickey_usable(algorithm)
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
            return self.send(bytes([USERAUTH_FAILURE]) + namelist(s.auth_methods()) + boolean(False))
        entry["accepted"] = True
        self.authenticated = self.report["authenticated"] = True
        self.send(bytes([USERAUTH_SUCCESS]))
        s.authenticated(self)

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

    # ---- global requests
    def on_global(self, payload):
        r = Reader(payload[1:])
        name, want = r.text(), r.boolean()
        self.report["global_requests"].append(name)
        if self.scenario.handles_global(self, name, want, r):
            return
        if name == "tcpip-forward":
            address, port = r.text(), r.u32()
            bound = port or self.server.allocate_port()
            if want:
                self.send(bytes([REQUEST_SUCCESS]) + (u32(bound) if port == 0 else b""))
            self.scenario.forward_bound(self, address, bound)
            return
        if want:
            if self.scenario.cancel_succeeds(name):
                return self.send(bytes([REQUEST_SUCCESS]))
            self.send(bytes([REQUEST_FAILURE]))

    def on_request_answer(self, payload):
        key = "request_success" if payload[0] == REQUEST_SUCCESS else "request_failure"
        self.report[key] += 1
        self.scenario.answered(self, "global")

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
        self.held_open = (remote, window, max_packet)  # for a scenario that answers it later
        if s.holds_open(self):
            return
        local = self.new_channel()
        channel = Channel(local, remote, window, max_packet, kind)
        self.channels[local] = channel
        channel.lwin = s.session_window()
        self.send(bytes([OPEN_CONFIRMATION]) + u32(remote) + u32(local) + u32(channel.lwin) + u32(MAX_PACKET))
        s.session_confirmed(self, remote)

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
            self.scenario.channel_confirmed(self, channel)

    def on_open_failure(self, payload):
        self.report["open_failures"] += 1
        local = struct.unpack(">I", payload[1:5])[0]
        if local in self.channels and self.channels[local] is None:
            del self.channels[local]
        self.scenario.channel_refused(self, local, payload)

    def on_window_adjust(self, payload):
        channel = self.our_channel(payload)
        if channel:
            channel.rwin = min(channel.rwin + struct.unpack(">I", payload[5:9])[0], 0xFFFFFFFF)
            self.write_channel(channel)

    def take_window(self, channel, size):
        if size > channel.lwin:
            self.report["window_violations"] += 1
        channel.lwin = max(0, channel.lwin - size)
        if self.scenario.adjusts_window(channel) and channel.lwin < WINDOW // 2:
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
        elif channel.mode == "scp":
            self.scenario.scp_data(self, channel, data)
        elif channel.mode == "tunnel":
            self.scenario.tunnel_data(self, channel, data)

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
            self.scenario.channel_closed(self, channel)

    def on_channel_answer(self, payload):
        key = "channel_success" if payload[0] == CHANNEL_SUCCESS else "channel_failure"
        self.report[key] += 1
        self.scenario.answered(self, "channel")

    def on_channel_request(self, payload):
        channel = self.our_channel(payload)
        r = Reader(payload[5:])
        kind, want = r.text(), r.boolean()
        self.report["channel_requests"].append({"channel": struct.unpack(">I", payload[1:5])[0], "type": kind,
                                                "want_reply": want})
        if not channel:
            return
        s = self.scenario
        if want and s.holds_request(self, kind):
            return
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
                elif command.startswith("scp ") and s.serves_scp():
                    start = "scp"
                    channel.scp_name = os.path.basename(command.split()[-1].strip("'\"")) or "stalled.txt"
                else:
                    start = "cat"
            else:
                ok = r.text() == "sftp"
                start = "sftp" if ok else None
        if want:
            self.send(bytes([CHANNEL_SUCCESS if ok else CHANNEL_FAILURE]) + u32(channel.remote))
        if not start:
            return
        if start == "scp":
            channel.mode = "scp"
            s.scp_started(self, channel)
            return
        if start != "sftp" and s.silences(self, channel, kind):
            return
        channel.mode = start
        s.started(self, channel)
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

    # ---- SFTP (draft-ietf-secsh-filexfer-02, version 3): the packets; the scenario answers them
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
                if self.scenario.holds_sftp_init(self):
                    continue
                channel.sftp_initialised = True
                reply = bytes([2]) + u32(3)  # SSH_FXP_VERSION 3
            else:
                reply = self.scenario.sftp_reply(self, packet)
                if reply is None:
                    continue
            channel.out += u32(len(reply)) + reply
            self.write_channel(channel)
