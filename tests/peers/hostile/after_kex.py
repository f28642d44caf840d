"""silent-after-kex: the key exchange completes (KEXINIT, the reply, NEWKEYS,
EXT_INFO), then the server says nothing at all: the SERVICE_REQUEST gets no
SERVICE_ACCEPT, nor anything else, until the client goes or the connection's
time-out. No user name can pick it, as none comes before the service is
accepted: it is played by every connection to the listener of its name
(LISTENER), which a test asks for in its options. Event: "SERVICE_REQUEST
left unanswered"."""

from .honest import Honest

LISTENER = {"silent-after-kex": "ssh-ed25519"}


class SilentAfterKex(Honest):
    def holds_service_request(self, conn):
        conn.event("SERVICE_REQUEST left unanswered")
        return True
