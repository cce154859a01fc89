"""Child processes of the tests. Those that must take Ctrl-C get SIGINT's
default disposition before they start, so that Python installs its own
handler there even when the test run itself ignores SIGINT (a shell's
background job, some CI runners), which the child would otherwise inherit.
Those that draw progress bars get a terminal as their standard error."""

import contextlib
import fcntl
import os
import pty
import signal
import struct
import subprocess
import termios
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


def on_a_terminal(command: list, columns: int = 80) -> tuple[int, str, str]:
    """(exit status, standard output, what it drew) of command, run with a
    terminal of `columns` columns as its standard error and a pipe as its
    standard output (which must stay small: it is read once the command
    has ended)."""
    parent, child = pty.openpty()
    fcntl.ioctl(child, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))  # a new one has no width
    proc = subprocess.Popen(list(map(str, command)), stdout=subprocess.PIPE, stderr=child)
    os.close(child)
    drawn = b""
    with contextlib.suppress(OSError):  # EIO once the command has closed its side
        while block := os.read(parent, 1 << 16):
            drawn += block
    os.close(parent)
    return proc.wait(timeout=300), proc.stdout.read().decode(), drawn.decode()
