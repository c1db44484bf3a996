"""What the tests of `designer serve` share: the server in the background, requests to it with
any headers, and a datagram sent to a group on loopback.

Every socket here is on loopback; every wait has a deadline.
"""
import http.client
import os
import random
import signal
import socket
import struct
import subprocess
import tempfile
import urllib.parse

DESIGNER = os.environ["DESIGNER"]
PACKAGE = os.environ["PACKAGE"]
LIMIT = 15  # seconds for any one wait


def loopback(address):
    """The network guard of these tests: only loopback addresses may be used."""
    if not address.startswith("127."):
        raise AssertionError(f"network guard: refused {address}: tests use loopback only")
    return address


def fresh_group():
    n = os.getpid() * 64 + random.randrange(64)
    return f"239.80.{(n >> 8) % 256}.{n % 256}"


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

    def __init__(self, form, *args):
        self.form = form
        self.proc = subprocess.Popen(
            [DESIGNER, "serve", form, "--package", PACKAGE, *args],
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
