"""What monitoring needs of a model: its record, base points, lag order and locks.

Every scorer (``quorvel-monitor run``, the service, backfill, anyone calling
``score_window``) reads a stored model through :func:`monitored_model`, so
that the points asked of the historian and the columns handed to
``quorvel.pca`` follow one rule.
"""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass, field

from .errors import InputError
from .lags import check_lags
from .record import MODEL_KEYS, check_point_names

__all__ = ["MonitoredModel", "monitored_model"]


@dataclass(frozen=True)
class MonitoredModel:
    """What monitoring needs of a model description or a model record."""

    record: Mapping = field(repr=False)  #: the model record handed to pca
    points: tuple  #: the m base point names, in model order
    lags: int  #: L, the number of lagged copies of each point
    locked: tuple  #: locked column positions (of the m * (L + 1) columns)

    @property
    def columns(self) -> int:
        return len(self.points) * (self.lags + 1)


def monitored_model(model: Mapping) -> MonitoredModel:
    """The record, base points, lags and locks of a description or a record.

    A description record ({"algorithm", "pointInfo", "para": {"Model_info"}})
    takes its locks from "pointInfo"; a bare model record has none.
    """
    if not isinstance(model, Mapping):
        raise InputError(f"the model must be a description record or a model record, not {type(model).__name__}")
    point_info = None
    if "para" in model:
        para = model["para"]
        if not isinstance(para, Mapping) or not isinstance(para.get("Model_info"), Mapping):
            raise InputError("the description record's 'para' must be a mapping with the key 'Model_info'")
        record = para["Model_info"]
        point_info = model.get("pointInfo")
    else:
        record = model
    for key in MODEL_KEYS:
        if key not in record:
            raise InputError(f"the model record has no key {key!r}")
    lags = check_lags(record.get("lags", 0), "the model record's 'lags'")
    columns = len(record["Train_X_mean"])
    if columns % (lags + 1):
        raise InputError(f"the model record has {columns} columns, not a multiple of lags + 1 = {lags + 1}")
    m = columns // (lags + 1)

    if point_info is not None and len(point_info) != columns:
        raise InputError(f"the description's 'pointInfo' has {len(point_info)} items for {columns} model columns")

    # The base points: the record's own names, else the description's first
    # m items (its columns list the base points first, then their lagged
    # copies), else x1 .. xm.
    names = record.get("point_names")
    if names is None and point_info is not None:
        names = [item.get("name") if isinstance(item, Mapping) else None for item in point_info][:m]
    names = tuple(check_point_names(names, m, "the model's point names"))

    locked = []
    for position, item in enumerate(point_info or ()):
        if isinstance(item, Mapping) and item.get("lock") is True:
            locked.append(position)
    return MonitoredModel(record, names, lags, tuple(locked))
