"""forward-at-once: answers "tcpip-forward" and
"streamlocal-forward@openssh.com" with REQUEST_SUCCESS and, in the same
write, opens a "forwarded-tcpip" or "forwarded-streamlocal@openssh.com"
channel for the forward, as a connection reaching the new listener at once
would; once the client confirms it, sends TUNNEL_TEXT and EOF on it, keeps
what comes back, closes it at the client's EOF and then ends the connection
with DISCONNECT 11 (so too when the client refuses the channel).

The report's "forwards": [{"type", "address", "port" (what its open named;
the path of a Unix socket is the address, port null), "outcome" ("confirmed"
or "refused: " and the text), "received" (the text that came back)}]."""

from .honest import Honest
from .wire import CHANNEL_EOF, CHANNEL_OPEN, MAX_PACKET, REQUEST_SUCCESS, WINDOW, Reader, string, u32

TUNNEL_TEXT = b"through the tunnel\n"
FORWARDS = ("tcpip-forward", "streamlocal-forward@openssh.com")


class ForwardAtOnce(Honest):
    def __init__(self, name, **params):
        super().__init__(name, **params)
        self.forwards = {}  # our channel id -> its entry in the report

    def handles_global(self, conn, name, want, r):
        if name not in FORWARDS:
            return False
        self.accept_and_open(conn, name, r)
        return True

    def cancel_succeeds(self, name):
        return name in ("cancel-tcpip-forward", "cancel-streamlocal-forward@openssh.com")

    def accept_and_open(self, conn, name, r):
        """The reply and the channel open for the new forward, in one write."""
        local = conn.new_channel()
        if name == "tcpip-forward":
            address, port = r.text(), r.u32()
            bound = port or conn.server.allocate_port()
            reply = bytes([REQUEST_SUCCESS]) + (u32(bound) if port == 0 else b"")
            kind, target = "forwarded-tcpip", string(address) + u32(bound) + string("127.0.0.1") + u32(54321)
        else:
            address, bound = r.text(), None
            reply = bytes([REQUEST_SUCCESS])
            kind, target = "forwarded-streamlocal@openssh.com", string(address) + string("")
        entry = {"type": kind, "address": address, "port": bound, "outcome": None, "received": ""}
        self.forwards[local] = entry
        conn.report["forwards"].append(entry)
        conn.event("%s accepted and channel %d opened in one write" % (name, local))
        conn.send_raw([reply, bytes([CHANNEL_OPEN]) + string(kind) + u32(local) + u32(WINDOW) + u32(MAX_PACKET) +
                       target])

    def channel_confirmed(self, conn, channel):
        if channel.local in self.forwards:
            self.forwards[channel.local]["outcome"] = "confirmed"
            channel.mode = "tunnel"
            channel.out += TUNNEL_TEXT
            conn.write_channel(channel)
            conn.send(bytes([CHANNEL_EOF]) + u32(channel.remote))
            channel.eof_sent = True

    def tunnel_data(self, conn, channel, data):
        self.forwards[channel.local]["received"] += data.decode("utf-8", "replace")

    def channel_refused(self, conn, local, payload):
        if local in self.forwards:
            r = Reader(payload[5:])
            r.u32()
            self.forwards[local]["outcome"] = "refused: " + r.text()
            conn.after(0, lambda: conn.end("disconnect"))

    def channel_closed(self, conn, channel):
        if channel.local in self.forwards:
            conn.after(0, lambda: conn.end("disconnect"))
