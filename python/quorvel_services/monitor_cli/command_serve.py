"""`quorvel-monitor serve`: the online monitoring service (scheduler, alarms,
JSON API and dashboard); the service itself is quorvel_services.service."""

from __future__ import annotations

from quorvel_services.monitor_cli import common
from quorvel_services.service import cli


def register(commands) -> None:
    parser = common.add_command(
        commands,
        "serve",
        help="run the monitoring service: every model scored each period, alarms, JSON API and dashboard",
        description="Score each configured model every period on its newest samples (catching up after "
        "downtime), keep the results, gaps and alarms in the results store, and serve the dashboard and the "
        "JSON API. Stops cleanly on SIGTERM or Ctrl-C.",
    )
    cli.add_arguments(parser)
