"""The design page in a real headless Chromium when the form changes under it: a half-typed
value is never sent by a render (another tab's or a script's edit), and a change of the form
file by another program is told at once, with Reload and Keep mine.

Run with Debian's own python3, like browser_test.py, whose browser and page helpers it uses.
Exits 77, which CTest counts as skipped, only where Chromium cannot start here.
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
import browser_test  # noqa: E402
from serve_harness import DESIGNER, LIMIT, PACKAGE, Server  # noqa: E402

from selenium.webdriver.common.keys import Keys  # noqa: E402


def form_of(names):
    return "object Main: TDataModule\n" + "".join(
        f"  object {n}: TMulticastSocket\n  end\n" for n in names) + "end\n"


class FormPage(browser_test.PageTest):
    """The page of a server on a form of two sockets that is saved already."""

    def setUp(self):
        super().setUp()
        self.server.stop()
        with open(self.form, "w") as f:
            f.write(form_of(["S1", "S2"]))
        self.server = Server(self.form)

    def open_page(self, component):
        b = self.browser
        b.get(self.server.url)
        self.find(f'#components .component[data-name="{component}"]').click()
        self.wait.until(lambda _: self.value_of("Name") == component)

    def server_value(self, component, prop):
        status, answer = self.server.json("GET", "/api/component", name=component)
        self.assertEqual(status, 200, answer)
        return next(p["value"] for p in answer["component"]["properties"] if p["name"] == prop)

    def settled(self):
        """Once the page shows the server's latest version, with no request of its own under
        way: what the page would send because of the change, it has sent."""
        version, _ = self.server.state()
        b = self.browser
        self.wait.until(lambda _: b.execute_script("return version") >= version)
        b.execute_async_script("const done = arguments[0]; queue.then(done, done)")
        return version


class HalfTyped(FormPage):
    def type_into(self, prop, text):
        field = self.find(f"#inspector tr[data-prop={prop}] input")
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys(text)  # no Enter: not sent
        return field

    def test_a_render_for_another_clients_edit_of_that_value_sends_nothing(self):
        self.open_page("S1")
        self.type_into("GroupPort", "7888")
        status, _ = self.server.post("/api/set", component="S1", property="GroupPort", value="7111")
        self.assertEqual(status, 200)
        version = self.settled()
        self.assertEqual(self.server_value("S1", "GroupPort"), "7111")
        self.assertEqual(self.server.state()[0], version, "the page sent an edit of its own")
        # The typing is dropped, and the field says so.
        self.wait.until(lambda _: self.value_of("GroupPort") == "7111")
        notice = self.find("#inspector tr[data-prop=GroupPort] .notice").text
        self.assertEqual(notice, "GroupPort changed to 7111 elsewhere while 7888 was typed here; "
                                 "7888 was not sent.")

    def test_a_render_for_an_edit_of_another_value_keeps_what_is_typed_until_enter(self):
        self.open_page("S1")
        field = self.type_into("GroupPort", "7888")
        status, _ = self.server.post("/api/set", component="S1", property="Tag", value="5")
        self.assertEqual(status, 200)
        version = self.settled()
        self.wait.until(lambda _: self.value_of("Tag") == "5")
        self.assertEqual(self.server.state()[0], version, "the page sent an edit of its own")
        self.assertEqual(self.server_value("S1", "GroupPort"), "6000")
        field = self.find("#inspector tr[data-prop=GroupPort] input")
        self.assertEqual(field.get_property("value"), "7888")
        self.assertEqual(self.browser.switch_to.active_element, field, "the field lost the focus")
        # Enter sends it.
        field.send_keys("\n")
        self.wait.until(lambda _: self.server_value("S1", "GroupPort") == "7888")


class ChangedOnDisk(FormPage):
    def banner(self):
        box = self.find("#disk")
        return self.find("#disk-text").text if box.is_displayed() else ""

    def change_on_disk(self):
        r = subprocess.run([DESIGNER, "set", self.form, "S2.Tag", "22", "--package", PACKAGE],
                           capture_output=True, text=True, timeout=LIMIT)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.wait.until(lambda _: self.banner() == "main.dfm changed on disk:")

    def test_save_is_refused_and_keep_mine_writes_the_pages_form(self):
        self.open_page("S1")
        self.edit("Tag", "11")
        self.change_on_disk()
        self.find("#save").click()
        self.wait.until(lambda _: "Not saved: main.dfm changed on disk" in self.find("#message-text").text)
        self.assertIn("Tag = 22", self.saved())
        self.find("#disk-keep").click()
        self.wait.until(lambda _: not self.find("#disk").is_displayed())
        self.wait.until(lambda _: not self.unsaved())
        saved = self.saved()
        self.assertIn("object S1: TMulticastSocket\n    Tag = 11\n", saved)
        self.assertNotIn("Tag = 22", saved)
        self.assertEqual(saved, self.form_text())

    def test_reload_shows_the_files_change(self):
        self.open_page("S2")
        self.change_on_disk()
        self.find("#disk-reload").click()
        self.wait.until(lambda _: not self.find("#disk").is_displayed())
        self.wait.until(lambda _: self.value_of("Tag") == "22")
        self.assertEqual(self.form_text(), self.saved())


if __name__ == "__main__":
    sys.exit(browser_test.main())
