"""stray-newkeys[-S]: S seconds (default 1.5) after USERAUTH_SUCCESS sends
NEWKEYS outside any key exchange, then reads on."""

from .honest import Honest
from .wire import NEWKEYS


class StrayNewkeys(Honest):
    """seconds: from the sign-in to the stray NEWKEYS."""

    def authenticated(self, conn):
        def stray():
            conn.event("stray NEWKEYS")
            conn.send_raw([bytes([NEWKEYS])])
        conn.after(self.seconds, stray)
