#!/usr/bin/env python3
"""A known_hosts file the client's user cannot read, against a private sshd.

    known_hosts_unreadable_test.py ZENTROPE_MCP PEERS_DIR

The known_hosts file is root's, mode 0600, and records another key for the
server; zentrope-mcp runs as the test user (sshtest), copied into a scratch
directory that user can reach, and calls ssh_connect with a password under
accept-new and under strict. The call must fail naming the file and why, sshd
must log our DISCONNECT 9 and no authentication request, and the file must be
as it was. Needs root (to run the client as the test user); skipped otherwise.
"""
import json
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

BIN = None
PEERS = None
USER = "sshtest"
GOODBYE = re.compile(r"Received disconnect from 127\.0\.0\.1 port [0-9]+:9: The host key could not be verified\.")
WAIT = 30  # seconds: a busy machine runs other work too


def read(path):
    with open(path) as f:
        return f.read()


def fingerprint(public_key):
    out = subprocess.run(["/usr/bin/ssh-keygen", "-l", "-E", "sha256", "-f", public_key],
                         check=True, capture_output=True, text=True).stdout
    return out.split(" ")[1]


class Client:
    """zentrope-mcp over stdio as the test user, stopped by its PID whatever happens."""

    def __init__(self, binary, home, settings):
        env = ["PATH=/usr/bin:/bin", f"HOME={home}"]
        for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if key in os.environ:
                env.append(f"{key}={os.environ[key]}")
        argv = ["/usr/sbin/runuser", "-u", USER, "--", "/usr/bin/env", "-i", *env, binary, *settings]
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     cwd=home)
        self.next_id = 1

    def send(self, message):
        self.proc.stdin.write((json.dumps(message) + "\n").encode())
        self.proc.stdin.flush()

    def call(self, method, params):
        ident = self.next_id
        self.next_id += 1
        self.send({"jsonrpc": "2.0", "id": ident, "method": method, "params": params})
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise AssertionError("the server closed its output: " + self.proc.stderr.read().decode())
            answer = json.loads(line)
            if answer.get("id") == ident:
                return answer

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                stream.close()
            except (OSError, ValueError):
                pass


class UnreadableKnownHostsTest(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root, to run the client as the test user who cannot read root's file")
        try:
            self.user = pwd.getpwnam(USER)
        except KeyError:
            self.skipTest(f"no user {USER} (scripts/install-deps makes it)")
        self.work = tempfile.mkdtemp(prefix="zentrope-known-hosts-")
        os.chmod(self.work, 0o755)  # the tree the tests run from may be 0700
        self.peer = None

    def tearDown(self):
        if self.peer is not None:
            self.peer.stdin.close()  # the peer stops sshd by its PID
            try:
                self.peer.wait(30)
            except subprocess.TimeoutExpired:
                os.kill(self.peer.pid, signal.SIGKILL)
                self.peer.wait()
            self.peer.stdout.close()
        shutil.rmtree(self.work, ignore_errors=True)

    def start_sshd(self):
        directory = os.path.join(self.work, "sshd")
        os.mkdir(directory)
        self.peer = subprocess.Popen([sys.executable, os.path.join(PEERS, "e2e_peer.py"), "sshd", directory],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.peer.stdout.readline()
        if not line:
            raise AssertionError("sshd did not start")
        info = json.loads(line)
        return info["port"], info["log"], os.path.join(directory, "ssh_host_ed25519_key.pub")

    def test_the_key_is_refused_before_authentication_naming_the_file(self):
        port, log, host_key = self.start_sshd()
        binary = os.path.join(self.work, "zentrope-mcp")
        shutil.copy(BIN, binary)
        os.chmod(binary, 0o755)
        home = os.path.join(self.work, "home")
        os.mkdir(home, 0o700)
        os.chown(home, self.user.pw_uid, self.user.pw_gid)

        # root's file, recording another key for the server's host and port
        other = os.path.join(self.work, "other")
        subprocess.run(["/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", other], check=True)
        known_hosts = os.path.join(self.work, "known_hosts")
        recorded = f"[127.0.0.1]:{port} " + " ".join(read(other + ".pub").split()[:2]) + "\n"
        with open(known_hosts, "w") as f:
            f.write(recorded)
        os.chmod(known_hosts, 0o600)
        before = os.stat(known_hosts)

        expected = (f"ssh_connect failed: The ssh-ed25519 host key {fingerprint(host_key)} of 127.0.0.1:{port} "
                    f"cannot be checked: {known_hosts}: Permission denied")
        for policy in ("accept-new", "strict"):
            with self.subTest(policy=policy):
                client = Client(binary, home, [f"-Dzentrope.knownHostsFile={known_hosts}",
                                               f"-Dzentrope.hostKeyPolicy={policy}"])
                try:
                    goodbyes = len(GOODBYE.findall(read(log)))
                    client.call("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                               "clientInfo": {"name": "known-hosts-test", "version": "1"}})
                    client.send({"jsonrpc": "2.0", "method": "notifications/initialized"})
                    answer = client.call("tools/call", {"name": "ssh_connect", "arguments": {
                        "host": "127.0.0.1", "port": port, "username": USER, "password": "not-the-password"}})
                    result = answer["result"]
                    self.assertTrue(result.get("isError"), result)
                    self.assertIn(expected, result["content"][0]["text"])
                    # Our DISCONNECT is written before the socket closes; sshd logs it.
                    deadline = time.monotonic() + WAIT
                    while len(GOODBYE.findall(read(log))) == goodbyes and time.monotonic() < deadline:
                        time.sleep(0.05)
                    text = read(log)
                    self.assertEqual(len(GOODBYE.findall(text)), goodbyes + 1, text)
                    self.assertNotIn("userauth-request", text)
                    self.assertNotIn("Accepted", text)
                    self.assertNotIn(known_hosts, text)  # the local path never goes on the wire
                finally:
                    client.stop()
        after = os.stat(known_hosts)
        self.assertEqual((after.st_uid, after.st_mode, after.st_size, after.st_mtime_ns),
                         (before.st_uid, before.st_mode, before.st_size, before.st_mtime_ns))
        self.assertEqual(read(known_hosts), recorded)
        self.assertFalse(os.path.exists(os.path.join(home, ".ssh", "known_hosts")))


if __name__ == "__main__":
    BIN, PEERS = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
