"""Tests of `designer serve` without a browser: which requests it refuses, where it listens,
and that the form reader's and the writers' errors come back as messages."""
import json
import os
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from serve_harness import (BEACONS, DESIGNER, LIMIT, PACKAGE, Server, SharedServer,  # noqa: E402
                           form_path, fresh_group, fresh_port, send_to_group, serving, temp_dir)

MALFORMED = "object Main: TDataModule\n  object Socket1: TMulticastSocket\n    GroupPort = \n  end\nend\n"
VALID = "object Main: TDataModule\n  object Socket1: TMulticastSocket\n    GroupPort = 7001\n  end\nend\n"


class Refusals(SharedServer):
    def test_requests_that_are_refused(self):
        s = self.server
        own = f"127.0.0.1:{s.port}"
        cases = [
            # what, method, path, headers, token, body, status, words in the message
            ("no token", "GET", "/api/state", {}, None, None, 403, "token"),
            ("no token for the page", "GET", "/", {}, None, None, 403, "token"),
            ("a wrong token", "GET", "/api/state", {}, "0" * 32, None, 403, "token"),
            ("a token one digit short", "GET", "/api/state", {}, s.token[:-1], None, 403, "token"),
            ("a foreign Host", "GET", "/api/state", {"Host": f"rebind.example:{s.port}"}, True, None,
             403, "rebind.example"),
            ("the right name on another port", "GET", "/api/state", {"Host": "127.0.0.1:1"}, True,
             None, 403, "Host"),
            ("a foreign Origin", "POST", "/api/add", {"Origin": "http://evil.example"}, True, b"",
             403, "evil.example"),
            ("an Origin of https on the same host", "GET", "/api/state",
             {"Origin": f"https://{own}"}, True, None, 403, "Origin"),
            ("a null Origin", "GET", "/api/state", {"Origin": "null"}, True, None, 403, "Origin"),
            ("an oversized body", "POST", "/api/text", {"Content-Type": "text/plain"}, True,
             b"x" * (256 * 1024 + 1), 413, "larger than"),
        ]
        for what, method, path, headers, token, body, status, words in cases:
            with self.subTest(what):
                got, text = s.request(method, path, body=body, headers=headers, token=token)
                self.assertEqual(got, status, text)
                self.assertIn(words, json.loads(text)["error"])

    def test_own_requests_are_answered(self):
        s = self.server
        for what, headers in [("no Origin", {}), ("its own Origin", {"Origin": f"http://127.0.0.1:{s.port}"}),
                              ("localhost", {"Host": f"localhost:{s.port}"})]:
            with self.subTest(what):
                status, text = s.request("GET", "/api/state", headers=headers)
                self.assertEqual(status, 200, text)
                self.assertEqual(json.loads(text)["state"]["palette"][0]["page"], "Skylark")
        status, page = s.request("GET", "/")
        self.assertEqual(status, 200)
        self.assertIn(f"designer.js?token={s.token}", page)

    def test_listens_on_loopback_only(self):
        # /proc/net/tcp: local address and port in hex, state 0A = listening.
        listening = []
        with open("/proc/net/tcp") as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                address, port = fields[1].split(":")
                if int(port, 16) == self.server.port and fields[3] == "0A":
                    listening.append(address)
        self.assertEqual(listening, ["0100007F"])  # 127.0.0.1
        with open("/proc/net/tcp6") as f:
            self.assertNotIn(f":{self.server.port:04X} ", f.read())

    def test_a_port_in_use_is_an_error(self):
        with temp_dir() as d:
            done = subprocess.run([DESIGNER, "serve", form_path(d), "--package", PACKAGE,
                                   "--port", str(self.server.port)],
                                  capture_output=True, text=True, timeout=LIMIT)
        self.assertEqual(done.returncode, 1)
        self.assertIn(f"Cannot listen on 127.0.0.1:{self.server.port}", done.stderr)
        self.assertEqual(done.stdout, "")

    def test_errors_of_edits_are_messages(self):
        s = self.server
        status, text = s.post("/api/add", **{"class": "TNoSuchClass"})
        self.assertEqual(status, 422)
        self.assertIn("TNoSuchClass", json.loads(text)["error"])
        status, text = s.post("/api/set", component="NoSuchComponent", property="GroupPort", value="1")
        self.assertEqual(status, 422)
        self.assertIn("NoSuchComponent", json.loads(text)["error"])
        status, text = s.post("/api/add", **{"class": "TMulticastSocket"})
        self.assertEqual(status, 200, text)
        name = json.loads(text)["name"]
        try:
            status, text = s.post("/api/set", component=name, property="GroupPort", value="seven")
            self.assertEqual(status, 422)
            self.assertIn("seven", json.loads(text)["error"])
            status, text = s.post("/api/rename", **{"from": name, "to": "1st socket"})
            self.assertEqual(status, 422)
            self.assertIn("1st socket", json.loads(text)["error"])
            status, text = s.post("/api/set", component=name)
            self.assertEqual(status, 400)
            self.assertIn('lacks "property"', json.loads(text)["error"])
            status, text = s.request("POST", "/api/text", body=b"object", headers={"Content-Type": "text/plain"})
            self.assertEqual(status, 422)
            self.assertIn("line", json.loads(text)["error"])
            # The form that was there stays.
            status, text = s.request("GET", "/api/state")
            self.assertIn(f"object {name}: TMulticastSocket", json.loads(text)["state"]["form"]["text"])
        finally:
            s.post("/api/delete", name=name)


