"""Stopping a tool with a signal from a test, without leaving it behind."""


def stopped_by(proc, stop, ready, limit):
    """Waits until `ready()` says that `proc` is waiting, sends it `stop`, and gives its
    output (stdout, stderr). A process that does not end within `limit` seconds, or that never
    got ready, is killed."""
    try:
        if not ready():
            raise AssertionError(f"{proc.args} did not get ready")
        proc.send_signal(stop)
        return proc.communicate(timeout=limit)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
