"""The design page in a real headless Chromium, driven through WebDriver.

Run with Debian's own python3 (python3-selenium installs into it). Exits 77, which CTest
counts as skipped, with a message saying why, only where Chromium cannot start here.
Set DESIGNER_SCREENSHOT=FILE.png to keep a picture of the page at the end of the run.
"""
import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from serve_harness import (BEACONS, LIMIT, PACKAGE, Server, form_path,  # noqa: E402
                           fresh_group, fresh_port, send_to_group, temp_dir, udp_sockets_on)

from selenium import webdriver  # noqa: E402
from selenium.common.exceptions import StaleElementReferenceException, WebDriverException  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

SKIP = 77
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"


def start_chromium(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--window-size=1400,1000", f"--user-data-dir={profile}"]:
        options.add_argument(arg)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium refuses its sandbox to root
    return webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)


class PageTest(unittest.TestCase):
    """The page of `designer serve` for a new form, with the package PACKAGE_FILE."""

    PACKAGE_FILE = PACKAGE

    def setUp(self):
        self.dir = temp_dir()
        self.addCleanup(self.dir.cleanup)
        self.form = form_path(self.dir.name)
        self.server = Server(self.form, package=self.PACKAGE_FILE)
        self.addCleanup(self.stop_server)
        self.browser = BROWSER
        self.browser.set_page_load_timeout(LIMIT)  # a page that cannot load fails, not hangs
        self.browser.set_script_timeout(LIMIT)
        # Each test has the browser to itself: off the last page before its server stops, and
        # with the log of what came before read out.
        self.addCleanup(self.browser.get, "about:blank")
        self.browser.get_log("browser")
        # Each answer re-renders the page: an element found a moment ago may be gone; look again.
        self.wait = WebDriverWait(self.browser, LIMIT,
                                  ignored_exceptions=[StaleElementReferenceException])

    def stop_server(self):
        code, err = self.server.stop()
        self.assertEqual(code, 0, err)

    def find(self, css):
        return self.wait.until(lambda b: b.find_element(By.CSS_SELECTOR, css))

    def form_text(self):
        """The form text that the page shows (its view draws only the lines in sight)."""
        return self.browser.execute_script("return formText()")

    def edit(self, prop, value):
        """Sets a property through its field and waits until the server's answer is shown."""
        b = self.browser
        before = b.execute_script("return window.renders")
        field = self.find(f"#inspector tr[data-prop={prop}] input, #inspector tr[data-prop={prop}] select")
        if field.get_property("value") == value:
            return  # no change, no request
        if field.tag_name == "select":
            b.execute_script("arguments[0].value = arguments[1];"
                             "arguments[0].dispatchEvent(new Event('change'))", field, value)
        else:
            field.send_keys(Keys.CONTROL, "a")
            field.send_keys(value + "\n")
        self.settled()
        self.wait.until(lambda _: b.execute_script("return window.renders") != before)

    def settled(self):
        """Waits until every request that the page has made so far is answered and shown. An
        answer that a stream event asked for may come between an edit and its own answer: seen
        as the edit's, it let a test go on before the edit was shown."""
        self.browser.execute_async_script(
            "const done = arguments[arguments.length - 1]; queue.then(done, done);")

    def rule_of(self, prop):
        return self.find(f"#inspector tr[data-prop={prop}] .rule").text

    def value_of(self, prop):
        return self.find(f"#inspector tr[data-prop={prop}] [name={prop}]").get_property("value")

    def refusals(self):
        return [e.text for e in self.browser.find_elements(By.CSS_SELECTOR, "#inspector .refusal")]

    def add_socket(self):
        """Adds a TMulticastSocket through the palette and gives its name once it is selected."""
        names = self.tiles()
        self.find('#palette .palette-item[data-class="TMulticastSocket"]').click()
        self.wait.until(lambda _: len(self.tiles()) == len(names) + 1)
        name = self.find("#components .component.selected").get_attribute("data-name")
        self.wait.until(lambda _: self.value_of("Name") == name)
        return name

    def tiles(self):
        return self.browser.execute_script(
            "return [...document.querySelectorAll('#components .component')].map((t) => t.dataset.name)")

    def keys(self, *keys):
        """Presses keys on the page itself, outside any field."""
        self.browser.execute_script("document.activeElement && document.activeElement.blur()")
        self.press(*keys)

    def active(self):
        return self.browser.switch_to.active_element

    def press(self, *keys):
        """Keys to whatever has the focus now, modifiers held around the rest."""
        chain = ActionChains(self.browser)
        mods = [k for k in keys if k in (Keys.CONTROL, Keys.SHIFT, Keys.ALT)]
        for k in mods:
            chain.key_down(k)
        chain.send_keys(*[k for k in keys if k not in mods])
        for k in reversed(mods):
            chain.key_up(k)
        chain.perform()

    def tab_to(self, css, most=100):
        """Presses Tab until the element of `css` has the focus, and gives it."""
        target = self.find(css)
        for _ in range(most):
            if self.active() == target:
                return target
            self.press(Keys.TAB)
        self.fail(f"Tab does not reach {css}")

    def open_tab(self, url):
        """A new tab at `url`, left again when the test ends; gives its handle."""
        b = self.browser
        first = b.current_window_handle
        b.switch_to.new_window("tab")
        handle = b.current_window_handle
        b.get(url)

        def close():
            b.switch_to.window(handle)
            b.execute_script("state.dirty = false")  # no question on leaving
            b.close()
            b.switch_to.window(first)
        self.addCleanup(close)
        self.wait.until(lambda _: b.execute_script("return window.renders || 0") > 0)
        return handle

    def unsaved(self):
        return not self.find("#unsaved").get_property("hidden")

    def saved(self):
        with open(self.form) as f:
            return f.read()