def receiving_form(group, port):
    return ("object Main: TDataModule\n  object Socket1: TMulticastSocket\n"
            f"    LocalAddress = '127.0.0.1'\n    GroupAddress = '{group}'\n"
            f"    GroupPort = {port}\n    Actived = True\n  end\nend\n")


class LiveRun(unittest.TestCase):
    def test_datagrams_of_a_run_arrive_as_events(self):
        group, port = fresh_group(), fresh_port()
        with serving(self, receiving_form(group, port)) as server:
            events = server.events()
            status, text = server.post("/api/run")
            self.assertEqual(status, 200, text)
            self.assertTrue(json.loads(text)["state"]["running"])
            payload = b"\x00\x01binary"
            arrival = None
            deadline = time.monotonic() + LIMIT
            while arrival is None and time.monotonic() < deadline:
                send_to_group(group, port, payload)
                arrival = events.next_of("arrival", timeout=0.5)
            self.assertIsNotNone(arrival, "no arrival event")
            self.assertEqual(arrival["component"], "Socket1")
            self.assertEqual(arrival["from"], "127.0.0.1")
            self.assertEqual(arrival["len"], len(payload))
            self.assertEqual(arrival["hex"], "000162696e617279")
            self.assertNotIn("text", arrival)
            tick = events.next_of("tick", timeout=3)
            self.assertGreaterEqual(tick["total"], 1)
            status, text = server.post("/api/stop")
            self.assertFalse(json.loads(text)["state"]["running"])
            events.close()

    def test_shown_and_not_shown_add_up_to_every_arrival(self):
        # A flood faster than the page is shown: 6,000 datagrams at 3,000 a second.
        group, port = fresh_group(), fresh_port()
        with serving(self, receiving_form(group, port)) as server:
            events = server.events()
            status, text = server.post("/api/run")
            self.assertEqual(status, 200, text)

            def flood():
                for n in range(200):
                    for i in range(30):
                        send_to_group(group, port, b"%d" % (n * 30 + i))
                    time.sleep(0.01)

            sender = threading.Thread(target=flood)
            sender.start()
            shown = missed = 0
            last_missed_total = 0
            settled = None
            deadline = time.monotonic() + LIMIT
            while settled is None and time.monotonic() < deadline:
                got = events.next_event(timeout=3)
                self.assertIsNotNone(got, "the stream went quiet")
                kind, data = got
                if kind == "arrival":
                    shown += 1
                elif kind == "missed":
                    missed += data["count"]
                    last_missed_total = data["total"]
                elif kind == "tick" and not sender.is_alive() and data["total"] == shown + missed:
                    settled = data
            sender.join()
            self.assertIsNotNone(settled, f"no tick that counts every arrival: {shown} + {missed}")
            self.assertEqual((settled["shown"], settled["missed"]), (shown, missed))
            self.assertEqual(last_missed_total, missed)
            self.assertGreater(shown, 0)
            self.assertGreater(missed, 0, "the flood was shown whole")
            events.close()


