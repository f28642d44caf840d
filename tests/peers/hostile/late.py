"""late-sftp-WHAT[-S]: answers WHAT of an SFTP session S seconds (default 1.5)
late, as a server would that is slow rather than silent, then closes the
session 0.3 s after that answer unless the client closed it first. WHAT:
  open        the session CHANNEL_OPEN
  subsystem   the "sftp" subsystem request
  version     the INIT (VERSION 3)
Events: "late WHAT answer", "channel N closed by the client", "channel N
closed by the server"; the report's "open_confirmations" etc. as always."""

from .connection import Channel
from .honest import Honest
from .wire import CHANNEL_CLOSE, CHANNEL_SUCCESS, MAX_PACKET, OPEN_CONFIRMATION, u32

CLOSE_AFTER = 0.3


class Late(Honest):
    what = None

    def later(self, conn, action):
        def answer():
            conn.event("late %s answer" % self.what)
            channel = action()
            if channel is not None:
                conn.after(CLOSE_AFTER, lambda: self.close(conn, channel))
        conn.after(self.seconds, answer)

    @staticmethod
    def close(conn, channel):
        if channel.closed_sent or conn.channels.get(channel.local) is not channel:
            return
        conn.event("channel %d closed by the server" % channel.local)
        channel.closed_sent = True
        conn.send(bytes([CHANNEL_CLOSE]) + u32(channel.remote))

    def channel_closed(self, conn, channel):
        if not any(e["event"].endswith("closed by the server") for e in conn.report["events"]):
            conn.event("channel %d closed by the client" % channel.local)


class LateOpen(Late):
    what = "open"

    def holds_open(self, conn):
        remote, window, max_packet = conn.held_open

        def confirm():
            local = conn.new_channel()
            channel = Channel(local, remote, window, max_packet, "session")
            conn.channels[local] = channel
            channel.lwin = self.session_window()
            conn.send(bytes([OPEN_CONFIRMATION]) + u32(remote) + u32(local) + u32(channel.lwin) + u32(MAX_PACKET))
            return channel
        self.later(conn, confirm)
        return True


class LateSubsystem(Late):
    what = "subsystem"

    def holds_request(self, conn, kind):
        if kind != "subsystem":
            return False
        channel = next(c for c in reversed(list(conn.channels.values()))
                       if c is not None and c.kind == "session" and c.mode is None)

        def succeed():
            if channel.closed_sent or conn.channels.get(channel.local) is not channel:
                return None
            conn.send(bytes([CHANNEL_SUCCESS]) + u32(channel.remote))
            channel.mode = "sftp"
            return channel
        self.later(conn, succeed)
        return True


class LateVersion(Late):
    what = "version"

    def holds_sftp_init(self, conn):
        channel = next(c for c in reversed(list(conn.channels.values()))
                       if c is not None and c.mode == "sftp" and not c.sftp_initialised)
        channel.sftp_initialised = True

        def version():
            if channel.closed_sent or conn.channels.get(channel.local) is not channel:
                return None
            reply = bytes([2]) + u32(3)
            channel.out += u32(len(reply)) + reply
            conn.write_channel(channel)
            return channel
        self.later(conn, version)
        return True


LATE = {"open": LateOpen, "subsystem": LateSubsystem, "version": LateVersion}
