"""varnok_tools.Encoder (and train) where the process around it matters, each in a child
process, where a fault is a crash or a hang rather than a failed assert:
threads inside calls when the interpreter exits, a buffer changed during a
call, the word cache after fork and after a failed allocation, and Ctrl-C at
any moment of a large call."""

import os
import subprocess
import sys
import textwrap

import pytest

from processes import default_sigint, interrupted

# The model of every child: a, b, the space marker, ab, and the marker with
# ab; " ab" is [4], " aa" is [2, 0, 0], digits have no token.
SETUP = """
import io, os, sys, threading, time
import varnok_api, varnok_tools
from varnok_tools import Encoder
m = varnok_api.BPE(0)
m.vocab = ["a", "b", "\\u0120", "ab", "\\u0120ab"]
m.merge_rank = {1: 0, 2 << 16 | 3: 1}
m.token_to_id = {t: i for i, t in enumerate(m.vocab)}
enc = Encoder(m)
"""

SANITIZED = "san" in os.environ.get("LD_PRELOAD", "")


def run_child(code, timeout=300):
    return subprocess.run([sys.executable, "-c", SETUP + textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout)


CALLS_AT_EXIT = {
    "encode": 'enc.encode("ab ba bab aab " * 1000)',
    "encode_batch": 'enc.encode_batch(["ab ba bab aab"] * 1000, threads=1)',
    "encode_arrays": 'enc.encode_arrays(["ab ba bab aab"] * 10000, threads=2)',
    "encode_lines": 'enc.encode_lines(b"ab ba bab aab\\n" * 1000, threads=1)',
    "decode_batch": "enc.decode_batch([[3, 4, 2]] * 2000)",
    "train": 'varnok_tools.train([io.BytesIO(b"ab ba bab aab\\n" * 2000)], 8, threads=2)',
}


@pytest.mark.parametrize("call", CALLS_AT_EXIT)
def test_threads_inside_calls_when_the_interpreter_exits_never_abort_it(call):
    # Two daemon threads call the Encoder in a loop while the main thread
    # ends. An exit handler registered before varnok_tools is imported runs
    # after the Encoder's own, and still uses it on the main thread.
    code = textwrap.dedent("""
        import atexit
        atexit.register(lambda: print("at exit", enc.encode_batch(["ab ab"]), flush=True))
    """) + SETUP + textwrap.dedent(f"""
        def loop():
            while True:
                {CALLS_AT_EXIT[call]}
        for _ in range(2):
            threading.Thread(target=loop, daemon=True).start()
        time.sleep(0.3)
    """)
    for _ in range(3):
        child = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
        # Training writes its progress lines before.
        assert (child.returncode, child.stdout.endswith("at exit [[3, 4]]\n")) == (0, True), child.stderr
        assert "terminate" not in child.stderr


def test_a_buffer_changed_during_a_call_leaves_no_wrong_ids_for_later_calls():
    # Another thread flips the buffer between " abNNNNNN" and " aaNNNNNN"
    # words of the same size while encode_lines reads it: that call may see
    # either, but what the word cache keeps must hold for immutable texts.
    child = run_child("""
        words = 20_000
        ab = bytearray(b"".join(b" ab%06d" % i for i in range(words)) + b"\\n")
        aa = bytes(ab).replace(b" ab", b" aa")
        done = False
        def flip():
            while not done:
                ab[:] = aa
                ab[:] = aa.replace(b" aa", b" ab")
        flipper = threading.Thread(target=flip)
        flipper.start()
        for _ in range(30):
            enc.encode_lines(ab, threads=2)
            enc.encode_lines(memoryview(ab).toreadonly(), threads=1)
        done = True
        flipper.join()
        texts = [" ab%06d" % i for i in range(words)]
        wrong = sum(ids != [4] for ids in enc.encode_batch(texts))
        print(wrong, m.encode("".join(texts)) == [4] * words)
    """)
    assert (child.returncode, child.stdout, child.stderr) == (0, "0 True\n", "")


# Fills the word cache (it keeps 2 ** 17 words, then no more until a call
# finds it full with no call running, and empties it).
FILL = """
def fill():
    enc.encode_batch([" ab%07d" % i for i in range((1 << 17) + 10)], threads=1)
    assert enc._native.words_kept() == 1 << 17
"""


def test_a_child_forked_while_a_batch_runs_empties_a_full_cache():
    child = run_child(FILL + textwrap.dedent("""
        data = b"ab ba bab aab\\n" * 5_000_000
        running = threading.Thread(target=lambda: [enc.encode_lines(data, threads=1) for _ in range(3)])
        running.start()
        time.sleep(0.2)
        pid = os.fork()
        if pid == 0:
            fill()
            enc.encode_batch(["ab"])
            os._exit(0 if enc._native.words_kept() == 1 else 3)
        running.join()
        print(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
    """))
    assert (child.returncode, child.stdout) == (0, "0\n"), child.stderr


@pytest.mark.skipif(SANITIZED, reason="the sanitizers' runtime reserves more address space than a limit allows")
def test_a_cache_that_could_not_be_emptied_is_emptied_by_the_next_call():
    child = run_child(FILL + textwrap.dedent("""
        import resource
        fill()
        size = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
        limits = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (size + (2 << 20), limits[1]))
        try:
            enc.encode_batch(["ab"])
            print("no error")
        except MemoryError:
            pass
        resource.setrlimit(resource.RLIMIT_AS, limits)
        enc.encode_batch(["ab"])
        print(enc._native.words_kept())
    """))
    assert (child.returncode, child.stdout) == (0, "1\n"), child.stderr


# Calls of about 200 MB (one of 300 MB), each in a loop until Ctrl-C: each
# goes through converting its texts, encoding them and making its result.
LARGE_CALLS = {
    "one_document_of_300_mb": ('["ab ba bab " * 27_000_000]', "enc.encode_arrays(data, threads=2)"),
    "one_text_not_ascii": ('"ab b\\u00e9 " * 30_000_000', "enc.encode(data)"),
    "texts_as_lists": ('["ab ba bab aab \\u00e9"] * 12_000_000', "enc.encode_batch(data, threads=2)"),
    "lines": ('b"ab ba bab aab\\n" * 14_000_000', "enc.encode_lines(data, threads=2)"),
}


@pytest.mark.parametrize("delay", [0.05, 0.4, 1.5])
@pytest.mark.parametrize("call", LARGE_CALLS)
def test_ctrl_c_stops_a_large_call_at_any_moment(call, delay):
    data, loop = LARGE_CALLS[call]
    child = subprocess.Popen(
        [sys.executable, "-c", SETUP + textwrap.dedent(f"""
            data = {data}
            enc.encode_lines(b"ab")  # NumPy and its threads start here
            threads = len(os.listdir("/proc/self/task"))
            print("ready", flush=True)
            try:
                while True:
                    {loop}
            except KeyboardInterrupt:
                print("interrupted", len(os.listdir("/proc/self/task")) - threads, enc.encode_batch(["ab ab"]),
                      flush=True)
        """)],
        stdout=subprocess.PIPE, text=True, preexec_fn=default_sigint)
    line, stopped = interrupted(child, delay)
    assert line == "interrupted 0 [[3, 4]]\n"  # no thread of the call left, and the Encoder still works
    # Within milliseconds as a rule. CPython takes a fifth of a second to free
    # a result of tens of millions of ids, once the call has stopped, and a
    # loaded machine several times that; sanitizers make everything several
    # times slower. A call that runs on to its end takes seconds more at the
    # shorter delays.
    assert stopped < (5.0 if SANITIZED else 2.0)
