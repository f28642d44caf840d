"""rsa-sha1-only: publickey only for "ssh-rsa" with a valid SHA-1 signature
(no password); meant for the "ssh-rsa-only" listener, whose EXT_INFO names
"ssh-rsa" alone (LISTENER, one of the default listeners)."""

from .honest import Honest

LISTENER = {"ssh-rsa-only": "ssh-rsa"}


class RsaSha1Only(Honest):
    def password_ok(self):
        return False

    def publickey_usable(self, algorithm):
        return algorithm == "ssh-rsa"

    def auth_methods(self):
        return ["publickey"]
