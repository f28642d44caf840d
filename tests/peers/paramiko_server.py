#!/usr/bin/env python3
"""An SSH-2 server on paramiko (python3-paramiko, run with /usr/bin/python3): a
peer that offers no strict key exchange.

It serves one transport on a free loopback port: accepts "ssh-userauth",
refuses every authentication ("none" included), and can re-key once after it
answered the "none" request. When the client has gone (or the time-out ran
out) it writes a JSON report and exits.

Usage: paramiko_server.py INPUT_FILE REPORT_FILE PORT_FILE

The input is JSON:
  "host_key"       the private key file it serves (OpenSSH format; required)
  "version"        its identification line, sent as it stands (default
                   paramiko's own); a trailing blank stays in the hash
  "ciphers"        the ciphers it allows, in order (default paramiko's list)
  "macs"           the MACs it allows, in order (default paramiko's list)
  "renegotiate"    true: once the answer to "none" is out, Transport.renegotiate_keys()
  "swap_host_key"  with "renegotiate": a key file that replaces the host key
                   just before that re-key
  "timeout"        seconds for the client to come and to go (default 30)
The report:
  "client_version" the client's identification line
  "exchanges"      per completed key exchange: "kex", "host_key" (its algorithm),
                   "host_key_sha256" (unpadded base64 of SHA-256 over the key
                   blob, as ssh-keygen prints after "SHA256:"), "cipher_cs",
                   "cipher_sc", "mac_cs", "mac_sc", "compression_cs", "compression_sc"
  "server_sig_algs" what its EXT_INFO sent, or null when it sent none
  "auth_none"      the user name of the "none" request, or null
  "renegotiation"  null when not asked for, else {"ok": bool, "error": text or null}
  "disconnect"     the client's DISCONNECT {"code", "text"}, or null
  "error"          what ended the transport other than a DISCONNECT ("EOFError"
                   when the client just closed), or null
"""

import base64
import hashlib
import logging
import re
import sys
import threading

import paramiko

import peer_process

MSG_EXT_INFO = 7
MSG_USERAUTH_FAILURE = 51
KEY_TYPES = (paramiko.Ed25519Key, paramiko.ECDSAKey, paramiko.RSAKey)


def load_key(path):
    errors = []
    for kind in KEY_TYPES:
        try:
            return kind.from_private_key_file(path)
        except (paramiko.SSHException, ValueError) as e:
            errors.append("%s: %s" % (kind.__name__, e))
    raise ValueError("cannot load %s (%s)" % (path, "; ".join(errors)))


class Recorder(logging.Handler):
    """Keeps what paramiko logs that the report needs."""

    DISCONNECT = re.compile(r"^Disconnect \(code (\d+)\): (.*)$")

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.kex = None
        self.disconnect = None

    def emit(self, record):
        text = record.getMessage()
        if text.startswith("Kex: "):
            self.kex = text[len("Kex: "):]
        match = self.DISCONNECT.match(text)
        if match:
            self.disconnect = {"code": int(match.group(1)), "text": match.group(2)}


class Server(paramiko.ServerInterface):
    def __init__(self):
        self.auth_none = None
        self.none_seen = threading.Event()

    def check_auth_none(self, username):
        self.auth_none = username
        self.none_seen.set()
        return paramiko.AUTH_FAILED

    def get_allowed_auths(self, username):
        return "publickey,password"


def sha256_of(key):
    return base64.b64encode(hashlib.sha256(key.asbytes()).digest()).decode().rstrip("=")


def names_of(transport, recorder):
    return {
        "kex": recorder.kex,
        "host_key": transport.host_key_type,
        "host_key_sha256": sha256_of(transport.get_server_key()),
        "cipher_cs": transport.remote_cipher,
        "cipher_sc": transport.local_cipher,
        "mac_cs": transport.remote_mac,
        "mac_sc": transport.local_mac,
        "compression_cs": transport.remote_compression,
        "compression_sc": transport.local_compression,
    }


def watch_sends(transport):
    """Events for the first USERAUTH_FAILURE out and the EXT_INFO sent."""
    failure_sent = threading.Event()
    ext_info = {}
    send = transport.packetizer.send_message

    def sending(message):
        data = message.asbytes()
        if data[:1] == bytes([MSG_EXT_INFO]):
            reader = paramiko.Message(data[1:])
            for _ in range(reader.get_int()):
                name, value = reader.get_text(), reader.get_text()
                ext_info[name] = value
        send(message)
        if data[:1] == bytes([MSG_USERAUTH_FAILURE]):
            failure_sent.set()

    transport.packetizer.send_message = sending
    return failure_sent, ext_info


def serve(config, report, port_file):
    timeout = float(config.get("timeout", 30))
    recorder = Recorder()
    logger = logging.getLogger("paramiko")
    logger.setLevel(logging.DEBUG)
    logger.addHandler(recorder)
    stderr = logging.StreamHandler(sys.stderr)
    stderr.setFormatter(logging.Formatter("%(asctime)s %(levelname)s %(message)s"))
    logger.addHandler(stderr)

    host_key = load_key(config["host_key"])
    swap_key = load_key(config["swap_host_key"]) if config.get("swap_host_key") else None
    sock = peer_process.accept_one(port_file, timeout)
    transport = paramiko.Transport(sock)
    try:
        if "version" in config:
            transport.local_version = config["version"]
        options = transport.get_security_options()
        if "ciphers" in config:
            options.ciphers = tuple(config["ciphers"])
        if "macs" in config:
            options.digests = tuple(config["macs"])
        transport.add_server_key(host_key)
        failure_sent, ext_info = watch_sends(transport)
        server = Server()
        try:
            transport.start_server(server=server)
            report["exchanges"].append(names_of(transport, recorder))
            if config.get("renegotiate"):
                renegotiation = report["renegotiation"] = {"ok": False, "error": None}
                if not failure_sent.wait(timeout):
                    renegotiation["error"] = "no answer to a none request was sent"
                else:
                    if swap_key is not None:
                        transport.server_key_dict.clear()  # the new key alone is offered
                        transport.add_server_key(swap_key)
                    try:
                        transport.renegotiate_keys()
                        renegotiation["ok"] = True
                        report["exchanges"].append(names_of(transport, recorder))
                    except Exception as e:
                        renegotiation["error"] = str(e) or type(e).__name__
            transport.join(timeout)  # the transport thread ends when the client goes
        finally:
            report["client_version"] = transport.remote_version or None
            report["server_sig_algs"] = ext_info.get("server-sig-algs")
            report["auth_none"] = server.auth_none
            report["disconnect"] = recorder.disconnect
            error = transport.get_exception()
            if error is not None and report["error"] is None:
                report["error"] = str(error) or type(error).__name__
    finally:
        transport.close()


def main():
    config = peer_process.read_input(sys.argv[1])
    report = {"client_version": None, "exchanges": [], "server_sig_algs": None, "auth_none": None,
              "renegotiation": None, "disconnect": None, "error": None}
    try:
        serve(config, report, sys.argv[3])
    except Exception as e:
        report["error"] = report["error"] or str(e) or type(e).__name__
    peer_process.write_report(sys.argv[2], report)


if __name__ == "__main__":
    main()
