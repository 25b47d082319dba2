"""The backfill's result: a Parquet dataset, one file per window.

Layout under the output directory (Hive partitioning, so pyarrow, pandas,
Dask, Spark and DuckDB all read it as one table with the two extra columns
model_id and version)::

    OUT/model_id=4356/version=v-2020-06-10%2010%3A49%3A08/part-20200101T000000.parquet

The partition values are percent-encoded (pyarrow's "uri" segment
encoding): a model id or a version comes from the job file and must never
name a path, so "/" and ".." cannot leave the output directory, and blanks
and colons stay readable by every tool. A window's file is named by its
first tick, so writing a window again replaces its file and never adds a
second copy of its rows.

Files are written under a temporary name beginning with "." (which dataset
readers skip), flushed to disk, then renamed over the final name, so a
reader or a rerun never sees half a file, whatever was killed when.
"""

from __future__ import annotations

import datetime as _dt
import os
import uuid
from pathlib import Path
from typing import Optional, Union
from urllib.parse import quote

import pandas as pd

__all__ = ["partition_dir", "read_results", "remove_temporaries", "window_name", "window_path", "write_window"]

_TEMPORARY_SUFFIX = ".tmp"


def _segment(key: str, value: str) -> str:
    return f"{key}={quote(value, safe='')}"


def partition_dir(root: Union[str, os.PathLike], model_id: str, version: str) -> Path:
    return Path(root) / _segment("model_id", model_id) / _segment("version", version)


def window_name(start: _dt.datetime) -> str:
    """The file name of the window that starts at `start`, in its partition."""
    return f"part-{start:%Y%m%dT%H%M%S}.parquet"


def window_path(root: Union[str, os.PathLike], model_id: str, version: str, start: _dt.datetime) -> Path:
    return partition_dir(root, model_id, version) / window_name(start)


def _fsync_dir(path: Path) -> None:
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def write_window(frame: pd.DataFrame, path: Path, metadata: Optional[dict] = None) -> None:
    """Write `frame` (index "time" becomes the first column) to `path`
    atomically; `metadata` (texts) goes into the file's schema."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    path.parent.mkdir(parents=True, exist_ok=True)
    rows = frame.reset_index()
    # what the road keeps beside a frame (the estimates of partial samples) is
    # no column of the dataset, and no JSON that pyarrow could keep in the schema
    rows.attrs = {}
    table = pa.Table.from_pandas(rows, preserve_index=False)
    if metadata:
        table = table.replace_schema_metadata({**(table.schema.metadata or {}), **metadata})
    temporary = path.with_name(f".{path.name}.{uuid.uuid4().hex}{_TEMPORARY_SUFFIX}")
    try:
        with open(temporary, "wb") as stream:
            pq.write_table(table, stream)
            stream.flush()
            # The manifest marks the window done once this returns; the rows
            # must be on disk by then, or a power cut would lose them unseen.
            os.fsync(stream.fileno())
        os.replace(temporary, path)
    except BaseException:
        temporary.unlink(missing_ok=True)
        raise
    _fsync_dir(path.parent)


def remove_temporaries(root: Union[str, os.PathLike]) -> int:
    """Delete temporary files left by killed writers; the count removed.

    Only called while the output directory's lock is held, so no writer of
    this backfill is running.
    """
    count = 0
    for path in Path(root).glob("model_id=*/version=*/.part-*" + _TEMPORARY_SUFFIX):
        path.unlink(missing_ok=True)
        count += 1
    return count


def read_results(
    root: Union[str, os.PathLike], model_id: Optional[str] = None, version: Optional[str] = None
) -> pd.DataFrame:
    """The rows of the dataset under `root`, optionally of one model (version).

    Columns: model_id and version (text), then those of the window files;
    rows ordered by model id, version and time.
    """
    import pyarrow as pa
    import pyarrow.dataset as ds

    partitioning = ds.HivePartitioning(
        pa.schema([("model_id", pa.string()), ("version", pa.string())]), segment_encoding="uri"
    )
    dataset = ds.dataset(Path(root), format="parquet", partitioning=partitioning)
    condition = None
    for key, value in (("model_id", model_id), ("version", version)):
        if value is not None:
            term = ds.field(key) == value
            condition = term if condition is None else condition & term
    frame = dataset.to_table(filter=condition).to_pandas()
    columns = ["model_id", "version"] + [name for name in frame.columns if name not in ("model_id", "version")]
    frame = frame[columns].sort_values(["model_id", "version", "time"], kind="stable")
    return frame.reset_index(drop=True)
