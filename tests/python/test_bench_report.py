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
               "batch": batch_results({"tiktoken": 5.0} if "tiktoken" in peers else {}),
               "small_batch": {"docs": 10, "chars": 100, "rounds": 5, "repeats": 2000, "module loop": 12.0,
                               "Encoder.encode_batch": 9.0},
               "first_call": (1.0, 0.1), "memory": (30.0, 1000), "decode": {"varnok_api": (100.0, 50.0)},
               **({"before_first_call": [2.0, 0.2], "before_memory": [40.0, 1000]} if before else {})}
    found = tables(report.encode_report(results))
    encoding = next(header for header in found if header[0] == "text")
    assert ("before" in encoding) == before
    assert {p for p in peers} <= set(encoding)
    batch = next(header for header in found if header[:3] == ("text", "measurement", "threads"))
    ratios = {(cells[1], cells[2]): cells[-3:] for cells in found[batch]}
    # The Encoder: 20 MB/s on 1 thread against the loop's 10, 36 on 2 threads.
    assert ratios["new", "1"] == ["2.00", "–", "4.00" if "tiktoken" in peers else "–"]
    assert ratios["new", "2"] == ["–", "1.80", "7.20" if "tiktoken" in peers else "–"]
    assert all(len(cells) == len(batch) for cells in found[batch])
    for cells in found[encoding]:
        assert len(cells) == len(encoding)
        ratio = cells[encoding.index("varnok_api ÷ tiktoken")]
        if "tiktoken" in peers:
            assert ratio == f"{float(cells[encoding.index('varnok_api')]) / 5:.2f}"
        else:
            assert ratio == "–"
        if before:
            assert cells[encoding.index("before")] in ("4.0", "8.0")


def batch_results(peers):
    """Batch rows of one text on 1 and 2 threads: the module's loop at 10
    MB/s, the Encoder at 20 and 36, the peers at their speed."""
    def speeds(encoder, loop):
        return {"Encoder": {"new": encoder, "warm": encoder}, **({"module loop": {"new": loop, "warm": loop}}
                                                                  if loop else {}),
                **{p: {"new": v, "warm": v} for p, v in peers.items()}}

    return {("English", 1): {"speeds": speeds(20.0, 10.0), "same_ids": True},
            ("English", 2): {"speeds": speeds(36.0, None), "same_ids": True}}


def test_dataset_report_speed_ups_against_the_users_loop(report):
    def way(seconds, **more):
        return [{"seconds": seconds, "cpu": seconds, **more}, {"seconds": seconds + 1, "cpu": seconds, **more}]

    dask = dict(startup=1.0, load=0.1, before=0.2, after=0.1, tasks=8.0, first_extra=0.1, gaps=0.1)
    documents = {"user": way(20.0), "encode": way(12.0), "partition-1": way(18.0), "partition-all": way(10.0),
                 "command-1": way(19.0), "command-all": way(5.0), "dask": way(9.0, **dask), "before": way(10.0)}
    unlearnt = {"lean": way(10.0), "command-1": way(9.0), "command-all": way(4.0), "before": way(11.0)}
    text = {"documents": 1000, "bytes": 10_000_000, "tokens": 5, "partitions": 4, "same_ids": "yes"}
    meta = {**META, "cores": 2, "texts": {"documents": text, "unlearnt": text}, "runs": 2, "doc_chars": 1000,
            "corpus_mb": 100, "train_mb": 25, "en_train_mb": 20, "vocab": 32000, "dask_workers": 2,
            "before_workers": 2, "before_module": "old", "before_commit": "4f23cf1"}
    markdown = report.dataset_report(meta, {"documents": documents, "unlearnt": unlearnt})
    found = tables(markdown)
    ways = found[("way", "time s", "CPU s", "MB/s", "speed-up over the user's loop",
                  "speed-up over 4f23cf1's command", "runs, s")]
    speed_ups = {cells[0]: (cells[4], cells[5]) for cells in ways}
    assert speed_ups["`varnok encode-dataset --threads 2` from a shell"] == ("4.00", "2.00")
    assert speed_ups["the tool with `--scheduler`, a Dask cluster of 2 workers, running"] == ("2.22", "1.11")
    assert speed_ups["the same, the start of its cluster included"] == ("2.00", "1.00")
    lean = found[("way", "time s", "CPU s", "MB/s", "speed-up over the lean loop",
                  "speed-up over 4f23cf1's command", "runs, s")]
    assert {cells[0]: cells[4] for cells in lean}["`varnok encode-dataset --threads 2` from a shell"] == "2.50"
    assert "over the user's loop **4.00×**, over the command of 4f23cf1 2.00×" in markdown
    assert all(len(cells) == 7 for cells in ways + lean)


def test_cores_report_projects_by_amdahls_law_from_one_and_two_cores(report):
    """A trainer whose time halves on two cores is all parallel; one whose
    time stays is all serial; a run that failed leaves its row's figures
    out rather than taking a ratio of nothing."""
    def runs(*seconds, status="ok"):
        return [{"status": status, "seconds": s, "cpu_seconds": s, "rss_kb": 1024, "rss_before_kb": 1024}
                for s in seconds]

    records = [{"tool": tool, "cores": cores, "size_mb": 100, "vocab": 32000, "runs": made}
               for tool, cores, made in [("halves", 1, runs(8.0, 8.2, 7.9)), ("halves", 2, runs(4.0, 4.1, 3.9)),
                                         ("stays", 1, runs(2.0)), ("stays", 2, runs(2.0)),
                                         ("fails", 1, runs(3.0)), ("fails", 2, runs(1.0, status="timeout"))]]
    found = tables(report.cores_section({"meta": META, "cores": records}, 900))
    (rows,) = found.values()
    assert {cells[0]: cells[1:] for cells in rows} == {
        "halves": ["8.00", "4.00", "2.00", "0.00", "0.50", "0.12"],
        "stays": ["2.00", "2.00", "1.00", "1.00", "2.00", "2.00"],
        "fails": ["3.00", "> 900 s", "–", "–", "–", "–"]}
