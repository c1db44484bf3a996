"""How long an edit takes to show on the design page, for a form of few and of many components.

Not a test: a measurement to run by hand (Debian's /usr/bin/python3, with python3-selenium):

    DESIGNER=build/tools/designer/designer PACKAGE=build/package/SkylarkMulticast.so \
    BEACONS=build/tests/packages/beacon_package.so \
    unshare -rn sh -c 'ip link set lo up; /usr/bin/python3 tests/designer/edit_timing.py 10 5000'

For each size it serves a form of that many sockets, opens the page in headless Chromium,
selects the first socket and sets its GroupPort through the inspector's field many times. Each
time is from the field's change to the page having shown the answer (the inspector, the tile
and the form text), measured in the page. It prints the median and the spread of each size, the
bytes of one edit's answer and of the whole state, and the ratio of the medians to the first size's.
"""
import json
import os
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
from browser_test import start_chromium  # noqa: E402
from serve_harness import Server  # noqa: E402

EDITS = 40


def form_text(n):
    lines = ["object Main: TDataModule"]
    for i in range(1, n + 1):
        lines += [f"  object Socket{i}: TMulticastSocket", "    LocalAddress = '127.0.0.1'",
                  f"    GroupAddress = '225.0.{i // 250}.{i % 250 + 1}'", f"    GroupPort = {7000 + i % 1000}",
                  "  end"]
    return "\n".join(lines + ["end", ""])


# Sets GroupPort and resolves with the milliseconds until the answer is shown and drawn: the
# field and the form text hold the new value, and the browser has drawn a frame since. (Pages
# before the text's view showed the text in a text box; the script reads either.)
EDIT = """
const [port, done] = arguments;
const field = document.querySelector('#inspector tr[data-prop=GroupPort] input');
const before = window.renders;
const start = performance.now();
field.value = String(port);
field.dispatchEvent(new Event('change'));
const view = document.querySelector('#formtext-view pre');
const text = () => view ? view.textContent : document.getElementById('formtext').value;
(function wait() {
  const shown = window.renders !== before &&
    document.querySelector('#inspector tr[data-prop=GroupPort] input').value === String(port) &&
    text().includes('GroupPort = ' + port);
  if (shown) requestAnimationFrame(() => setTimeout(() => done(performance.now() - start)));
  else setTimeout(wait, 0);
})();
"""


def measure(browser, n, directory):
    path = os.path.join(directory, f"form{n}.dfm")
    with open(path, "w") as f:
        f.write(form_text(n))
    server = Server(path)
    try:
        browser.get(server.url)
        browser.set_script_timeout(60)
        browser.execute_async_script(
            "const done = arguments[0]; (function wait() {"
            " if (document.querySelector('#inspector tr[data-prop=GroupPort] input')) done();"
            " else setTimeout(wait, 20); })();")
        times = [browser.execute_async_script(EDIT, 20000 + i) for i in range(EDITS)]
        # The size of what one edit's answer carries, and of the whole state, from the server.
        status, state = server.request("GET", "/api/state")
        latest = json.loads(state).get("version")
        if latest is None:  # a server before versions: each answer carries the whole state
            return times[5:], len(state), len(state)
        status, change = server.request("GET", "/api/changes", params={"version": str(latest - 1)})
        browser.get("about:blank")
        return times[5:], len(change), len(state)  # the first few edits warm the page up
    finally:
        server.proc.kill()
        server.proc.communicate()


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [10, 5000]
    with tempfile.TemporaryDirectory(prefix="designer-timing-") as d:
        browser = start_chromium(os.path.join(d, "profile"))
        try:
            results = [(n, *measure(browser, n, d)) for n in sizes]
        finally:
            browser.quit()
    base = statistics.median(results[0][1])
    for n, times, change, state in results:
        median = statistics.median(times)
        print(f"{n:6d} components: edit shown in {median:7.1f} ms median "
              f"({min(times):.1f} to {max(times):.1f}, {len(times)} edits), {median / base:.2f} x "
              f"the first; an edit's answer {change} bytes, the whole state {state} bytes")


if __name__ == "__main__":
    main()
