"""What the Python peers share with the C++ side that runs them (PythonPeer.hpp):
the JSON input, the port announced in a file, one client, and the JSON report."""

import json
import os
import socket
import sys


def read_input(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def accept_one(port_file, timeout):
    """Listens on a free loopback port, names it in port_file and takes one client."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)  # seen whole or not at all
    listener.settimeout(timeout)
    try:
        sock, _ = listener.accept()
    except socket.timeout:
        sys.exit("no client")
    finally:
        listener.close()
    return sock


def write_report(path, report):
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        json.dump(report, f)
    os.rename(path + ".tmp", path)  # seen whole or not at all
