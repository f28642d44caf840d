#!/usr/bin/env python3
"""The command as a process: exit codes, streams, process settings and signals."""
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

BIN = None


def run(args, env=None, timeout=20):
    return subprocess.run([BIN, *args], capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL, env=env if env is not None else minimal_env())


def minimal_env(**extra):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": os.environ.get("HOME", "/tmp")}
    for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        if key in os.environ:
            env[key] = os.environ[key]
    env.update(extra)
    return env


class Server:
    """A stdio server, stopped by its PID whatever happens."""

    def __init__(self, args=(), env=None):
        self.proc = subprocess.Popen([BIN, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env or minimal_env())

    def send(self, message):
        self.proc.stdin.write((json.dumps(message) + "\n").encode())
        self.proc.stdin.flush()

    def receive(self):
        line = self.proc.stdout.readline()
        if not line:
            raise AssertionError("server closed its output: " + self.proc.stderr.read().decode())
        return json.loads(line)

    def initialize(self):
        self.send({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                   "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                              "clientInfo": {"name": "t", "version": "1"}}})
        return self.receive()

    def wait(self, timeout=10):
        return self.proc.wait(timeout=timeout)

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                stream.close()
            except (OSError, ValueError):
                pass


class CommandLineTest(unittest.TestCase):
    def test_help_and_version_exit_zero(self):
        for args in (["--help"], ["-h"], ["-Dzentrope.x=1", "--help"]):
            with self.subTest(args=args):
                r = run(args)
                self.assertEqual(r.returncode, 0)
                self.assertTrue(r.stdout.startswith("Usage: zentrope-mcp"), r.stdout)
                self.assertEqual(r.stderr, "")
        for args in (["--version"], ["-V"]):
            with self.subTest(args=args):
                r = run(args)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))

    def test_help_reads_no_token_and_starts_nothing(self):
        r = run(["--help", "--mode", "http"], env=minimal_env(MCP_TOKEN="secret"))
        self.assertEqual(r.returncode, 0)
        self.assertNotIn("secret", r.stdout + r.stderr)

    def test_invalid_command_line_exits_two_with_usage_on_stderr(self):
        cases = [["--mode", "HTTP"], ["--port", "abc"], ["--bogus"], ["stray"],
                 ["--mode", "http", "--mode", "http"], ["-Dzentrope.log.console"]]
        for args in cases:
            with self.subTest(args=args):
                r = run(args)
                self.assertEqual(r.returncode, 2)
                self.assertIn("Usage: zentrope-mcp", r.stderr)
                self.assertEqual(r.stdout, "")

    def test_process_settings_in_any_position_are_not_seen_by_the_parser(self):
        for args in (["-Dzentrope.log.console=true", "--version"],
                     ["--version", "-Dzentrope.log.console=true"],
                     ["--port", "1", "-Da=b=c", "--version"]):
            with self.subTest(args=args):
                self.assertEqual(run(args).returncode, 0)

    def test_start_failure_exits_one(self):
        # A port that is taken: the HTTP start fails and the runtime is closed.
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen()
            port = busy.getsockname()[1]
            r = run(["--mode", "http", "--host", "127.0.0.1", "--port", str(port)])
        self.assertEqual(r.returncode, 1)
        self.assertNotEqual(r.stderr.strip(), "")
        self.assertEqual(r.stdout, "")

    def test_stdio_serves_on_stdout_and_ends_with_its_input(self):
        s = Server(["--mode", "stdio", "--host", "ignored", "--port", "1"],
                   env=minimal_env(MCP_TOKEN="tok"))
        try:
            answer = s.initialize()
            self.assertEqual(answer["id"], 1)
            self.assertEqual(answer["result"]["serverInfo"],
                             {"name": "zentrope-mcp", "version": "0.0.1-SNAPSHOT"})
            s.send({"jsonrpc": "2.0", "id": 2, "method": "ping"})
            self.assertEqual(s.receive(), {"jsonrpc": "2.0", "id": 2, "result": {}})
            # Calls still queued when the input ends are answered, in order, before the end.
            for i in range(3, 6):
                s.send({"jsonrpc": "2.0", "id": i, "method": "tools/call",
                        "params": {"name": "sftp_remove_guard", "arguments": {"path": "/p%d" % i}}})
            s.proc.stdin.close()
            self.assertEqual([s.receive()["id"] for _ in range(3)], [3, 4, 5])
            self.assertEqual(s.wait(), 0)
            self.assertEqual(s.proc.stdout.read(), b"")  # nothing but protocol on stdout
        finally:
            s.stop()

    def test_a_client_that_stops_reading_ends_the_run_with_status_zero(self):
        s = Server(["--mode", "stdio"])
        try:
            s.initialize()
            pings = b"".join(b'{"jsonrpc":"2.0","id":%d,"method":"ping"}\n' % i for i in range(2, 6002))

            def flood():  # blocks once the server stops reading; ends when it exits
                try:
                    s.proc.stdin.write(pings)
                    s.proc.stdin.flush()
                except (BrokenPipeError, ValueError):
                    pass

            writer = threading.Thread(target=flood, daemon=True)
            writer.start()
            # Its output is never read and its input stays open: only the stalled output ends the run,
            # after the 10 s the output is given, within a bound that holds on a busy machine.
            start = time.monotonic()
            self.assertEqual(s.wait(timeout=90), 0)
            self.assertGreaterEqual(time.monotonic() - start, 9)
            writer.join(timeout=10)
        finally:
            s.stop()

    def test_a_signal_after_the_input_ended_keeps_its_status(self):
        # A call that runs on after the input ended: the signal, not the end of input, ends the run.
        with socket.socket() as silent:
            silent.bind(("127.0.0.1", 0))
            silent.listen()
            port = silent.getsockname()[1]
            s = Server()
            try:
                s.initialize()
                s.send({"jsonrpc": "2.0", "id": 2, "method": "tools/call",
                        "params": {"name": "ssh_connect",
                                   "arguments": {"host": "127.0.0.1", "port": port, "username": "u",
                                                 "connectTimeoutMs": 20000}}})
                s.proc.stdin.close()
                time.sleep(0.5)
                self.assertIsNone(s.proc.poll(), "the queued call was not waited for")
                os.kill(s.proc.pid, signal.SIGTERM)
                self.assertEqual(s.wait(), 128 + signal.SIGTERM)
            finally:
                s.stop()

    def test_signals_end_the_process_with_128_plus_the_signal(self):
        for sig in (signal.SIGINT, signal.SIGHUP, signal.SIGTERM):
            with self.subTest(sig=sig.name):
                s = Server()
                try:
                    s.initialize()  # up and serving
                    os.kill(s.proc.pid, sig)
                    self.assertEqual(s.wait(), 128 + sig)
                finally:
                    s.stop()


if __name__ == "__main__":
    BIN = sys.argv.pop(1)
    unittest.main(verbosity=2)
