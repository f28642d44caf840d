"""rekey-stall[-ignores][-S]: S seconds (default 2) after USERAUTH_SUCCESS
starts a re-key with its KEXINIT, takes the client's KEXINIT and then sends
nothing more of the exchange: the client's KEX_ECDH_INIT is never answered,
and what the connection would send meanwhile is held, as in any key
exchange. Until then it serves as honest does, with the "files" SFTP of
stalls.py. "-ignores" sends an IGNORE every 0.2 s from its KEXINIT on.
Events: "KEXINIT of a re-key sent", then those of held-kex-reply."""

from .held_kex_reply import HeldKexReply


class RekeyStall(HeldKexReply):
    """seconds: from the sign-in to our KEXINIT; ignores as held-kex-reply's."""

    def authenticated(self, conn):
        def start():
            conn.event("KEXINIT of a re-key sent")
            conn.send_kexinit()
            if self.ignores:
                self.keep_ignoring(conn)
        conn.after(self.seconds, start)

    def holds_kex_reply(self, conn):
        if not any(e["event"].startswith("KEX_ECDH_INIT") for e in conn.report["events"]):
            conn.event("KEX_ECDH_INIT of a re-key left unanswered")
        return True
