"""Monitoring: the one road from a stored model and a span of history to scored rows.

- :mod:`.quality`: the data-quality rules of a window (missing, held values);
- :mod:`.window`: :func:`score_window`, a window of samples to T², Q, phi,
  the alarm, flags and contributions per point;
- :mod:`.span`: :func:`score_span`, the road every command, the service and
  backfill take: fetch a span (with the lead a lagged model needs) from a
  history source, score it, drop the lead.

What monitoring needs of a model record (points, lags, locks) is
:func:`morvain.monitored.monitored_model`, re-exported here; the history
sources live in :mod:`quorvel_services.sources`.
"""

from morvain.monitored import MonitoredModel, monitored_model
from quorvel_services.monitoring.quality import MIN_QUALITY_SAMPLES, DataQualityWarning, MissingSamplesWarning, check_quality
from quorvel_services.monitoring.window import empty_result, result_columns, result_frame, score_window, window_statistics
from quorvel_services.monitoring.span import ScoredSpan, SpanError, score_span
from quorvel_services.sources.historian import HistorianError, fetch_window

__all__ = [
    "DataQualityWarning",
    "HistorianError",
    "MIN_QUALITY_SAMPLES",
    "MissingSamplesWarning",
    "MonitoredModel",
    "ScoredSpan",
    "SpanError",
    "check_quality",
    "empty_result",
    "fetch_window",
    "monitored_model",
    "result_columns",
    "result_frame",
    "score_span",
    "score_window",
    "window_statistics",
]
