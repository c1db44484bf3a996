"""The library as a user installs it, and applications built against it outside the tree.

The build is installed into a temporary prefix once. Each consumer is built in one of the ways
README gives (CMake find_package without a C++ standard of its own, pkg-config, a plain g++
line), runs without LD_LIBRARY_PATH, and exchanges a datagram on 127.0.0.1; a program that
only reads forms must still find TMulticastSocket. The sockets are on loopback only.
"""
import glob
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from loopback_net import fresh_port, groups_in  # noqa: E402

fresh_group = groups_in(81)

BUILD = os.environ["SKYLARK_BUILD"]
SOURCE = os.environ["SKYLARK_SOURCE"]
CMAKE = os.environ.get("CMAKE", "cmake")
CXX = os.environ.get("CXX", "g++")
# A sanitized build's libraries link only into programs built with the same sanitizers.
SANITIZE = [f"-fsanitize={s}" for s in [os.environ.get("SKYLARK_SANITIZE", "")] if s]
CONSUMER = os.path.join(HERE, "consumer")
LIMIT = 240  # seconds for any one build step
# The consumers find the library by its install alone.
ENV = {k: v for k, v in os.environ.items() if k not in ("LD_LIBRARY_PATH", "PKG_CONFIG_PATH")}

prefix = None
scratch = None


def run(args, **kw):
    r = subprocess.run(args, capture_output=True, text=True, timeout=LIMIT, env=kw.pop("env", ENV),
                       **kw)
    if r.returncode != 0:
        raise AssertionError(f"{shlex.join(args)} exited {r.returncode}:\n{r.stdout}{r.stderr}")
    return r.stdout


def install(into):
    run([CMAKE, "--install", BUILD, "--prefix", into])


def setUpModule():
    global prefix, scratch
    scratch = tempfile.mkdtemp(prefix="skylark-install-")
    prefix = os.path.join(scratch, "prefix")
    install(prefix)


def tearDownModule():
    shutil.rmtree(scratch, ignore_errors=True)


def libdir():
    (found,) = glob.glob(os.path.join(prefix, "lib*", "libskylark_multicast.so.1"))
    return os.path.dirname(found)


def exchange(program):
    """Runs a consumer of hello.cpp: it must get its own datagram back."""
    out = run([program, fresh_group(), str(fresh_port())])
    assert "exchanged a datagram" in out, out


def read_form(program):
    """Runs a consumer of forms_only.cpp: the form's socket must be restored and open."""
    out = run([program, str(fresh_port())])
    assert "Socket1: TMulticastSocket, open" in out, out


