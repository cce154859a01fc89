"""The benchmark's report writer on small fixtures: every table row has a
cell for each column whichever encoders and builds took part, and the
ratios are taken the right way round."""

from pathlib import Path

import pytest

BENCH = Path(__file__).resolve().parents[2] / "bench"
pytestmark = pytest.mark.skipif(not BENCH.is_dir(), reason="the source archive leaves the benchmarks out")
META = {"command": "bench.py", "date": "today", "commit": "abc", "load": [1.0, 2.0],
        "machine": {"cores": 2, "memory_gib": 8, "cpu": "cpu", "system": "Linux", "python": "3.13"}}


@pytest.fixture
def report(monkeypatch):
    monkeypatch.syspath_prepend(str(BENCH))
    import report

    return report


def tables(markdown):
    """{header: rows} of the Markdown tables in markdown, cells split."""
    found, lines = {}, markdown.splitlines()
    for i, line in enumerate(lines):
        if line.startswith("|---"):
            rows = found[tuple(lines[i - 1].strip("| ").split(" | "))] = []
            for row in lines[i + 1:]:
                if not row.startswith("| "):
                    break
                rows.append(row[2:-2].split(" | "))
    return found


@pytest.mark.parametrize("before", [False, True])
@pytest.mark.parametrize("peers", [{}, {"tiktoken": 5.0}, {"tiktoken": 5.0, "tokenizers (our vocab)": 2.5}])
def test_encode_report_rows_fill_their_columns(report, before, peers):
    row = {"varnok_api": {"new": 10.0, "warm": 20.0}, **{p: {"new": v, "warm": v} for p, v in peers.items()}}
    if before:
        row["before"] = {"new": 4.0, "warm": 8.0}
    results = {"meta": {**META, "vocab": 32000, "corpus_mb": 20.0, "texts_mb": {"English": 4.0},
                        "missing": [], "runs": 3, **({"before_module": "old"} if before else {})},
               "speeds": {("English", False): row, ("English", True): row},
               "first_call": (1.0, 0.1), "memory": (30.0, 1000), "decode": {"varnok_api": (100.0, 50.0)},
               **({"before_first_call": [2.0, 0.2], "before_memory": [40.0, 1000]} if before else {})}
    found = tables(report.encode_report(results))
    encoding = next(header for header in found if header[0] == "text")
    assert ("before" in encoding) == before
    assert {p for p in peers} <= set(encoding)
    for cells in found[encoding]:
        assert len(cells) == len(encoding)
        ratio = cells[encoding.index("varnok_api ÷ tiktoken")]
        if "tiktoken" in peers:
            assert ratio == f"{float(cells[encoding.index('varnok_api')]) / 5:.2f}"
        else:
            assert ratio == "–"
        if before:
            assert cells[encoding.index("before")] in ("4.0", "8.0")


def test_dataset_report_speed_ups_against_the_users_loop(report):
    def way(seconds, **more):
        return [{"seconds": seconds, "cpu": seconds, **more}, {"seconds": seconds + 1, "cpu": seconds, **more}]

    dask = dict(startup=1.0, load=0.1, before=0.2, after=0.1, tasks=8.0, first_extra=0.1, gaps=0.1)
    runs = {"user": way(20.0), "encode": way(12.0), "loops": way(8.0), "in-process": way(18.0),
            1: way(19.0, **dask), 2: way(9.0, **dask), "command": way(12.5)}
    meta = {**META, "documents": 1000, "bytes": 10_000_000, "tokens": 5, "partitions": 4, "same_files": "yes",
            "runs": 2, "doc_chars": 1000, "corpus_mb": 100, "train_mb": 25, "vocab": 32000, "loops": 2,
            "workers": (1, 2), "command_workers": 2}
    markdown = report.dataset_report(meta, runs)
    ways = tables(markdown)[("way", "time s", "CPU s", "MB/s", "speed-up over the user's loop", "runs, s")]
    speed_ups = {cells[0]: cells[4] for cells in ways}
    assert speed_ups["on Dask, 2 workers, cluster running"] == "2.22"
    assert speed_ups["on Dask, 2 workers, the cluster's start included"] == "2.00"
    assert speed_ups["`varnok encode-dataset --workers 2` from a shell"] == "1.60"
    assert "**2.00×** with the start of its local cluster" in markdown
    assert all(len(cells) == 6 for cells in ways)
