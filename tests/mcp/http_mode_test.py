#!/usr/bin/env python3
"""HTTP mode as a process: the bearer filter, the endpoint path, who may start it, how it ends."""
import http.client
import json
import os
import queue
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

BIN = None
INITIALIZE = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                         "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                                    "clientInfo": {"name": "http-mode-test", "version": "1"}}})
MCP_HEADERS = {"Content-Type": "application/json", "Accept": "application/json, text/event-stream"}
ENDPOINT_LINE = re.compile(r"MCP endpoint http://\S+?:(\d+)(\S*)")


def minimal_env(**extra):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": Server.home}
    for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        if key in os.environ:
            env[key] = os.environ[key]
    env.update(extra)
    return env


def run(args, env=None, timeout=30):
    return subprocess.run([BIN, *args], capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL, env=env or minimal_env())


def curl(port, path="/mcp", headers=(), body=INITIALIZE):
    """One POST through curl, which sends header values exactly as given."""
    args = ["curl", "-s", "-i", "--max-time", "10", "-X", "POST", f"http://127.0.0.1:{port}{path}",
            "-H", "Content-Type: application/json", "-H", "Accept: application/json, text/event-stream",
            "--data-binary", body]
    for header in headers:
        args += ["-H", header]
    out = subprocess.run(args, capture_output=True, timeout=20, check=True).stdout.decode()
    head, _, payload = out.partition("\r\n\r\n")
    lines = head.split("\r\n")
    status = int(lines[0].split()[1])
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip()
    return status, fields, payload


class Server:
    """An HTTP-mode server on a port of its own, stopped by its PID whatever happens."""
    home = tempfile.mkdtemp(prefix="zentrope-http-")

    def __init__(self, args=(), env=None, host="127.0.0.1", port=0):
        self.proc = subprocess.Popen([BIN, "--mode", "http", "--host", host, "--port", str(port), *args],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env or minimal_env())
        self.lines = queue.Queue()
        self.stderr = []
        threading.Thread(target=self._drain, daemon=True).start()
        self.port, self.endpoint = self._wait_for_endpoint()

    def _drain(self):
        for line in self.proc.stderr:
            text = line.decode(errors="replace")
            self.stderr.append(text)
            self.lines.put(text)
        self.lines.put(None)

    def _wait_for_endpoint(self):
        while True:
            try:
                line = self.lines.get(timeout=20)
            except queue.Empty:
                self.stop()
                raise AssertionError("no endpoint line: " + "".join(self.stderr))
            if line is None:
                raise AssertionError(f"server ended ({self.proc.wait()}): " + "".join(self.stderr))
            match = ENDPOINT_LINE.search(line)
            if match:
                return int(match.group(1)), match.group(2)

    def connection(self):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)

    def post(self, body=INITIALIZE, path=None, headers=None):
        conn = self.connection()
        try:
            conn.request("POST", path or self.endpoint, body, {**MCP_HEADERS, **(headers or {})})
            response = conn.getresponse()
            return response.status, dict(response.getheaders()), response.read().decode()
        finally:
            conn.close()

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        for stream in (self.proc.stdout, self.proc.stderr):
            try:
                stream.close()
            except (OSError, ValueError):
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class BearerFilterTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(env=minimal_env(MCP_TOKEN="  tok  "))  # the blanks are dropped

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_only_the_exact_header_passes(self):
        cases = [("none", ()), ("lower-case scheme", ("Authorization: bearer tok",)),
                 ("two blanks", ("Authorization: Bearer  tok",)), ("wrong token", ("Authorization: Bearer tak",)),
                 ("untrimmed token", ("Authorization: Bearer   tok  x",)), ("no scheme", ("Authorization: tok",)),
                 ("second value right", ("Authorization: Bearer x", "Authorization: Bearer tok"))]
        for name, headers in cases:
            with self.subTest(name):
                status, fields, body = curl(self.server.port, headers=headers)
                self.assertEqual(status, 401)
                self.assertEqual(fields["www-authenticate"], "Bearer")
                self.assertEqual(fields["content-type"], "text/plain;charset=UTF-8")
                self.assertEqual(body, "Unauthorized")
        status, fields, body = curl(self.server.port, headers=("Authorization: Bearer tok",))
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body)["result"]["serverInfo"]["name"], "zentrope-mcp")
        self.assertRegex(fields["mcp-session-id"], "^[0-9a-f]{64}$")

    def test_paths_below_the_endpoint_are_filtered_and_others_are_not(self):
        self.assertEqual(curl(self.server.port, path="/mcp/x")[0], 401)
        self.assertEqual(curl(self.server.port, path="/mcp/x", headers=("Authorization: Bearer tok",))[0], 404)
        for path in ("/other", "/mcpx", "/"):
            with self.subTest(path):
                self.assertEqual(curl(self.server.port, path=path)[0], 404)

    def test_a_refused_request_does_not_spoil_the_connection(self):
        # The refused body is never read: the next request must not be parsed out of it.
        conn = self.server.connection()
        try:
            conn.request("POST", "/mcp", INITIALIZE, MCP_HEADERS)
            refused = conn.getresponse()
            refused.read()
            self.assertEqual(refused.status, 401)
            conn.request("POST", "/mcp", INITIALIZE, {**MCP_HEADERS, "Authorization": "Bearer tok"})
            accepted = conn.getresponse()
            self.assertEqual(accepted.status, 200, accepted.read())
        finally:
            conn.close()


