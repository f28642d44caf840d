#!/usr/bin/env python3
"""Sends SSH_FXP_INIT with a version through the system ssh and prints the
SSH_FXP_VERSION answer: "INIT v -> type t version n", then one line per
extension pair.

usage: sftp_version_probe.py VERSION -- <ssh args ... host>
"""
import struct
import subprocess
import sys

ver = int(sys.argv[1])
args = sys.argv[3:]
p = subprocess.Popen(["ssh", *args, "-s", "sftp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
body = struct.pack(">BI", 1, ver)
p.stdin.write(struct.pack(">I", len(body)) + body)
p.stdin.flush()


def rd(n):
    b = b""
    while len(b) < n:
        c = p.stdout.read(n - len(b))
        if not c:
            sys.exit("EOF")
        b += c
    return b


(n,) = struct.unpack(">I", rd(4))
pkt = rd(n)
typ, sv = struct.unpack(">BI", pkt[:5])
o = 5
print("INIT %d -> type %d version %d" % (ver, typ, sv))
while o < len(pkt):
    (l,) = struct.unpack(">I", pkt[o:o + 4])
    k = pkt[o + 4:o + 4 + l]
    o += 4 + l
    (l,) = struct.unpack(">I", pkt[o:o + 4])
    v = pkt[o + 4:o + 4 + l]
    o += 4 + l
    print(" ", k.decode(), v.hex() if any(c < 32 and c != 10 for c in v) else v.decode())
p.stdin.close()
p.wait()
