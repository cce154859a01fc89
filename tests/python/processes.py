"""Child processes that must take Ctrl-C: each gets SIGINT's default
disposition before it starts, so that Python installs its own handler there
even when the test run itself ignores SIGINT (a shell's background job, some
CI runners), which the child would otherwise inherit."""

import signal


def default_sigint() -> None:
    """For preexec_fn: SIGINT back to its default in the child."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)
