"""encode-dataset's partitions on a Dask cluster (--scheduler): each worker
makes an Encoder once from the model's four attributes and special tokens,
which are shipped to it, and encodes the partitions it is given on one thread each. Imported only
with --scheduler, so that a run in one process does without Dask."""

import uuid
from pathlib import Path
from typing import Any, cast

from distributed import Client, WorkerPlugin, get_worker, progress

from .encoder import encoder_of
from .model_file import ModelState
from .partition import BadInput, encode_partition, json_field


class EncoderPlugin(WorkerPlugin):
    """Makes the Encoder once in each worker process, when the plugin is
    registered or the worker joins, for all the tasks it then runs."""

    def __init__(self, state: ModelState, specials: list[str]):
        self.state, self.specials = state, specials

    def setup(self, worker: Any) -> None:
        self.encoder = encoder_of(self.state, self.specials)


def encode_task(plugin: str, path: Path, partition: dict[str, Any], field: str | None, choices: dict[str, Any],
                out: Path) -> tuple[int, int]:
    """encode_partition with the Encoder that the worker plugin made, on the
    task's one thread."""
    return encode_partition(cast(EncoderPlugin, get_worker().plugins[plugin]).encoder, path, partition, field, out,
                            choices=choices)


def has_dashboard(dask_scheduler: Any) -> bool:
    """Whether the scheduler serves a dashboard (run on the scheduler). Its
    HTTP server answers on the dashboard's port even without one (started
    with --no-dashboard, or without bokeh), and Dask names a link to it all
    the same; the dashboard is the application that it adds to that server."""
    return bool(getattr(getattr(dask_scheduler, "http_application", None), "applications", None))


def connected(scheduler: str) -> Client:
    """A client of the scheduler at the address the user gave. A peer there
    that does not speak Dask's protocol makes Dask fail as it reads the
    reply, with whatever its reading of those bytes raises (MemoryError for
    a length read from text, struct.error for a short frame): that is
    BadInput naming the address. An OSError (refused, no answer in time)
    goes to the caller, which names it."""
    try:
        return Client(scheduler)
    except OSError:
        raise
    except Exception as error:
        raise BadInput(f"{scheduler}: no Dask scheduler answers there ({type(error).__name__} "
                       "on reading its reply)") from None


def encode_on_cluster(scheduler: str, state: ModelState, specials: list[str], digest: str, manifest: dict[str, Any],
                      todo: list[dict[str, Any]], out: Path) -> dict[str, tuple[int, int]]:
    """Encodes the partitions `todo` on the cluster at scheduler and returns
    their numbers of documents and tokens by the name of their ids file;
    raises the first failure."""
    with connected(scheduler) as client:
        link = client.dashboard_link if client.run_on_scheduler(has_dashboard) else None
        print(f"Dask workers: {len(client.scheduler_info()['workers'])}" + (f"; dashboard: {link}" if link else ""),
              flush=True)
        plugin = f"varnok_api-{digest[7:23]}-{uuid.uuid4().hex[:8]}"
        client.register_plugin(EncoderPlugin(state, specials), name=plugin)
        try:
            paths = [Path(manifest["inputs"][p["input"]]["path"]) for p in todo]
            # One call for all the tasks: their graph is serialized once, and
            # encode_task with it.
            futures = client.map(encode_task, [plugin] * len(todo), paths, todo,
                                 [json_field(path, manifest["field"]) for path in paths],
                                 [manifest["special_tokens"]] * len(todo), [out] * len(todo),
                                 pure=False)
            progress(futures)
            return dict(zip((p["ids"] for p in todo), cast(list[tuple[int, int]], client.gather(futures))))
        finally:
            client.unregister_worker_plugin(plugin)
