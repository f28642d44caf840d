"""stall-WHAT-END[-S]: never answers WHAT, and S seconds (default 1) after the
wait began ends the connection: END "disconnect" sends DISCONNECT 11 "hostile
server goes away" then closes, "close" closes TCP without one; "resume"
(window only) adjusts the stalled windows to 2 MiB instead, after which the
channels copy back what they receive and the connection goes on. WHAT (each a
class below, STALLS names them):
  open        the session CHANNEL_OPEN
  request     a channel request with want-reply
  global      a global request with want-reply
  window      opens sessions with window 0, never adjusted, under a shell or
              exec that never writes (the wait begins at its acceptance)
  data        a shell or exec that never writes (from its acceptance)
  sftp        the "sftp" subsystem answers INIT with VERSION 3, then nothing
  version     the "sftp" subsystem never answers INIT
  stat        SFTP as "files" below, but a STAT or LSTAT of a path with
              "stall" in it is never answered
  read        SFTP as "files", but READ never answered
  wrong-id    SFTP as "files", but a request naming a path with "stall" in it
              is answered with another request's id (its own + 1000)
  scp-before  an exec "scp -f PATH" that never writes (the wait begins at its
              acceptance)
  scp-inside  an exec "scp -f PATH" that sends "C0644 100 NAME" (NAME: the
              last part of PATH), and once that is acknowledged 10 of its 100
              bytes, then nothing
  auth        the USERAUTH_REQUEST (acts before auth)

The "files" SFTP answers REALPATH with the path ("." as "/"), STAT, LSTAT
and FSTAT with a directory for "/", "." and paths ending in "/" and else a
file of 100 bytes, OPEN and OPENDIR with a handle, READ with "x" bytes up to
the 100th and then EOF, READDIR with EOF, CLOSE with OK, and anything else
with STATUS 8."""

import struct

from .honest import Honest
from .wire import WINDOW, WINDOW_ADJUST, Reader, string, u32

ENDS = ("disconnect", "close")
STALLED_FILE_SIZE = 100


class Stall(Honest):
    """what: the WHAT of the name; end: END; seconds: from the wait to the end."""

    def stall_end(self, conn):
        if self.end == "resume":
            return conn.after(self.seconds, lambda: self.resume(conn))
        conn.after(self.seconds, lambda: conn.end(self.end))

    def stall_once(self, conn, text):
        """Only the first SFTP request left unanswered starts the end."""
        if not any(e["event"].startswith("SFTP") for e in conn.report["events"]):
            conn.event(text)
            self.stall_end(conn)

    def resume(self, conn):
        """Opens the stalled windows; the channels copy back from then on."""
        for channel in conn.channels.values():
            if channel and channel.lwin == 0 and channel.mode == "silent":
                conn.event("window of channel %d opened" % channel.local)
                channel.lwin = WINDOW
                channel.mode = "cat"
                conn.send(bytes([WINDOW_ADJUST]) + u32(channel.remote) + u32(WINDOW))


class StallAuth(Stall):
    def begin(self, conn):
        conn.event("USERAUTH_REQUEST left unanswered")
        self.stall_end(conn)

    def answers_userauth(self):
        return False


class StallOpen(Stall):
    def holds_open(self, conn):
        conn.event("CHANNEL_OPEN left unanswered")
        self.stall_end(conn)
        return True


class StallRequest(Stall):
    def holds_request(self, conn, kind):
        conn.event("channel request %s left unanswered" % kind)
        self.stall_end(conn)
        return True


class StallGlobal(Stall):
    def handles_global(self, conn, name, want, r):
        if not want:
            return False
        conn.event("global request %s left unanswered" % name)
        self.stall_end(conn)
        return True


class StallData(Stall):
    def silences(self, conn, channel, kind):
        channel.mode = "silent"
        conn.event("%s that never writes" % kind)
        self.stall_end(conn)
        return True


class StallWindow(Stall):
    def session_window(self):
        return 0

    def adjusts_window(self, channel):
        return channel.mode != "silent"

    def silences(self, conn, channel, kind):
        channel.mode = "silent"
        conn.event("%s on a window of 0" % kind)
        self.stall_end(conn)
        return True