class Consumers(unittest.TestCase):
    def build_dir(self, name):
        d = os.path.join(scratch, name)
        os.makedirs(d, exist_ok=True)
        return d

    def gxx(self, name, source, flags):
        out = os.path.join(self.build_dir(name), os.path.splitext(os.path.basename(source))[0])
        run([CXX, "-std=c++20", *SANITIZE, source, "-o", out, *flags])
        return out

    def test_cmake_find_package_without_a_standard(self):
        d = self.build_dir("cmake")
        flags = " ".join(SANITIZE)
        run([CMAKE, "-S", CONSUMER, "-B", d, f"-DCMAKE_PREFIX_PATH={prefix}",
             f"-DCMAKE_CXX_COMPILER={CXX}", f"-DCMAKE_CXX_FLAGS={flags}",
             f"-DCMAKE_EXE_LINKER_FLAGS={flags}"])
        run([CMAKE, "--build", d, "-j", "4"])
        exchange(os.path.join(d, "hello"))
        read_form(os.path.join(d, "forms_only"))
        if os.path.exists(os.path.join(libdir(), "libskylark_multicast.a")):
            exchange(os.path.join(d, "hello_static"))
            read_form(os.path.join(d, "forms_only_static"))

    def test_pkg_config(self):
        env = dict(ENV, PKG_CONFIG_PATH=os.path.join(libdir(), "pkgconfig"))
        flags = shlex.split(run(["pkg-config", "--cflags", "--libs", "skylark-multicast"], env=env))
        self.assertEqual(run(["pkg-config", "--variable=libdir", "skylark-multicast"], env=env)
                         .strip(), libdir())
        # Outside the loader's search path, the program says where its libraries are.
        flags.append(f"-Wl,-rpath,{libdir()}")
        exchange(self.gxx("pkg-config", os.path.join(CONSUMER, "hello.cpp"), flags))
        read_form(self.gxx("pkg-config", os.path.join(CONSUMER, "forms_only.cpp"), flags))

    def test_readme_s_pkg_config_lines_for_a_prefix_as_written(self):
        with open(os.path.join(SOURCE, "README.md")) as f:
            blocks = re.findall(r"```sh\n(.*?)```", f.read(), re.S)
        (lines,) = [b for b in blocks if "PKG_CONFIG_PATH=$HOME/skylark" in b]
        # The prefix is $HOME/skylark, and app.cpp the consumer that exchanges a datagram.
        home = self.build_dir("home")
        os.symlink(prefix, os.path.join(home, "skylark"))
        work = self.build_dir("readme-pkg-config")
        shutil.copy(os.path.join(CONSUMER, "hello.cpp"), os.path.join(work, "app.cpp"))
        # A sanitized build's libraries link only with its sanitizers.
        lines = lines.replace("g++ ", shlex.join([CXX, *SANITIZE]) + " ")
        run(["bash", "-ec", lines], cwd=work, env=dict(ENV, HOME=home))
        exchange(os.path.join(work, "a.out"))

    def test_plain_gxx_line(self):
        # README's line, with the prefix's folders that /usr/local would not need.
        flags = [f"-I{prefix}/include", f"-L{libdir()}", "-lskylark_multicast", "-pthread",
                 f"-Wl,-rpath,{libdir()}"]
        exchange(self.gxx("plain", os.path.join(CONSUMER, "hello.cpp"), flags))
        forms_only = self.gxx("plain", os.path.join(CONSUMER, "forms_only.cpp"), flags)
        read_form(forms_only)
        needed = run(["readelf", "-d", forms_only])
        self.assertIn("[libskylark_multicast.so.1]", needed)

    def test_own_platform_framework_and_component_folders(self):
        """An application whose own include path has folders named like the library's."""
        own = os.path.join(CONSUMER, "own")
        headers = sorted(os.path.relpath(h, os.path.join(prefix, "include"))
                         for h in glob.glob(os.path.join(prefix, "include", "skylark", "**", "*.h"),
                                            recursive=True))
        self.assertIn("skylark/MulticastSocket.h", headers)
        unit = os.path.join(self.build_dir("own"), "all_headers.cpp")
        with open(unit, "w") as f:
            f.writelines(f"#include <{h}>\n" for h in headers)
            f.write('#define APP_OWN_HEADERS\n#include "platform/sockets.h"\n'
                    "int main() { return kAppOwn_sockets - 1; }\n")
        flags = [f"-I{own}", f"-I{prefix}/include", f"-L{libdir()}", "-lskylark_multicast",
                 "-pthread", f"-Wl,-rpath,{libdir()}"]
        run([self.gxx("own", unit, flags)])
        exchange(self.gxx("own", os.path.join(CONSUMER, "hello.cpp"), flags))


class Install(unittest.TestCase):
    def test_the_public_headers_install_as_the_source_tree_holds_them(self):
        include = os.path.join(prefix, "include")
        self.assertEqual(os.listdir(include), ["skylark"])

        def tree(top):
            return {os.path.relpath(os.path.join(d, f), top): open(os.path.join(d, f), "rb").read()
                    for d, _, files in os.walk(top) for f in files}
        self.assertEqual(tree(include), tree(os.path.join(SOURCE, "include")))

    def test_pkg_config_files_name_the_prefix_each_install_was_given(self):
        other = os.path.join(scratch, "other prefix")
        install(other)
        for root in (prefix, other):
            (pc,) = glob.glob(os.path.join(root, "lib*", "pkgconfig"))
            env = dict(ENV, PKG_CONFIG_PATH=pc)
            for module in ("skylark-multicast", "skylark-rtl"):
                self.assertEqual(run(["pkg-config", "--variable=prefix", module], env=env).strip(),
                                 root)

    def test_installed_tools_and_package_find_the_libraries(self):
        if not os.path.exists(os.path.join(prefix, "bin", "mcast")):
            self.skipTest("built without the tools")
        self.assertIn("mcast 1.0.0", run([os.path.join(prefix, "bin", "mcast"), "--version"]))
        # The designer's default package is the installed one, and it loads.
        designer = os.path.join(prefix, "bin", "designer")
        form = os.path.join(scratch, "main.dfm")
        run([designer, "new", form, "--force"])
        run([designer, "add", form, "TMulticastSocket", "Socket1"])
        self.assertIn("Socket1", run([designer, "show", form]))

    def test_licence_readme_man_pages_and_completion(self):
        share = os.path.join(prefix, "share")
        paths = ["doc/SkylarkMulticast/LICENSE", "doc/SkylarkMulticast/README.md"]
        if os.path.exists(os.path.join(prefix, "bin", "mcast")):
            paths += ["man/man1/mcast.1.gz", "man/man1/designer.1.gz",
                      "bash-completion/completions/mcast", "bash-completion/completions/designer"]
        for path in paths:
            self.assertTrue(os.path.isfile(os.path.join(share, path)), path)
        with open(os.path.join(share, "doc/SkylarkMulticast/LICENSE")) as f:
            self.assertIn("MIT License", f.read())


