"""Answers that come after the client may have given up waiting for them.

late-confirm[-S]  leaves the first session CHANNEL_OPEN unanswered for S
                  seconds (default 1.5), then confirms it; the client's CLOSE
                  of that channel is answered S seconds after it came. Every
                  later open is confirmed at once.
late-failure[-S]  the same, but the late answer is OPEN_FAILURE.
late-shell[-S]    confirms sessions and grants "pty-req" at once; the answer
                  to each "shell" or "exec" (a success) comes S seconds late,
                  unless the client closed the channel meanwhile.

Events: "session open of client channel C held", "late confirmation of
client channel C as N", "late failure of client channel C", "CLOSE of
channel N to be answered late", "late CLOSE of channel N", "channel N
closed" (both ends closed it), "TYPE of channel N held", "held TYPE of
channel N granted", "held TYPE of channel N dropped: channel closed"."""

from .honest import Honest
from .wire import (CHANNEL_CLOSE, CHANNEL_SUCCESS, MAX_PACKET, OPEN_CONFIRMATION, OPEN_FAILURE, WINDOW, string,
                   u32)


class LateAnswer(Honest):
    """what: "confirm", "failure" or "shell"; seconds: how late."""

    held = False      # the first session open has been held
    late_local = None  # our id of the channel confirmed late

    def holds_open(self, conn):
        if self.what == "shell" or self.held:
            return False
        self.held = True
        # The open being handled is the last message recorded: its sender channel.
        remote = conn.report["messages"][-1]["channel"]
        conn.event("session open of client channel %d held" % remote)
        conn.after(self.seconds, lambda: self.answer_open(conn, remote))
        return True

    def answer_open(self, conn, remote):
        from .connection import Channel  # connection imports the table, which imports this
        if self.what == "failure":
            conn.event("late failure of client channel %d" % remote)
            conn.send(bytes([OPEN_FAILURE]) + u32(remote) + u32(2) + string("refused late") + string(""))
            return
        local = conn.new_channel()
        channel = Channel(local, remote, 0, MAX_PACKET, "session")
        channel.lwin = WINDOW
        channel.closed_sent = True  # our CLOSE goes late, from channel_closed
        conn.channels[local] = channel
        self.late_local = local
        conn.event("late confirmation of client channel %d as %d" % (remote, local))
        conn.send(bytes([OPEN_CONFIRMATION]) + u32(remote) + u32(local) + u32(WINDOW) + u32(MAX_PACKET))

    def channel_closed(self, conn, channel):
        if channel.local != self.late_local:
            conn.event("channel %d closed" % channel.local)
            return
        conn.event("CLOSE of channel %d to be answered late" % channel.local)

        def close_late():
            conn.event("late CLOSE of channel %d" % channel.local)
            conn.send(bytes([CHANNEL_CLOSE]) + u32(channel.remote))
            conn.event("channel %d closed" % channel.local)
        conn.after(self.seconds, close_late)

    def holds_request(self, conn, kind):
        if self.what != "shell" or kind not in ("shell", "exec"):
            return False
        # The request being handled is the last one recorded: our id of its channel.
        local = conn.report["channel_requests"][-1]["channel"]
        conn.event("%s of channel %d held" % (kind, local))

        def grant():
            channel = conn.channels.get(local)
            if channel is None:
                conn.event("held %s of channel %d dropped: channel closed" % (kind, local))
                return
            conn.event("held %s of channel %d granted" % (kind, local))
            conn.send(bytes([CHANNEL_SUCCESS]) + u32(channel.remote))
            channel.mode = "cat"
        conn.after(self.seconds, grant)
        return True
