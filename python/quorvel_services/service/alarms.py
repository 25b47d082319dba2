"""The alarm rule as the service applies it, every window it scores.

The rule and its tracker live in :mod:`quorvel_services.monitoring.alarms`,
so that `quorvel-monitor run` and the backfill raise the same alarms on the
same samples; the service keeps the tracker's state in the results store
beside its alarms (see service_store) and resumes from it after a restart.
"""

from __future__ import annotations

from quorvel_services.monitoring.alarms import TOP_POINTS, AlarmEvent, AlarmRule, AlarmTracker

__all__ = ["AlarmEvent", "AlarmRule", "AlarmTracker", "TOP_POINTS"]
