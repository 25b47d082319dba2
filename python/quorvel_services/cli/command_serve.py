"""`quorvel-monitor serve`: the online monitoring service (scheduler, alarms,
JSON API and dashboard); the service itself is quorvel_services.service."""

from __future__ import annotations

import logging
import os
import sys

from quorvel_services.cli import common


def register(commands) -> None:
    serve = common.add_command(
        commands,
        "serve",
        help="run the monitoring service: every model scored each period, alarms, JSON API and dashboard",
        description="Score each configured model every period on its newest samples (catching up after "
        "downtime), keep the results, gaps and alarms in the results store, and serve the dashboard and the "
        "JSON API. Stops cleanly on SIGTERM or Ctrl-C.",
    )
    serve.add_argument("--config", metavar="FILE", help="the service's TOML configuration")
    serve.add_argument(
        "--hash-token",
        action="store_true",
        help="read an API token from standard input and print the token_hash value for the configuration",
    )
    serve.add_argument("--verbose", action="store_true", help="log every request too")
    serve.set_defaults(run=run)


def run(args) -> int:
    """An unusable configuration or an address that cannot be listened on is
    an expected failure, which quorvel-monitor prints as one line."""
    from quorvel_services.service import tokens
    from quorvel_services.service.config import load_config

    if args.hash_token:
        token = sys.stdin.readline().strip()
        if not token:
            print("quorvel-monitor: error: no token on standard input", file=sys.stderr)
            return 2
        print(tokens.hash_token(token))
        return 0
    if not args.config:
        print("quorvel-monitor: error: serve needs --config FILE", file=sys.stderr)
        return 2
    config = load_config(args.config)
    logging.basicConfig(
        level=logging.DEBUG if args.verbose else logging.INFO,
        format="%(asctime)s %(levelname)s %(message)s",
        stream=sys.stderr,
    )
    from quorvel_services.service.runner import serve

    try:
        return serve(config, announce=lambda line: print(line, flush=True))
    except OSError as exc:
        # the socket module's own text repeats the address
        why = os.strerror(exc.errno) if exc.errno else str(exc)
        raise OSError(f"cannot listen on {config.host}:{config.port}: {why}") from exc
