"""The design page in a real headless Chromium on a form of 1,000 components, driven by the
keyboard alone: finding a component by name or class, a filter over the properties, the arrow
keys between rows, the focus after rename, delete and undo; selecting many and setting a
property on all of them as one edit; copy, paste and duplicate in the form text's notation; the
history that every tab shares, stepped through.

Run with Debian's own python3, like browser_test.py, whose browser and page helpers it uses.
Exits 77, which CTest counts as skipped, only where Chromium cannot start here.
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(__file__))
import browser_test  # noqa: E402
from serve_harness import Server, form_path, temp_dir  # noqa: E402

from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

COUNT = 1000


def sockets(names):
    return "".join(f"  object {n}: TMulticastSocket\n  end\n" for n in names)


FORM = "object Main: TDataModule\n" + sockets(f"Socket{i}" for i in range(1, COUNT + 1)) + "end\n"


class ManyComponents(browser_test.PageTest):
    def setUp(self):
        super().setUp()
        self.server.stop()
        with open(self.form, "w") as f:
            f.write(FORM)
        self.server = Server(self.form)
        self.browser.get(self.server.url)
        self.wait.until(lambda _: len(self.tiles()) == COUNT)

    def server_text(self):
        return self.server.state()[1]["form"]["text"]

    def chosen(self):
        return self.browser.execute_script(
            "return [...document.querySelectorAll('#components .component.selected')]"
            ".map((t) => t.dataset.name)")

    def find_component(self, text, *keys):
        """Types into the finder and chooses with Enter (and `keys` held)."""
        finder = self.tab_to("#find")
        finder.send_keys(text)
        self.press(*keys, Keys.ENTER)
        self.settled()

    def focused_tile(self):
        return self.active().get_attribute("data-name")

    def rows_shown(self):
        return [r.get_attribute("data-prop") for r in
                self.browser.find_elements(By.CSS_SELECTOR, "#inspector tbody tr") if r.is_displayed()]

    def test_find_filter_rows_and_the_focus_after_rename_delete_and_undo(self):
        # Found by name: the exact name first; by class: every one, 50 listed.
        finder = self.tab_to("#find")
        finder.send_keys("multicastsock")
        listed = self.browser.find_elements(By.CSS_SELECTOR, "#find-list li")
        self.assertEqual(len(listed), 51)
        self.assertEqual(listed[-1].text, f"and {COUNT - 50} more: Ctrl+Enter selects all {COUNT}")
        self.press(Keys.ESCAPE)
        finder.send_keys("socket777")
        self.assertEqual(self.find("#find-list li").text, "Socket777: TMulticastSocket")
        self.press(Keys.ENTER)
        self.wait.until(lambda _: self.value_of("Name") == "Socket777")
        self.assertEqual(self.focused_tile(), "Socket777")
        self.assertEqual(self.chosen(), ["Socket777"])

        # Enter goes into the inspector; the arrow keys go from row to row, an edit with Enter.
        self.press(Keys.ENTER)
        self.assertEqual(self.active().get_attribute("name"), "Name")
        self.press(*[Keys.ARROW_DOWN] * 8)
        self.assertEqual(self.active().get_attribute("name"), "GroupPort")
        self.press(Keys.CONTROL, "a")
        self.press("7777", Keys.ENTER)
        self.settled()
        self.press(Keys.ARROW_UP)
        self.assertEqual(self.active().get_attribute("name"), "GroupAddress")
        self.assertIn("  object Socket777: TMulticastSocket\n    LocalAddress = '127.0.0.1'\n"
                      "    GroupAddress = '225.0.0.1'\n    GroupPort = 7777\n", self.server_text())

        # The filter: only the rows whose name holds it, and the arrow keys among those.
        self.tab_to("#prop-filter").send_keys("buf")
        self.assertEqual(self.rows_shown(), ["SendBufSize", "RecvBufSize", "KernelRecvBufSize"])
        self.press(Keys.ARROW_DOWN)
        self.assertEqual(self.active().get_attribute("name"), "SendBufSize")
        self.press(Keys.ARROW_DOWN)
        self.assertEqual(self.active().get_attribute("name"), "RecvBufSize")
        self.press(Keys.ARROW_DOWN, Keys.ARROW_DOWN)
        self.assertEqual(self.active().get_attribute("name"), "KernelRecvBufSize")
        self.tab_to("#prop-filter")
        self.press(Keys.CONTROL, "a")
        self.press(Keys.BACKSPACE)
        self.assertEqual(len(self.rows_shown()), 15)

        # Rename: the focus stays in Name, on the renamed component.
        self.tab_to("#components .component.selected")
        self.press(Keys.F2)
        self.press(Keys.CONTROL, "a")
        self.press("Station777", Keys.ENTER)
        self.settled()
        self.wait.until(lambda _: self.chosen() == ["Station777"])
        self.assertEqual(self.active().get_attribute("name"), "Name")
        # Delete: the next one takes the selection and the focus; undo keeps a tile in focus.
        self.tab_to("#components .component.selected")
        self.press(Keys.DELETE)
        self.settled()
        self.wait.until(lambda _: self.chosen() == ["Socket778"])
        self.assertEqual(self.focused_tile(), "Socket778")
        self.assertNotIn("Station777", self.server_text())
        self.press(Keys.CONTROL, "z")
        self.settled()
        self.wait.until(lambda _: "Station777" in self.tiles())
        self.assertEqual(self.tiles()[776:779], ["Station777", "Socket778", "Socket779"])
        self.assertIsNotNone(self.focused_tile(), f"the focus went to {self.active().tag_name}")

    def test_many_selected_are_set_in_one_edit_undone_in_one_step_and_the_history_shared(self):
        initial = self.server_text()
        # Another program's edit is in the history too, under its own name.
        status, _ = self.server.post("/api/set", component="Socket500", property="Tag", value="5")
        self.assertEqual(status, 200)
        self.find_component("socket10")
        self.press(Keys.SHIFT, Keys.ARROW_RIGHT, Keys.ARROW_RIGHT)
        self.wait.until(lambda _: self.chosen() == ["Socket10", "Socket11", "Socket12"])
        self.wait.until(lambda _: self.find("#inspected").text == "3 components: TMulticastSocket")
        self.wait.until(lambda _: "Name" not in self.rows_shown() and "Tag" in self.rows_shown())
        self.press(Keys.ENTER)  # into the inspector: its first field, Tag
        self.assertEqual(self.active().get_attribute("name"), "Tag")
        self.press("42", Keys.ENTER)  # "042"
        self.settled()
        text = self.server_text()
        self.assertEqual(re.findall(r"object (\w+): TMulticastSocket\n    Tag = 42\n", text),
                         ["Socket10", "Socket11", "Socket12"])
        version = self.server.state()[0]
        self.press(Keys.CONTROL, "z")  # in the field, untouched: the edit, all of it
        self.settled()
        self.assertEqual(self.server.state()[0], version + 1, "undone in more than one step")
        self.assertNotIn("Tag = 42", self.server_text())

        # Every component of the class, one edit on all of them, one step back.
        self.tab_to("#select-class").send_keys(Keys.ENTER)
        self.wait.until(lambda _: self.find("#inspected").text == f"{COUNT} components: TMulticastSocket")
        self.assertEqual(len(self.chosen()), COUNT)
        field = self.tab_to("#field-GroupPort")
        field.send_keys("7100\n")
        self.settled()
        self.assertEqual(self.server_text().count("GroupPort = 7100\n"), COUNT)
        self.wait.until(lambda _: self.value_of("GroupPort") == "7100")
        self.press(Keys.ESCAPE)  # out of the field, then back to one component
        self.tab_to("#components .component[tabindex='0']")
        self.press(Keys.ESCAPE)
        self.wait.until(lambda _: len(self.chosen()) == 1)
        self.press(Keys.CONTROL, "z")
        self.settled()
        self.assertNotIn("GroupPort = 7100", self.server_text())

        # The history: each edit with who made it (the undone one is gone since, as a new edit
        # came after it), and a step back to the start and forth again to the end.
        history = self.tab_to("#history")
        self.wait.until(lambda _: len(history.find_elements(By.TAG_NAME, "li")) == 3)
        entries = [li.text.replace("\n", " | ") for li in history.find_elements(By.TAG_NAME, "li")]
        self.assertEqual(entries, ["the form before these edits",
                                   "set Socket500.Tag to 5 | a program",
                                   f"set GroupPort to 7100 on {COUNT} components | this tab"])
        current = history.find_element(By.CSS_SELECTOR, "li.current")
        self.assertEqual(current.text.split("\n")[0], "set Socket500.Tag to 5")
        self.press(Keys.HOME, Keys.ENTER)
        self.settled()
        self.assertEqual(self.server_text(), initial)
        self.press(Keys.END, Keys.ENTER)
        self.settled()
        self.assertEqual(self.server_text().count("GroupPort = 7100\n"), COUNT)
        self.assertIn("Tag = 5\n", self.server_text())
        self.assertEqual(self.active(), history, "the history lost the focus")

    def test_copy_paste_and_duplicate_as_form_text_here_elsewhere_and_in_a_text_box(self):
        self.find_component("socket1")
        self.press(Keys.SHIFT, Keys.ARROW_RIGHT)
        self.wait.until(lambda _: self.chosen() == ["Socket1", "Socket2"])
        self.press(Keys.CONTROL, "c")
        # Pasted here, the names are made free: the first free number after each name's letters.
        self.press(Keys.CONTROL, "v")
        self.settled()
        self.wait.until(lambda _: self.chosen() == ["Socket1001", "Socket1002"])
        self.assertEqual(self.focused_tile(), "Socket1001")
        self.press(Keys.CONTROL, "d")
        self.settled()
        self.wait.until(lambda _: self.chosen() == ["Socket1003", "Socket1004"])
        self.assertEqual(self.tiles()[-4:], ["Socket1001", "Socket1002", "Socket1003", "Socket1004"])
        text = self.server_text()
        copied = "".join(re.search(rf"  object {n}: .*?\n  end\n", text, re.S).group(0)
                         for n in ("Socket1", "Socket2"))
        self.assertIn("LocalAddress", copied)

        # In a text box, the copy is the form's own lines, as an editor of form files takes them.
        self.tab_to("#edit-text").send_keys(Keys.ENTER)
        self.assertEqual(self.active(), self.find("#formtext"))
        self.press(Keys.CONTROL, Keys.END)
        self.press(Keys.CONTROL, "v")
        self.assertTrue(self.form_text().endswith("end\n" + copied), repr(self.form_text()[-600:]))
        self.tab_to("#discard-text").send_keys(Keys.ENTER)

        # Into another form, in another tab: its names are free there, and kept.
        with temp_dir() as d:
            other = Server(form_path(d, "object Other: TDataModule\nend\n"))
            try:
                self.open_tab(other.url)
                self.tab_to("#paste")  # the focus anywhere but in a text field
                self.press(Keys.CONTROL, "v")
                self.wait.until(lambda _: self.tiles() == ["Socket1", "Socket2"])
                self.settled()
                self.assertEqual(other.state()[1]["form"]["text"],
                                 "object Other: TDataModule\n" + copied + "end\n")
            finally:
                other.stop()


if __name__ == "__main__":
    sys.exit(browser_test.main())
