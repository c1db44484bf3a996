"""What no local program may do to `designer serve`: stall it with idle, slow or streaming
connections, or make it read a request body past its cap, however the body is sent.

Every connection here is to the server on loopback; every wait has a deadline.
"""
import http.client
import json
import multiprocessing
import os
import resource
import select
import selectors
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from serve_harness import LIMIT, SharedServer, loopback, peak_memory_kib, serving  # noqa: E402

CAP = 256 * 1024
IDLE_SECONDS = 5  # the server's timeout for a connection that sends nothing
REQUEST_SECONDS = 10  # ... and for a request to become whole, however slowly it comes
TRUST_SECONDS = 2  # ... and for a connection to show the token


def connect(server):
    return socket.create_connection((server.host, server.port), timeout=LIMIT)


def chunked_head(server, path="/api/text"):
    return (f"POST {path}?token={server.token} HTTP/1.1\r\n"
            f"Host: {server.host}:{server.port}\r\n"
            "Content-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n").encode()


def chunk(data):
    return f"{len(data):x}\r\n".encode() + data + b"\r\n"


def read_answer(sock, timeout):
    """(status, JSON body) of one answer with a Content-Length, or None by the deadline."""
    deadline = time.monotonic() + timeout
    data = b""
    while True:
        if b"\r\n\r\n" in data:
            head, body = data.split(b"\r\n\r\n", 1)
            length = next((int(line.split(b":")[1]) for line in head.split(b"\r\n")
                           if line.lower().startswith(b"content-length:")), 0)
            if len(body) >= length:
                return int(head.split(b" ")[1]), json.loads(body[:length] or b"null")
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        sock.settimeout(left)
        try:
            more = sock.recv(65536)
        except (socket.timeout, ConnectionResetError):
            return None
        if not more:
            return None
        data += more


def send_until_answered(sock, parts, limit_bytes):
    """Sends `parts` one after another until the server answers, the connection closes or
    `limit_bytes` have gone. Returns the bytes sent."""
    sent = 0
    for part in parts:
        readable, _, _ = select.select([sock], [], [], 0)
        if readable or sent >= limit_bytes:
            break
        try:
            sock.sendall(part)
        except (BrokenPipeError, ConnectionResetError):
            break
        sent += len(part)
    return sent


def state_request(server):
    return (f"GET /api/state?token={server.token} HTTP/1.1\r\n"
            f"Host: {server.host}:{server.port}\r\n\r\n").encode()


class Crowd(multiprocessing.Process):
    """`count` connections that never send a byte, spread over 127.0.0.1 to .5, each opened
    again as soon as the server closes it, as a hostile local program would; until stop().

    A process of its own, as such a program is: as a thread of the test, it held the
    interpreter's lock for whole switch intervals between the client's connect and its send,
    and opened hundreds of connections there that no other program could have."""

    def __init__(self, server, count):
        super().__init__(daemon=True)
        self.target = (server.host, server.port)
        self.count = count
        self.reopened_count = multiprocessing.Value("l", 0)
        self.halt = multiprocessing.Event()
        self.ready = multiprocessing.Event()

    @property
    def reopened(self):
        return self.reopened_count.value

    def open(self, selector, n):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.bind((loopback(f"127.0.0.{1 + n % 5}"), 0))
        s.connect_ex(self.target)
        selector.register(s, selectors.EVENT_READ, n)

    def run(self):
        selector = selectors.DefaultSelector()
        try:
            for n in range(self.count):
                self.open(selector, n)
            self.ready.set()
            deadline = time.monotonic() + 4 * LIMIT
            while not self.halt.is_set() and time.monotonic() < deadline:
                for key, _ in selector.select(0.1):
                    try:
                        gone = key.fileobj.recv(1) == b""
                    except OSError:
                        gone = True
                    if gone:
                        selector.unregister(key.fileobj)
                        key.fileobj.close()
                        self.reopened_count.value += 1  # only this process writes it
                        self.open(selector, key.data)
        finally:
            self.ready.set()
            for key in list(selector.get_map().values()):
                key.fileobj.close()
            selector.close()

    def stop(self):
        self.halt.set()
        self.join(LIMIT)
        if self.is_alive():
            self.kill()
            self.join()