class DesignPage(PageTest):
    def test_design_save_and_run(self):
        b = self.browser
        b.get(self.server.url)

        # The palette: the "Skylark" tab with TMulticastSocket and its glyph.
        tab = self.find("#tabs .tab.active")
        self.assertEqual(tab.text, "Skylark")
        item = self.find('#palette .palette-item[data-class="TMulticastSocket"]')
        self.assertIn("TMulticastSocket", item.text)
        glyph = item.find_element(By.TAG_NAME, "img")
        self.wait.until(lambda _: glyph.get_property("complete"))
        self.assertEqual(glyph.get_property("naturalWidth"), 32)
        self.assertEqual(glyph.get_property("naturalHeight"), 32)

        # Add a component: it shows on the form with its glyph, and the inspector shows it.
        item.click()
        tile = self.find("#components .component.selected")
        name = tile.get_attribute("data-name")
        self.assertEqual(tile.text, name)
        self.wait.until(lambda _: tile.find_element(By.TAG_NAME, "img").get_property("naturalWidth") == 32)
        self.wait.until(lambda _: f"object {name}: TMulticastSocket" in self.form_text())
        props = [r.get_attribute("data-prop") for r in b.find_elements(By.CSS_SELECTOR, "#inspector tbody tr")]
        self.assertEqual(props, ["Name", "Tag", "LocalAddress", "CanRead", "CanWrite", "SendBufSize",
                                 "RecvBufSize", "GroupAddress", "GroupPort", "SourceAddress",
                                 "TimeToLive", "MulticastLoop", "KernelRecvBufSize", "Actived",
                                 "OnDataArrive"])
        # The component's options beyond its first nine, through their descriptions alone.
        self.assertEqual(self.rule_of("TimeToLive"),
                         "takes 0 to 255: the time-to-live of the datagrams sent to the group")
        self.edit("TimeToLive", "300")
        self.assertEqual(self.find("#inspector tr[data-prop=TimeToLive] .refusal").text,
                         "TimeToLive 300 refused: takes 0 to 255: the time-to-live of the "
                         "datagrams sent to the group; kept 10.")
        self.edit("TimeToLive", "32")
        self.wait.until(lambda _: "TimeToLive = 32" in self.form_text())

        group, port = fresh_group(), fresh_port()
        # Each field shows its writer's rule; values are in form notation.
        self.assertEqual(self.rule_of("SendBufSize"), "takes 2048 to 63488")
        for prop, value in [("LocalAddress", "'127.0.0.1'"), ("GroupAddress", f"'{group}'"), ("GroupPort", str(port))]:
            self.edit(prop, value)
            self.assertEqual(self.value_of(prop), value)
            self.assertEqual(self.refusals(), [], prop)
        self.wait.until(lambda _: f"GroupPort = {port}" in self.form_text())

        # A refused value: shown beside its field with the value kept.
        self.edit("SendBufSize", "100")
        refusal = self.find("#inspector tr[data-prop=SendBufSize] .refusal").text
        self.assertEqual(refusal, "SendBufSize 100 refused: takes 2048 to 63488; kept 16384.")
        self.assertEqual(self.value_of("SendBufSize"), "16384")
        self.assertNotIn("SendBufSize", self.form_text())

        self.edit("Actived", "True")

        # A second component, renamed through its Name, then deleted.
        self.find('#palette .palette-item[data-class="TMulticastSocket"]').click()
        self.wait.until(lambda _: self.find("#components .component.selected").get_attribute("data-name") != name)
        self.edit("Name", "Spare")
        self.wait.until(lambda _: self.find("#components .component.selected").text == "Spare")
        self.assertIn("object Spare: TMulticastSocket", self.form_text())
        self.find("#delete").click()
        self.wait.until(lambda _: [t.get_attribute("data-name") for t in
                                   b.find_elements(By.CSS_SELECTOR, "#components .component")] == [name])
        self.assertNotIn("Spare", self.form_text())
        b.find_element(By.CSS_SELECTOR, f'#components .component[data-name="{name}"]').click()
        self.wait.until(lambda _: self.value_of("Name") == name)

        # Save writes the form file with the text shown.
        self.find("#save").click()
        self.wait.until(lambda _: os.path.exists(self.form) and "Actived = True" in open(self.form).read())
        with open(self.form) as f:
            saved = f.read()
        self.assertEqual(saved, self.form_text())
        for line in [f"object {name}: TMulticastSocket", "LocalAddress = '127.0.0.1'",
                     f"GroupAddress = '{group}'", f"GroupPort = {port}", "TimeToLive = 32",
                     "Actived = True"]:
            self.assertIn(line, saved)
        self.assertNotIn("SendBufSize", saved)

        # Run: a datagram sent to the group on loopback shows up live.
        self.find("#run").click()
        self.wait.until(lambda _: b.find_element(By.ID, "status").text == "Running")
        payload = f"hello from the browser test {os.getpid()}"
        deadline = time.monotonic() + LIMIT
        rows = []
        while not rows and time.monotonic() < deadline:
            send_to_group(group, port, payload.encode())
            time.sleep(0.2)
            rows = [r.text for r in b.find_elements(By.CSS_SELECTOR, "#arrivals tbody tr") if payload in r.text]
        self.assertTrue(rows, "no datagram shown on the page")
        self.assertIn(name, rows[0])
        self.assertIn("127.0.0.1:", rows[0])
        self.assertIn(str(len(payload)), rows[0])

        shot = os.environ.get("DESIGNER_SCREENSHOT")
        if shot:  # two more sockets, all three selected, a few seconds of traffic, the picture
            self.add_socket()
            self.add_socket()
            self.find("#select-class").click()
            self.wait.until(lambda _: self.find("#inspected").text == "3 components: TMulticastSocket")
            self.wait.until(lambda _: self.find("#inspector tr[data-prop=GroupPort]"))
            for i in range(60):
                for _ in range(1 + i // 12):
                    send_to_group(group, port, f"reading {i} of the picture".encode())
                time.sleep(0.08)
            time.sleep(1.2)
            b.set_window_size(1400, 1520)  # the run panel in the picture too
            time.sleep(0.5)
            b.save_screenshot(shot)
            b.set_window_size(1400, 1000)
        self.find("#stop").click()
        self.wait.until(lambda _: b.find_element(By.ID, "status").text == "Stopped")
        errors = [e for e in b.get_log("browser") if e["level"] == "SEVERE"]
        self.assertEqual(errors, [])


class FormsAsStoredPage(PageTest):
    """What did not restore is told and kept as read; the root is inspected and keeps its name."""

    OTHER_HOST = ("object Main: TDataModule\n"
                  "  object Socket1: TMulticastSocket\n"
                  "    LocalAddress = '10.9.9.9'\n"
                  "    SendBufSize = 5\n"
                  "    GroupAddress = '10.0.0.9'\n"
                  "  end\n"
                  "end\n")
    WARNINGS = ["line 3: Socket1: LocalAddress '10.9.9.9' refused: ",
                "line 4: Socket1: SendBufSize 5 refused: takes 2048 to 63488; SendBufSize keeps "
                "16384 here, and the form keeps 5 until SendBufSize is edited.",
                "line 5: Socket1: GroupAddress '10.0.0.9' refused: takes a multicast group from "
                "224.0.1.0 to 239.255.255.255; GroupAddress keeps '225.0.0.1' here, and the form "
                "keeps '10.0.0.9' until GroupAddress is edited."]

    def message(self):
        box = self.find("#message")
        return box.text if box.is_displayed() else ""

    def test_apply_text_and_reload_tell_what_did_not_restore_and_keep_it(self):
        b = self.browser
        b.get(self.server.url)
        self.find("#tabs .tab.active")
        self.find("#edit-text").click()
        area = self.find("#formtext")
        area.send_keys(Keys.CONTROL, "a")
        area.send_keys(self.OTHER_HOST)
        self.find("#apply-text").click()
        self.wait.until(lambda _: "Not restored here" in self.message())
        for warning in self.WARNINGS:
            self.assertIn(warning, self.message())
        self.assertEqual(self.form_text(), self.OTHER_HOST)
        self.assertEqual(self.value_of("LocalAddress"), "'127.0.0.1'")

        # The file, read again, says the same.
        with open(self.form, "w") as f:
            f.write(self.OTHER_HOST)
        self.find("#message-close").click()
        self.find("#reload").click()
        self.wait.until(lambda _: "Not restored here" in self.message())
        for warning in self.WARNINGS:
            self.assertIn(warning, self.message())
        self.find("#save").click()
        self.wait.until(lambda _: "Saved" in self.message())
        with open(self.form) as f:
            self.assertEqual(f.read(), self.OTHER_HOST)

    def test_the_root_is_inspected_and_no_component_takes_its_name(self):
        b = self.browser
        b.get(self.server.url)
        self.find('#palette .palette-item[data-class="TMulticastSocket"]').click()
        self.wait.until(lambda _: "object MulticastSocket1: TMulticastSocket" in self.form_text())

        self.find("#form-title").click()
        self.wait.until(lambda _: self.find("#inspected").text == "Main: TDataModule")
        props = [r.get_attribute("data-prop") for r in b.find_elements(By.CSS_SELECTOR, "#inspector tbody tr")]
        self.assertEqual(props, ["Name", "Tag"])
        self.assertEqual(self.value_of("Name"), "Main")
        self.assertFalse(self.find("#delete").is_enabled())

        b.find_element(By.CSS_SELECTOR, '#components .component[data-name="MulticastSocket1"]').click()
        self.wait.until(lambda _: self.value_of("Name") == "MulticastSocket1")
        field = self.find("#inspector tr[data-prop=Name] input")
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys("MAIN\n")  # refused beside the field, and no new state
        self.wait.until(lambda _: "A component named MAIN already exists" in
                        self.find("#inspector tr[data-prop=Name] .refusal").text)
        self.assertIn("object MulticastSocket1: TMulticastSocket", self.form_text())

        self.find("#form-title").click()
        self.wait.until(lambda _: self.value_of("Name") == "Main")
        self.edit("Name", "Station")
        self.wait.until(lambda _: self.find("#form-title").text == "Station: TDataModule")
        self.assertTrue(self.form_text().startswith("object Station: TDataModule\n"))


class DailyUse(PageTest):
    """What a day's work on the page relies on: nothing lost unsaved, undo, choices, the run
    panel and several tabs."""

    def test_unsaved_mark_ctrl_s_and_leaving_asks_first(self):
        b = self.browser
        b.get(self.server.url)
        self.wait.until(lambda _: b.execute_script("return window.renders || 0") > 0)
        asks = "const e = new Event('beforeunload', {cancelable: true}); window.dispatchEvent(e); return e.defaultPrevented"
        self.assertFalse(self.unsaved())
        self.assertFalse(b.execute_script(asks))
        name = self.add_socket()
        self.wait.until(lambda _: self.unsaved())
        self.assertTrue(b.title.startswith("\u25CF"), b.title)
        self.assertTrue(b.execute_script(asks), "leaving with unsaved changes does not ask")
        self.keys(Keys.CONTROL, "s")
        self.wait.until(lambda _: not self.unsaved())
        self.assertIn(f"object {name}: TMulticastSocket", self.saved())
        self.assertFalse(b.execute_script(asks))
        # Ctrl+S in a field saves what was typed there too.
        field = self.find("#inspector tr[data-prop=GroupPort] input")
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys("7123")
        field.send_keys(Keys.CONTROL, "s")
        self.wait.until(lambda _: "GroupPort = 7123" in self.saved())
        self.wait.until(lambda _: not self.unsaved())

    def test_delete_and_its_undo_and_redo(self):
        b = self.browser
        b.get(self.server.url)
        first, second = self.add_socket(), self.add_socket()
        b.find_element(By.CSS_SELECTOR, f'#components .component[data-name="{first}"]').click()
        self.wait.until(lambda _: self.value_of("Name") == first)
        self.edit("GroupPort", "7100")
        before = self.form_text()
        self.keys(Keys.DELETE)
        self.wait.until(lambda _: self.tiles() == [second])
        self.assertIn(f"delete {first}", self.find("#undo").get_attribute("title"))
        self.keys(Keys.CONTROL, "z")
        # Back at its place, with its values.
        self.wait.until(lambda _: self.tiles() == [first, second])
        self.wait.until(lambda _: self.form_text() == before)
        b.find_element(By.CSS_SELECTOR, f'#components .component[data-name="{first}"]').click()
        self.wait.until(lambda _: self.value_of("GroupPort") == "7100")
        self.keys(Keys.CONTROL, Keys.SHIFT, "z")
        self.wait.until(lambda _: self.tiles() == [second])
        self.find("#undo").click()
        self.wait.until(lambda _: self.tiles() == [first, second])
        self.keys(Keys.CONTROL, "y")
        self.wait.until(lambda _: self.tiles() == [second])

    def test_shift_and_ctrl_click_select_several_and_delete_deletes_them_all(self):
        b = self.browser
        b.get(self.server.url)
        names = [self.add_socket() for _ in range(4)]

        def click(name, key=None):
            tile = self.find(f'#components .component[data-name="{name}"]')
            chain = ActionChains(b)
            if key:
                chain.key_down(key)
            chain.click(tile)
            if key:
                chain.key_up(key)
            chain.perform()

        def chosen():
            return [t.get_attribute("data-name") for t in
                    b.find_elements(By.CSS_SELECTOR, "#components .component.selected")]

        click(names[0])
        click(names[2], Keys.SHIFT)
        self.assertEqual(chosen(), names[:3])
        click(names[1], Keys.CONTROL)
        click(names[3], Keys.CONTROL)
        self.assertEqual(chosen(), [names[0], names[2], names[3]])
        self.wait.until(lambda _: self.find("#inspected").text == "3 components: TMulticastSocket")
        self.find("#delete").click()
        self.wait.until(lambda _: self.tiles() == [names[1]])
        self.keys(Keys.CONTROL, "z")
        self.wait.until(lambda _: self.tiles() == names)

    def test_choices_reset_and_errors_beside_their_field(self):
        b = self.browser
        b.get(self.server.url)
        name = self.add_socket()
        # The host's addresses, as the class lists them; Booleans are a choice.
        address = self.find("#inspector tr[data-prop=LocalAddress] select")
        self.assertIn("'127.0.0.1'", [o.get_property("value") for o in address.find_elements(By.TAG_NAME, "option")])
        can_read = self.find("#inspector tr[data-prop=CanRead] select")
        self.assertEqual([o.text for o in can_read.find_elements(By.TAG_NAME, "option")], ["False", "True"])
        handler = self.find("#inspector tr[data-prop=OnDataArrive] input")
        offered = b.find_elements(By.CSS_SELECTOR, f"datalist#{handler.get_attribute('list')} option")
        self.assertIn(f"{name}DataArrive", [o.get_property("value") for o in offered])
        # Every field shows its rule, and Default is never blank where there is one.
        for row in b.find_elements(By.CSS_SELECTOR, "#inspector tbody tr"):
            prop = row.get_attribute("data-prop")
            self.assertTrue(row.find_element(By.CSS_SELECTOR, ".rule").text, prop)
            if prop != "Name":
                self.assertTrue(row.find_element(By.CSS_SELECTOR, ".default-cell").text, prop)
        self.assertEqual(self.find("#inspector tr[data-prop=GroupAddress] .default-cell").text, "'225.0.0.1'")

        # Values that do not read: told beside their field, as typed, not in the banner.
        for prop, value in [("GroupPort", "abc"), ("GroupPort", "1bad"), ("Tag", "2147483648")]:
            with self.subTest(value=value):
                self.edit(prop, value)
                refusal = self.find(f"#inspector tr[data-prop={prop}] .refusal").text
                self.assertIn(value, refusal)
                self.assertEqual(self.value_of(prop), value)
                self.assertTrue(self.find("#message").get_property("hidden"))
                self.find(f"#inspector tr[data-prop={prop}] input").send_keys(Keys.ESCAPE)
                self.wait.until(lambda _: not b.find_elements(By.CSS_SELECTOR, f"#inspector tr[data-prop={prop}] .refusal"))
        # A refusal names the value refused.
        self.edit("GroupAddress", "'225.1.2.300'")
        self.assertIn("'225.1.2.300' refused", self.find("#inspector tr[data-prop=GroupAddress] .refusal").text)
        # A port outside 1-65535 shows the port that the open uses; reset brings the default.
        self.edit("GroupPort", "70000")
        self.assertEqual(self.find("#inspector tr[data-prop=GroupPort] .effect").text,
                         "the open uses port 4464 (the low 16 bits)")
        before = b.execute_script("return window.renders")
        self.find("#inspector tr[data-prop=GroupPort] .reset").click()
        self.wait.until(lambda _: b.execute_script("return window.renders") != before)
        self.wait.until(lambda _: self.value_of("GroupPort") == "6000")
        self.assertFalse(b.find_elements(By.CSS_SELECTOR, "#inspector tr[data-prop=GroupPort] .effect"))

    def test_run_panel_state_send_box_and_arrivals(self):
        b = self.browser
        b.get(self.server.url)
        name = self.add_socket()
        group, port = fresh_group(), fresh_port()
        for prop, value in [("LocalAddress", "'127.0.0.1'"), ("GroupAddress", f"'{group}'"),
                            ("GroupPort", str(port)), ("Actived", "True")]:
            self.edit(prop, value)
        self.assertEqual(self.refusals(), [])
        self.assertIn(name, self.find("#design-open").text)  # open in the form itself
        self.find("#run").click()
        self.wait.until(lambda _: b.find_element(By.ID, "status").text == "Running")
        self.wait.until(lambda _: "open" in self.find(f'#run-components li[data-name="{name}"]').text)

        def send(text):
            box = self.find("#send-text")
            box.clear()
            box.send_keys(text)
            self.find("#send").click()
            self.wait.until(lambda _: f"Sent {len(text)} bytes to the group of {name}." ==
                            self.find("#send-result").text)

        def listed():
            return [r.text for r in b.find_elements(By.CSS_SELECTOR, "#arrivals tbody tr") if r.is_displayed()]

        send("first from the box")
        self.wait.until(lambda _: any("first from the box" in r for r in listed()))
        # Paused: counted, held back; listed on resume.
        self.find("#pause").click()
        send("while paused")
        self.wait.until(lambda _: self.find("#held").text == "1 held back while paused")
        self.assertFalse(any("while paused" in r for r in listed()))
        self.find("#pause").click()
        self.wait.until(lambda _: any("while paused" in r for r in listed()))
        # Filtered, then cleared.
        self.find("#filter").send_keys("paused")
        self.wait.until(lambda _: len(listed()) == 1)
        self.find("#clear").click()
        self.wait.until(lambda _: listed() == [] and self.find("#run-count").text == "0 datagrams")

        # Stopped: the run's sockets close; the one that the form itself opened shows until it
        # closes too.
        self.find("#stop").click()
        self.wait.until(lambda _: b.find_element(By.ID, "status").text == "Stopped")
        self.assertIn(name, self.find("#design-open").text)
        self.edit("Actived", "False")
        self.wait.until(lambda _: not self.find("#design-open").is_displayed())
        self.assertEqual(udp_sockets_on(port), 0)
        errors = [e for e in b.get_log("browser") if e["level"] == "SEVERE"]
        self.assertEqual(errors, [])

    def test_tabs_stay_in_step_a_stale_apply_is_refused_and_a_seventh_tab_loads(self):
        b = self.browser
        b.get(self.server.url)
        name = self.add_socket()
        tab_a = b.current_window_handle
        tab_b = self.open_tab(self.server.url)
        self.wait.until(lambda _: self.value_of("Name") == name)
        # An edit in A shows in B without a word from B.
        b.switch_to.window(tab_a)
        self.edit("GroupPort", "7201")
        b.switch_to.window(tab_b)
        self.wait.until(lambda _: self.value_of("GroupPort") == "7201")
        self.wait.until(lambda _: "GroupPort = 7201" in self.form_text())

        # B starts editing the text; A adds a component meanwhile; B's Apply is refused.
        self.find("#edit-text").click()
        area = self.find("#formtext")
        area.send_keys(Keys.CONTROL, Keys.END)
        area.send_keys("\n")
        b.switch_to.window(tab_a)
        added = self.add_socket()
        b.switch_to.window(tab_b)
        self.wait.until(lambda _: added in self.tiles())
        self.find("#apply-text").click()
        self.wait.until(lambda _: self.find("#message").is_displayed())
        self.assertIn("Refused: this tab showed version", self.find("#message-text").text)
        self.assertIn(added, self.tiles())
        self.assertIn(f"object {added}: TMulticastSocket", self.server.state()[1]["form"]["text"])

        # Seven tabs at once: one event stream is shared, so the seventh loads too.
        for _ in range(5):
            self.open_tab(self.server.url)
        self.assertEqual(len(b.window_handles), 7)
        self.assertEqual(self.tiles(), [name, added])
        b.switch_to.window(tab_a)
        self.edit("GroupPort", "7202")
        b.switch_to.window(b.window_handles[-1])
        self.wait.until(lambda _: "GroupPort = 7202" in self.form_text())


class AnyClassPage(PageTest):
    """The page with a package of a class that the designer knows nothing of."""

    PACKAGE_FILE = BEACONS

    def test_design_save_reload_and_run_a_beacon(self):
        b = self.browser
        b.get(self.server.url)
        self.assertEqual(self.find("#tabs .tab.active").text, "Fixtures")
        item = self.find('#palette .palette-item[data-class="TBeacon"]')
        glyph = item.find_element(By.TAG_NAME, "img")
        self.wait.until(lambda _: glyph.get_property("complete"))
        self.assertEqual(glyph.get_property("naturalWidth"), 32)
        item.click()
        self.wait.until(lambda _: "object Beacon1: TBeacon" in self.form_text())
        props = [r.get_attribute("data-prop") for r in b.find_elements(By.CSS_SELECTOR, "#inspector tbody tr")]
        self.assertEqual(props, ["Name", "Tag", "Interval", "Message", "Enabled", "OnBeacon", "OnCount"])
        self.assertEqual(self.rule_of("Interval"), "takes 10 to 1000 (milliseconds)")

        self.edit("Interval", "5")
        self.assertEqual(self.find("#inspector tr[data-prop=Interval] .refusal").text,
                         "Interval 5 refused: takes 10 to 1000 (milliseconds); kept 100.")
        for prop, value in [("Interval", "20"), ("Message", "'from the page'"), ("OnBeacon", "Beacon1Beacon"),
                            ("Enabled", "True")]:
            self.edit(prop, value)
            self.assertEqual(self.value_of(prop), value)
        self.assertEqual(self.refusals(), [])

        self.find("#save").click()
        self.wait.until(lambda _: os.path.exists(self.form) and "Enabled = True" in open(self.form).read())
        with open(self.form) as f:
            saved = f.read()
        self.assertIn("Message = 'from the page'", saved)
        self.find("#reload").click()
        self.wait.until(lambda _: self.value_of("Message") == "'from the page'")
        self.assertEqual(self.form_text(), saved)

        self.find("#run").click()
        self.wait.until(lambda _: b.find_element(By.ID, "status").text == "Running")
        self.wait.until(lambda _: any("from the page" in r.text
                                      for r in b.find_elements(By.CSS_SELECTOR, "#arrivals tbody tr")))
        self.find("#stop").click()
        self.wait.until(lambda _: b.find_element(By.ID, "status").text == "Stopped")
        errors = [e for e in b.get_log("browser") if e["level"] == "SEVERE"]
        self.assertEqual(errors, [])


BROWSER = None


def main():
    """Runs the tests of the script that calls it (this one or another browser test) in one
    Chromium; 77 where Chromium cannot start here."""
    global BROWSER
    missing = [p for p in (CHROMIUM, CHROMEDRIVER) if not shutil.which(p)]
    if missing:
        print(f"SKIPPED: Chromium cannot start here: {' and '.join(missing)} not installed")
        return SKIP
    profile = tempfile.mkdtemp(prefix="designer-chromium-")
    try:
        try:
            BROWSER = start_chromium(profile)
        except WebDriverException as e:
            print(f"SKIPPED: Chromium cannot start here: {e.msg}")
            return SKIP
        try:
            result = unittest.main(module="__main__", exit=False, verbosity=2).result
        finally:
            BROWSER.quit()
        return 0 if result.wasSuccessful() else 1
    finally:
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
