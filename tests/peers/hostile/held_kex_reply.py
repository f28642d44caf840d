"""held-kex-reply[-ignores]: signs in and serves as honest does, with the
"files" SFTP of stalls.py, but never answers the client's KEX_ECDH_INIT of a
re-key (the first exchange is answered): the client's KEXINIT gets ours, and
then neither the reply nor NEWKEYS comes. The client starts the re-key.
"-ignores" also sends an IGNORE every 0.2 s from that KEX_ECDH_INIT on, which
must not count as an answer. Events: "KEX_ECDH_INIT of a re-key left
unanswered", "IGNOREs every 0.2 s"."""

from .stalls import FilesSftp
from .wire import IGNORE, string

IGNORE_EVERY = 0.2


class HeldKexReply(FilesSftp):
    """ignores: whether IGNOREs keep coming while the reply is held."""

    what = "none"

    def holds_kex_reply(self, conn):
        if not any(e["event"].startswith("KEX_ECDH_INIT") for e in conn.report["events"]):
            conn.event("KEX_ECDH_INIT of a re-key left unanswered")
            if self.ignores:
                self.keep_ignoring(conn)
        return True

    @staticmethod
    def keep_ignoring(conn):
        conn.event("IGNOREs every %g s" % IGNORE_EVERY)

        def tick():
            conn.send_raw([bytes([IGNORE]) + string(b"still here")])
            conn.after(IGNORE_EVERY, tick)
        conn.after(IGNORE_EVERY, tick)
