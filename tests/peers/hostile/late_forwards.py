"""late-forward[-S]: holds the answer to the first "tcpip-forward" or
"streamlocal-forward@openssh.com" of the connection for S seconds (default
1), then accepts it (with the port it bound when port 0 was asked). Global
requests that come meanwhile wait behind it and are answered in order after
it, as replies must come (RFC 4254 section 4).

Like a real server it holds what it accepts: a "tcpip-forward" for an address
and port it holds, or a streamlocal forward for a path it holds, is refused
until a cancel for it came; "cancel-tcpip-forward" and
"cancel-streamlocal-forward@openssh.com" drop what they name (succeeding when
they found it). Any other global request is refused.

The report's "forward_requests": every forward and cancel request in the
order received, [{"name", "want_reply", "address" (the path of a Unix
socket), "port" (as asked; null for a Unix socket), "answer" ("success",
"failure", or null when no reply was wanted), "bound" (the port it bound, or
null)}]. Events: "NAME held for S s", "held NAME accepted"."""

from .honest import Honest
from .wire import REQUEST_FAILURE, REQUEST_SUCCESS, u32

FORWARDS = ("tcpip-forward", "streamlocal-forward@openssh.com")
CANCELS = ("cancel-tcpip-forward", "cancel-streamlocal-forward@openssh.com")


class LateForward(Honest):
    def __init__(self, name, **params):
        super().__init__(name, **params)
        self.held = False      # the first forward has been held
        self.queue = None      # requests waiting behind the held one, while it is held
        self.bound = set()     # (address, port) of TCP forwards, ("unix", path) of Unix ones

    def handles_global(self, conn, name, want, r):
        entry = None
        if name in FORWARDS + CANCELS:
            tcp = name.endswith("tcpip-forward")
            address = r.text()
            port = r.u32() if tcp else None
            entry = {"name": name, "want_reply": want, "address": address, "port": port, "answer": None,
                     "bound": None}
            conn.report.setdefault("forward_requests", []).append(entry)
        if self.queue is not None:
            self.queue.append((name, want, entry))
            return True
        if name in FORWARDS and not self.held:
            self.held = True
            self.queue = []
            conn.event("%s held for %s s" % (name, self.seconds))
            conn.after(self.seconds, lambda: self.release(conn, name, want, entry))
            return True
        self.answer(conn, name, want, entry)
        return True

    def release(self, conn, name, want, entry):
        conn.event("held %s accepted" % name)
        self.answer(conn, name, want, entry)
        waiting, self.queue = self.queue, None
        for args in waiting:
            self.answer(conn, *args)

    def answer(self, conn, name, want, entry):
        reply = bytes([REQUEST_FAILURE])
        if entry is not None:
            tcp = name.endswith("tcpip-forward")
            key = (entry["address"], entry["port"]) if tcp else ("unix", entry["address"])
            if name in FORWARDS:
                if tcp and entry["port"] == 0:
                    key = (entry["address"], conn.server.allocate_port())
                if key not in self.bound:
                    self.bound.add(key)
                    entry["bound"] = key[1] if tcp else None
                    reply = bytes([REQUEST_SUCCESS]) + (u32(key[1]) if tcp and entry["port"] == 0 else b"")
            elif key in self.bound:
                self.bound.discard(key)
                reply = bytes([REQUEST_SUCCESS])
            if want:
                entry["answer"] = "success" if reply[0] == REQUEST_SUCCESS else "failure"
        if want:
            conn.send(reply)