class NoStall(unittest.TestCase):
    def test_idle_slow_and_streaming_clients_leave_requests_answered(self):
        with serving(self) as server:
            idle, slow, strangers, streams = [], [], [], []
            stop_dripping = threading.Event()

            def drip():
                # One byte of a request every second on each slow connection: never idle for
                # long, and never whole before its deadline.
                request = state_request(server)
                at = 0
                while not stop_dripping.wait(0 if at == 0 else 1) and at < len(request):
                    for s in slow + strangers:
                        try:
                            s.send(request[at:at + 1])
                        except OSError:
                            pass
                    at += 1

            dripper = threading.Thread(target=drip)
            try:
                streams = [server.events() for _ in range(20)]
                started = time.monotonic()
                idle = [connect(server) for _ in range(200)]
                # The session's connections drip their second request, once the first has shown
                # the token; strangers drip their first.
                slow = [connect(server) for _ in range(14)]
                for s in slow:
                    s.sendall(state_request(server))
                    self.assertEqual(read_answer(s, LIMIT)[0], 200)
                answered = time.monotonic()
                strangers = [connect(server) for _ in range(4)]
                dripper.start()
                time.sleep(0.5)
                for attempt in range(3):
                    with self.subTest(attempt=attempt):
                        start = time.monotonic()
                        status, text = server.request("GET", "/api/state")
                        elapsed = time.monotonic() - start
                        self.assertEqual(status, 200, text)
                        self.assertLess(elapsed, 1.0, f"answered after {elapsed:.2f} s")
                # Every stream is still served: each gets its next tick.
                for n, stream in enumerate(streams):
                    self.assertIsNotNone(stream.next_of("tick", timeout=3), f"stream {n}")

                # A connection that has not shown the token is closed once the time for that
                # has passed, and a session's connection that drips a request once the time for
                # a whole request has, and not before: it is never idle.
                closed_at = {}
                still_open = idle + slow + strangers
                while still_open and time.monotonic() < answered + REQUEST_SECONDS + 5:
                    readable, _, _ = select.select(still_open, [], [], 0.5)
                    for s in readable:
                        try:
                            closed = s.recv(1) == b""
                        except ConnectionResetError:
                            closed = True
                        if closed:
                            still_open.remove(s)
                            closed_at[s] = time.monotonic()
                for kind, group in (("idle", idle), ("slow", slow), ("strangers'", strangers)):
                    self.assertEqual(len([s for s in group if s in still_open]), 0,
                                     f"{kind} connections still open")
                last_idle = max(closed_at[s] for s in idle + strangers) - started
                self.assertLess(last_idle, TRUST_SECONDS + 2,
                                f"a connection without the token lived {last_idle:.1f} s")
                first_slow = min(closed_at[s] for s in slow) - answered
                self.assertGreater(first_slow, REQUEST_SECONDS - 1,
                                   f"a dripping request was cut after {first_slow:.1f} s")
            finally:
                stop_dripping.set()
                if dripper.is_alive():
                    dripper.join()
                for s in idle + slow + strangers:
                    s.close()
                for stream in streams:
                    stream.close()

    def test_the_pages_edits_are_answered_within_a_second_among_2000_idle_connections(self):
        # Every local program may connect, from any loopback address, 127.0.0.1 too, which the
        # page's own browser uses; none of them can take the room of the session's requests.
        crowd_size = 2000
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        files = min(hard, 8192) if hard != resource.RLIM_INFINITY else 8192
        if files < crowd_size + 200:
            self.skipTest(f"{crowd_size} connections need more open files than {hard}")
        resource.setrlimit(resource.RLIMIT_NOFILE, (files, hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        form = "object Main: TDataModule\n  object Socket1: TMulticastSocket\n  end\nend\n"
        with serving(self, form, files=files) as server:
            crowd = Crowd(server, crowd_size)
            crowd.start()
            kept = http.client.HTTPConnection(server.host, server.port, timeout=LIMIT)
            try:
                self.assertTrue(crowd.ready.wait(LIMIT))
                time.sleep(1.0)
                slowest = 0.0
                for n in range(10):
                    start = time.monotonic()
                    status, text = server.post("/api/set", component="Socket1", property="Tag",
                                               value=str(n + 1))  # a new connection each
                    self.assertEqual(status, 200, text)
                    kept.request("POST", f"/api/set?token={server.token}",
                                 body=f"component=Socket1&property=GroupPort&value={7000 + n}",
                                 headers={"Host": f"{server.host}:{server.port}",
                                          "Content-Type": "application/x-www-form-urlencoded"})
                    answer = kept.getresponse()
                    self.assertEqual(answer.status, 200, answer.read())
                    answer.read()
                    slowest = max(slowest, time.monotonic() - start)
                    time.sleep(0.2)
                self.assertLess(slowest, 1.0, f"an edit took {slowest:.2f} s")
                print(f"slowest edit {slowest * 1000:.0f} ms; the crowd reopened {crowd.reopened}"
                      f" connections", file=sys.stderr)
                self.assertGreater(crowd.reopened, crowd_size, "the crowd was not kept up")
                _, state = server.state()
                for line in ("Tag = 10\n", "GroupPort = 7009\n"):
                    self.assertIn(line, state["form"]["text"])
            finally:
                kept.close()
                crowd.stop()


class BodyCap(SharedServer):
    def test_chunked_bodies_are_held_to_the_cap(self):
        # Form texts that do not read: a body within the cap reaches the form reader (422).
        cases = [
            ("one chunk at the cap", [b"x" * CAP], 422),
            ("many chunks at the cap", [b"x" * 1024] * 256, 422),
            ("one byte over in one chunk", [b"x" * (CAP + 1)], 413),
            ("one byte over in the last chunk", [b"x" * 1024] * 256 + [b"x"], 413),
        ]
        for what, parts, status in cases:
            with self.subTest(what):
                with connect(self.server) as s:
                    s.sendall(chunked_head(self.server) + b"".join(chunk(p) for p in parts)
                              + b"0\r\n\r\n")
                    answer = read_answer(s, LIMIT)
                self.assertIsNotNone(answer, "no answer")
                self.assertEqual(answer[0], status, answer[1])
                if status == 413:
                    self.assertIn("larger than 256 KiB", answer[1]["error"])

    def test_a_long_chunked_body_is_refused_without_being_read(self):
        before = peak_memory_kib(self.server.proc.pid)
        piece = chunk(b"y" * 65536)
        planned = 256 * 1024 * 1024
        with connect(self.server) as s:
            s.sendall(chunked_head(self.server))
            sent = send_until_answered(s, (piece for _ in range(planned // 65536)), planned)
            answer = read_answer(s, LIMIT)
        self.assertIsNotNone(answer, "no answer")
        self.assertEqual(answer[0], 413)
        # The server stopped reading soon after the cap: what it did not read stayed in the
        # sockets' buffers, a few MiB at most.
        self.assertLess(sent, 16 * 1024 * 1024, f"{sent} bytes were taken")
        grown = peak_memory_kib(self.server.proc.pid) - before
        self.assertLess(grown, 8 * 1024, f"peak memory grew by {grown} KiB")

    def test_a_declared_length_over_the_cap_is_refused_before_the_body(self):
        with connect(self.server) as s:
            s.sendall((f"POST /api/text?token={self.server.token} HTTP/1.1\r\n"
                       f"Host: {self.server.host}:{self.server.port}\r\n"
                       f"Content-Type: text/plain\r\nContent-Length: {256 * 1024 * 1024}\r\n\r\n")
                      .encode())
            answer = read_answer(s, LIMIT)
        self.assertIsNotNone(answer, "no answer before the body")
        self.assertEqual(answer[0], 413)

    def test_a_body_without_the_token_is_refused_before_it_is_read(self):
        with connect(self.server) as s:
            head = chunked_head(self.server).replace(self.server.token.encode(), b"0" * 32)
            s.sendall(head)
            answer = read_answer(s, LIMIT)
        self.assertIsNotNone(answer, "no answer before the body")
        self.assertEqual(answer[0], 403)


if __name__ == "__main__":
    unittest.main(verbosity=2)
