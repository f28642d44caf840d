#!/usr/bin/env python3
"""Plays the remote scp behind sshd's ForceCommand, for the SCP client tests.

usage: scp_peer.py DIR

Appends SSH_ORIGINAL_COMMAND (as one JSON string per line) to DIR/commands.log,
then runs scenario number N of DIR/scenario.json, N being the number of earlier
commands in the log (the last scenario serves every later one). A scenario is a
list of steps:
  ["send", text]   write the text, each character one byte (JSON \\u0000 for NUL)
  ["data", n]      write n bytes of "x"
  ["read", n]      read n bytes (fewer at EOF, which ends the scenario)
  ["line"]         read up to and including a line feed
  ["drain"]        read until EOF
  ["sleep", s]     pause for s seconds
  ["stall", s]     say nothing and read until EOF, at most s seconds; ends the scenario
  ["stderr", text] write the text to standard error
  ["exit", n]      end here with exit status n
Everything read is appended to DIR/received.bin. Exits with status 0 when the
steps end, or end early at EOF.
"""
import json
import os
import sys
import threading
import time


def main():
    directory = sys.argv[1]
    log = os.path.join(directory, "commands.log")
    previous = 0
    if os.path.exists(log):
        with open(log, encoding="utf-8") as f:
            previous = sum(1 for _ in f)
    with open(log, "a", encoding="utf-8") as f:
        f.write(json.dumps(os.environ.get("SSH_ORIGINAL_COMMAND", "")) + "\n")
    with open(os.path.join(directory, "scenario.json"), encoding="utf-8") as f:
        scenarios = json.load(f)
    steps = scenarios[min(previous, len(scenarios) - 1)]
    out, inp = sys.stdout.buffer, sys.stdin.buffer
    with open(os.path.join(directory, "received.bin"), "ab") as received:
        for step in steps:
            kind = step[0]
            if kind == "send":
                out.write(step[1].encode("latin-1"))
                out.flush()
            elif kind == "data":
                out.write(b"x" * step[1])
                out.flush()
            elif kind == "read":
                got = inp.read(step[1])
                received.write(got)
                if len(got) < step[1]:
                    break
            elif kind == "line":
                got = inp.readline()
                received.write(got)
                if not got.endswith(b"\n"):
                    break
            elif kind == "drain":
                received.write(inp.read())
            elif kind == "sleep":
                time.sleep(step[1])
            elif kind == "stall":
                # A remote that stops answering: the client's EOF (it gave up) ends it.
                done = threading.Event()

                def swallow():
                    received.write(inp.read())
                    received.flush()
                    done.set()

                threading.Thread(target=swallow, daemon=True).start()
                done.wait(step[1])
                received.flush()
                out.flush()
                # A reader still blocked on stdin would hang the interpreter's shutdown.
                os._exit(0)
            elif kind == "stderr":
                sys.stderr.buffer.write(step[1].encode("latin-1"))
                sys.stderr.buffer.flush()
            elif kind == "exit":
                received.flush()
                sys.exit(step[1])
            received.flush()


if __name__ == "__main__":
    main()
