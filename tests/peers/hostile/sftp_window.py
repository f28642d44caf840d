"""sftp-window: the "files" SFTP of stalls.py, with WRITE answered OK, on a
session window of 65536 bytes that the server does not adjust until the
client asks it to, by global requests (want-reply; each answered with
REQUEST_SUCCESS once done):
  "window@zentrope.test"   adds 2 MiB to the window of every SFTP channel;
                           from then on its window is adjusted as the honest
                           server adjusts it
  "release@zentrope.test"  with a string TEXT: sends the replies held back
                           for paths that hold TEXT, in the order of arrival
A STAT, LSTAT, OPEN or OPENDIR of a path with "held" in it gets its reply
only when released. With one SFTP channel at a time.

Report: "sftp_packets": each SFTP packet after INIT, in order, as {"type",
"id", "length"} (the body's bytes), with "path" for a request on a path,
"handle" for WRITE and CLOSE and "data" (its bytes) for WRITE: a stream cut
short or run together shows as a wrong length or type. Events: "window of
channel N opened", "reply for PATH released", "channel N closed by the
client"."""

import struct

from .stalls import FilesSftp
from .wire import REQUEST_SUCCESS, WINDOW, WINDOW_ADJUST, Reader, string, u32

START_WINDOW = 65536
PATH_REQUESTS = (3, 7, 11, 16, 17)  # OPEN, LSTAT, OPENDIR, REALPATH, STAT


class SftpWindow(FilesSftp):
    def __init__(self, name, **params):
        super().__init__(name, **params)
        self.opened = False
        self.held = []  # (path, reply)

    def session_window(self):
        return START_WINDOW

    def adjusts_window(self, channel):
        return self.opened

    def sftp_reply(self, conn, packet):
        if len(packet) < 5:
            return None
        kind, request_id = packet[0], struct.unpack(">I", packet[1:5])[0]
        entry = {"type": kind, "id": request_id, "length": len(packet)}
        r = Reader(packet[5:])
        path = None
        if kind in PATH_REQUESTS:
            path = entry["path"] = r.text()
        elif kind in (4, 6):
            entry["handle"] = r.text()
            if kind == 6:
                r.take(8)
                entry["data"] = len(r.string())
        conn.report.setdefault("sftp_packets", []).append(entry)
        if kind == 6:
            return bytes([101]) + u32(request_id) + u32(0) + string("OK") + string("")
        reply = self.files_sftp(conn, packet)
        if path is not None and "held" in path and kind != 16:
            self.held.append((path, reply))
            return None
        return reply

    def handles_global(self, conn, name, want, r):
        if name == "window@zentrope.test":
            self.opened = True
            for channel in conn.channels.values():
                if channel and channel.mode == "sftp":
                    conn.event("window of channel %d opened" % channel.local)
                    channel.lwin += WINDOW
                    conn.send(bytes([WINDOW_ADJUST]) + u32(channel.remote) + u32(WINDOW))
        elif name == "release@zentrope.test":
            text = r.text()
            channel = next((c for c in conn.channels.values() if c and c.mode == "sftp"), None)
            kept = []
            for path, reply in self.held:
                if text not in path or channel is None:
                    kept.append((path, reply))
                    continue
                conn.event("reply for %s released" % path)
                channel.out += u32(len(reply)) + reply
                conn.write_channel(channel)
            self.held = kept
        else:
            return False
        if want:
            conn.send(bytes([REQUEST_SUCCESS]))
        return True

    def channel_closed(self, conn, channel):
        conn.event("channel %d closed by the client" % channel.local)
