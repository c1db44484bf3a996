"""Tests of the design server's edits without a browser: what answers carry, stale edits
refused, undo and redo of every edit, the form text as the writer writes it, unsaved changes
when the server stops, what the inspector is told of each property, and the run's state."""
import json
import os
import socket
import stat
import sys
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(__file__))
from serve_harness import (LIMIT, Server, form_path, fresh_group, fresh_port,  # noqa: E402
                           serving, temp_dir, udp_sockets_on)


def socket_lines(name, group, port, extra=""):
    return (f"  object {name}: TMulticastSocket\n    LocalAddress = '127.0.0.1'\n"
            f"    GroupAddress = '{group}'\n    GroupPort = {port}\n{extra}  end\n")


def sockets_form(count, extra=""):
    group = fresh_group()
    return "object Main: TDataModule\n" + "".join(
        socket_lines(f"Socket{i}", group, 7000 + i, extra) for i in range(1, count + 1)) + "end\n"


def applied(text, change):
    t = change["text"]
    return text[:t["at"]] + t["put"] + text[t["at"] + t["cut"]:]


class Versions(unittest.TestCase):
    def test_an_answer_carries_its_version_and_only_what_changed(self):
        with serving(self, sockets_form(3)) as server:
            events = server.events()
            v, state = server.state()
            self.assertEqual(events.next_of("state", LIMIT), {"version": v})
            status, answer = server.json("POST", "/api/set", component="Socket2", property="GroupPort",
                                         value="7102", version=v)
            self.assertEqual(status, 200, answer)
            self.assertEqual(answer["version"], v + 1)
            self.assertNotIn("state", answer)
            [change] = answer["changes"]
            self.assertEqual((change["base"], change["version"], change["removed"]), (v, v + 1, []))
            [component] = change["components"]
            self.assertEqual((component["name"], component["at"], component["active"]), ("Socket2", 1, False))
            self.assertIn({"GroupPort": "7102"}, [{p["name"]: p["value"]} for p in component["properties"]])
            self.assertTrue(change["dirty"])
            self.assertEqual(change["undo"], "set Socket2.GroupPort to 7102")
            # The piece of text, applied to the text before, gives the text after.
            _, now = server.state()
            self.assertEqual(applied(state["form"]["text"], change), now["form"]["text"])
            self.assertLess(len(change["text"]["put"]), 40)
            # Every stream is told of the new version.
            self.assertEqual(events.next_of("state", LIMIT), {"version": v + 1})
            events.close()

            for since, has in [(v, "changes"), (v + 1, "changes"), (0, "state"), (v + 5, "state")]:
                with self.subTest(since=since):
                    status, answer = server.json("GET", "/api/changes", version=since)
                    self.assertEqual((status, answer["version"]), (200, v + 1))
                    self.assertIn(has, answer)
            self.assertEqual(len(server.json("GET", "/api/changes", version=v)[1]["changes"]), 1)
            self.assertEqual(server.json("GET", "/api/changes", version=v + 1)[1]["changes"], [])

    def test_a_page_far_behind_gets_the_whole_state(self):
        with serving(self, sockets_form(1)) as server:
            v, _ = server.state()
            for i in range(101):
                server.json("POST", "/api/set", component="Socket1", property="Tag", value=str(i + 1))
            self.assertIn("state", server.json("GET", "/api/changes", version=v)[1])
            self.assertEqual(len(server.json("GET", "/api/changes", version=v + 1)[1]["changes"]), 100)

    def test_a_stale_edit_is_refused_and_an_edit_of_what_did_not_change_is_not(self):
        with serving(self, sockets_form(2)) as server:
            v, state = server.state()
            old_text = state["form"]["text"]
            # Tab A adds a component and sets Socket1; tab B still shows version v.
            status, a = server.json("POST", "/api/add", version=v, **{"class": "TMulticastSocket"})
            self.assertEqual(status, 200, a)
            added = a["name"]
            server.json("POST", "/api/set", component="Socket1", property="Tag", value="1", version=v + 1)
            cases = [
                # what tab B does on version v, and whether it is refused
                ("Apply text of the old form", "POST", "/api/text", {"body": old_text.encode()}, True),
                ("undo", "POST", "/api/undo", {}, True),
                ("reload", "POST", "/api/reload", {}, True),
                ("set of a component changed since", "POST", "/api/set",
                 {"component": "Socket1", "property": "GroupPort", "value": "7100"}, True),
                ("delete of a component changed since", "POST", "/api/delete", {"name": "Socket1"}, True),
                ("rename of a component changed since", "POST", "/api/rename", {"from": "Socket1", "to": "X"},
                 True),
                ("set of a component not changed since", "POST", "/api/set",
                 {"component": "Socket2", "property": "GroupPort", "value": "7200"}, False),
            ]
            for what, method, path, fields, refused in cases:
                with self.subTest(what):
                    status, answer = server.json(method, path, version=v, **fields)
                    if refused:
                        self.assertEqual(status, 409, answer)
                        self.assertTrue(answer["stale"])
                        self.assertIn(f"showed version {v} of the form", answer["error"])
                        # What the tab needs to catch up comes with the refusal.
                        self.assertTrue(answer.get("changes") or answer.get("state"), answer)
                    else:
                        self.assertEqual(status, 200, answer)
            _, state = server.state()
            self.assertIn(f"object {added}: TMulticastSocket", state["form"]["text"])
            self.assertIn("Tag = 1", state["form"]["text"])


