"""honest: everything behaves well.

"none" fails with "publickey,password"; "password" accepts any password;
"publickey" answers PK_OK to queries and accepts a valid signature by
ssh-ed25519, rsa-sha2-256, rsa-sha2-512 or ssh-rsa over the session
identifier (any key). Session channels take "pty-req", "env", "shell", "exec"
and "subsystem" "sftp"; exec "echo X" writes "X\\n" and ends with exit-status
0, EOF and CLOSE; any other command, and a shell, copy what they receive back
until the client's EOF. SFTP answers INIT with VERSION 3 and any other request
with STATUS 8 (OP_UNSUPPORTED). Its window (2 MiB, packets up to 32768) is
adjusted as data arrives; its own writes keep to the client's window and
maximum packet. "tcpip-forward" and "cancel-tcpip-forward" succeed; every
other global request fails. Other channel types are refused.

The connection (connection.py) does all of this. Honest is the base of every
scenario: each hook below is a point where a scenario may depart, and gives
the honest answer here. A hook named holds_... answers True when the
scenario leaves that message unanswered."""

from .wire import SIGNATURES, WINDOW, string, u32


class Honest:
    def __init__(self, name, **params):
        self.name = name  # the user name without its tag: the report's "scenario"
        for key, value in params.items():
            setattr(self, key, value)

    # ---- the service request
    def holds_service_request(self, conn):
        """Asked only of a scenario its listener named: no user name has come yet."""
        return False

    # ---- user authentication
    def begin(self, conn):
        """The first USERAUTH_REQUEST named this scenario."""

    def answers_userauth(self):
        return True

    def password_ok(self):
        return True

    def publickey_usable(self, algorithm):
        return algorithm in SIGNATURES

    def auth_methods(self):
        return ["publickey", "password"]

    def authenticated(self, conn):
        """USERAUTH_SUCCESS was just sent."""

    # ---- key exchange
    def holds_kex_reply(self, conn):
        """Asked of the client's KEX_ECDH_INIT in a re-key (never in the first exchange)."""
        return False

    # ---- global requests
    def handles_global(self, conn, name, want, r):
        """True when the scenario dealt with the request (r is past want-reply)."""
        return False

    def forward_bound(self, conn, address, bound):
        """A "tcpip-forward" was answered."""

    def cancel_succeeds(self, name):
        return name == "cancel-tcpip-forward"

    def answered(self, conn, kind):
        """The client answered one of our requests: kind "global" or "channel"."""

    # ---- channels
    def holds_open(self, conn):
        return False

    def session_window(self):
        return WINDOW

    def session_confirmed(self, conn, remote):
        """A session CHANNEL_OPEN of the client's was confirmed."""

    def channel_confirmed(self, conn, channel):
        """The client confirmed a channel we opened."""

    def channel_refused(self, conn, local, payload):
        """The client refused the channel we opened as local."""

    def channel_closed(self, conn, channel):
        """Both ends closed the channel."""

    def adjusts_window(self, channel):
        return True

    def holds_request(self, conn, kind):
        """Asked only of requests with want-reply."""
        return False

    def serves_scp(self):
        """Whether an exec "scp ..." is an SCP source (else it copies back)."""
        return False

    def scp_started(self, conn, channel):
        pass

    def scp_data(self, conn, channel, data):
        pass

    def silences(self, conn, channel, kind):
        """True when a shell or exec just accepted never writes (the scenario set its mode)."""
        return False

    def started(self, conn, channel):
        """A shell, exec or subsystem started in channel.mode."""

    def tunnel_data(self, conn, channel, data):
        pass

    # ---- SFTP
    def holds_sftp_init(self, conn):
        return False

    def sftp_reply(self, conn, packet):
        """The reply to a request after INIT, or None to send nothing."""
        if len(packet) >= 5:
            request_id = packet[1:5]
            return bytes([101]) + request_id + u32(8) + string("unsupported") + string("")  # STATUS
        return None
