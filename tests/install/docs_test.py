"""The documents against what they describe: README's example, the tools' man pages and
bash completion.

README shows examples/hello_group.cpp, which the build compiles: the two must be the same. The
pages are written by hand, so each command and option that a tool's --help lists must be in its
page; the completion reads --help, so it must offer what --help lists.
"""
import os
import re
import subprocess
import unittest

SOURCE = os.environ["SKYLARK_SOURCE"]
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
    return sorted(set(re.findall(r"^  (?:-\w,)?(--[a-z-]+)", help_text(tool, command), re.M)))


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


class Readme(unittest.TestCase):
    def test_shows_the_example_that_the_build_compiles(self):
        with open(os.path.join(SOURCE, "README.md")) as f:
            readme = f.read()
        with open(os.path.join(SOURCE, "examples", "hello_group.cpp")) as f:
            example = f.read()
        self.assertIn(f"```cpp\n{example}```", readme)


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