def files_below(top):
    return sorted(os.path.relpath(os.path.join(d, f), top)
                  for d, _, files in os.walk(top) for f in files)


class Embedded(unittest.TestCase):
    """A project that has the source tree as a subfolder (add_subdirectory), and installs a file
    of its own."""

    def embedding(self, name, *options):
        project = os.path.join(scratch, name)
        os.makedirs(project)
        with open(os.path.join(project, "own.txt"), "w") as f:
            f.write("the embedding project's own file\n")
        with open(os.path.join(project, "CMakeLists.txt"), "w") as f:
            f.write("cmake_minimum_required(VERSION 3.25)\nproject(Embedding LANGUAGES CXX)\n"
                    f'add_subdirectory("{SOURCE}" skylark)\n'
                    "install(FILES own.txt DESTINATION share/embedding)\n")
        build = os.path.join(project, "build")
        run([CMAKE, "-S", project, "-B", build, f"-DCMAKE_CXX_COMPILER={CXX}", *options])
        return build

    def test_add_subdirectory_builds_only_the_libraries_by_default(self):
        build = self.embedding("embedding")
        # Every target that a plain build would make, from the build system's own list.
        targets = set(run([CMAKE, "--build", build, "--target", "help"]).replace("... ", "").split())
        for wanted in ("skylark_rtl", "skylark_multicast", "skylark_multicast_keep"):
            self.assertIn(wanted, targets)
        for unwanted in ("skylark_package", "hello_group", "mcast", "designer", "framework_tests",
                         "skylark_bench", "skylark_rtl_static", "uninstall"):
            self.assertNotIn(unwanted, targets)

    def test_add_subdirectory_leaves_packaging_and_the_install_to_the_project_around(self):
        build = self.embedding("embedding-install")
        # Neither CPack's files nor a compilation database that the project did not ask for.
        self.assertEqual([f for f in files_below(build)
                          if "cpack" in f.lower() or f.endswith("compile_commands.json")], [])
        into = os.path.join(scratch, "embedding-prefix")
        run([CMAKE, "--install", build, "--prefix", into])
        self.assertEqual(files_below(into), ["share/embedding/own.txt"])

    def test_skylark_install_installs_the_libraries_inside_another_project(self):
        build = self.embedding("embedding-asked", "-DSKYLARK_INSTALL=ON")
        self.assertFalse(os.path.exists(os.path.join(build, "CPackConfig.cmake")))
        run([CMAKE, "--build", build, "-j", "4", "--target", "skylark_multicast",
             "skylark_multicast_keep"])
        into = os.path.join(scratch, "embedding-asked-prefix")
        run([CMAKE, "--install", build, "--prefix", into])
        # The library folder by whatever name GNUInstallDirs gave it (lib, lib64).
        installed = [re.sub(r"^lib[^/]*/", "LIBDIR/", f) for f in files_below(into)]
        for wanted in ("share/embedding/own.txt", "include/skylark/MulticastSocket.h",
                       "LIBDIR/libskylark_multicast.so.1", "LIBDIR/pkgconfig/skylark-multicast.pc",
                       "LIBDIR/cmake/SkylarkMulticast/SkylarkMulticastConfig.cmake"):
            self.assertIn(wanted, installed)


if __name__ == "__main__":
    unittest.main()
