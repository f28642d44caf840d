"""The one table of scenarios: every name the hostile server plays, mapped to
the class of its module that plays it and that class's parameters.

A connection takes its scenario from the user name of its first
USERAUTH_REQUEST. A tag after ":" is ignored ("honest:row2" is "honest"). A
name whose parameters have "seconds" (the default) also takes "-S" for S
seconds ("flood-global-30", "stall-open-close-10"). A name not in the table is
refused: the report's "error" names it, the server's log too, and every
sign-in fails with no method left to try.

The server writes the table to report_dir/scenarios.json at start (and prints
it for --list): {name: {"module", "seconds": the default, or null for a name
that takes none}}; the tests name their scenarios through it."""

import re
import sys

from . import confirmations, floods, forwards, honest, newkeys, rsa_only, stalls
from . import late, late_channels, late_forwards
from . import held_kex_reply, rekey_stall, sftp_window
from . import after_kex

SCENARIOS = {
    "honest": (honest.Honest, {}),
    "flood-global": (floods.Flood, {"kind": "global", "seconds": 5.0}),
    "flood-channel": (floods.Flood, {"kind": "channel", "seconds": 5.0}),
    "stray-newkeys": (newkeys.StrayNewkeys, {"seconds": 1.5}),
    "duplicate-confirm": (confirmations.DuplicateConfirm, {}),
    "foreign-confirm": (confirmations.ForeignConfirm, {}),
    "unknown-confirm": (confirmations.UnknownConfirm, {}),
    "forward-at-once": (forwards.ForwardAtOnce, {}),
    "late-forward": (late_forwards.LateForward, {"seconds": 1.0}),
    "rsa-sha1-only": (rsa_only.RsaSha1Only, {}),
    **{"stall-%s-%s" % (what, end): (cls, {"what": what, "end": end, "seconds": 1.0})
       for what, cls in stalls.STALLS.items() for end in stalls.ENDS},
    "stall-window-resume": (stalls.StallWindow, {"what": "window", "end": "resume", "seconds": 1.0}),
    **{"late-sftp-%s" % what: (cls, {"seconds": 1.5}) for what, cls in late.LATE.items()},
    **{"late-%s" % what: (late_channels.LateAnswer, {"what": what, "seconds": 1.5})
       for what in ("confirm", "failure", "shell")},
    # Re-keys that never complete.
    "rekey-stall": (rekey_stall.RekeyStall, {"ignores": False, "seconds": 2.0}),
    "rekey-stall-ignores": (rekey_stall.RekeyStall, {"ignores": True, "seconds": 2.0}),
    "held-kex-reply": (held_kex_reply.HeldKexReply, {"ignores": False}),
    "held-kex-reply-ignores": (held_kex_reply.HeldKexReply, {"ignores": True}),
    "sftp-window": (sftp_window.SftpWindow, {"what": "window"}),
    "silent-after-kex": (after_kex.SilentAfterKex, {}),
}


def listing():
    """The table as scenarios.json has it."""
    return {name: {"module": cls.__module__.rpartition(".")[2], "seconds": params.get("seconds")}
            for name, (cls, params) in SCENARIOS.items()}


def lookup(name):
    """(class, parameters) for a name with its seconds, or None."""
    if name in SCENARIOS:
        return SCENARIOS[name]
    base, _, suffix = name.rpartition("-")
    cls, params = SCENARIOS.get(base, (None, {}))
    if "seconds" not in params or not re.fullmatch(r"[0-9.]+", suffix):
        return None
    try:
        seconds = float(suffix)
    except ValueError:
        return None
    return cls, dict(params, seconds=seconds)


def scenario_for(user):
    name = user.split(":", 1)[0]
    found = lookup(name)
    if found is None:
        return Refused(name)
    cls, params = found
    return cls(name, **params)


class Refused(honest.Honest):
    """A name not in the table: it plays nothing, and no sign-in succeeds."""

    def __init__(self, unknown):
        super().__init__(None)
        self.unknown = unknown

    def begin(self, conn):
        text = 'no scenario "%s" in the table: sign-in refused' % self.unknown
        conn.report["error"] = text
        conn.event(text)
        print("hostile server: %s (user %r)" % (text, conn.report["user"]), file=sys.stderr, flush=True)

    def password_ok(self):
        return False

    def publickey_usable(self, algorithm):
        return False

    def auth_methods(self):
        return []
