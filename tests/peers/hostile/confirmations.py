"""Channel confirmations the client must not take.

duplicate-confirm   confirms a session CHANNEL_OPEN, then confirms the same
                    channel again with sender channel 777
foreign-confirm     answers "tcpip-forward", opens a "forwarded-tcpip" channel
                    to the client for it, and once the client confirmed that
                    channel, sends a CHANNEL_OPEN_CONFIRMATION for it (sender 778)
unknown-confirm     confirms a session CHANNEL_OPEN, then sends a confirmation
                    for client channel 30583, which the client never used
                    (sender 779)"""

from .honest import Honest
from .wire import CHANNEL_OPEN, MAX_PACKET, OPEN_CONFIRMATION, WINDOW, string, u32


class DuplicateConfirm(Honest):
    def session_confirmed(self, conn, remote):
        conn.event("second confirmation of client channel %d" % remote)
        conn.send(bytes([OPEN_CONFIRMATION]) + u32(remote) + u32(777) + u32(WINDOW) + u32(MAX_PACKET))


class UnknownConfirm(Honest):
    def session_confirmed(self, conn, remote):
        conn.event("confirmation of client channel 30583")
        conn.send(bytes([OPEN_CONFIRMATION]) + u32(30583) + u32(779) + u32(WINDOW) + u32(MAX_PACKET))


class ForeignConfirm(Honest):
    forward_open = None  # our forwarded-tcpip channel's id

    def forward_bound(self, conn, address, bound):
        # As a real server does, once a connection arrives: a moment after
        # the reply, so the client has registered its forward.
        def open_forwarded():
            local = conn.new_channel()
            self.forward_open = local
            conn.event("forwarded-tcpip channel %d opened" % local)
            conn.send(bytes([CHANNEL_OPEN]) + string("forwarded-tcpip") + u32(local) + u32(WINDOW) +
                      u32(MAX_PACKET) + string(address) + u32(bound) + string("127.0.0.1") + u32(54321))
        conn.after(0.5, open_forwarded)

    def channel_confirmed(self, conn, channel):
        if channel.local == self.forward_open:
            conn.event("confirmation of the client's channel %d as if it had opened it" % channel.remote)
            conn.send(bytes([OPEN_CONFIRMATION]) + u32(channel.remote) + u32(778) + u32(WINDOW) + u32(MAX_PACKET))
