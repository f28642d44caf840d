"""The transport of one connection (RFC 4253, 8731, 5656, 8308 and OpenSSH's
strict key exchange): the socket, packets, aes128-ctr with hmac-sha2-256, and
curve25519-sha256 with an ssh-ed25519 host key. It re-keys when the client
asks and holds other messages back while a key exchange runs."""

import hashlib
import hmac
import secrets
import select
import struct
import time

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import x25519
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from .wire import (DEBUG, DISCONNECT, ECDH_REPLY, EXT_INFO, IGNORE, KEX, KEX_IDS, KEXINIT, MAX_INCOMING, NEWKEYS,
                   STRICT_C, STRICT_S, VERSION, Closed, ProtocolError, Reader, boolean, mpint, namelist, string, u32)


class Transport:
    """The socket and the packet layer under a Connection; report is the
    connection's report, which the handshake fills in."""

    def __init__(self, server, sock, sig_algs, report):
        self.server, self.sock, self.sig_algs, self.report = server, sock, sig_algs, report
        self.inbuf, self.outbuf = bytearray(), bytearray()
        self.eof = False
        self.reading = True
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
