#!/usr/bin/env python3
"""A hostile HTTP proxy (RFC 9110 section 9.3.6): it answers every CONNECT with
407 Proxy Authentication Required and then a body that never ends, written
as fast as the client takes it, so that a client that reads a CONNECT answer
to its end is held for as long as the proxy goes on.

It listens on a free loopback port, writes the port to PORT_FILE and serves
"clients" clients (default 1), one after another. Each is served until it
closes the connection or "seconds" (default 60) have passed since it
connected. Then it writes a JSON report to REPORT_FILE and exits.

Usage: connect_flood_proxy.py INPUT_FILE REPORT_FILE PORT_FILE

Input: {"clients": N, "seconds": S}
Report: {"requests": [the request line of each client], "bodyBytes": [bytes of
  endless body each client took], "heldSeconds": [seconds from the first byte
  of the body to the client's close], "closedBy": ["client" or "proxy"]}.
"""

import os
import socket
import sys
import time

import peer_process

CHUNK = b"<p>Proxy authentication required.</p>\n" * 1700  # about 64 KiB
HEAD = (b"HTTP/1.1 407 Proxy Authentication Required\r\n"
        b"Proxy-Authenticate: Basic realm=\"flood\"\r\n"
        b"Content-Type: text/html\r\n"
        b"Transfer-Encoding: chunked\r\n\r\n")


def read_head(sock, deadline):
    data = b""
    while b"\r\n\r\n" not in data and time.monotonic() < deadline:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            more = sock.recv(4096)
        except (socket.timeout, OSError):
            return data
        if not more:
            return data
        data += more
    return data


def serve(sock, seconds):
    deadline = time.monotonic() + seconds
    head = read_head(sock, deadline)
    request = head.split(b"\r\n", 1)[0].decode("latin-1")
    sent = 0
    started = time.monotonic()
    closed_by = "proxy"
    chunk = b"%x\r\n" % len(CHUNK) + CHUNK + b"\r\n"
    try:
        sock.settimeout(1.0)
        sock.sendall(HEAD)
        while time.monotonic() < deadline:
            try:
                sock.sendall(chunk)
            except socket.timeout:
                continue
            sent += len(CHUNK)
    except OSError:
        closed_by = "client"
    held = time.monotonic() - started
    sock.close()
    return request, sent, held, closed_by


def main():
    config = peer_process.read_input(sys.argv[1])
    clients = int(config.get("clients", 1))
    seconds = float(config.get("seconds", 60))
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(clients)
    port_file = sys.argv[3]
    with open(port_file + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)
    report = {"requests": [], "bodyBytes": [], "heldSeconds": [], "closedBy": []}
    listener.settimeout(seconds)
    for _ in range(clients):
        try:
            sock, _ = listener.accept()
        except socket.timeout:
            break
        request, sent, held, closed_by = serve(sock, seconds)
        report["requests"].append(request)
        report["bodyBytes"].append(sent)
        report["heldSeconds"].append(round(held, 3))
        report["closedBy"].append(closed_by)
    listener.close()
    peer_process.write_report(sys.argv[2], report)


if __name__ == "__main__":
    main()
