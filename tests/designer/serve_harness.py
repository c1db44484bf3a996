"""What the tests of `designer serve` share: the server in the background, requests to it with
any headers, and a datagram sent to a group on loopback.

Every socket here is on loopback; every wait has a deadline.
"""
import http.client
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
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

    def __init__(self, form, *args, package=PACKAGE):
        self.form = form
        self.proc = subprocess.Popen(
            [DESIGNER, "serve", form, "--package", package, *args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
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

    def request(self, method, path, body=None, headers=None, token=True, params=None):
        """One request; returns (status, decoded body). `headers` may replace Host."""
        query = dict(params or {})
        if token is True:
            query["token"] = self.token
        elif token:
            query["token"] = token
        target = path + ("?" + urllib.parse.urlencode(query) if query else "")
        conn = http.client.HTTPConnection(self.host, self.port, timeout=LIMIT)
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


class EventStream:
    """The server's Server-Sent Events, read with a deadline per event."""

    def __init__(self, server):
        self.sock = socket.create_connection((server.host, server.port), timeout=LIMIT)
        self.sock.sendall(f"GET /api/events?token={server.token} HTTP/1.1\r\n"
                          f"Host: {server.host}:{server.port}\r\n\r\n".encode())
        self.buffer = b""
        head = self._until(b"\r\n\r\n", LIMIT)
        if head is None or b" 200 " not in head.split(b"\r\n")[0]:
            raise AssertionError(f"no event stream: {head!r}")

    def _until(self, mark, timeout):
        deadline = time.monotonic() + timeout
        while mark not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                return None
            if not data:
                return None
            self.buffer += data
        part, self.buffer = self.buffer.split(mark, 1)
        return part

    def next_of(self, kind, timeout):
        """The data of the next event of `kind`, decoded, or None by the deadline."""
        deadline = time.monotonic() + timeout
        while True:
            block = self._until(b"\n\n", max(0.0, deadline - time.monotonic()))
            if block is None:
                return None
            # Chunked transfer: chunk-size lines sit between the events' lines.
            lines = [line for line in block.decode("utf-8", "replace").split("\n")
                     if line.startswith(("event:", "data:"))]
            event = next((line[6:].strip() for line in lines if line.startswith("event:")), None)
            data = next((line[5:].strip() for line in lines if line.startswith("data:")), None)
            if event == kind:
                return json.loads(data)

    def close(self):
        self.sock.close()
