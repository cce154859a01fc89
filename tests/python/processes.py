"""Child processes that must take Ctrl-C: each gets SIGINT's default
disposition before it starts, so that Python installs its own handler there
even when the test run itself ignores SIGINT (a shell's background job, some
CI runners), which the child would otherwise inherit."""

import signal
import subprocess
import time


def default_sigint() -> None:
    """For preexec_fn: SIGINT back to its default in the child."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def interrupted(child: subprocess.Popen, delay: float) -> tuple[str, float]:
    """(the line that child prints after SIGINT, the seconds until then):
    the signal goes delay seconds after the child printed "ready"; the child
    must then exit with status 0."""
    try:
        assert child.stdout.readline() == "ready\n"
        time.sleep(delay)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        line = child.stdout.readline()
        stopped = time.monotonic() - sent
        assert child.wait(timeout=60) == 0
    finally:
        child.kill()
    return line, stopped
