"""What the tests of `designer serve` share: the server in the background, requests to it with
any headers, and a datagram sent to a group on loopback.

Every socket here is on loopback; every wait has a deadline.
"""
import contextlib
import http.client
import json
import os
import resource
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from loopback_net import fresh_port, groups_in, loopback  # noqa: E402, F401

fresh_group = groups_in(80)

DESIGNER = os.environ["DESIGNER"]
PACKAGE = os.environ["PACKAGE"]
BEACONS = os.environ["BEACONS"]  # a package of a class that the designer knows nothing of
LIMIT = 15  # seconds for any one wait


def send_to_group(group, port, payload, interface="127.0.0.1"):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(loopback(interface)))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, struct.pack("b", 0))
        s.sendto(payload, (group, port))
    finally:
        s.close()


class Server:
    """`designer serve FORM` in the background; ready once the constructor returns."""

    def __init__(self, form, *args, package=PACKAGE, files=None):
        """`files`: the server's limit of open files (RLIMIT_NOFILE), which sets how many
        connections it takes."""
        self.form = form
        limit = (lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (files, files))) if files else None
        self.proc = subprocess.Popen(
            [DESIGNER, "serve", form, "--package", package, *args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, preexec_fn=limit)
        line = self.proc.stdout.readline()
        if not line.startswith("Design page: "):
            self.proc.kill()
            _, err = self.proc.communicate(timeout=LIMIT)
            raise AssertionError(f"designer serve did not start: {line!r} {err!r}")
        self.url = line.split(": ", 1)[1].strip()
        parts = urllib.parse.urlsplit(self.url)
        self.host = loopback(parts.hostname)
        self.port = parts.port
        self.token = urllib.parse.parse_qs(parts.query)["token"][0]

    def request(self, method, path, body=None, headers=None, token=True, params=None,
                source=None):
        """One request; returns (status, decoded body). `headers` may replace Host; `source`
        is the loopback address to send from."""
        query = dict(params or {})
        if token is True:
            query["token"] = self.token
        elif token:
            query["token"] = token
        target = path + ("?" + urllib.parse.urlencode(query) if query else "")
        conn = http.client.HTTPConnection(self.host, self.port, timeout=LIMIT,
                                          source_address=(loopback(source), 0) if source else None)
        try:
            conn.putrequest(method, target, skip_host=True, skip_accept_encoding=True)
            all_headers = {"Host": f"{self.host}:{self.port}"}
            all_headers.update(headers or {})
            if body is not None:
                all_headers["Content-Length"] = str(len(body))
            elif method == "POST":
                all_headers["Content-Length"] = "0"
            for k, v in all_headers.items():
                conn.putheader(k, v)
            conn.endheaders()
            if body is not None:
                try:
                    conn.send(body)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # refused before the body was read
            response = conn.getresponse()
            return response.status, response.read().decode("utf-8", "replace")
        finally:
            conn.close()

    def post(self, path, **fields):
        body = urllib.parse.urlencode(fields).encode()
        return self.request("POST", path, body=body,
                            headers={"Content-Type": "application/x-www-form-urlencoded"})

    def json(self, method, path, body=None, **fields):
        """(status, decoded answer) of a request with form fields (POST) or a query (GET)."""
        if method == "GET":
            status, text = self.request("GET", path, params=fields)
        elif body is not None:
            status, text = self.request("POST", path, body=body, params=fields,
                                        headers={"Content-Type": "text/plain"})
        else:
            status, text = self.post(path, **fields)
        return status, json.loads(text)

    def state(self):
        status, answer = self.json("GET", "/api/state")
        assert status == 200, answer
        return answer["version"], answer["state"]

    def events(self):
        return EventStream(self)

    def stop(self):
        """SIGTERM, then the exit code and what it wrote on stderr."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            _, err = self.proc.communicate(timeout=LIMIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            _, err = self.proc.communicate()
            raise AssertionError("designer serve did not stop on SIGTERM")
        return self.proc.returncode, err


def form_path(directory, text=None):
    path = os.path.join(directory, "main.dfm")
    if text is not None:
        with open(path, "w") as f:
            f.write(text)
    return path


def temp_dir():
    return tempfile.TemporaryDirectory(prefix="designer-serve-")


@contextlib.contextmanager
def serving(test, form_text=None, package=PACKAGE, files=None):
    """A server on a form of its own (server.form), which must stop cleanly when the test is
    done."""
    with temp_dir() as d:
        server = Server(form_path(d, form_text), package=package, files=files)
        try:
            yield server
        finally:
            code, err = server.stop()
        test.assertEqual(code, 0, err)


class SharedServer(unittest.TestCase):
    """One server on a new form for all the tests of a class."""

    @classmethod
    def setUpClass(cls):
        cls.dir = temp_dir()
        cls.server = Server(form_path(cls.dir.name))

    @classmethod
    def tearDownClass(cls):
        code, err = cls.server.stop()
        cls.dir.cleanup()
        if code != 0:
            raise AssertionError(f"designer serve ended with {code}: {err}")


class EventStream:
    """The server's Server-Sent Events, read with a deadline per event. The chunked framing is
    taken off first: a chunk may end anywhere in an event."""

    def __init__(self, server):
        self.sock = socket.create_connection((server.host, server.port), timeout=LIMIT)
        self.sock.sendall(f"GET /api/events?token={server.token} HTTP/1.1\r\n"
                          f"Host: {server.host}:{server.port}\r\n\r\n".encode())
        self.raw = b""     # as received, still chunked
        self.buffer = b""  # the stream's own bytes
        self.ended = False
        head = self._raw_until(b"\r\n\r\n", LIMIT)
        if head is None or b" 200 " not in head.split(b"\r\n")[0]:
            raise AssertionError(f"no event stream: {head!r}")
        self.chunked = b"transfer-encoding: chunked" in head.lower()

    def _receive(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        self.sock.settimeout(left)
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            return False
        if not data:
            self.ended = True
            return False
        self.raw += data
        return True

    def _raw_until(self, mark, timeout):
        deadline = time.monotonic() + timeout
        while mark not in self.raw:
            if not self._receive(deadline):
                return None
        part, self.raw = self.raw.split(mark, 1)
        return part

    def _unchunk(self):
        """Moves every whole chunk from raw to buffer."""
        if not self.chunked:
            self.buffer, self.raw = self.buffer + self.raw, b""
            return
        while b"\r\n" in self.raw:
            size_line, rest = self.raw.split(b"\r\n", 1)
            size = int(size_line.split(b";")[0], 16)
            if len(rest) < size + 2:
                return
            if size == 0:
                self.ended = True
            self.buffer += rest[:size]
            self.raw = rest[size + 2:]

    def _until(self, mark, timeout):
        deadline = time.monotonic() + timeout
        while True:
            self._unchunk()
            if mark in self.buffer:
                part, self.buffer = self.buffer.split(mark, 1)
                return part
            if self.ended or not self._receive(deadline):
                return None

    def next_event(self, timeout):
        """(kind, data decoded) of the next event, or None by the deadline or at the end."""
        deadline = time.monotonic() + timeout
        while True:
            block = self._until(b"\n\n", max(0.0, deadline - time.monotonic()))
            if block is None:
                return None
            lines = block.decode("utf-8", "replace").split("\n")
            event = next((line[6:].strip() for line in lines if line.startswith("event:")), None)
            data = next((line[5:].strip() for line in lines if line.startswith("data:")), None)
            if event is not None:
                return event, json.loads(data)

    def next_of(self, kind, timeout):
        """The data of the next event of `kind`, decoded, or None by the deadline."""
        deadline = time.monotonic() + timeout
        while True:
            got = self.next_event(max(0.0, deadline - time.monotonic()))
            if got is None:
                return None
            if got[0] == kind:
                return got[1]

    def close(self):
        self.sock.close()


def udp_sockets_on(port):
    """How many UDP sockets are bound to `port`, at any address (/proc/net/udp)."""
    with open("/proc/net/udp") as f:
        return sum(1 for line in f.readlines()[1:] if int(line.split()[1].split(":")[1], 16) == port)


def peak_memory_kib(pid):
    """The process's peak resident set (VmHWM) from /proc."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError(f"no VmHWM for process {pid}")