class StallVersion(Stall):
    def holds_sftp_init(self, conn):
        conn.event("SFTP INIT left unanswered")
        self.stall_end(conn)
        return True


class StallSftp(Stall):
    def sftp_reply(self, conn, packet):
        self.stall_once(conn, "SFTP request left unanswered")
        return None


class FilesSftp(Stall):
    """The "files" SFTP; what says which of its requests stalls."""

    def sftp_reply(self, conn, packet):
        return self.files_sftp(conn, packet) if len(packet) >= 5 else None

    def files_sftp(self, conn, packet):
        """The reply to one request, or None to leave it unanswered."""
        kind, request_id = packet[0], struct.unpack(">I", packet[1:5])[0]
        r = Reader(packet[5:])
        path = None
        if kind in (3, 7, 11, 16, 17):  # OPEN, LSTAT, OPENDIR, REALPATH, STAT: a path first
            path = r.text()
        if self.what == "wrong-id" and path is not None and "stall" in path:
            conn.event("SFTP request %d for %s answered as %d" % (request_id, path, request_id + 1000))
            request_id += 1000
        rid = u32(request_id)

        def status(code, text):
            return bytes([101]) + rid + u32(code) + string(text) + string("")

        def attrs(directory):
            size = 0 if directory else STALLED_FILE_SIZE
            mode = 0o40755 if directory else 0o100644
            return u32(1 | 4) + struct.pack(">Q", size) + u32(mode)  # SIZE and PERMISSIONS

        if kind in (7, 17):
            if self.what == "stat" and "stall" in path:
                self.stall_once(conn, "SFTP STAT %s left unanswered" % path)
                return None
            return bytes([105]) + rid + attrs(path in ("/", ".", "") or path.endswith("/"))
        if kind == 8:  # FSTAT
            return bytes([105]) + rid + attrs(False)
        if kind == 16:
            name = "/" if path in (".", "") else path
            return bytes([104]) + rid + u32(1) + string(name) + string(name) + u32(0)
        if kind in (3, 11):
            return bytes([102]) + rid + string("handle-%d" % request_id)
        if kind == 5:  # READ
            r.string()
            offset, length = struct.unpack(">Q", r.take(8))[0], r.u32()
            if self.what == "read":
                self.stall_once(conn, "SFTP READ left unanswered")
                return None
            if offset >= STALLED_FILE_SIZE:
                return status(1, "EOF")
            return bytes([103]) + rid + string(b"x" * min(length, STALLED_FILE_SIZE - offset))
        if kind == 12:  # READDIR
            return status(1, "EOF")
        if kind == 4:  # CLOSE
            return status(0, "OK")
        return status(8, "unsupported")


class ScpSource(Stall):
    """The remote end of "scp -f"."""

    def serves_scp(self):
        return True


class StallScpBefore(ScpSource):
    def scp_started(self, conn, channel):
        conn.event("scp source that never writes")
        self.stall_end(conn)


class StallScpInside(ScpSource):
    def scp_data(self, conn, channel, data):
        """Each 0 byte from the client acknowledges what the source sent last."""
        for byte in data:
            if byte != 0:
                continue
            channel.scp_acks += 1
            if channel.scp_acks == 1:
                conn.event("scp C line sent")
                channel.out += b"C0644 %d %s\n" % (STALLED_FILE_SIZE, channel.scp_name.encode())
                conn.write_channel(channel)
            elif channel.scp_acks == 2:
                conn.event("10 bytes of the file sent, then nothing")
                channel.out += b"y" * 10
                conn.write_channel(channel)
                self.stall_end(conn)


STALLS = {"open": StallOpen, "request": StallRequest, "global": StallGlobal, "window": StallWindow,
          "data": StallData, "sftp": StallSftp, "version": StallVersion, "stat": FilesSftp, "read": FilesSftp,
          "wrong-id": FilesSftp, "scp-before": StallScpBefore, "scp-inside": StallScpInside, "auth": StallAuth}
