"""The alarm episodes of a backfill: one table per job, beside the dataset.

When every window of a job is done, the driving process feeds the job's
scored rows through the service's alarm rule (:mod:`quorvel_services.monitoring.alarms`),
window file by window file in time order, one window in memory at a time,
so an alarm that runs over the seam of two windows is one episode, exactly
as the service and ``quorvel-monitor run`` over the job's span raise it. The
table is written as::

    OUT/_alarms/model_id=4356/version=v-2020-06-10%2010%3A49%3A08/alarms.parquet

with the columns of :func:`~quorvel_services.monitoring.alarms.episode_table`.
The folder begins with "_", which dataset readers (pyarrow, Dask, Spark)
skip, so the scored rows read as before; :func:`read_alarms` reads the
alarms as one table with the columns model_id and version. The file records
the rule and the job's span in its schema's metadata: a rerun writes it
again when either changed or a window of the job was written after it, and
leaves it otherwise. A job with windows not done has no alarms file (one
left from an earlier run is removed): its episodes would not be whole.
"""

from __future__ import annotations

import os
from pathlib import Path
from typing import Iterable, Iterator, Optional, Union

import pandas as pd

from .dataset import partition_dir, window_path, write_window
from .jobs import Cut, format_time

from quorvel_services.errors import QuorvelError

__all__ = ["ALARMS_DIR", "AlarmsError", "alarms_path", "read_alarms", "write_alarms"]

ALARMS_DIR = "_alarms"
ALARMS_NAME = "alarms.parquet"
_RULE_KEY, _SPAN_KEY = b"quorvel.alarm_rule", b"quorvel.span"


def alarms_path(root: Union[str, os.PathLike], model_id: str, version: str) -> Path:
    return partition_dir(Path(root) / ALARMS_DIR, model_id, version) / ALARMS_NAME


def _span(cut: Cut) -> str:
    job = cut.job
    return f"{format_time(job.start)} .. {format_time(job.end)} every {job.interval} s"


class AlarmsError(QuorvelError, RuntimeError):
    """A window file that the manifest has as done cannot be read back."""


def _window_frames(root: Path, cut: Cut, points: list) -> Iterator[pd.DataFrame]:
    import pyarrow as pa
    import pyarrow.parquet as pq

    columns = ["time", "phi", "alarm", "status"]
    for name in points:
        columns += [f"flag:{name}", f"contrib:{name}"]
    for window in cut:
        path = window_path(root, window.model_id, window.version, window.start)
        try:
            table = pq.read_table(path, columns=columns)
        except (OSError, pa.ArrowException) as exc:
            raise AlarmsError(
                f"cannot read {path} back for the alarm episodes of model {window.model_id} version"
                f" {window.version!r}: {exc}; delete the file and rerun to score its window again"
            ) from None
        yield table.to_pandas().set_index("time")


def _up_to_date(path: Path, root: Path, cut: Cut, rule: str) -> Optional[int]:
    """The episodes of the alarms file when it is that of this rule, span and
    windows, else None."""
    import pyarrow.parquet as pq

    try:
        written = path.stat().st_mtime_ns
        meta = pq.read_metadata(path)
    except (OSError, ValueError):
        return None
    stored = meta.schema.to_arrow_schema().metadata or {}
    if stored.get(_RULE_KEY) != rule.encode() or stored.get(_SPAN_KEY) != _span(cut).encode():
        return None
    for window in cut:
        if window_path(root, window.model_id, window.version, window.start).stat().st_mtime_ns >= written:
            return None
    return meta.num_rows


def write_alarms(root: Union[str, os.PathLike], cuts: Iterable[Cut], descriptions: dict, manifest, rule=None) -> dict:
    """Write the alarms table of every job of `cuts` whose windows are all
    done (by `manifest`, whose lock the caller holds); remove that of the
    others. Returns {(model id, version): episodes, or None for a job not
    complete}."""
    from quorvel_services.monitoring import monitored_model
    from quorvel_services.monitoring.alarms import AlarmRule, alarm_episodes, episode_table

    rule = rule or AlarmRule()
    root = Path(root)
    written: dict = {}
    for cut in cuts:
        job = cut.job
        key = (job.model_id, job.version)
        path = alarms_path(root, *key)
        # a driver killed while writing leaves its temporary file; the lock is held
        for temporary in path.parent.glob(f".{ALARMS_NAME}.*.tmp"):
            temporary.unlink(missing_ok=True)
        if next(iter(manifest.pending([cut])), None) is not None:
            path.unlink(missing_ok=True)
            written[key] = None
            continue
        count = _up_to_date(path, root, cut, str(rule))
        if count is None:
            points = list(monitored_model(descriptions[key]).points)
            episodes = alarm_episodes(_window_frames(root, cut, points), rule, points)
            table = episode_table(episodes).set_index("start")
            write_window(table, path, {_RULE_KEY: str(rule).encode(), _SPAN_KEY: _span(cut).encode()})
            count = len(episodes)
        written[key] = count
    return written


def read_alarms(
    root: Union[str, os.PathLike], model_id: Optional[str] = None, version: Optional[str] = None
) -> pd.DataFrame:
    """The alarm episodes of the backfill under `root`, optionally of one
    model (version): the columns model_id and version (text), then those of
    :func:`~quorvel_services.monitoring.alarms.episode_table`; ordered by
    model id, version and start."""
    import pyarrow as pa
    import pyarrow.dataset as ds

    from quorvel_services.monitoring.alarms import episode_table

    keys = pa.schema([("model_id", pa.string()), ("version", pa.string())])
    columns = pa.Schema.from_pandas(episode_table([]), preserve_index=False)
    schema = pa.schema(list(columns) + list(keys))
    folder = Path(root) / ALARMS_DIR
    if not folder.is_dir():
        table = schema.empty_table()
    else:
        partitioning = ds.HivePartitioning(keys, segment_encoding="uri")
        dataset = ds.dataset(folder, format="parquet", partitioning=partitioning, schema=schema)
        condition = None
        for key, value in (("model_id", model_id), ("version", version)):
            if value is not None:
                term = ds.field(key) == value
                condition = term if condition is None else condition & term
        table = dataset.to_table(filter=condition)
    # the types episode_table gives, whatever pandas makes of Arrow's texts
    frame = table.to_pandas().astype({"model_id": "string", "version": "string", **episode_table([]).dtypes.to_dict()})
    frame = frame[["model_id", "version"] + [name for name in frame.columns if name not in ("model_id", "version")]]
    return frame.sort_values(["model_id", "version", "start"], kind="stable").reset_index(drop=True)
