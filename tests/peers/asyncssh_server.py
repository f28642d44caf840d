#!/usr/bin/env python3
"""An SSH-2 server on asyncssh (python3-asyncssh, run with /usr/bin/python3):
the peer that offers every key exchange of the client, the RSA methods and
diffie-hellman-group15/17-sha512 among them, with ext-info-s and strict key
exchange.

It serves one client on a free loopback port and writes a JSON report when
that client has gone (or the time-out ran out), then exits.

Usage: asyncssh_server.py INPUT_FILE REPORT_FILE PORT_FILE

The input is JSON:
  "host_key"       the private key file it serves (OpenSSH format; required)
  "kex"            the key exchanges it offers, in order (default asyncssh's own)
  "auth"           "none": begin_auth answers False, so the "none" request
                   signs every user in; "publickey": keys listed in
                   "authorized_keys" are accepted; default "publickey"
  "authorized_keys" an OpenSSH authorized_keys file, for "publickey"
  "timeout"        seconds for the client to come and to go (default 30)
A session's command or shell copies its standard input to its standard
output, as `cat` does, and exits with 0 at the end of its input.
The report:
  "user"           the user name the client asked for, or null
  "authenticated"  true once asyncssh completed the user authentication
  "error"          what ended the connection other than a clean close, or null
"""

import asyncio
import os
import sys

import asyncssh

import peer_process


def main():
    input_file, report_file, port_file = sys.argv[1:4]
    options = peer_process.read_input(input_file)
    report = {"user": None, "authenticated": False, "error": None}
    asyncio.run(serve(options, report, port_file))
    peer_process.write_report(report_file, report)


async def serve(options, report, port_file):
    loop = asyncio.get_running_loop()
    gone = loop.create_future()
    auth = options.get("auth", "publickey")
    authorized = options.get("authorized_keys")

    class Server(asyncssh.SSHServer):
        def connection_made(self, conn):
            self.conn = conn

        def connection_lost(self, exc):
            if exc is not None:
                report["error"] = "%s: %s" % (type(exc).__name__, exc)
            if not gone.done():
                gone.set_result(None)

        def begin_auth(self, username):
            report["user"] = username
            if auth == "none":
                return False
            if authorized:
                self.conn.set_authorized_keys(authorized)
            return True

        def public_key_auth_supported(self):
            return auth == "publickey"

        def auth_completed(self):
            report["authenticated"] = True

    async def cat(process):
        try:
            while True:
                data = await process.stdin.read(65536)
                if not data:
                    break
                process.stdout.write(data)
                await process.stdout.drain()
            process.exit(0)
        except (asyncssh.Error, OSError) as exc:
            report["error"] = "%s: %s" % (type(exc).__name__, exc)
            process.exit(1)

    kwargs = {}
    if options.get("kex"):
        kwargs["kex_algs"] = options["kex"]
    server = await asyncssh.create_server(
        Server, "127.0.0.1", 0, server_host_keys=[options["host_key"]],
        process_factory=cat, encoding=None, **kwargs)
    port = server.sockets[0].getsockname()[1]
    with open(port_file + ".tmp", "w") as f:
        f.write(str(port))
    os.rename(port_file + ".tmp", port_file)  # seen whole or not at all
    try:
        await asyncio.wait_for(gone, options.get("timeout", 30))
    except asyncio.TimeoutError:
        if report["error"] is None:
            report["error"] = "timeout"
    server.close()
    await server.wait_closed()


if __name__ == "__main__":
    main()
