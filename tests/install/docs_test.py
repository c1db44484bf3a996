"""The documents against what they describe: README's example and designer session, the tools'
man pages and bash completion.

README shows examples/hello_group.cpp, which the build compiles: the two must be the same. Its
designer session is typed as a user would after `make`, with nothing on PATH: it needs no
program beyond those that the build made (on loopback, a port of its own in place of 7000). The
pages are written by hand, so each command and option that a tool's --help lists must be in its
page; the completion reads --help, so it must offer what --help lists.
"""
import os
import queue
import re
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from loopback_net import fresh_port  # noqa: E402

SOURCE = os.environ["SKYLARK_SOURCE"]
BUILD = os.environ["SKYLARK_BUILD"]
TOOLS = {"mcast": os.environ["MCAST"], "designer": os.environ["DESIGNER"]}
COMPLETION = "/usr/share/bash-completion/bash_completion"
LIMIT = 10


def help_text(tool, *command):
    r = subprocess.run([TOOLS[tool], *command, "--help"], capture_output=True, text=True,
                       timeout=LIMIT)
    assert r.returncode == 0, r.stderr
    return r.stdout


def commands(tool):
    text = help_text(tool)
    return re.findall(r"^  ([a-z]+) ", text.split("Subcommands:")[1], re.M)


def long_options(tool, command):
    return sorted(set(re.findall(r"^  (?:-\w,)?(--[a-z0-9-]+)", help_text(tool, command), re.M)))


def page(tool):
    with open(os.path.join(SOURCE, "tools", tool, f"{tool}.1.scd")) as f:
        return f.read()


def complete(tool, *words):
    """What the installed completion offers for the command line `tool words...`."""
    script = (f"source {COMPLETION}; source {SOURCE}/tools/completion.bash; "
              'COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; '
              "COMP_POINT=${#COMP_LINE}; "
              f'_skylark_tool "$1" "${{COMP_WORDS[COMP_CWORD]}}" "${{COMP_WORDS[COMP_CWORD-1]}}"; '
              'printf "%s\\n" "${COMPREPLY[@]}"')
    env = dict(os.environ, PATH=os.path.dirname(TOOLS[tool]) + ":" + os.environ["PATH"])
    r = subprocess.run(["bash", "-c", script, "bash", tool, *words], capture_output=True,
                       text=True, timeout=LIMIT, env=env)
    assert r.returncode == 0, r.stderr
    return set(r.stdout.split())


class Shell:
    """One bash that reads typed lines, as a terminal's would; every wait has a deadline."""

    def __init__(self, cwd, env):
        self.proc = subprocess.Popen(["/bin/bash", "--norc", "--noprofile"], cwd=cwd, env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, bufsize=1)
        self.out, self.err = queue.Queue(), queue.Queue()
        for stream, into in ((self.proc.stdout, self.out), (self.proc.stderr, self.err)):
            threading.Thread(target=lambda s=stream, q=into: [q.put(line) for line in s],
                             daemon=True).start()
        self.said = []  # everything printed, in the order it was read

    def wait_for(self, stream, test):
        while True:
            try:
                line = stream.get(timeout=LIMIT)
            except queue.Empty:
                raise AssertionError(f"nothing more after {LIMIT} s:\n{''.join(self.said)}")
            self.said.append(line)
            if test(line):
                return line

    def type(self, line):
        """Types `line` and returns its exit status, once it has ended."""
        self.proc.stdin.write(f"{line}\necho \"ended $?\"\n")
        self.proc.stdin.flush()
        return int(self.wait_for(self.out, lambda l: l.startswith("ended ")).split()[1])

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=LIMIT)


class Readme(unittest.TestCase):
    def setUp(self):
        with open(os.path.join(SOURCE, "README.md")) as f:
            self.readme = f.read()

    def test_shows_the_example_that_the_build_compiles(self):
        with open(os.path.join(SOURCE, "examples", "hello_group.cpp")) as f:
            example = f.read()
        self.assertIn(f"```cpp\n{example}```", self.readme)

    def test_the_designer_session_needs_only_what_the_build_made(self):
        (session,) = re.findall(r"```sh\n(D=build/tools/designer/designer\n.*?)```", self.readme,
                                re.S)
        port = str(fresh_port())
        work = tempfile.TemporaryDirectory()
        self.addCleanup(work.cleanup)
        os.symlink(BUILD, os.path.join(work.name, "build"))
        # No PATH to find anything on: neither sudo nor ip nor any other program of the host.
        nothing = os.path.join(work.name, "no-programs")
        os.mkdir(nothing)
        shell = Shell(work.name, {"PATH": nothing, "HOME": work.name})
        self.addCleanup(lambda: shell.proc.poll() is None and shell.proc.kill())
        for line in session.replace("7000", port).splitlines():
            command, _, comment = line.partition("  #")
            wanted = int(re.search(r"exit (\d)", comment)[1]) if "exit" in comment else 0
            with self.subTest(line=line):
                self.assertEqual(shell.type(command), wanted, "".join(shell.said))
            if command.rstrip().endswith("&"):
                # A user sees the run start before typing the next line.
                shell.wait_for(shell.err, lambda l: l.startswith("Running main.dfm"))
        self.assertEqual(shell.type("wait $!"), 0, "".join(shell.said))
        shell.close()
        self.assertRegex("".join(shell.said), rf"Socket1 from 127\.0\.0\.1:{port}, 5 bytes: hello")


class ManPages(unittest.TestCase):
    def test_every_command_and_option_is_in_the_page(self):
        for tool in TOOLS:
            text = page(tool)
            for command in commands(tool):
                self.assertRegex(text, rf"\n\*{command}\*", f"{tool} {command}")
                for option in long_options(tool, command):
                    if option != "--help":
                        self.assertIn(f"*{option}*", text, f"{tool} {command} {option}")


@unittest.skipUnless(os.path.exists(COMPLETION), "bash-completion is not installed")
class Completion(unittest.TestCase):
    def test_offers_the_commands_then_each_command_s_options(self):
        for tool in TOOLS:
            self.assertTrue(set(commands(tool)) <= complete(tool, ""), tool)
            for command in commands(tool):
                self.assertEqual(complete(tool, command, "--"),
                                 set(long_options(tool, command)), f"{tool} {command}")

    def test_a_prefix_narrows_the_commands(self):
        self.assertEqual(complete("mcast", "li"), {"listen"})
        self.assertEqual(complete("designer", "s"), {"set", "show", "serve"})

    def test_an_option_s_value_is_the_user_s_and_an_interface_is_a_link(self):
        self.assertEqual(complete("mcast", "listen", "-g", ""), set())
        self.assertEqual(complete("designer", "run", "--count", ""), set())
        self.assertIn("lo", complete("mcast", "send", "-i", "l"))


if __name__ == "__main__":
    unittest.main()
