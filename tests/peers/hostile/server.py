"""The process: the host key, the listeners, and a thread per connection
until it is stopped or the process that started it is gone."""

import os
import select
import socket
import threading

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519

import peer_process

from . import rsa_only, table
from .connection import Connection
from .wire import string

DEFAULT_LISTENERS = {"main": "ssh-ed25519,rsa-sha2-256,rsa-sha2-512,ssh-rsa", **rsa_only.LISTENER}


class Server:
    """What the connections share; its lock guards the counters."""

    def __init__(self, options, host_key):
        self.options = options
        self.host_key = host_key
        raw = host_key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        self.host_blob = string("ssh-ed25519") + string(raw)
        self.report_dir = options["report_dir"]
        self.lock = threading.Lock()
        self.user_counts = {}
        self.forward_port = 40000

    def report_name(self, user):
        if user is None:
            safe = "_"
        else:  # byte by byte, as the C++ side names them
            safe = "".join(chr(b) if chr(b).isascii() and (chr(b).isalnum() or chr(b) in "._-") else "_"
                           for b in user.encode("utf-8", "surrogateescape"))
        with self.lock:
            n = self.user_counts.get(safe, 0)
            self.user_counts[safe] = n + 1
        return "%s.%d.json" % (safe, n)

    def allocate_port(self):
        with self.lock:
            self.forward_port += 1
            return self.forward_port


def load_host_key(options):
    path = options.get("host_key")
    if not path:
        return ed25519.Ed25519PrivateKey.generate()
    with open(path, "rb") as f:
        key = serialization.load_ssh_private_key(f.read(), password=None)
    if not isinstance(key, ed25519.Ed25519PrivateKey):
        raise ValueError("the host key must be ssh-ed25519")
    return key


def serve(input_file, port_file):
    options = peer_process.read_input(input_file)
    server = Server(options, load_host_key(options))
    listeners = {}
    for name, sig_algs in options.get("listeners", DEFAULT_LISTENERS).items():
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(("127.0.0.1", 0))
        sock.listen(512)  # a few hundred clients may connect at once
        listeners[sock] = (name, sig_algs)
    ports = {name: sock.getsockname()[1] for sock, (name, _) in listeners.items()}
    peer_process.write_report(os.path.join(server.report_dir, "scenarios.json"), table.listing())
    peer_process.write_report(os.path.join(server.report_dir, "ports.json"), ports)
    first = next(iter(listeners))
    with open(port_file + ".tmp", "w") as f:
        f.write(str(ports.get("main", first.getsockname()[1])))
    os.rename(port_file + ".tmp", port_file)  # seen whole or not at all
    parent = os.getppid()
    while True:
        ready, _, _ = select.select(list(listeners), [], [], 1.0)
        if parent != 1 and os.getppid() != parent:
            return  # the test program is gone without stopping us
        for sock in ready:
            try:
                client, _ = sock.accept()
            except OSError:
                continue
            name, sig_algs = listeners[sock]
            connection = Connection(server, client, name, sig_algs)
            threading.Thread(target=connection.run, daemon=True).start()
