"""Request floods.

flood-global[-S]    right after USERAUTH_SUCCESS, stops reading and sends
                    GLOBAL_REQUEST "hostile-flood@example.com" with want-reply
                    for S seconds (default 5), or until its sends blocked for
                    flood_block seconds; then reads again, drains the replies
                    and is honest
flood-channel[-S]   the same with CHANNEL_REQUEST "hostile-flood@example.com"
                    on a session channel, started once a "shell" or "exec" was
                    accepted (the command runs after the flood)

The report's "flood": {"kind", "sent", "paused_reading_at",
"resumed_reading_at", "stopped" ("deadline" or "blocked"), "drained_at"}:
times in seconds from the connection's start; "drained_at" once every reply
had come."""

import socket
import time

from .honest import Honest
from .wire import CHANNEL_REQUEST, GLOBAL_REQUEST, Closed, boolean, string, u32

FLOOD_NAME = b"hostile-flood@example.com"


class Flood(Honest):
    """kind: "global" or "channel"; seconds: how long it floods at most."""

    pending = 0  # requests still to be answered once the flood stopped

    def authenticated(self, conn):
        if self.kind == "global":
            self.flood(conn, None)

    def started(self, conn, channel):
        if self.kind == "channel" and conn.report["flood"] is None:
            self.flood(conn, channel)

    def flood(self, conn, channel):
        kind, seconds = self.kind, self.seconds
        block_limit = float(conn.server.options.get("flood_block", 2))
        if kind == "global":
            payload = bytes([GLOBAL_REQUEST]) + string(FLOOD_NAME) + boolean(True)
        else:
            payload = bytes([CHANNEL_REQUEST]) + u32(channel.remote) + string(FLOOD_NAME) + boolean(True)
        record = {"kind": kind, "sent": 0, "paused_reading_at": conn.now(), "resumed_reading_at": None,
                  "stopped": None, "drained_at": None}
        conn.report["flood"] = record
        # A small receive buffer: the client's unread replies back up into its own queue sooner.
        conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        conn.reading = False
        start = time.monotonic()
        blocked_since = None
        while True:
            now = time.monotonic()
            if now - start >= seconds:
                record["stopped"] = "deadline"
                break
            if len(conn.outbuf) < (1 << 20):
                conn.send_raw([payload] * 256)
                record["sent"] += 256
            if conn.eof:
                raise Closed()
            if conn.pump(0.05, read=False) or len(conn.outbuf) < (1 << 20):
                blocked_since = None
            elif blocked_since is None:
                blocked_since = now
            elif now - blocked_since >= block_limit:
                record["stopped"] = "blocked"
                break
        conn.reading = True
        record["resumed_reading_at"] = conn.now()
        self.pending = record["sent"]
        conn.event("flood of %d %s requests ended" % (record["sent"], kind))

    def answered(self, conn, kind):
        if conn.report["flood"] and conn.report["flood"]["kind"] == kind and self.pending > 0:
            self.pending -= 1
            if self.pending == 0:
                conn.report["flood"]["drained_at"] = conn.now()