class EndpointAndAccessTest(unittest.TestCase):
    def test_endpoint_is_normalised(self):
        for given, used in (("mcp", "/mcp"), ("", "/mcp"), ("   ", "/mcp"), ("/api/mcp", "/api/mcp"),
                            ("api/v2", "/api/v2")):
            with self.subTest(endpoint=given), Server(["--endpoint", given]) as server:
                self.assertEqual(server.endpoint, used)
                self.assertEqual(server.post(path=used)[0], 200)
                self.assertEqual(server.post(path=used + "x")[0], 404)

    def test_no_token_on_other_than_loopback_refuses_to_start(self):
        for args in ([], ["-Dzentrope.mcp.allowUnauthenticated=yes"]):
            with self.subTest(args=args):
                r = run(["--mode", "http", "--host", "0.0.0.0", "--port", "0", *args])
                self.assertEqual(r.returncode, 1)
                self.assertIn("MCP_TOKEN", r.stderr)
                self.assertIn("--host 127.0.0.1", r.stderr)
                self.assertEqual(r.stdout, "")
        blank = run(["--mode", "http", "--host", "0.0.0.0", "--port", "0"], env=minimal_env(MCP_TOKEN="   "))
        self.assertEqual(blank.returncode, 1)

    def test_explicit_opt_out_or_a_token_lets_it_start_on_all_interfaces(self):
        with Server(["-Dzentrope.mcp.allowUnauthenticated=true"], host="0.0.0.0") as server:
            self.assertEqual(server.post()[0], 200)
            self.assertIn("without authentication", "".join(server.stderr))
        with Server(host="0.0.0.0", env=minimal_env(MCP_TOKEN="t")) as server:
            self.assertEqual(server.post()[0], 401)
            self.assertEqual(server.post(headers={"Authorization": "Bearer t"})[0], 200)

    def test_foreign_origins_and_hosts_are_forbidden_on_loopback(self):
        with Server(["-Dzentrope.mcp.allowedOrigins=https://a.example, https://b.example:8443"]) as server:
            for headers, status in (({"Origin": "http://evil.example"}, 403),
                                    ({"Origin": "https://b.example:8443"}, 200),
                                    ({"Origin": f"http://localhost:{server.port}"}, 200),
                                    ({"Host": "evil.example"}, 403),
                                    ({"Host": f"localhost:{server.port}"}, 200)):
                with self.subTest(headers=headers):
                    self.assertEqual(server.post(headers=headers)[0], status)


class LifecycleTest(unittest.TestCase):
    def test_a_port_in_use_fails_the_start(self):
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen()
            r = run(["--mode", "http", "--host", "127.0.0.1", "--port", str(busy.getsockname()[1])])
        self.assertEqual(r.returncode, 1)
        self.assertIn("Cannot bind", r.stderr)
        # Nor may a second server share the port of a first one.
        with Server() as first:
            r = run(["--mode", "http", "--host", "127.0.0.1", "--port", str(first.port)])
            self.assertEqual(r.returncode, 1)
            self.assertEqual(first.post()[0], 200)

    def test_a_port_out_of_range_fails_the_start(self):
        self.assertEqual(run(["--mode", "http", "--host", "127.0.0.1", "--port", "70000"]).returncode, 1)

    def test_sigterm_ends_open_streams_and_exits_143(self):
        with Server() as server:
            status, headers, _ = server.post()
            session = headers["Mcp-Session-Id"]
            self.assertEqual(server.post(json.dumps({"jsonrpc": "2.0", "method": "notifications/initialized"}),
                                         headers={"Mcp-Session-Id": session})[0], 202)
            stream = server.connection()
            stream.request("GET", "/mcp", headers={"Accept": "text/event-stream", "Mcp-Session-Id": session})
            response = stream.getresponse()
            self.assertEqual(response.status, 200)
            self.assertEqual(response.getheader("Content-Type"), "text/event-stream")

            os.kill(server.proc.pid, signal.SIGTERM)
            self.assertEqual(server.proc.wait(timeout=15), 128 + signal.SIGTERM)
            try:
                response.read()  # the stream ended with the process, it does not hang
            except (http.client.IncompleteRead, ConnectionError):
                pass
            stream.close()


