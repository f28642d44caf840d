#!/usr/bin/env python3
"""HTTP mode against hostile and demanding clients on raw sockets: limits while reading the head and the
body, slow clients, pipelined requests, thousands of event streams."""
import json
import os
import resource
import select
import shutil
import socket
import sys
import threading
import time
import unittest

sys.dont_write_bytecode = True  # importing the helpers leaves no cache in the source tree
import http_mode_test  # noqa: E402
from http_mode_test import INITIALIZE, Server  # noqa: E402

HEAD_LIMIT_SECONDS = 10  # the whole head, from the connection's first byte
MAX_BODY = 64 << 20
# The margins for this machine, as tests/common/util/TestTime.hpp reads them (4 when unset).
TIME_SCALE = float(os.environ.get("ZENTROPE_TEST_TIME_SCALE") or 4)
GUARD_TIMEOUT = 20 * TIME_SCALE  # against a server that never answers; not a measure


def raise_file_limit(wanted=8192):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
    if soft < target:
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))  # the server inherits it


def proc_status(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field} in /proc/{pid}/status")


def request_bytes(port, method="POST", path="/mcp", fields=(), body=b"", session=None, length=True):
    lines = [f"{method} {path} HTTP/1.1", f"Host: 127.0.0.1:{port}"]
    if method == "POST":
        lines += ["Content-Type: application/json", "Accept: application/json"]
    if session:
        lines.append(f"Mcp-Session-Id: {session}")
    if length and method == "POST":
        lines.append(f"Content-Length: {len(body)}")
    lines += fields
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def rpc(id_, method, params=None):
    message = {"jsonrpc": "2.0", "id": id_, "method": method}
    if params is not None:
        message["params"] = params
    return json.dumps(message).encode()


def guard_call(id_, path):
    return rpc(id_, "tools/call", {"name": "sftp_remove_guard", "arguments": {"sftpHandle": "h", "path": path}})


class Peer:
    """One raw connection: bytes out as given, answers parsed from one buffered reader, so that pipelined
    answers are read in the order they come."""

    def __init__(self, port, timeout=GUARD_TIMEOUT):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.reader = self.sock.makefile("rb")

    def send_until_answered(self, pieces):
        """Sends piece after piece, stopping early once the server has answered or closed."""
        try:
            for piece in pieces:
                if select.select([self.sock], [], [], 0)[0]:
                    return
                self.sock.sendall(piece)
        except (BrokenPipeError, ConnectionResetError, TimeoutError):
            pass  # refused part-way: the answer tells why

    def response(self):
        """(status, lower-case headers, body); None when the connection ended first."""
        try:
            line = self.reader.readline()
            if not line:
                return None
            status = int(line.split()[1])
            headers = {}
            while (line := self.reader.readline()) not in (b"\r\n", b"\n", b""):
                name, _, value = line.decode("latin-1").partition(":")
                headers[name.strip().lower()] = value.strip()
            if headers.get("transfer-encoding", "").lower() == "chunked":
                body = b""
                while size := int(self.reader.readline().split(b";")[0], 16):
                    body += self.reader.read(size)
                    self.reader.readline()
                self.reader.readline()
            else:
                body = self.reader.read(int(headers.get("content-length", "0")))
            return status, headers, body
        except ConnectionResetError:
            return None

    def closed(self):
        """True once the server has ended the connection (after any answer still unread)."""
        try:
            while self.reader.read(65536):
                pass
            return True
        except ConnectionResetError:
            return True
        except (socket.timeout, TimeoutError):
            return False

    def close(self):
        self.reader.close()
        self.sock.close()


def initialize(server):
    status, headers, body = server.post()
    assert status == 200, (status, body)
    session = headers["Mcp-Session-Id"]
    initialized = json.dumps({"jsonrpc": "2.0", "method": "notifications/initialized"})
    assert server.post(initialized, headers={"Mcp-Session-Id": session})[0] == 202
    return session


class HostileRequestTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def trickle_head(self, result):
        peer = Peer(self.server.port)
        try:
            first = time.monotonic()
            peer.sock.sendall(b"POST /mcp HTTP/1.1\r\nX-Slow: ")
            while time.monotonic() - first < HEAD_LIMIT_SECONDS + 10:
                if select.select([peer.sock], [], [], 0.5)[0]:
                    break
                try:
                    peer.sock.sendall(b"a")
                except (BrokenPipeError, ConnectionResetError):
                    break
            result["after"] = time.monotonic() - first  # when the server acted, before any lingering
            result["closed"] = peer.closed()
        finally:
            peer.close()

    def test_hostile_requests_are_refused_and_the_server_goes_on(self):
        port = self.server.port
        trickled = {}
        trickler = threading.Thread(target=self.trickle_head, args=(trickled,))
        trickler.start()

        megabyte = b"a" * (1 << 20)  # not JSON: a body read whole fails at its first byte

        def with_host(host):
            return request_bytes(port, body=INITIALIZE.encode()).replace(f"Host: 127.0.0.1:{port}".encode(),
                                                                         b"Host: " + host)

        def chunked(body_pieces):
            yield request_bytes(port, fields=["Transfer-Encoding: chunked"], length=False)
            for piece in body_pieces:
                yield b"%x\r\n" % len(piece) + piece + b"\r\n"
            yield b"0\r\n\r\n"

        def header_lines():
            yield b"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nAccept: */*\r\n"
            line = b"X-Filler-%06d: " + b"a" * 100 + b"\r\n"
            for i in range(0, (1 << 20) // len(line % 0) + 1):
                yield line % i
            yield b"Content-Length: 0\r\n\r\n"

        cases = [
            # name, pieces to send, status, connection closed after the answer, JSON-RPC error code
            ("1 MB of header lines", header_lines(), 431, True, None),
            ("64 MiB + 1 chunked body", chunked([megabyte] * 64 + [b"a"]), 413, True, None),
            ("64 MiB chunked body reaches the parser", chunked([megabyte] * 64), 400, False, -32700),
            ("64 MiB + 1 announced by Content-Length",
             [request_bytes(port, fields=[f"Content-Length: {MAX_BODY + 1}"], length=False)], 413, True, None),
            ("two differing Content-Length values",
             [request_bytes(port, fields=["Content-Length: 2", "Content-Length: 3"], body=b"{}", length=False)],
             400, True, None),
            ("Content-Length with Transfer-Encoding",
             [request_bytes(port, fields=["Transfer-Encoding: chunked"], body=b"0\r\n\r\n")], 400, True, None),
            ("userinfo in Origin", [request_bytes(port, fields=["Origin: http://localhost:80@evil.example"],
                                                  body=INITIALIZE.encode())], 403, False, None),
            ("userinfo in Host", [with_host(b"localhost:80@evil.example")], 403, False, None),
            ("bracketed IPv6 Host", [with_host(f"[::1]:{port}".encode())], 200, False, None),
            ("bare LF request line", [request_bytes(port, body=INITIALIZE.encode()).replace(
                b"HTTP/1.1\r\n", b"HTTP/1.1\n", 1)], 400, True, None),
        ]
        for name, pieces, status, closes, code in cases:
            with self.subTest(name):
                resident = proc_status(self.server.proc.pid, "VmRSS")
                peer = Peer(port)
                try:
                    peer.send_until_answered(pieces)
                    answer = peer.response()
                    self.assertIsNotNone(answer, "no answer")
                    self.assertEqual(answer[0], status, answer[2][:200])
                    if code is not None:
                        self.assertEqual(json.loads(answer[2])["error"]["code"], code)
                    if closes:
                        self.assertTrue(peer.closed(), "connection left open")
                finally:
                    peer.close()
                if name == "1 MB of header lines":
                    grown = proc_status(self.server.proc.pid, "VmRSS") - resident
                    self.assertLess(grown, 16 << 10, f"resident size grew {grown} KiB")
                self.assertEqual(self.server.post()[0], 200, "not serving after it")

        trickler.join()
        with self.subTest("head trickled past its deadline"):
            self.assertTrue(trickled["closed"], "connection left open")
            self.assertGreaterEqual(trickled["after"], HEAD_LIMIT_SECONDS - 1)
            self.assertLess(trickled["after"], HEAD_LIMIT_SECONDS + 5)
            self.assertEqual(self.server.post()[0], 200)


class SlowClientTest(unittest.TestCase):
    def test_trickling_clients_starve_nobody_and_are_closed_at_the_head_deadline(self):
        raise_file_limit()
        with Server() as server:
            slow = []
            for _ in range(1000):
                sock = socket.create_connection(("127.0.0.1", server.port), timeout=GUARD_TIMEOUT)
                sock.sendall(b"POST /mcp HTTP/1.1\r\nX-Slow: ")
                slow.append((sock, time.monotonic()))
            ended = {}
            stop = threading.Event()

            def trickle():
                poller = select.poll()
                for sock, _ in slow:
                    poller.register(sock, select.POLLIN)
                by_fd = {sock.fileno(): (sock, first) for sock, first in slow}
                deadline = time.monotonic() + HEAD_LIMIT_SECONDS + 10
                while len(ended) < len(slow) and time.monotonic() < deadline and not stop.is_set():
                    for fd, _ in poller.poll(500):
                        ended[fd] = time.monotonic() - by_fd[fd][1]
                        poller.unregister(fd)
                    for fd, (sock, first) in by_fd.items():
                        if fd not in ended:
                            try:
                                sock.send(b"a")
                            except OSError:
                                ended[fd] = time.monotonic() - first
                                poller.unregister(fd)

            trickler = threading.Thread(target=trickle)
            trickler.start()
            try:
                began = time.monotonic()
                session = initialize(server)
                status, _, body = server.post(guard_call(2, "/tmp/x"), headers={"Mcp-Session-Id": session})
                took = time.monotonic() - began
                self.assertEqual(status, 200, body)
                self.assertEqual(json.loads(body)["id"], 2)
                self.assertLess(took, 2.0, "the new client waited")
            except BaseException:
                stop.set()
                raise
            finally:
                trickler.join()
                for sock, _ in slow:
                    sock.close()
            self.assertEqual(len(ended), len(slow), "trickling connections left open")
            self.assertGreaterEqual(min(ended.values()), HEAD_LIMIT_SECONDS - 1)
            self.assertLess(max(ended.values()), HEAD_LIMIT_SECONDS + 5)
            self.assertEqual(server.post()[0], 200)


class PipeliningTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server()
        cls.session = initialize(cls.server)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def pipeline(self, bodies):
        peer = Peer(self.server.port)
        try:
            peer.sock.sendall(b"".join(request_bytes(self.server.port, body=body, session=self.session)
                                       for body in bodies))
            return [peer.response() for _ in bodies]
        finally:
            peer.close()

    def test_two_pings_in_one_write_get_two_answers_in_order(self):
        answers = self.pipeline([rpc(1, "ping"), rpc(2, "ping")])
        for id_, answer in zip((1, 2), answers):
            self.assertIsNotNone(answer, f"no answer {id_}")
            self.assertEqual(answer[0], 200)
            self.assertEqual(json.loads(answer[2]), {"jsonrpc": "2.0", "id": id_, "result": {}})

    def test_a_hundred_pipelined_tool_calls_are_all_answered_in_order(self):
        answers = self.pipeline([guard_call(i, f"/data/file-{i}") for i in range(1, 101)])
        for i, answer in enumerate(answers, start=1):
            self.assertIsNotNone(answer, f"no answer {i}")
            self.assertEqual(answer[0], 200)
            reply = json.loads(answer[2])
            self.assertEqual(reply["id"], i)
            self.assertIn(f"/data/file-{i}", json.dumps(reply["result"]))


class EventStreamTest(unittest.TestCase):
    def test_a_thousand_open_streams_hold_no_worker(self):
        raise_file_limit()
        with Server() as server:
            conn = server.connection()
            sessions = []
            for _ in range(1000):
                conn.request("POST", server.endpoint, INITIALIZE, http_mode_test.MCP_HEADERS)
                response = conn.getresponse()
                response.read()
                self.assertEqual(response.status, 200)
                sessions.append(response.getheader("Mcp-Session-Id"))
            conn.close()
            threads = proc_status(server.proc.pid, "Threads")

            streams = []
            try:
                # One after another, as the sessions were made: no burst of handlers to grow the pool.
                for session in sessions:
                    peer = Peer(server.port)
                    streams.append(peer)
                    peer.sock.sendall(request_bytes(server.port, "GET", fields=["Accept: text/event-stream"],
                                                    session=session))
                    line = peer.reader.readline()
                    self.assertEqual(line.split()[1:2], [b"200"], line)
                    head = b""
                    while (line := peer.reader.readline()) not in (b"\r\n", b""):
                        head += line.lower()
                    self.assertIn(b"content-type: text/event-stream", head)

                conn = server.connection()
                for i, session in enumerate(sessions[:100]):
                    body = guard_call(i, f"/s/{i}") if i % 2 else rpc(i, "ping")
                    conn.request("POST", server.endpoint, body,
                                 {**http_mode_test.MCP_HEADERS, "Mcp-Session-Id": session})
                    response = conn.getresponse()
                    answer = response.read()
                    self.assertEqual(response.status, 200, answer)
                    self.assertEqual(json.loads(answer)["id"], i)
                conn.close()
                # A pool that makes workers on demand may add one when a request comes just before the last
                # worker is idle again; streams that held workers would add a thousand.
                self.assertLessEqual(proc_status(server.proc.pid, "Threads"), threads + 4, "streams took threads")
            finally:
                for peer in streams:
                    peer.close()
            self.assertEqual(server.post()[0], 200)


def server_sockets(pid):
    """The server's open sockets: its listener, its connections and anything its tools opened."""
    count = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            count += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")
        except OSError:
            pass
    return count


class UnreadAnswerTest(unittest.TestCase):
    SEND_TIMEOUT = 10  # the server's: no byte of a queued answer taken for this long
    ANSWERS = 20
    NAME_BYTES = 3_500_000  # the unknown tool's name, which its error answer repeats

    def test_answers_nobody_reads_are_dropped_and_a_quiet_stream_stays(self):
        with Server() as server:
            session = initialize(server)
            stream = Peer(server.port)
            stream.sock.sendall(request_bytes(server.port, "GET", fields=["Accept: text/event-stream"],
                                              session=session))
            self.assertEqual(stream.reader.readline().split()[1:2], [b"200"])
            while stream.reader.readline() not in (b"\r\n", b""):
                pass
            baseline = server_sockets(server.proc.pid)

            body = rpc(2, "tools/call", {"name": "x" * self.NAME_BYTES, "arguments": {}})
            readers = []
            try:
                for _ in range(self.ANSWERS):
                    sock = socket.socket()
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # the client takes little
                    sock.settimeout(GUARD_TIMEOUT)
                    sock.connect(("127.0.0.1", server.port))
                    sock.sendall(request_bytes(server.port, body=body, session=session))
                    readers.append(sock)
                sent = time.monotonic()
                peak = baseline
                while (count := server_sockets(server.proc.pid)) < baseline + self.ANSWERS:  # all accepted
                    if count < peak:
                        break  # on a busy machine the first are closed by the send time-out before the last arrive
                    peak = count
                    self.assertLess(time.monotonic() - sent, GUARD_TIMEOUT, "connections not accepted")
                    time.sleep(0.05)
                # Other sessions are answered meanwhile.
                while server_sockets(server.proc.pid) > baseline:
                    self.assertLess(time.monotonic() - sent, self.SEND_TIMEOUT + GUARD_TIMEOUT, "never closed")
                    self.assertEqual(server.post()[0], 200)
                    time.sleep(0.5)
                closed_after = time.monotonic() - sent
                print(f"\nunread answers closed {closed_after:.1f} s after they were asked for", file=sys.stderr)
                self.assertGreater(closed_after, self.SEND_TIMEOUT - 1)
                for sock in readers:  # what reached the socket before the close, then the end
                    got = 0
                    try:
                        while piece := sock.recv(1 << 20):
                            got += len(piece)
                    except ConnectionResetError:
                        pass
                    self.assertLess(got, self.NAME_BYTES, "the rest of the answer was dropped")
            finally:
                for sock in readers:
                    sock.close()

            # The quiet stream outlived the send time-out: open, only pings on it.
            stream.sock.setblocking(False)
            try:
                pending = stream.sock.recv(65536)
                self.assertNotEqual(pending, b"", "the quiet stream was closed")
            except BlockingIOError:
                pass
            stream.close()
            self.assertEqual(server.post()[0], 200)


if __name__ == "__main__":
    http_mode_test.BIN = sys.argv.pop(1)
    try:
        unittest.main(verbosity=2)
    finally:
        shutil.rmtree(Server.home, ignore_errors=True)