class AnyClass(unittest.TestCase):
    def test_a_class_that_the_designer_knows_nothing_of_is_designed_saved_reloaded_and_run(self):
        with serving(self, package=BEACONS) as server:
            path = server.form
            status, text = server.post("/api/add", **{"class": "TBeacon"})
            self.assertEqual(status, 200, text)
            _, state = server.state()
            self.assertEqual(state["palette"], [{"page": "Fixtures", "classes": ["TBeacon"]}])
            self.assertEqual(state["form"]["components"],
                             [{"name": "Beacon1", "class": "TBeacon", "active": False}])
            status, answer = server.json("GET", "/api/component", name="Beacon1")
            props = {p["name"]: p for p in answer["component"]["properties"]}
            self.assertEqual(props["Interval"], {
                "name": "Interval", "kind": "Integer", "value": "100", "default": "100",
                "newValue": "100", "rule": "takes 10 to 1000 (milliseconds)", "choices": [],
                "effect": "", "frozen": "", "isDefault": True, "stored": False})
            self.assertEqual(props["Enabled"]["choices"], ["False", "True"])
            self.assertEqual(props["Message"]["rule"], "takes a text of at most 64 bytes")

            status, text = server.post("/api/set", component="Beacon1", property="Interval",
                                       value="5")
            self.assertEqual(status, 200, text)
            self.assertEqual(json.loads(text)["result"], {
                "accepted": False, "given": "5", "kept": "100",
                "reason": "Interval 5 refused: takes 10 to 1000 (milliseconds)"})
            status, text = server.post("/api/set", component="Beacon1", property="Message",
                                       value="'plain")
            self.assertEqual(status, 422)
            self.assertEqual(json.loads(text)["error"], "Beacon1.Message: unterminated string 'plain'")
            for prop, value in [("Interval", "10"), ("Message", "'served'"),
                                ("OnBeacon", "Beacon1Beacon"), ("Enabled", "True")]:
                status, text = server.post("/api/set", component="Beacon1", property=prop,
                                           value=value)
                self.assertTrue(json.loads(text)["result"]["accepted"], text)
            status, text = server.post("/api/save")
            self.assertEqual(status, 200, text)
            with open(path) as f:
                saved = f.read()
            self.assertIn("    Message = 'served'\n    Enabled = True\n", saved)
            status, text = server.post("/api/reload")
            self.assertEqual(json.loads(text)["state"]["form"]["text"], saved)

            events = server.events()
            status, text = server.post("/api/run")
            self.assertTrue(json.loads(text)["state"]["running"], text)
            arrival = events.next_of("arrival", timeout=LIMIT)
            self.assertIsNotNone(arrival, "no beacon shown")
            self.assertEqual((arrival["component"], arrival["len"], arrival["text"]),
                             ("Beacon1", 6, "served"))
            server.post("/api/stop")
            events.close()


class MalformedFormFile(unittest.TestCase):
    def test_reader_message_reaches_the_page_and_the_file_is_kept(self):
        with temp_dir() as d:
            path = form_path(d, MALFORMED)
            server = Server(path)
            try:
                status, text = server.request("GET", "/api/state")
                self.assertEqual(status, 200, text)
                state = json.loads(text)["state"]
                self.assertIn("Form line 4, column 3", state["loadError"])
                self.assertIn("GroupPort", state["loadError"])
                self.assertEqual(state["fileText"], MALFORMED)
                # Saving would lose the file's text: refused until a text is applied.
                status, text = server.post("/api/save")
                self.assertEqual(status, 400)
                self.assertIn("did not read", json.loads(text)["error"])
                with open(path) as f:
                    self.assertEqual(f.read(), MALFORMED)
                status, text = server.request("POST", "/api/text", body=VALID.encode(),
                                              headers={"Content-Type": "text/plain"})
                self.assertEqual(status, 200, text)
                self.assertIsNone(json.loads(text)["state"]["loadError"])
                status, text = server.post("/api/save")
                self.assertEqual(status, 200, text)
                with open(path) as f:
                    self.assertIn("GroupPort = 7001", f.read())
            finally:
                code, err = server.stop()
            self.assertEqual(code, 0, err)
            self.assertEqual(sorted(os.listdir(d)), ["main.dfm"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