def call_body(request_id, tool, arguments):
    return json.dumps({"jsonrpc": "2.0", "id": request_id, "method": "tools/call",
                       "params": {"name": tool, "arguments": arguments}})


class RunningCallsCapTest(unittest.TestCase):
    """Calls past zentrope.mcp.maxRunningCalls are refused at once; the rest is answered meanwhile."""

    def test_a_call_past_the_cap_gets_the_error_result_at_once(self):
        silent = socket.socket()  # accepts connections and never says a word
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        silent.settimeout(20)
        accepted = []
        connect = {"host": "127.0.0.1", "port": silent.getsockname()[1], "username": "nobody",
                   "password": "x", "connectTimeoutMs": 60000, "torvaneEnabled": False}
        try:
            with Server(["-Dzentrope.mcp.maxRunningCalls=2"]) as server:
                sessions = [server.post()[1]["Mcp-Session-Id"] for _ in range(2)]
                stalled = {}

                def stall(session):
                    stalled[session] = server.post(call_body(2, "ssh_connect", connect),
                                                   headers={"Mcp-Session-Id": session})

                threads = [threading.Thread(target=stall, args=(session,)) for session in sessions]
                for thread in threads:
                    thread.start()
                for _ in threads:  # both calls are running: each has connected
                    accepted.append(silent.accept()[0])

                for session in sessions:
                    status, _, body = server.post(call_body(3, "ssh_connect", connect),
                                                  headers={"Mcp-Session-Id": session})
                    self.assertEqual(status, 200)
                    result = json.loads(body)["result"]
                    self.assertTrue(result["isError"])
                    self.assertEqual(result["content"][0]["text"], "ssh_connect failed: Too many calls in "
                                     "progress (2): try again when one has ended")
                status, _, body = server.post(json.dumps({"jsonrpc": "2.0", "id": 4, "method": "ping"}),
                                              headers={"Mcp-Session-Id": sessions[0]})
                self.assertEqual((status, json.loads(body)["result"]), (200, {}))
                status, _, body = server.post(json.dumps({"jsonrpc": "2.0", "id": 5, "method": "tools/list"}),
                                              headers={"Mcp-Session-Id": sessions[1]})
                self.assertEqual(status, 200)
                self.assertIn("ssh_connect", [tool["name"] for tool in json.loads(body)["result"]["tools"]])
                silent.settimeout(0.2)
                with self.assertRaises(socket.timeout):  # the refused calls connected nowhere
                    accepted.append(silent.accept()[0])

                for session in sessions:
                    cancel = json.dumps({"jsonrpc": "2.0", "method": "notifications/cancelled",
                                         "params": {"requestId": 2}})
                    self.assertEqual(server.post(cancel, headers={"Mcp-Session-Id": session})[0], 202)
                for thread in threads:
                    thread.join(20)
                self.assertEqual([stalled[session][0] for session in sessions], [202, 202])
        finally:
            for conn in accepted:
                conn.close()
            silent.close()

    def test_a_setting_that_is_not_a_whole_number_from_1_fails_the_start(self):
        for value in ("0", "-1", "many", "1000001", ""):
            with self.subTest(value=value):
                done = run(["-Dzentrope.mcp.maxRunningCalls=" + value, "--mode", "http", "--host", "127.0.0.1",
                            "--port", "0"])
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertIn("Invalid zentrope.mcp.maxRunningCalls", done.stderr)


if __name__ == "__main__":
    BIN = sys.argv.pop(1)
    try:
        unittest.main(verbosity=2)
    finally:
        shutil.rmtree(Server.home, ignore_errors=True)