def udp_holder(port):
    """A socket on the port without SO_REUSEADDR: no other socket can bind it meanwhile."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("", port))
    return s


class Undo(unittest.TestCase):
    def test_every_edit_undoes_and_redoes_and_the_text_is_the_writers(self):
        with serving(self, sockets_form(3)) as server:
            path = server.form
            v, state = server.state()
            texts = [state["form"]["text"]]
            labels = []
            edits = [
                ("POST", "/api/add", {"class": "TMulticastSocket"}, "add MulticastSocket1"),
                ("POST", "/api/set", {"component": "Socket1", "property": "GroupPort", "value": "70000"},
                 "set Socket1.GroupPort to 70000"),
                ("POST", "/api/set", {"component": "Socket3", "property": "OnDataArrive",
                                      "value": "Socket3DataArrive"},
                 "set Socket3.OnDataArrive to Socket3DataArrive"),
                ("POST", "/api/rename", {"from": "Socket3", "to": "Receiver"}, "rename Socket3 to Receiver"),
                ("POST", "/api/set", {"component": "socket1", "property": "Name", "value": "First"},
                 "rename Socket1 to First"),
                ("POST", "/api/delete", {"name": "Socket2"}, "delete Socket2"),
                ("POST", "/api/text", {"body": None}, "Apply text"),
            ]
            for method, path_, fields, label in edits:
                if "body" in fields:  # the text as it is, with one more component
                    fields = {"body": (texts[-1][:-4] + socket_lines("Extra", "239.1.1.1", 7300) +
                                       "end\n").encode()}
                status, answer = server.json(method, path_, **fields)
                self.assertEqual(status, 200, (label, answer))
                _, state = server.state()
                self.assertEqual(state["undo"], label)
                texts.append(state["form"]["text"])
                labels.append(label)
            self.assertIn("object Extra: TMulticastSocket", texts[-1])
            self.assertNotIn("Socket2", texts[-1])

            # Back to the start, one edit at a time, and forward again.
            for i in range(len(edits), 0, -1):
                status, answer = server.json("POST", "/api/undo")
                self.assertEqual(status, 200, answer)
                _, state = server.state()
                self.assertEqual(state["form"]["text"], texts[i - 1], labels[i - 1])
                self.assertEqual(state["redo"], labels[i - 1])
            self.assertFalse(state["dirty"])
            status, answer = server.json("POST", "/api/undo")
            self.assertEqual((status, answer["error"]), (422, "There is nothing to undo."))
            for i in range(1, len(edits) + 1):
                self.assertEqual(server.json("POST", "/api/redo")[0], 200)
                _, state = server.state()
                self.assertEqual(state["form"]["text"], texts[i], labels[i - 1])

            # The text that the page was sent is the text that Save writes.
            for _ in range(2):  # the deleted socket back at its place, then the Apply text
                server.json("POST", "/api/undo")
            _, state = server.state()
            self.assertIn("object Socket2", state["form"]["text"])
            self.assertEqual(server.json("POST", "/api/save")[0], 200)
            with open(path) as f:
                self.assertEqual(f.read(), state["form"]["text"])
            # A new edit forgets what could be redone.
            server.json("POST", "/api/set", component="First", property="Tag", value="3")
            self.assertEqual(server.state()[1]["redo"], "")


class ManyAtOnce(unittest.TestCase):
    """Edits of several components, each one edit that undoes and redoes whole."""

    def steps_back_and_forth(self, server, before, after):
        for step, text in [("undo", before), ("redo", after)]:
            status, answer = server.json("POST", f"/api/{step}")
            self.assertEqual(status, 200, answer)
            self.assertEqual(server.state()[1]["form"]["text"], text, step)

    def test_a_set_on_several_is_one_edit_and_one_that_fails_sets_none(self):
        with serving(self, sockets_form(4)) as server:
            _, state = server.state()
            before = state["form"]["text"]
            status, answer = server.json("POST", "/api/set", components="Socket1\nSocket3",
                                         property="Tag", value="42")
            self.assertEqual(status, 200, answer)
            self.assertEqual(answer["result"], {"accepted": True, "given": "42", "kept": "42",
                                                "reason": "", "refused": 0})
            _, state = server.state()
            after = state["form"]["text"]
            self.assertEqual(after.count("Tag = 42"), 2)
            self.assertEqual(state["undo"], "set Tag to 42 on 2 components")
            self.steps_back_and_forth(server, before, after)
            # What a writer refuses is told, with how many refused it.
            status, answer = server.json("POST", "/api/set", components="Socket1\nSocket2",
                                         property="SendBufSize", value="100")
            self.assertEqual(status, 200, answer)
            self.assertEqual((answer["result"]["accepted"], answer["result"]["refused"]), (False, 2))
            self.assertIn("SendBufSize 100 refused: takes 2048 to 63488 (and on 1 more of 2)",
                          answer["result"]["reason"])
            # Nothing is set where one part cannot be: a value that does not read, a name that
            # the form does not have (after one that it has), Name itself.
            for components, prop, value, error in [
                    ("Socket1\nSocket2", "GroupPort", "abc", "GroupPort takes an integer"),
                    ("Socket1\nNope", "Tag", "7", "The form has no component Nope"),
                    ("Socket1\nSocket2", "Name", "X", "each needs its own")]:
                with self.subTest(value=value):
                    status, answer = server.json("POST", "/api/set", components=components,
                                                 property=prop, value=value)
                    self.assertEqual(status, 422, answer)
                    self.assertIn(error, answer["error"])
                    _, state = server.state()
                    self.assertEqual(state["form"]["text"], after)
                    self.assertEqual(state["undo"], "set Tag to 42 on 2 components")

    def test_a_delete_of_several_is_one_edit_that_brings_each_back_at_its_place(self):
        with serving(self, sockets_form(5, "    Tag = 9\n")) as server:
            _, state = server.state()
            before = state["form"]["text"]
            status, answer = server.json("POST", "/api/delete", names="Socket2\nSocket4\nSocket5")
            self.assertEqual(status, 200, answer)
            _, state = server.state()
            self.assertEqual([c["name"] for c in state["form"]["components"]], ["Socket1", "Socket3"])
            self.assertEqual(state["undo"], "delete 3 components")
            self.steps_back_and_forth(server, before, state["form"]["text"])
            # Back as a change: each at its place, in the order of the places, so that a page
            # that puts each in turn ends with every one where it belongs.
            v, _ = server.state()
            status, answer = server.json("POST", "/api/undo", version=v)
            [change] = answer["changes"]
            self.assertEqual([(c["name"], c["at"]) for c in change["components"]],
                             [("Socket2", 1), ("Socket4", 3), ("Socket5", 4)])
            # The root is none of them: refused, and nothing deleted.
            status, answer = server.json("POST", "/api/delete", names="Socket1\nMain")
            self.assertEqual(status, 422, answer)
            self.assertIn("Socket1", [c["name"] for c in server.state()[1]["form"]["components"]])

    def test_paste_takes_objects_or_a_whole_form_and_gives_free_names(self):
        with serving(self, sockets_form(2)) as server:
            cases = [
                # the text pasted, the names it gives
                ("objects of this form, named as they are",
                 "object Socket1: TMulticastSocket\n  Tag = 5\nend\n"
                 "  object Socket2: TMulticastSocket\n  end\n", ["Socket3", "Socket4"]),
                ("a name free here, and one without digits that is not",
                 "object Fresh: TMulticastSocket\nend\nobject Fresh: TMulticastSocket\nend\n",
                 ["Fresh", "Fresh1"]),
                ("a whole form: its root's objects, not its values",
                 "object Other: TDataModule\n  Tag = 3\n  object Socket1: TMulticastSocket\n"
                 "    GroupPort = 7400\n  end\nend\n", ["Socket5"]),
            ]
            for what, text, names in cases:
                with self.subTest(what):
                    v, state = server.state()
                    status, answer = server.json("POST", "/api/paste", body=text.encode())
                    self.assertEqual(status, 200, answer)
                    self.assertEqual(answer["names"], names)
                    _, after = server.state()
                    self.assertEqual(after["undo"], "paste " + (names[0] if len(names) == 1
                                                                else f"{len(names)} components"))
                    self.steps_back_and_forth(server, state["form"]["text"], after["form"]["text"])
            pasted = server.state()[1]["form"]["text"]
            self.assertIn("object Socket3: TMulticastSocket\n    Tag = 5\n", pasted)
            self.assertIn("GroupPort = 7400\n", pasted)
            self.assertTrue(pasted.startswith("object Main: TDataModule\n  object Socket1"), pasted[:60])

            refused = [
                ("no object", "Tag = 5\n", "holds no objects of a form"),
                ("a value outside the objects", "object A: TMulticastSocket\nend\nTag = 5\n",
                 "line 3, Tag = 5, lies outside its objects"),
                ("an end too many", "object A: TMulticastSocket\nend\nend\n",
                 "line 3 ends an object that it did not begin"),
                ("what the reader refuses, at the text's own line",
                 "object A: TMulticastSocket\n  Bogus = 1\nend\n",
                 "Form line 2, column 3: TMulticastSocket has no property Bogus"),
            ]
            for what, text, error in refused:
                with self.subTest(what):
                    status, answer = server.json("POST", "/api/paste", body=text.encode())
                    self.assertEqual(status, 422, answer)
                    self.assertIn(error, answer["error"])
            self.assertEqual(server.state()[1]["form"]["text"], pasted)


class History(unittest.TestCase):
    def test_each_edit_tells_who_made_it_and_steps_go_back_through_them(self):
        with serving(self, sockets_form(1)) as server:
            _, state = server.state()
            texts = [state["form"]["text"]]
            for tab, value in [("a1", "1"), ("b2", "2"), ("a1", "3"), (None, "4")]:
                fields = {"component": "Socket1", "property": "Tag", "value": value}
                if tab:
                    server.json("POST", "/api/set", tab=tab, **fields)
                else:
                    server.request("POST", "/api/set", body=urllib.parse.urlencode(fields).encode(),
                                   headers={"Content-Type": "application/x-www-form-urlencoded",
                                            "User-Agent": "curl/7.88.1 (x86_64-pc-linux-gnu)"})
                texts.append(server.state()[1]["form"]["text"])
            status, answer = server.json("GET", "/api/history", tab="b2")
            self.assertEqual(status, 200, answer)
            self.assertEqual(answer["you"], "tab 2")
            self.assertEqual([(e["label"], e["by"], e["done"]) for e in answer["entries"]], [
                ("set Socket1.Tag to 1", "tab 1", True), ("set Socket1.Tag to 2", "tab 2", True),
                ("set Socket1.Tag to 3", "tab 1", True),
                ("set Socket1.Tag to 4", "a program (curl/7.88.1)", True)])
            serial = answer["serial"]
            # Three steps back at once, then one forth: the undone are last, next to redo first.
            for step, count, shown in [("undo", "3", 1), ("redo", "1", 2)]:
                status, answer = server.json("POST", f"/api/{step}", count=count)
                self.assertEqual(status, 200, answer)
                _, state = server.state()
                self.assertEqual(state["form"]["text"], texts[shown], step)
                self.assertNotEqual(state["history"], serial)
            entries = server.json("GET", "/api/history")[1]["entries"]
            self.assertEqual([(e["id"], e["done"]) for e in entries],
                             [(1, True), (2, True), (3, False), (4, False)])
            # More steps than there are: as many as there are; none at all, or a bad count: refused.
            self.assertEqual(server.json("POST", "/api/redo", count="9")[0], 200)
            self.assertEqual(server.state()[1]["form"]["text"], texts[4])
            for count, status in [("1", 422), ("0", 400), ("x", 400)]:
                with self.subTest(count=count):
                    self.assertEqual(server.json("POST", "/api/redo", count=count)[0], status)

    def test_a_page_of_an_earlier_run_is_told_that_its_session_is_over(self):
        with serving(self) as server:
            host = f"{server.host}:{server.port}"
            for headers, token, other in [({"Origin": f"http://{host}"}, "0" * 32, True),
                                          ({}, None, True),
                                          ({"Host": "attacker.example"}, "0" * 32, False)]:
                with self.subTest(headers=headers, token=token):
                    status, text = server.request("GET", "/api/state", headers=headers,
                                                  token=token or False)
                    self.assertEqual(status, 403, text)
                    self.assertEqual(json.loads(text).get("otherSession", False), other, text)


class Unsaved(unittest.TestCase):
    def stopped(self, path, edit):
        server = Server(path)
        _, state = server.state()
        self.assertFalse(state["dirty"])
        if edit:
            server.json("POST", "/api/set", component="Socket1", property="Tag", value="7")
        code, err = server.stop()
        self.assertEqual(code, 0, err)
        return err

    def test_a_stop_keeps_unsaved_changes_in_a_file_it_names(self):
        with temp_dir() as d:
            path = form_path(d, sockets_form(1))
            self.assertNotIn("Unsaved", self.stopped(path, edit=False))
            self.assertEqual(os.listdir(d), ["main.dfm"])
            for kept in [path + ".unsaved", path + ".unsaved-2"]:
                err = self.stopped(path, edit=True)
                self.assertIn(f"Unsaved changes to {path} are kept in {kept}", err)
                with open(kept) as f:
                    self.assertIn("Tag = 7", f.read())
                self.assertEqual(stat.S_IMODE(os.stat(kept).st_mode), 0o600)
            with open(path) as f:
                self.assertNotIn("Tag", f.read())

    def test_an_edit_undone_or_saved_is_not_unsaved(self):
        with serving(self, sockets_form(1)) as server:
            for step, dirty in [("set", True), ("undo", False), ("redo", True), ("save", False)]:
                if step == "set":
                    server.json("POST", "/api/set", component="Socket1", property="Tag", value="7")
                else:
                    server.json("POST", f"/api/{step}")
                self.assertEqual(server.state()[1]["dirty"], dirty, step)


class Inspector(unittest.TestCase):
    def test_each_property_tells_its_choices_new_value_and_effect(self):
        with serving(self, sockets_form(1)) as server:
            def props():
                status, answer = server.json("GET", "/api/component", name="Socket1")
                self.assertEqual(status, 200, answer)
                return {p["name"]: p for p in answer["component"]["properties"]}

            p = props()
            self.assertIn("'127.0.0.1'", p["LocalAddress"]["choices"])
            self.assertIn(p["LocalAddress"]["newValue"], p["LocalAddress"]["choices"])
            self.assertEqual((p["GroupAddress"]["default"], p["GroupAddress"]["newValue"]), ("", "'225.0.0.1'"))
            self.assertEqual(p["CanRead"]["choices"], ["False", "True"])
            self.assertEqual((p["GroupPort"]["choices"], p["GroupPort"]["newValue"]), ([], "6000"))
            self.assertEqual(p["OnDataArrive"]["newValue"], "")
            for port, effect in [("7000", ""), ("65535", ""), ("70000", "the open uses port 4464 (the low 16 bits)"),
                                 ("-1", "the open uses port 65535 (the low 16 bits)"),
                                 ("65536", "the open uses port 0 (the low 16 bits): the system picks a free port")]:
                with self.subTest(port=port):
                    server.json("POST", "/api/set", component="Socket1", property="GroupPort", value=port)
                    self.assertEqual(props()["GroupPort"]["effect"], effect)

    def test_values_that_do_not_read_are_told_for_their_field_and_refusals_name_the_value(self):
        with serving(self, sockets_form(1)) as server:
            for prop, value in [("GroupPort", "abc"), ("GroupPort", "1bad"), ("Tag", "2147483648")]:
                with self.subTest(value=value):
                    status, answer = server.json("POST", "/api/set", component="Socket1", property=prop, value=value)
                    self.assertEqual(status, 422, answer)
                    self.assertEqual(answer["field"], f"Socket1.{prop}")
                    self.assertIn(value, answer["error"])
            status, answer = server.json("POST", "/api/set", component="Socket1", property="GroupAddress",
                                         value="'1.2.3.4'")
            self.assertFalse(answer["result"]["accepted"])
            self.assertIn("'1.2.3.4'", answer["result"]["reason"])


class RunState(unittest.TestCase):
    def test_the_run_tells_each_component_open_or_why_not_and_sends_through_one(self):
        group, port, held = fresh_group(), fresh_port(), fresh_port()
        form = ("object Main: TDataModule\n" + socket_lines("Socket1", group, port, "    Actived = True\n") +
                socket_lines("Socket2", group, held, "    Actived = True\n") + "end\n")
        holder = udp_holder(held)
        try:
            with serving(self, form) as server:
                events = server.events()
                v, _ = server.state()
                status, answer = server.json("POST", "/api/run", version=v)
                self.assertEqual(status, 200, answer)
                [change] = answer["changes"]
                self.assertTrue(change["running"])
                run = {c["name"]: c for c in change["run"]["components"]}
                self.assertEqual((run["Socket1"]["active"], run["Socket1"]["why"]), (True, []))
                self.assertFalse(run["Socket2"]["active"])
                # Its stored open failed when the form was read (the port is held), so the form
                # holds it closed; or the run's open failed, and that is the reason.
                [why] = run["Socket2"]["why"]
                self.assertTrue(why == "Actived is False" or "Address already in use" in why, why)
                self.assertTrue(run["Socket1"]["canSend"])

                status, answer = server.json("POST", "/api/send", component="Socket1", data="from the box")
                self.assertEqual((status, answer["sent"], answer["reason"]), (200, True, ""))
                arrival = events.next_of("arrival", LIMIT)
                self.assertEqual((arrival["component"], arrival["text"]), ("Socket1", "from the box"))
                status, answer = server.json("POST", "/api/send", component="Socket2", data="x")
                self.assertFalse(answer["sent"])
                self.assertIn("not open", answer["reason"])
                status, answer = server.json("POST", "/api/send", component="Nobody", data="x")
                self.assertEqual(status, 422)

                status, answer = server.json("POST", "/api/stop", version=v + 1)
                [change] = answer["changes"]
                self.assertEqual((change["running"], change["run"]["components"]), (False, []))
                events.close()
        finally:
            holder.close()

    def test_a_socket_opened_in_the_inspector_shows_as_open_until_it_is_closed(self):
        group, port = fresh_group(), fresh_port()
        with serving(self, "object Main: TDataModule\n" + socket_lines("Socket1", group, port) + "end\n") as server:
            def shown_open():
                return [c["name"] for c in server.state()[1]["form"]["components"] if c["active"]]

            server.json("POST", "/api/set", component="Socket1", property="Actived", value="True")
            self.assertEqual(shown_open(), ["Socket1"])
            self.assertGreater(udp_sockets_on(port), 0)
            server.json("POST", "/api/run")
            server.json("POST", "/api/stop")
            # What the run opened is closed; what the form itself holds is still shown.
            self.assertEqual(shown_open(), ["Socket1"])
            server.json("POST", "/api/set", component="Socket1", property="Actived", value="False")
            self.assertEqual(shown_open(), [])
            deadline = time.monotonic() + LIMIT
            while udp_sockets_on(port) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(udp_sockets_on(port), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
