"""The design page in a real headless Chromium for a user of the keyboard and of a screen
reader: every control has a name in Chromium's accessibility tree and every action a stop of
the Tab key; the root is reached by Tab; frozen properties are read-only while open; a
restarted server is told, with a way back; Ctrl+Z in a field undoes its text, then the edit.

Run with Debian's own python3, like browser_test.py, whose browser and page helpers it uses.
Exits 77, which CTest counts as skipped, only where Chromium cannot start here.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
import browser_test  # noqa: E402
from serve_harness import Server, fresh_group, fresh_port  # noqa: E402

from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

# What Tab stops at: every enabled control in sight and every widget that takes the focus as
# a whole (the lists of tiles and of edits); their options are reached by the arrow keys.
STOPS = """
const all = [...document.querySelectorAll(
  'button, input, select, textarea, [tabindex="0"], [role=listbox][tabindex], [role=combobox]')];
return all.filter((e) => !e.disabled && e.tabIndex >= 0 && e.getClientRects().length &&
                         getComputedStyle(e).visibility !== 'hidden');
"""


class KeyboardAndScreenReader(browser_test.PageTest):
    def tab_stops(self, most=120):
        """The elements that Tab reaches from the top of the page, once round."""
        b = self.browser
        b.execute_script("document.activeElement && document.activeElement.blur();"
                         "window.scrollTo(0, 0)")
        reached = []
        for _ in range(most):
            self.press(Keys.TAB)
            now = self.active()
            if reached and now == reached[0]:
                break
            reached.append(now)
        return reached

    def open_socket(self):
        group, port = fresh_group(), fresh_port()
        for prop, value in [("LocalAddress", "'127.0.0.1'"), ("GroupAddress", f"'{group}'"),
                            ("GroupPort", str(port)), ("Actived", "True")]:
            self.edit(prop, value)
        self.assertEqual(self.refusals(), [])

    def test_every_control_has_a_name_and_every_action_a_tab_stop(self):
        b = self.browser
        b.get(self.server.url)
        self.add_socket()
        self.add_socket()
        fields = b.find_elements(By.CSS_SELECTOR, "#inspector tbody input, #inspector tbody select")
        self.assertEqual(len(fields), 15)
        # The screen reader's name of each field is its property's, from the accessibility tree.
        for field in fields:
            prop = field.get_attribute("name")
            self.assertEqual(field.accessible_name, prop)
            self.assertIn(field.aria_role, ("textbox", "combobox"), prop)
        # Every other control has a name too, whatever it shows (a glyph, "x", a mark).
        stops = b.execute_script(STOPS)
        unnamed = [s.get_attribute("outerHTML")[:80] for s in stops if not s.accessible_name.strip()]
        self.assertEqual(unnamed, [])
        # Tab reaches every one of them, the root's title among them.
        reached = self.tab_stops()
        missed = [s.get_attribute("outerHTML")[:80] for s in stops if s not in reached]
        self.assertEqual(missed, [])
        self.assertIn(self.find("#form-title"), reached)

    def test_the_root_is_reached_by_tab_and_inspected_with_enter_or_space(self):
        b = self.browser
        b.get(self.server.url)
        name = self.add_socket()
        for key in (Keys.ENTER, Keys.SPACE):
            with self.subTest(key=repr(key)):
                b.find_element(By.CSS_SELECTOR, f'#components .component[data-name="{name}"]').click()
                self.wait.until(lambda _: self.value_of("Name") == name)
                b.execute_script("document.activeElement.blur()")
                title = self.tab_to("#form-title")
                self.assertEqual(title.aria_role, "button")
                self.press(key)
                self.wait.until(lambda _: self.find("#inspected").text == "Main: TDataModule")
                self.assertEqual(self.value_of("Name"), "Main")

    def test_frozen_properties_are_read_only_while_open_and_say_why(self):
        b = self.browser
        b.get(self.server.url)
        self.add_socket()
        self.open_socket()
        port = self.value_of("GroupPort")
        field = self.find("#inspector tr[data-prop=GroupPort] input")
        self.assertTrue(field.get_property("readOnly"))
        self.assertEqual(self.find("#inspector tr[data-prop=GroupPort] .frozen").text,
                         "GroupPort is frozen while the component is open: set Actived to False "
                         "to change it.")
        # A screen reader tells why with the field: the note describes it.
        self.assertIn("note-frozen-GroupPort", field.get_attribute("aria-describedby").split())
        self.assertFalse(self.find("#inspector tr[data-prop=CanRead] select").is_enabled())
        # Typing there changes nothing, and sends nothing.
        before = self.server.state()[0]
        field.send_keys("9\n")
        self.settled()
        self.assertEqual(self.value_of("GroupPort"), port)
        self.assertEqual(self.server.state()[0], before)
        # Actived is not frozen; once it is False every field takes values again.
        self.edit("Actived", "False")
        self.wait.until(lambda _: not self.find("#inspector tr[data-prop=GroupPort] input").get_property("readOnly"))
        self.assertFalse(b.find_elements(By.CSS_SELECTOR, "#inspector .frozen"))
        self.edit("GroupPort", "7444")
        self.assertEqual(self.value_of("GroupPort"), "7444")

    def test_ctrl_z_in_a_field_undoes_its_text_then_the_last_edit(self):
        b = self.browser
        b.get(self.server.url)
        name = self.add_socket()
        self.edit("GroupPort", "7123")  # Enter in the field
        field = self.find("#inspector tr[data-prop=GroupPort] input")
        self.assertEqual(self.active(), field)
        self.press("5")
        self.assertEqual(self.value_of("GroupPort"), "71235")
        self.press(Keys.CONTROL, "z")  # the field's own typing
        self.wait.until(lambda _: self.value_of("GroupPort") == "7123")
        self.settled()
        self.assertIn("GroupPort = 7123", self.form_text())
        self.press(Keys.CONTROL, "z")  # then the edit
        self.settled()
        self.wait.until(lambda _: self.value_of("GroupPort") == "6000")
        self.assertNotIn("GroupPort", self.server.state()[1]["form"]["text"])
        self.assertEqual(self.active().get_attribute("name"), "GroupPort", "the field lost the focus")
        self.press(Keys.CONTROL, "y")  # and redo, from the field too
        self.settled()
        self.wait.until(lambda _: self.value_of("GroupPort") == "7123")
        self.assertIn(f"set {name}.GroupPort to 7123", self.find("#undo").get_attribute("title"))


class RestartedServer(browser_test.PageTest):
    def test_a_restarted_server_is_told_and_its_address_opens_the_form_anew(self):
        b = self.browser
        port = fresh_port()
        self.server.stop()
        self.server = Server(self.form, "--port", str(port))
        b.get(self.server.url)
        self.add_socket()
        self.wait.until(lambda _: self.unsaved())
        code, err = self.server.stop()
        self.assertEqual(code, 0, err)
        self.assertTrue(os.path.exists(self.form + ".unsaved"), err)
        self.server = Server(self.form, "--port", str(port))
        old_tab = b.current_window_handle

        # An edit: refused, and the page says why, and that the changes are kept.
        self.find("#inspector tr[data-prop=Tag] input").send_keys("5\n")
        self.wait.until(lambda _: self.find("#ended").is_displayed())
        text = self.find("#ended-text").text
        self.assertIn("The designer server has restarted since this page was opened", text)
        self.assertIn("main.dfm.unsaved", text)
        self.assertFalse(self.unsaved(), "the mark still says the page's changes are unsaved")
        self.assertFalse(b.execute_script(
            "const e = new Event('beforeunload', {cancelable: true}); window.dispatchEvent(e);"
            " return e.defaultPrevented"), "leaving asks about changes that the server kept")
        self.assertFalse(self.find("#ended-reload").is_enabled())

        # A tab at the new address tells this one where the server is now; Reload goes there.
        self.open_tab(self.server.url)
        b.switch_to.window(old_tab)
        self.wait.until(lambda _: self.find("#ended-reload").is_enabled())
        self.assertEqual(self.find("#ended-address").get_property("value"), self.server.url)
        self.find("#ended-reload").click()
        self.wait.until(lambda _: b.current_url == self.server.url)
        self.wait.until(lambda _: b.execute_script("return window.renders || 0") > 0)
        self.assertFalse(self.find("#ended").is_displayed())
        self.assertEqual(self.tiles(), [])  # the form as its file holds it


if __name__ == "__main__":
    sys.exit(browser_test.main())
