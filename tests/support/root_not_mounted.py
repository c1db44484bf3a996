"""A chroot whose root is no mount point, where no mount namespace can be made (unshare -m
fails), as on a build machine that works in such a chroot: for the tests that must skip there.

It holds the host's own files (each top-level folder bound in, in a mount namespace that ends
with the command), so that the same programs and tests run in it.
"""
import os
import subprocess
import tempfile

BIND_EACH = r"""
set -e
cd "$1"; shift
for d in /*; do
  n=${d#/}
  if [ -L "$d" ]; then ln -s "$(readlink "$d")" "$n"
  elif [ -d "$d" ]; then mkdir "$n"; mount --rbind "$d" "$n"
  fi
done
exec chroot . "$@"
"""


def run_in_unmounted_root(argv, timeout, env=None):
    """Runs argv there and returns its CompletedProcess (text). Needs root: the caller skips
    where it cannot make a mount namespace itself."""
    root = tempfile.mkdtemp(prefix="skylark-unmounted-root-")
    try:
        return subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", BIND_EACH,
                               "sh", root, *argv], capture_output=True, text=True, timeout=timeout,
                              env=env)
    finally:
        # The binds went with the namespace: only empty folders and links are left. Nothing is
        # removed recursively, so that a bind still in place could never lose a file.
        for name in os.listdir(root):
            path = os.path.join(root, name)
            try:
                os.unlink(path) if os.path.islink(path) else os.rmdir(path)
            except OSError:
                pass
        try:
            os.rmdir(root)
        except OSError:
            pass
