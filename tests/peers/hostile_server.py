#!/usr/bin/env python3
"""A hostile SSH-2 server for the client's tests, written from RFC 4253, 4252,
4254, 8731, 8709, 5656, 6668 and 8308 and OpenSSH's strict key exchange
(kex-strict-s-v00@openssh.com: only the exchange's own messages before the
first NEWKEYS, and sequence numbers start again at every NEWKEYS). It needs
python3-cryptography; run it with /usr/bin/python3. The server is the package
hostile/ beside this file; this is its entry point.

It speaks curve25519-sha256 (and its @libssh.org name), an ssh-ed25519 host
key, aes128-ctr, hmac-sha2-256 and no compression, re-keys when the client
asks, and sends EXT_INFO when the client offers ext-info-c. It serves any
number of clients, one after another or at once (a thread each), until it is
stopped or the process that started it is gone. Each connection takes its
scenario from the user name of its first USERAUTH_REQUEST, so one process
serves every row of a test program. hostile/table.py names every scenario
and its module, where each is described; a name not in it is refused.

Usage: hostile_server.py INPUT_FILE REPORT_FILE PORT_FILE
       hostile_server.py --list    (prints the table of scenarios as JSON)

REPORT_FILE is not written (the reports are per connection, see
hostile/connection.py). The input is JSON:
  "host_key"        an OpenSSH private key file (ssh-ed25519); default a key
                    made at start
  "report_dir"      where each connection's report goes (required); the table
                    of scenarios goes to report_dir/scenarios.json at start
  "listeners"       {name: server-sig-algs or null}: one loopback port each,
                    its EXT_INFO naming those algorithms (null: no EXT_INFO).
                    Default {"main": "ssh-ed25519,rsa-sha2-256,rsa-sha2-512,ssh-rsa",
                    "ssh-rsa-only": "ssh-rsa"}. The ports go to
                    report_dir/ports.json before the port of "main" goes to PORT_FILE.
  "connection_timeout" seconds after which a connection is ended (default 120)
  "flood_block"     seconds a flood's sends may block before it stops (default 2)
"""

import json
import sys

sys.dont_write_bytecode = True  # run from the source tree: leave no __pycache__ in it

from hostile import server, table  # noqa: E402  (after the line above)


def main():
    if sys.argv[1:] == ["--list"]:
        json.dump(table.listing(), sys.stdout, indent=1)
        print()
        return
    input_file, _report_file, port_file = sys.argv[1:4]
    server.serve(input_file, port_file)


if __name__ == "__main__":
    main()
